/*
 * Publishes the mirror screen's controller, its start decision and two QML documents under one
 * module at version 1.0, so that QML can import them.
 */
#include "Tavrimo/MirrorScreen/MirrorScreenTypes.h"

#include "Tavrimo/MirrorScreen/MirrorScreenController.h"
#include "Tavrimo/MirrorScreen/StartDecision.h"

#include <QQmlEngine>
#include <QUrl>

void MirrorScreenTypes::registerTypes()
{
    const char* uri = "Tavrimo.MirrorScreen";
    qmlRegisterType<MirrorScreenController>(uri, 1, 0, "MirrorScreenController");
    // QML can name this type and read its properties but cannot construct it.
    qmlRegisterUncreatableType<StartDecision>(uri, 1, 0, "StartDecision", QStringLiteral("The mirror screen's controller makes it"));
    qmlRegisterType(QUrl(QString::fromLatin1(kMirrorScreen)), uri, 1, 0, "MirrorScreen");
    qmlRegisterType(QUrl(QString::fromLatin1(kSourcePicker)), uri, 1, 0, "SourcePicker");
}
