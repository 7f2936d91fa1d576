#pragma once

// The QML types of this folder, module "Tavrimo.PlayVideoFile": the play-file view
// (PlayVideoFile), its controller (PlayVideoFileController) and the thumbnail's item
// (ThumbnailImage). The model itself is the singleton "PlayVideoFileModel" of
// "Tavrimo.Models". Registered once per process, before the panel loads
// (WidgetView::registerTypes).
class PlayVideoFileTypes {
public:
    // The view of the main screen's "Play Video File" mode.
    static constexpr const char* kPlayVideoFile = "qrc:/Tavrimo/PlayVideoFile/PlayVideoFile.qml";

    static void registerTypes();
};
