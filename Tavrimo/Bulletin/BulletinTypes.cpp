#include "Tavrimo/Bulletin/BulletinTypes.h"

#include "Tavrimo/Bulletin/BulletinChecker.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <QUrl>

void BulletinTypes::registerTypes()
{
    qmlRegisterType(QUrl(QString::fromLatin1(kBulletinView)), "Tavrimo.Bulletin", 1, 0, "BulletinView");
    qmlRegisterSingletonType<BulletinChecker>("Tavrimo.Bulletin", 1, 0, "BulletinChecker", [](QQmlEngine*, QJSEngine*) {
        QJSEngine::setObjectOwnership(&BulletinChecker::shared(), QJSEngine::CppOwnership);
        return static_cast<QObject*>(&BulletinChecker::shared());
    });
}
