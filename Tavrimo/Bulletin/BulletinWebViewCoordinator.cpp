/*
 * Answers the web view's navigation requests and times its loads. webView passes each request to
 * decidePolicy, which weighs the address, the navigation type and the last user action noted by
 * userActed, and then accepts or rejects it. Separately, loadStarted and loadEnded run a
 * single-shot timer whose expiry is announced as loadTimedOut.
 */
#include "Tavrimo/Bulletin/BulletinWebViewCoordinator.h"

#include "KRVNCommon/KRVNObjCTools.h"
#include "Tavrimo/runtime/UrlOpener.h"

namespace {

bool isWebPage(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https");
}

} // namespace

BulletinWebViewCoordinator::BulletinWebViewCoordinator(QObject* parent)
    : QObject(parent), clock_([] { return std::chrono::steady_clock::now(); })
{
    loadTimer_.setSingleShot(true);
    loadTimer_.setInterval(int(kDefaultLoadTimeLimit.count()));
    connect(&loadTimer_, &QTimer::timeout, this, &BulletinWebViewCoordinator::loadTimedOut);
}

void BulletinWebViewCoordinator::webView(QWebEngineNavigationRequest* navigationAction)
{
    if (!navigationAction) {
        return;
    }
    if (decidePolicy(navigationAction->url(), navigationAction->navigationType(), navigationAction->isMainFrame()) ==
        Policy::Allow) {
        navigationAction->accept();
    } else {
        navigationAction->reject();
    }
}

BulletinWebViewCoordinator::Policy BulletinWebViewCoordinator::decidePolicy(
    const QUrl& url, QWebEngineNavigationRequest::NavigationType type, bool mainFrame)
{
    // The pending flag is needed besides the time, because userActedAt_ starts at the clock's
    // zero, which may look recent. A link exactly 3000 ms after the press still counts, one at
    // 3001 ms does not.
    const bool byTheUser = userActionPending_ && clock_() - userActedAt_ <= kUserActionWindow;
    if (type == QWebEngineNavigationRequest::LinkClickedNavigation && byTheUser && !url.isEmpty()) {
        // One press pays for one link: a second link navigation within the window is treated as
        // the page's own and stays in the view.
        userActionPending_ = false;
        const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
        if (isWebPage(url)) {
            KRVNObjCTools::log("BulletinView: Open bulletin link " + text);
            UrlOpener::shared().openURL(text);
        } else {
            KRVNObjCTools::log("BulletinView: Refused bulletin link " + text + ": only web pages are opened");
        }
        return Policy::Cancel;
    }
    if (isWebPage(url)) {
        return Policy::Allow;
    }
    // A frame inside the page may start empty.
    if (!mainFrame && url.scheme() == "about") {
        return Policy::Allow;
    }
    KRVNObjCTools::log("BulletinView: Refused navigation to " + url.toString(QUrl::FullyEncoded).toStdString() +
                       ": only web pages are shown");
    return Policy::Cancel;
}

void BulletinWebViewCoordinator::userActed()
{
    userActedAt_ = clock_();
    userActionPending_ = true;
}

// Starting a running timer begins its count again, so a new load gets the full limit.
void BulletinWebViewCoordinator::loadStarted() { loadTimer_.start(); }

void BulletinWebViewCoordinator::loadEnded() { loadTimer_.stop(); }

void BulletinWebViewCoordinator::setLoadTimeLimit(int milliseconds)
{
    // An unchanged value must not reach setInterval, which restarts a running timer and would give
    // the current load extra time.
    if (milliseconds == loadTimer_.interval()) {
        return;
    }
    loadTimer_.setInterval(milliseconds);
    emit loadTimeLimitChanged();
}
