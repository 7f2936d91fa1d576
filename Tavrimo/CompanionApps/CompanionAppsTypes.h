#pragma once

// The QML types of this folder, module "Tavrimo.CompanionApps": its views by name (IOSVersion, AndroidVersion),
// and the C++ controllers they create. Registered once per process, before the panel loads
// (WidgetView::registerTypes).
class CompanionAppsTypes {
public:
    // The view of the companion iPhone and iPad application screen.
    static constexpr const char* kIOSVersion = "qrc:/Tavrimo/CompanionApps/IOSVersion.qml";
    // The view of the companion Android application screen.
    static constexpr const char* kAndroidVersion = "qrc:/Tavrimo/CompanionApps/AndroidVersion.qml";

    static void registerTypes();
};
