#pragma once

// The QML types of this folder, module "Tavrimo.TVDetectionHelp": the view
// (TVDetectionHelp) and its C++ side, the TVDetectionHelp class (TVDetectionHelpController).
// Registered once per process, before the panel loads (WidgetView::registerTypes).
class TVDetectionHelpTypes {
public:
    // The view of the help shown when no TV is found.
    static constexpr const char* kTVDetectionHelp = "qrc:/Tavrimo/TVDetectionHelp/TVDetectionHelp.qml";

    static void registerTypes();
};
