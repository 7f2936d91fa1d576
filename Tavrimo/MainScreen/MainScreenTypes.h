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
    // The view the main screen shows in its "Play Video File" mode: the play-file folder's
    // (Tavrimo/PlayVideoFile), also its type PlayVideoFile here.
    static constexpr const char* kPlayVideoFile = "qrc:/Tavrimo/PlayVideoFile/PlayVideoFile.qml";

    static void registerTypes();
};
