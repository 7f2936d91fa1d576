#pragma once

#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QWebEngineNavigationRequest>

#include <chrono>
#include <functional>

// The navigation policy and load limit of the bulletin's web view, one per web view. The
// page is shown, not browsed: a link the user activates is handed to the browser (web
// pages only) and refused in the view, while everything else that leads to a web page
// (the first load, redirects, forms, the page's own scripts) stays in the view. The view
// tells it of each press or key the user gives it: a link navigation counts as the user's
// only shortly after one (the web engine reports a script's location change as a link
// too). A load that takes longer than the limit is stopped.
//
// QML: `BulletinWebViewCoordinator` of "Tavrimo.Bulletin" (BulletinWebView.qml makes one).
class BulletinWebViewCoordinator : public QObject {
    Q_OBJECT
    Q_PROPERTY(int loadTimeLimit READ loadTimeLimit WRITE setLoadTimeLimit NOTIFY loadTimeLimitChanged)

public:
    enum class Policy { Cancel, Allow };
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    // How long after the user's press or key a link navigation counts as theirs.
    static constexpr std::chrono::milliseconds kUserActionWindow{3000};
    static constexpr std::chrono::milliseconds kDefaultLoadTimeLimit{60'000};

    explicit BulletinWebViewCoordinator(QObject* parent = nullptr);
    // Tests give their own clock.
    void setClock(SteadyClock clock) { clock_ = std::move(clock); }

    // The web view's navigation question: answers it at once, accepting or rejecting it.
    Q_INVOKABLE void webView(QWebEngineNavigationRequest* navigationAction);
    // The decision for a navigation, with its effects (the log line, the browser).
    Policy decidePolicy(const QUrl& url, QWebEngineNavigationRequest::NavigationType type, bool mainFrame);

    // A press or an activating key in the view.
    Q_INVOKABLE void userActed();
    // The view's loads: a load not ended within the limit announces loadTimedOut().
    Q_INVOKABLE void loadStarted();
    Q_INVOKABLE void loadEnded();

    int loadTimeLimit() const { return loadTimer_.interval(); }
    void setLoadTimeLimit(int milliseconds);

signals:
    void loadTimedOut();
    void loadTimeLimitChanged();

private:
    SteadyClock clock_;
    std::chrono::steady_clock::time_point userActedAt_{};
    bool userActionPending_ = false;
    QTimer loadTimer_;
};
