#include "Tavrimo/TVDetectionHelp/TVDetectionHelpTypes.h"

#include <QQmlEngine>
#include <QUrl>

void TVDetectionHelpTypes::registerTypes()
{
    qmlRegisterType(QUrl(QString::fromLatin1(kTVDetectionHelp)), "Tavrimo.TVDetectionHelp", 1, 0, "TVDetectionHelp");
}
