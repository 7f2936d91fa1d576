/*
 * Sets up the web engine ahead of the application object, then makes the bulletin's views,
 * coordinator and checker known to QML.
 */
#include "Tavrimo/Bulletin/BulletinTypes.h"

#include "Tavrimo/Bulletin/BulletinChecker.h"
#include "Tavrimo/Bulletin/BulletinWebViewCoordinator.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <QUrl>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include <unistd.h>

void BulletinTypes::prepareApplication()
{
    if (::geteuid() == 0) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    QtWebEngineQuick::initialize();
}

void BulletinTypes::registerTypes()
{
    qmlRegisterType(QUrl(QString::fromLatin1(kBulletinView)), "Tavrimo.Bulletin", 1, 0, "BulletinView");
    qmlRegisterType(QUrl(QString::fromLatin1(kBulletinWebView)), "Tavrimo.Bulletin", 1, 0, "BulletinWebView");
    qmlRegisterType<BulletinWebViewCoordinator>("Tavrimo.Bulletin", 1, 0, "BulletinWebViewCoordinator");
    qmlRegisterSingletonType<BulletinChecker>("Tavrimo.Bulletin", 1, 0, "BulletinChecker", [](QQmlEngine*, QJSEngine*) {
        // QML would otherwise own the returned object and delete it with its engine, while
        // shared() goes on handing out the same pointer.
        QJSEngine::setObjectOwnership(&BulletinChecker::shared(), QJSEngine::CppOwnership);
        return static_cast<QObject*>(&BulletinChecker::shared());
    });
}
