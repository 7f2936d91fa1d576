/*
 * Puts the view, a QML document found by its qrc address, and three C++ classes under one module
 * name at version 1.0.
 */
#include "Tavrimo/PlayVideoFile/PlayVideoFileTypes.h"

#include "Tavrimo/PlayVideoFile/PlayVideoFileController.h"
#include "Tavrimo/PlayVideoFile/PlayVideoFileModelAdapter.h"
#include "Tavrimo/PlayVideoFile/ThumbnailImage.h"

#include <QQmlEngine>
#include <QUrl>

void PlayVideoFileTypes::registerTypes()
{
    const char* uri = "Tavrimo.PlayVideoFile";
    qmlRegisterType(QUrl(QString::fromLatin1(kPlayVideoFile)), uri, 1, 0, "PlayVideoFile");
    qmlRegisterType<PlayVideoFileController>(uri, 1, 0, "PlayVideoFileController");
    qmlRegisterType<ThumbnailImage>(uri, 1, 0, "ThumbnailImage");
    // QML gets the type's name and properties but cannot create one; trying to fails with this
    // text.
    qmlRegisterUncreatableType<PlayVideoFileModelAdapter>(
        uri, 1, 0, "PlayVideoFileModelAdapter", QStringLiteral("the file-playback model is PlayVideoFileModel of Tavrimo.Models"));
}
