#include "Tavrimo/MainScreen/MainScreenTypes.h"

#include <QQmlEngine>
#include <QUrl>

void MainScreenTypes::registerTypes()
{
    qmlRegisterType(QUrl(QString::fromLatin1(kMainScreen)), "Tavrimo.MainScreen", 1, 0, "MainScreen");
    qmlRegisterType(QUrl(QString::fromLatin1(kPlayVideoFile)), "Tavrimo.MainScreen", 1, 0, "PlayVideoFile");
}
