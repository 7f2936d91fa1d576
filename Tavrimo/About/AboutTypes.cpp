/*
 * Registers the about screen and its controller with QML; must run before QML imports
 * Tavrimo.About.
 */
#include "Tavrimo/About/AboutTypes.h"

#include "Tavrimo/About/AboutController.h"

#include <QQmlEngine>
#include <QUrl>

void AboutTypes::registerTypes()
{
    qmlRegisterType(QUrl(QString::fromLatin1(kAbout)), "Tavrimo.About", 1, 0, "About");
    qmlRegisterType<AboutController>("Tavrimo.About", 1, 0, "AboutController");
}
