#pragma once

// The QML types of this folder, module "Tavrimo.MirrorScreen": the view (MirrorScreen), its
// source picker (SourcePicker) and their controller (MirrorScreenController). Registered once
// per process, before the panel loads.
class MirrorScreenTypes {
public:
    static constexpr const char* kMirrorScreen = "qrc:/Tavrimo/MirrorScreen/MirrorScreen.qml";
    static constexpr const char* kSourcePicker = "qrc:/Tavrimo/MirrorScreen/SourcePicker.qml";

    static void registerTypes();
};
