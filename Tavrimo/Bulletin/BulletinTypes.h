#pragma once

// The QML types of this folder, module "Tavrimo.Bulletin": its views by name (BulletinView,
// BulletinWebView), the singleton BulletinChecker and the web view's coordinator.
// Registered once per process, before the panel loads (WidgetView::registerTypes).
class BulletinTypes {
public:
    // The view of the bulletin screen, and the web view it holds.
    static constexpr const char* kBulletinView = "qrc:/Tavrimo/Bulletin/BulletinView.qml";
    static constexpr const char* kBulletinWebView = "qrc:/Tavrimo/Bulletin/BulletinWebView.qml";

    // Prepares the web engine; every program that may show the bulletin calls it before it
    // makes its Qt application object. Run as root (tests, CI), the engine's sandbox,
    // which refuses root, is switched off.
    static void prepareApplication();
    static void registerTypes();
};
