#pragma once

// The QML types of this folder, module "Tavrimo.About": its views by name (About),
// and the C++ controller it creates (AboutController). Registered once per process, before the panel loads
// (WidgetView::registerTypes).
class AboutTypes {
public:
    // The view of the about screen.
    static constexpr const char* kAbout = "qrc:/Tavrimo/About/About.qml";

    static void registerTypes();
};
