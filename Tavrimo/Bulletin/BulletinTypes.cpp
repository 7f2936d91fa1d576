#include "Tavrimo/Bulletin/BulletinTypes.h"

#include <QQmlEngine>
#include <QUrl>

void BulletinTypes::registerTypes()
{
    qmlRegisterType(QUrl(QString::fromLatin1(kBulletinView)), "Tavrimo.Bulletin", 1, 0, "BulletinView");
}
