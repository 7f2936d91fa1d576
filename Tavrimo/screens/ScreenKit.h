#pragma once

#include <QObject>

class DeviceManagerModel;
class MirrorScreenModel;
class MirroringEngineModel;

// What every screen folder of the panel builds on, for QML:
//   module "Tavrimo":         WidgetScreen (its cases), ScreenBinding, Symbol (a symbol of the
//                             set in a colour), Picture (an SVG in full colour), Theme (colours, font sizes, asset images by
//                             name), SymbolButton, BrandButton, ScreenPlaceholder
//   module "Tavrimo.Models":  the models as singletons: DeviceManagerModel,
//                             MirroringEngineModel, MirrorScreenModel, PlayVideoFileModel
// and the application-wide look: the Fusion style of Qt Quick Controls.
//
// The asset set lives in this folder (assets/symbols, assets/images), compiled in under
// qrc:/Tavrimo/screens/.
class ScreenKit {
public:
    static constexpr const char* kModule = "Tavrimo";
    static constexpr const char* kModelsModule = "Tavrimo.Models";
    static constexpr const char* kStyle = "Fusion";

    // The models the singletons hand out; a member left empty: the application's shared
    // model (for the file-playback model: a stand-in with its four fields the main screen
    // reads, until the play-file screen publishes the model).
    struct Models {
        DeviceManagerModel* deviceManager = nullptr;
        MirroringEngineModel* mirroringEngine = nullptr;
        MirrorScreenModel* mirrorScreen = nullptr;
        QObject* playVideoFile = nullptr;
    };

    // Registers the kit's types and the models' singletons, once per process; before the
    // first QML engine loads a screen. Sets the Controls style when no one has.
    static void registerTypes();
    // The models that engines made from now on get (tests install theirs).
    static void setModels(const Models& models);
};
