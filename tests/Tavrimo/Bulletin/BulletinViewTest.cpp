// The bulletin screen on a private X server, its web view showing pages of a loopback
// server: the page loads and follows a redirect inside the view; a link the user clicks goes
// to the browser (web pages only) and the view stays; a page's script moves the view; a load
// past its limit is stopped; Escape and Close lead to the main screen. The coordinator's
// decisions on their own, without a web engine, first.
#include "Tavrimo/Bulletin/BulletinTypes.h"
#include "Tavrimo/Bulletin/BulletinWebViewCoordinator.h"
#include "Tavrimo/WidgetView/WidgetView.h"
#include "Tavrimo/runtime/ScreenBinding.h"
#include "Tavrimo/runtime/UrlOpener.h"

#include "tests/Tavrimo/QtTestApplication.h"
#include "tests/Tavrimo/screens/ScreenTestBench.h"
#include "tests/support/HttpFixture.h"
#include "tests/support/LogReader.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;
using NavigationType = QWebEngineNavigationRequest::NavigationType;
using Policy = BulletinWebViewCoordinator::Policy;

namespace {

// The X server and the application object, made before the first test: the web engine
// draws into a real X window, as in the program.
class XApplication final : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (const auto why = tavtest::XvfbServer::unavailableReason(); !why.empty()) {
            skipped = why;
            return;
        }
        x = std::make_unique<tavtest::XvfbServer>(1024, 768);
        if (!x->ok()) {
            skipped = x->error();
            return;
        }
        ::setenv("DISPLAY", x->displayName().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QT_QUICK_BACKEND", "software", 1);
        WidgetView::prepareApplication();
#ifdef QT_WIDGETS_LIB
        // With Qt Widgets in the program, QTest's mouse and key events take the application
        // object for a QApplication.
        tavtest::qtApplication(tavtest::QtKind::Widgets);
#else
        tavtest::qtApplication(tavtest::QtKind::Gui);
#endif
        WidgetView::registerTypes();
    }
    // The application object stays to the end of the process; the X server goes with it.
    static inline std::unique_ptr<tavtest::XvfbServer> x;
    static inline std::string skipped;
};
[[maybe_unused]] auto* const xApplication = ::testing::AddGlobalTestEnvironment(new XApplication);

bool settle(const std::function<bool()>& done, int milliseconds = 15000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

void pause(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Which navigations stay in the view, which go to the browser, and which go nowhere.
TEST(BulletinWebViewCoordinator, LinksTheUserActivatesGoToTheBrowserOtherWebNavigationsStay)
{
    screentest::RecordingUrlOpener opener;
    UrlOpener::setShared(&opener);
    auto now = std::chrono::steady_clock::time_point(100s);
    const struct {
        const char* name;
        const char* url;
        NavigationType type;
        bool mainFrame;
        std::optional<std::chrono::milliseconds> userActedBefore; // none: no press or key
        Policy policy;
        bool opened;
    } cases[] = {
        {"the first load", "https://news.example/1", NavigationType::TypedNavigation, true, std::nullopt, Policy::Allow, false},
        {"a redirect", "http://news.example/2", NavigationType::RedirectNavigation, true, std::nullopt, Policy::Allow, false},
        {"a form", "https://news.example/form", NavigationType::FormSubmittedNavigation, true, 10ms, Policy::Allow, false},
        {"a reload", "https://news.example/1", NavigationType::ReloadNavigation, true, std::nullopt, Policy::Allow, false},
        {"a script's location", "https://news.example/3", NavigationType::LinkClickedNavigation, true, std::nullopt,
         Policy::Allow, false},
        {"a click", "https://shop.example/offer", NavigationType::LinkClickedNavigation, true, 50ms, Policy::Cancel, true},
        {"a click on this page's anchor", "https://news.example/1#more", NavigationType::LinkClickedNavigation, true, 0ms,
         Policy::Cancel, true},
        {"a click in a frame", "http://shop.example/", NavigationType::LinkClickedNavigation, false, 100ms, Policy::Cancel,
         true},
        {"a link long after a press", "https://news.example/4", NavigationType::LinkClickedNavigation, true, 5s,
         Policy::Allow, false},
        {"a click on a file", "file:///etc/passwd", NavigationType::LinkClickedNavigation, true, 10ms, Policy::Cancel, false},
        {"a click on a custom scheme", "tavrimo-test:open", NavigationType::LinkClickedNavigation, true, 10ms,
         Policy::Cancel, false},
        {"a script's location to a file", "file:///etc/passwd", NavigationType::LinkClickedNavigation, true, std::nullopt,
         Policy::Cancel, false},
        {"a redirect to a custom scheme", "tavrimo-test:open", NavigationType::RedirectNavigation, true, std::nullopt,
         Policy::Cancel, false},
        {"an empty frame", "about:blank", NavigationType::OtherNavigation, false, std::nullopt, Policy::Allow, false},
        {"an empty page", "about:blank", NavigationType::OtherNavigation, true, std::nullopt, Policy::Cancel, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavtest::LogReader log;
        BulletinWebViewCoordinator coordinator;
        coordinator.setClock([&] { return now; });
        if (c.userActedBefore) {
            coordinator.userActed();
            now += *c.userActedBefore;
        }
        const size_t before = opener.opened().size();
        EXPECT_EQ(coordinator.decidePolicy(QUrl(c.url), c.type, c.mainFrame), c.policy);
        const auto opened = opener.opened();
        ASSERT_EQ(opened.size(), before + (c.opened ? 1 : 0));
        if (c.opened) {
            EXPECT_EQ(opened.back(), QUrl(c.url).toString(QUrl::FullyEncoded).toStdString());
            EXPECT_EQ(log.count("BulletinView: Open bulletin link " + opened.back()), 1u) << log.sinceStart();
        } else {
            EXPECT_EQ(log.count("BulletinView: Open bulletin link"), 0u) << log.sinceStart();
        }
    }
    // A press opens one link: a second link navigation right after it stays in the view.
    BulletinWebViewCoordinator coordinator;
    coordinator.setClock([&] { return now; });
    coordinator.userActed();
    EXPECT_EQ(coordinator.decidePolicy(QUrl("https://a.example/"), NavigationType::LinkClickedNavigation, true),
              Policy::Cancel);
    EXPECT_EQ(coordinator.decidePolicy(QUrl("https://b.example/"), NavigationType::LinkClickedNavigation, true),
              Policy::Allow);
    UrlOpener::setShared(nullptr);
}

// The screen on a window of the X server, over pages of a loopback server.
class BulletinScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!XApplication::skipped.empty()) GTEST_SKIP() << XApplication::skipped;
        UrlOpener::setShared(&opener);
        const auto page = [&](const char* name, const std::string& body) {
            tavtest::writeFile(dir / name, "<html><head><title>" + std::string(name) +
                                               "</title><style>a{display:block;width:100vw;height:100vh}"
                                               "body{margin:0}</style></head><body>" +
                                               body + "</body></html>");
        };
        page("news.html", "<p>Spring news</p>");
        page("link.html", "<a href=\"" + server.url("http", "/files/news.html") + "\">more</a>");
        page("file-link.html", "<a href=\"file:///etc/passwd\">passwords</a>");
        page("scheme-link.html", "<a href=\"tavrimo-test:open\">custom</a>");
        page("script.html", "<script>setTimeout(() => { location.href = 'news.html'; }, 300);</script>");
        page("script-file.html", "<script>setTimeout(() => { location.href = 'file:///etc/passwd'; }, 300);</script>");
    }
    void TearDown() override
    {
        view.reset();
        window.reset();
        UrlOpener::setShared(nullptr);
    }

    // Shows the screen for that page, as the panel does for a bulletin; its web view once made.
    QObject* show(const QString& url)
    {
        screen.set(WidgetScreen::bulletin(QUrl(url)));
        component = std::make_unique<QQmlComponent>(&engine, QUrl(QString::fromLatin1(BulletinTypes::kBulletinView)));
        window = std::make_unique<QQuickWindow>();
        window->resize(450, 370);
        view.reset(qobject_cast<QQuickItem*>(
            component->createWithInitialProperties({{"screen", QVariant::fromValue(&screen)}, {"url", url}})));
        EXPECT_TRUE(view) << component->errorString().toStdString();
        if (!view) return nullptr;
        view->setParentItem(window->contentItem());
        view->setSize(QSizeF(450, 370));
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->requestActivate();
        return view->findChild<QObject*>("bulletinWebView");
    }
    QString pageURL(const char* name) const { return QString::fromStdString(server.url("http", "/files/") + name); }
    static bool loaded(QObject* webView) { return !webView->property("loading").toBool(); }
    static bool showing(QObject* webView, const QString& title)
    {
        return loaded(webView) && webView->property("title").toString() == title;
    }
    void click()
    {
        // The link fills the page.
        QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
    }

    tavtest::TempDir dir;
    tavtest::HttpFixtureServer server{{}, {{"TAV_FIXTURE_DIR", dir.path().string()}}};
    screentest::RecordingUrlOpener opener;
    ScreenBinding screen;
    QQmlEngine engine;
    std::unique_ptr<QQmlComponent> component;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQuickItem> view;
};

// The bulletin's address answers with a redirect: the view follows it and shows the page.
TEST_F(BulletinScreen, ThePageLoadsThroughARedirect)
{
    const QString target = pageURL("news.html");
    QObject* webView = show(QString::fromStdString(server.url("http", "/redirect?to=")) + target);
    ASSERT_NE(webView, nullptr);
    ASSERT_TRUE(settle([&] { return showing(webView, "news.html"); })) << webView->property("title").toString().toStdString();
    EXPECT_EQ(webView->property("url").toUrl(), QUrl(target));
    EXPECT_TRUE(opener.opened().empty());
}

// A click on a web link hands it to the browser once and leaves the view on the bulletin;
// links to a file (which the engine itself refuses) or a custom scheme open nothing and load
// nothing.
TEST_F(BulletinScreen, AClickedLinkGoesToTheBrowserAndTheViewStays)
{
    const struct {
        const char* page;
        std::vector<std::string> opened;
        bool refused; // asked, and refused with a log line
    } cases[] = {
        {"link.html", {server.url("http", "/files/news.html")}, false},
        {"file-link.html", {}, false},
        {"scheme-link.html", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        tavtest::LogReader log;
        const size_t before = opener.opened().size();
        QObject* webView = show(pageURL(c.page));
        ASSERT_NE(webView, nullptr);
        ASSERT_TRUE(settle([&] { return showing(webView, c.page); }));
        // A click before the page's first frame reached the window goes nowhere: click again
        // until the link is seen (once the page answers, one click is all it takes).
        const auto seen = [&] {
            return c.refused ? log.count("BulletinView: Refused bulletin link") > 0 : opener.opened().size() > before;
        };
        const bool observable = c.refused || !c.opened.empty();
        for (int attempt = 0; attempt < (observable ? 5 : 1) && !seen(); ++attempt) {
            pause(300);
            click();
            settle(seen, 2000);
        }
        EXPECT_EQ(seen(), observable) << log.sinceStart();
        pause(500);
        EXPECT_EQ(log.count("BulletinView: Refused bulletin link"), c.refused ? 1u : 0u) << log.sinceStart();
        const auto opened = opener.opened();
        EXPECT_EQ(std::vector<std::string>(opened.begin() + long(before), opened.end()), c.opened);
        EXPECT_TRUE(showing(webView, c.page)) << webView->property("url").toUrl().toString().toStdString();
        EXPECT_EQ(webView->property("url").toUrl(), QUrl(pageURL(c.page)));
    }
}

// A page's script that changes the location moves the view, to web pages only.
TEST_F(BulletinScreen, APagesScriptMovesTheViewToWebPagesOnly)
{
    QObject* webView = show(pageURL("script.html"));
    ASSERT_NE(webView, nullptr);
    EXPECT_TRUE(settle([&] { return showing(webView, "news.html"); })) << webView->property("title").toString().toStdString();

    webView = show(pageURL("script-file.html"));
    ASSERT_NE(webView, nullptr);
    ASSERT_TRUE(settle([&] { return showing(webView, "script-file.html"); }));
    pause(1000);
    EXPECT_TRUE(showing(webView, "script-file.html")) << webView->property("url").toUrl().toString().toStdString();
    EXPECT_TRUE(opener.opened().empty());
}

// A page that does not arrive within the limit is no longer waited for.
TEST_F(BulletinScreen, ALoadPastItsLimitIsStopped)
{
    QObject* webView = show(QString::fromStdString(server.url("http", "/slow")));
    ASSERT_NE(webView, nullptr);
    auto* coordinator = view->findChild<QObject*>("bulletinPage")->property("coordinator").value<QObject*>();
    ASSERT_NE(coordinator, nullptr);
    EXPECT_EQ(coordinator->property("loadTimeLimit").toInt(), 60000);
    coordinator->setProperty("loadTimeLimit", 300);
    webView->setProperty("url", QUrl(QString::fromStdString(server.url("http", "/slow"))));
    ASSERT_TRUE(settle([&] { return webView->property("loading").toBool(); }, 3000));
    // The server answers after 5 s; the view gives up long before.
    EXPECT_TRUE(settle([&] { return loaded(webView); }, 3000));
}

// Escape, wherever the focus is, and Close lead to the main screen.
TEST_F(BulletinScreen, EscapeAndCloseShowTheMainScreen)
{
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "Close");
        QObject* webView = show(pageURL("news.html"));
        ASSERT_NE(webView, nullptr);
        ASSERT_TRUE(settle([&] { return showing(webView, "news.html"); }));
        if (escape) {
            click(); // the page takes the focus
            QTest::keyClick(window.get(), Qt::Key_Escape);
        } else {
            auto* close = view->findChild<QQuickItem*>("closeButton");
            ASSERT_NE(close, nullptr);
            const QPointF centre = close->mapToScene(QPointF(close->width() / 2, close->height() / 2));
            QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        }
        EXPECT_TRUE(settle([&] { return screen.kind() == WidgetScreen::Main; }, 5000));
    }
}

} // namespace
