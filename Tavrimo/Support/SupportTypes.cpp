/*
 * Makes the support form's view and its controller creatable from QML, both as version 1.0 of one
 * module.
 */
#include "Tavrimo/Support/SupportTypes.h"

#include "Tavrimo/Support/SupportController.h"

#include <QQmlEngine>
#include <QUrl>

void SupportTypes::registerTypes()
{
    qmlRegisterType(QUrl(QString::fromLatin1(kSupport)), "Tavrimo.Support", 1, 0, "Support");
    qmlRegisterType<SupportController>("Tavrimo.Support", 1, 0, "SupportController");
}
