#include "Tavrimo/TVDetectionHelp/TVDetectionHelpTypes.h"

#include "Tavrimo/TVDetectionHelp/TVDetectionHelp.h"

#include <QQmlEngine>
#include <QUrl>

void TVDetectionHelpTypes::registerTypes()
{
    const char* uri = "Tavrimo.TVDetectionHelp";
    // The view takes the screen's name; its C++ side is registered apart.
    qmlRegisterType<TVDetectionHelp>(uri, 1, 0, "TVDetectionHelpController");
    qmlRegisterType(QUrl(QString::fromLatin1(kTVDetectionHelp)), uri, 1, 0, "TVDetectionHelp");
}
