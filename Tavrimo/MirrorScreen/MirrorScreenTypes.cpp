#include "Tavrimo/MirrorScreen/MirrorScreenTypes.h"

#include "Tavrimo/MirrorScreen/MirrorScreenController.h"

#include <QQmlEngine>
#include <QUrl>

void MirrorScreenTypes::registerTypes()
{
    const char* uri = "Tavrimo.MirrorScreen";
    qmlRegisterType<MirrorScreenController>(uri, 1, 0, "MirrorScreenController");
    qmlRegisterType(QUrl(QString::fromLatin1(kMirrorScreen)), uri, 1, 0, "MirrorScreen");
    qmlRegisterType(QUrl(QString::fromLatin1(kSourcePicker)), uri, 1, 0, "SourcePicker");
}
