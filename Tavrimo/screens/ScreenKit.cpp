/*
 * Publishes the panel's types and models to QML. registerTypes() sets the style and registers both
 * modules; the model callbacks run later, when an engine first needs a singleton, and read the set
 * that setModels() installed. A set installed after registration therefore still counts for
 * engines that have not yet created their singletons.
 */
#include "Tavrimo/screens/ScreenKit.h"

#include "Tavrimo/models/DeviceManagerModel.h"
#include "Tavrimo/models/InstalledEnvironment.h"
#include "Tavrimo/models/MirrorScreenModel.h"
#include "Tavrimo/models/MirroringEngineModel.h"
#include "Tavrimo/runtime/ScreenBinding.h"
#include "Tavrimo/runtime/WidgetScreen.h"
#include "Tavrimo/screens/FilePlaybackStandIn.h"
#include "Tavrimo/screens/PictureImage.h"
#include "Tavrimo/screens/SymbolImage.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QUrl>

#include <mutex>

namespace {

ScreenKit::Models installedModels()
{
    // With no set installed an empty one comes back, and the callbacks below fall to their
    // defaults.
    return InstalledEnvironment<ScreenKit::Models>::get().value_or(ScreenKit::Models{});
}

// The object stays the program's: no engine deletes it.
QObject* keptByTheProgram(QObject* model)
{
    // Without this an engine may take a returned singleton as its own and delete it, leaving other
    // engines and C++ code with a dangling pointer.
    QJSEngine::setObjectOwnership(model, QJSEngine::CppOwnership);
    return model;
}

void registerModels()
{
    const char* uri = ScreenKit::kModelsModule;
    qmlRegisterSingletonType<DeviceManagerModel>(uri, 1, 0, "DeviceManagerModel", [](QQmlEngine*, QJSEngine*) {
        auto* model = installedModels().deviceManager;
        return keptByTheProgram(model ? model : &DeviceManagerModel::shared());
    });
    qmlRegisterSingletonType<MirroringEngineModel>(uri, 1, 0, "MirroringEngineModel", [](QQmlEngine*, QJSEngine*) {
        auto* model = installedModels().mirroringEngine;
        return keptByTheProgram(model ? model : &MirroringEngineModel::shared());
    });
    qmlRegisterSingletonType<MirrorScreenModel>(uri, 1, 0, "MirrorScreenModel", [](QQmlEngine*, QJSEngine*) {
        auto* model = installedModels().mirrorScreen;
        return keptByTheProgram(model ? model : &MirrorScreenModel::shared());
    });
    // Typed as plain QObject because an installed model is known here just by that base; QML finds
    // its properties by name through the meta-object.
    qmlRegisterSingletonType<QObject>(uri, 1, 0, "PlayVideoFileModel", [](QQmlEngine*, QJSEngine*) {
        static auto* standIn = new FilePlaybackStandIn(); // never released
        auto* model = installedModels().playVideoFile;
        return keptByTheProgram(model ? model : standIn);
    });
}

void registerKit()
{
    const char* uri = ScreenKit::kModule;
    qRegisterMetaType<WidgetScreen>();
    qmlRegisterUncreatableMetaObject(WidgetScreen::staticMetaObject, uri, 1, 0, "WidgetScreen",
                                     QStringLiteral("a screen is a value; QML reads its cases"));
    qmlRegisterUncreatableType<ScreenBinding>(uri, 1, 0, "ScreenBinding",
                                              QStringLiteral("the panel's root view owns the screen binding"));
    qmlRegisterType<SymbolImage>(uri, 1, 0, "Symbol");
    qmlRegisterType<PictureImage>(uri, 1, 0, "Picture");
    const QString components = QStringLiteral("qrc:/Tavrimo/screens/");
    qmlRegisterSingletonType(QUrl(components + "Theme.qml"), uri, 1, 0, "Theme");
    // Each name is both the QML type and the file: "BrandButton" loads
    // qrc:/Tavrimo/screens/BrandButton.qml.
    for (const char* component : {"SymbolButton", "BrandButton", "ScreenPlaceholder"}) {
        qmlRegisterType(QUrl(components + component + ".qml"), uri, 1, 0, component);
    }
}

} // namespace

void ScreenKit::registerTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Qt Quick Controls needs its style before QML that imports it is loaded; a style already
        // chosen is kept.
        if (QQuickStyle::name().isEmpty()) {
            QQuickStyle::setStyle(QString::fromLatin1(kStyle));
        }
        registerKit();
        registerModels();
    });
}

void ScreenKit::setModels(const Models& models) { InstalledEnvironment<Models>::set(models); }
