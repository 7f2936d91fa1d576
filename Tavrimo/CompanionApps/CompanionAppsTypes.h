#pragma once

// The QML types of this folder, module "Tavrimo.CompanionApps": its views by name (IOSVersion, AndroidVersion),
// their shared view (CompanionAppView), and the C++ types they create (CompanionAppController,
// QRCodeImage). Registered once per process, before the panel loads
// (WidgetView::registerTypes).
class CompanionAppsTypes {
public:
    // What both screens show, for one platform.
    static constexpr const char* kCompanionAppView = "qrc:/Tavrimo/CompanionApps/CompanionAppView.qml";
    // The view of the companion iPhone and iPad application screen.
    static constexpr const char* kIOSVersion = "qrc:/Tavrimo/CompanionApps/IOSVersion.qml";
    // The view of the companion Android application screen.
    static constexpr const char* kAndroidVersion = "qrc:/Tavrimo/CompanionApps/AndroidVersion.qml";

    static void registerTypes();
};
