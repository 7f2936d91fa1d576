/*
 * Makes the main screen's controllers and views available to QML under one module name and
 * version, 1.0, so that a single import reaches them.
 */
#include "Tavrimo/MainScreen/MainScreenTypes.h"

#include "Tavrimo/MainScreen/InstallHelpController.h"
#include "Tavrimo/MainScreen/MainScreenController.h"

#include <QQmlEngine>
#include <QUrl>

void MainScreenTypes::registerTypes()
{
    const char* uri = "Tavrimo.MainScreen";
    qmlRegisterType<MainScreenController>(uri, 1, 0, "MainScreenController");
    qmlRegisterType<InstallHelpController>(uri, 1, 0, "InstallHelpController");
    qmlRegisterType(QUrl(QString::fromLatin1(kMainScreen)), uri, 1, 0, "MainScreen");
    qmlRegisterType(QUrl(QString::fromLatin1(kPlayVideoFile)), uri, 1, 0, "PlayVideoFile");
    const QString folder = QStringLiteral("qrc:/Tavrimo/MainScreen/");
    // Each name serves as both file name and type name: "DeviceMenu" registers
    // qrc:/Tavrimo/MainScreen/DeviceMenu.qml as DeviceMenu.
    for (const char* part : {"DeviceMenu", "ActionModeSegmentedControl", "ErrorAlerts", "InstallHelp", "RokuWalkthrough"}) {
        qmlRegisterType(QUrl(folder + QString::fromLatin1(part) + QStringLiteral(".qml")), uri, 1, 0, part);
    }
}
