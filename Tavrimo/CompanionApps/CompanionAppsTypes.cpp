/*
 * Makes the companion screens known to QML under one module and version, so it has to run before
 * any QML that imports the module is loaded.
 */
#include "Tavrimo/CompanionApps/CompanionAppsTypes.h"

#include "Tavrimo/CompanionApps/CompanionAppController.h"
#include "Tavrimo/CompanionApps/QRCodeImage.h"

#include <QQmlEngine>
#include <QUrl>

void CompanionAppsTypes::registerTypes()
{
    // The views are QML files registered by address; the C++ types below are registered by class.
    qmlRegisterType(QUrl(QString::fromLatin1(kCompanionAppView)), "Tavrimo.CompanionApps", 1, 0, "CompanionAppView");
    qmlRegisterType(QUrl(QString::fromLatin1(kIOSVersion)), "Tavrimo.CompanionApps", 1, 0, "IOSVersion");
    qmlRegisterType(QUrl(QString::fromLatin1(kAndroidVersion)), "Tavrimo.CompanionApps", 1, 0, "AndroidVersion");
    qmlRegisterType<CompanionAppController>("Tavrimo.CompanionApps", 1, 0, "CompanionAppController");
    qmlRegisterType<QRCodeImage>("Tavrimo.CompanionApps", 1, 0, "QRCodeImage");
}
