#pragma once

// The QML types of this folder, module "Tavrimo.MainScreen": the view (MainScreen), its
// parts (DeviceMenu, ActionModeSegmentedControl, ErrorAlerts), the play-file view the main
// screen shows in its "Play Video File" mode (PlayVideoFile), and their controller
// (MainScreenController). Registered once per process, before the panel loads
// (WidgetView::registerTypes).
class MainScreenTypes {
public:
    // The view of the main screen.
    static constexpr const char* kMainScreen = "qrc:/Tavrimo/MainScreen/MainScreen.qml";
    // The view of the play-file view the main screen shows in its "Play Video File" mode.
    static constexpr const char* kPlayVideoFile = "qrc:/Tavrimo/MainScreen/PlayVideoFile.qml";

    static void registerTypes();
};
