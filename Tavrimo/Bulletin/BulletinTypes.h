#pragma once

// The QML types of this folder, module "Tavrimo.Bulletin": its views by name (BulletinView),
// the singleton BulletinChecker,
// and the C++ controllers they create. Registered once per process, before the panel loads
// (WidgetView::registerTypes).
class BulletinTypes {
public:
    // The view of the bulletin screen.
    static constexpr const char* kBulletinView = "qrc:/Tavrimo/Bulletin/BulletinView.qml";

    static void registerTypes();
};
