#include "Tavrimo/CompanionApps/CompanionAppsTypes.h"

#include <QQmlEngine>
#include <QUrl>

void CompanionAppsTypes::registerTypes()
{
    qmlRegisterType(QUrl(QString::fromLatin1(kIOSVersion)), "Tavrimo.CompanionApps", 1, 0, "IOSVersion");
    qmlRegisterType(QUrl(QString::fromLatin1(kAndroidVersion)), "Tavrimo.CompanionApps", 1, 0, "AndroidVersion");
}
