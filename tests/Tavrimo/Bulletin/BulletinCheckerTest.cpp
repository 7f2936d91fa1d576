// The bulletin check against a feed served over HTTPS on loopback by the fixture server,
// trusted through a certificate authority made for the test, with the clock, languages,
// system version and application identifier of each case: the daily gate, the request, the
// feed's shape, the filters, the order, the page's language, show-once bulletins, failed
// downloads, one check at a time, and the switch of the panel's root view to the bulletin.
#include "Tavrimo/Bulletin/BulletinChecker.h"
#include "Tavrimo/WidgetView/WidgetView.h"
#include "Tavrimo/runtime/ScreenBinding.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"

#include "tests/Tavrimo/QtTestApplication.h"
#include "tests/Tavrimo/screens/ScreenTestBench.h"
#include "tests/support/FixtureRecord.h"
#include "tests/support/HttpFixture.h"
#include "tests/support/LogReader.h"
#include "tests/support/TempDir.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const bool webEnginePrepared = (WidgetView::prepareApplication(), true);
const bool qtApplicationForBulletinCheckerTest = tavtest::makeQtApplicationBeforeTests(tavtest::QtKind::Gui);

const std::string kFailedDownload = "BulletinChecker ERROR: Failed to download the bulletin file: ";
const std::string kFailedParse = "BulletinChecker ERROR: Failed to parse the JSON bulletin";

bool settle(const std::function<bool()>& done, int milliseconds = 20000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

// 15:00 local time on 10 March 2026.
std::chrono::system_clock::time_point afternoon()
{
    const QDateTime local(QDate(2026, 3, 10), QTime(15, 0));
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

// Seconds since 2001-01-01 00:00 UTC, as the stored dates and the query count them.
double referenceSeconds(std::chrono::system_clock::time_point time)
{
    const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    return double(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() -
                  reference.toMSecsSinceEpoch()) /
           1000.0;
}

Json bulletin(const std::string& page, Json extra = Json::object())
{
    extra["sources"] = Json::array({{{"location", page}}});
    return extra;
}

Json feedOf(std::vector<Json> bulletins) { return {{"bulletins", bulletins}}; }

class BulletinCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pki.ok);
        forget();
    }
    void TearDown() override { forget(); }

    static void forget()
    {
        auto& defaults = platform::UserDefaults::standardUserDefaults();
        defaults.removeObjectForKey(BulletinChecker::kLastShownKey);
        defaults.removeObjectForKey(BulletinChecker::kAlreadyShownKey);
    }

    BulletinChecker::Environment environment(const std::string& base)
    {
        BulletinChecker::Environment environment;
        environment.now = [this] { return now; };
        environment.preferredLanguages = [this] { return languages; };
        environment.bundleIdentifier = [this] { return bundleIdentifier; };
        environment.storage.http = &client;
        environment.storage.baseURL = base;
        return environment;
    }

    struct Run {
        bool started = false;
        std::optional<QUrl> shown; // the page the panel was switched to
    };
    // One check: whether it started and, once it ended, the page it showed.
    Run check(BulletinChecker& checker)
    {
        ScreenBinding screen;
        screen.set(WidgetScreen::main());
        QSignalSpy ended(&checker, &BulletinChecker::checkEnded);
        checker.checkForBulletin(&screen);
        Run run;
        run.started = checker.isChecking();
        if (!run.started) return run;
        EXPECT_TRUE(settle([&] { return ended.count() == 1; })) << "the check never ended";
        if (screen.kind() == WidgetScreen::Bulletin) run.shown = screen.url();
        EXPECT_EQ(ended.count() == 1 && ended.at(0).at(0).toBool(), run.shown.has_value());
        return run;
    }
    Run checkFeed(const Json& feed)
    {
        tavtest::writeFile(dir / "bulletin.json", feed.dump());
        BulletinChecker checker(environment(server.url("https", "/files/")));
        return check(checker);
    }
    std::vector<tavtest::RecordedRequest> requests() const
    {
        return std::filesystem::exists(record) ? tavtest::readRecord(record, 0) : std::vector<tavtest::RecordedRequest>{};
    }

    const tavtest::TestPki& pki = tavtest::TestPki::shared();
    tavtest::TempDir dir;
    std::filesystem::path record = dir / "record.jsonl";
    tavtest::HttpFixtureServer server{{pki.path("server.pem"), pki.path("server.key")},
                                      {{"TAV_FIXTURE_RECORD", record.string()}, {"TAV_FIXTURE_DIR", dir.path().string()}}};
    platform::HttpClient client{platform::HttpClient::Options{pki.path("ca.pem"), "KorvaneTV"}};

    std::chrono::system_clock::time_point now = afternoon();
    QStringList languages{"en-US"};
    std::optional<std::string> bundleIdentifier = "tv.korvane.tavrimo";
};

// A day after the last bulletin the feed is read again; a date in the future (the clock set
// back) counts from that date; a stored value that is no date does not hold it back. Each
// check that passes sends "?nocache=" with the whole seconds since 2001, asks caches for a
// fresh copy, and records the time of the bulletin it shows.
TEST_F(BulletinCheck, ADayAfterTheLastBulletinTheFeedIsReadWithAFreshQuery)
{
    tavtest::writeFile(dir / "bulletin.json", feedOf({bulletin("https://news.example/today")}).dump());
    BulletinChecker checker(environment(server.url("https", "/files/")));
    const double at = referenceSeconds(now);
    const struct {
        const char* name;
        Json lastShown; // null: none stored
        bool fetched;
    } cases[] = {
        {"never shown", nullptr, true},
        {"86399 s ago", at - 86399, false},
        {"86400 s ago", at - 86400, true},
        {"an hour from now", at + 3600, false},
        {"86400 s after an hour from now", at + 3600 - 86400 - 3600, true},
        {"no date", "yesterday", true},
    };
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    size_t fetches = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lastShown.is_null())
            defaults.removeObjectForKey(BulletinChecker::kLastShownKey);
        else
            defaults.setObject(BulletinChecker::kLastShownKey, c.lastShown);
        const Run run = check(checker);
        EXPECT_EQ(run.started, c.fetched);
        if (c.fetched) {
            ++fetches;
            EXPECT_EQ(run.shown, QUrl("https://news.example/today"));
            EXPECT_DOUBLE_EQ(defaults.doubleForKey(BulletinChecker::kLastShownKey), at);
        }
        EXPECT_EQ(requests().size(), fetches);
    }

    // The next second, the next query.
    forget();
    now += 1s;
    ASSERT_TRUE(check(checker).started);
    const auto sent = requests();
    ASSERT_GE(sent.size(), 2u);
    const auto seconds = static_cast<long long>(at);
    EXPECT_EQ(sent[sent.size() - 2].path, "/files/bulletin.json?nocache=" + std::to_string(seconds));
    EXPECT_EQ(sent.back().path, "/files/bulletin.json?nocache=" + std::to_string(seconds + 1));
    EXPECT_EQ(sent.back().method, "GET");
    EXPECT_EQ(sent.back().header("Cache-Control"), "no-cache");
}

// What arrives is parsed whatever the status; anything but an object whose "bulletins" are
// all objects is refused with one log line; an empty list or bulletins all filtered out end
// the check without a word.
TEST_F(BulletinCheck, AFeedOfTheWrongShapeIsLoggedAnEmptyOneIsNot)
{
    const Json good = bulletin("https://news.example/1");
    const struct {
        const char* name;
        std::string path; // where the body is served
        std::string body;
        bool parseError;
    } cases[] = {
        {"an error status with an HTML page", "/status/503/",
         "<html><body><h1>503 Service Unavailable</h1></body></html>", true},
        {"no JSON", "/files/", "bulletins", true},
        {"a top-level array", "/files/", Json::array({good}).dump(), true},
        {"no bulletins", "/files/", Json{{"news", {good}}}.dump(), true},
        {"bulletins no array", "/files/", Json{{"bulletins", good}}.dump(), true},
        {"an element no object", "/files/", feedOf({good, 3}).dump(), true},
        // Arrays nested 400,000 deep overflowed the stack where the check copies its choice.
        {"nested too deep", "/files/",
         R"({"bulletins": [{"sources": [{"location": "https://news.example/1"}], "x": )" +
             std::string(400'000, '[') + std::string(400'000, ']') + "}]}",
         true},
        {"an empty list", "/files/", feedOf({}).dump(), false},
        {"every bulletin filtered out", "/files/",
         feedOf({bulletin("https://news.example/1", {{"to", "2026-01-01"}})}).dump(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavtest::LogReader lines;
        tavtest::writeFile(dir / "bulletin.json", c.body);
        BulletinChecker checker(environment(server.url("https", c.path)));
        const Run run = check(checker);
        EXPECT_TRUE(run.started);
        EXPECT_FALSE(run.shown);
        EXPECT_EQ(lines.count(kFailedParse), c.parseError ? 1u : 0u) << lines.sinceStart();
        EXPECT_EQ(lines.count("BulletinChecker"), c.parseError ? 1u : 0u) << lines.sinceStart();
    }
    EXPECT_FALSE(platform::UserDefaults::standardUserDefaults().objectForKey(BulletinChecker::kLastShownKey).is_number());
}

// The bulletin chosen from the kept ones, and the page chosen from its sources.
TEST_F(BulletinCheck, TheKeptBulletinOfLowestPriorityShowsItsPageInTheUsersLanguage)
{
    const auto page = [](const char* name) { return std::string("https://news.example/") + name; };
    const auto with = [&](const char* name, Json extra) { return bulletin(page(name), std::move(extra)); };
    const Json languageSources = {{"sources",
                                   {{{"language", "de"}, {"location", page("A")}},
                                    {{"location", page("B")}},
                                    {{"language", "en"}, {"location", page("C")}}}}};
    struct Case {
        const char* name;
        std::vector<Json> bulletins;
        std::optional<std::string> shown;
        QStringList languages{"en-US"};
        std::optional<std::string> bundle = "tv.korvane.tavrimo";
    };
    const Case cases[] = {
        // Application.
        {"bundle_ids without ours", {with("other", {{"bundle_ids", {"tv.korvane.other"}}}), with("any", {})}, page("any")},
        {"bundle_ids with ours", {with("ours", {{"bundle_ids", {"x", "tv.korvane.tavrimo"}}})}, page("ours")},
        {"bundle_ids and no identifier", {with("ours", {{"bundle_ids", {"tv.korvane.tavrimo"}}})}, std::nullopt,
         {"en-US"}, std::nullopt},
        {"bundle_ids no texts: no condition", {with("any", {{"bundle_ids", {1, 2}}})}, page("any")},
        // System version bounds: the feed's are the other system's releases, which say nothing
        // of a Linux computer; every bound is met, above or below the running kernel's number.
        {"no bounds", {with("any", {})}, page("any")},
        {"min 10.15", {with("new", {{"minOSversion", "10.15"}})}, page("new")},
        {"min 99.0.1", {with("new", {{"minOSversion", "99.0.1"}})}, page("new")},
        {"min 4.0", {with("new", {{"minOSversion", "4.0"}})}, page("new")},
        {"max 5.0", {with("old", {{"maxOSversion", "5.0"}})}, page("old")},
        {"max 12.7.6", {with("old", {{"maxOSversion", "12.7.6"}})}, page("old")},
        {"min 14.2 and max 10.15", {with("odd", {{"minOSversion", "14.2"}, {"maxOSversion", "10.15"}})}, page("odd")},
        {"bounds that are no versions", {with("any", {{"minOSversion", "x"}, {"maxOSversion", 13}})}, page("any")},
        {"a bounded one keeps its priority",
         {with("second", {{"priority", 2}}), with("first", {{"priority", 1}, {"minOSversion", "10.15"}})},
         page("first")},
        // Days (today is 2026-03-10).
        {"to today", {with("ended", {{"to", "2026-03-10"}})}, std::nullopt},
        {"to tomorrow", {with("on", {{"to", "2026-03-11"}})}, page("on")},
        {"from today", {with("on", {{"from", "2026-03-10"}})}, page("on")},
        {"from tomorrow", {with("later", {{"from", "2026-03-11"}})}, std::nullopt},
        {"days that are no dates", {with("on", {{"from", "soon"}, {"to", "2026-13-45"}})}, page("on")},
        // Order.
        {"priorities 3, 1000, none, 3",
         {with("first3", {{"priority", 3}}), with("1000", {{"priority", 1000}}), with("none", {}),
          with("second3", {{"priority", 3}})},
         page("first3")},
        {"-5 before 0", {with("zero", {{"priority", 0}}), with("minus", {{"priority", -5}})}, page("minus")},
        {"none but the first without", {with("a", {}), with("b", {{"priority", "1"}})}, page("a")},
        {"the chosen one's page or nothing",
         {bulletin("ftp://news.example/x", {{"priority", 1}}), with("later", {{"priority", 2}})}, std::nullopt},
        // Sources.
        {"de/A none/B en/C in en-US, de-DE", {languageSources}, page("A"), {"en-US", "de-DE"}},
        {"de/A none/B en/C in en-US", {languageSources}, page("C"), {"en-US"}},
        {"de/A none/B en/C in fr-FR", {languageSources}, page("B"), {"fr-FR"}},
        {"a language of other case", {{{"sources", {{{"language", "EN"}, {"location", page("en")}}}}}}, page("en")},
        {"the matching page unusable",
         {{{"sources", {{{"location", page("default")}}, {{"language", "en"}, {"location", "not a url"}}}}}},
         std::nullopt},
        {"the first default that makes a page",
         {{{"sources", {{{"location", ":"}}, {{"location", page("second")}}, {{"location", page("third")}}}}}},
         page("second")},
        {"pages outside the web",
         {{{"sources", {{{"language", "en"}, {"location", "file:///etc/passwd"}}, {{"location", page("B")}}}}}},
         std::nullopt},
        {"no sources", {Json{{"priority", 1}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        languages = c.languages;
        bundleIdentifier = c.bundle;
        const Run run = checkFeed(feedOf(c.bulletins));
        ASSERT_TRUE(run.started);
        EXPECT_EQ(run.shown, c.shown ? std::optional<QUrl>(QUrl(QString::fromStdString(*c.shown))) : std::nullopt);
        forget();
    }
}

// A show-once bulletin with an identifier is shown once on this installation; without an
// identifier it comes back on the next day, like any other.
TEST_F(BulletinCheck, AShowOnceBulletinWithAnIdentifierIsShownOnce)
{
    tavtest::writeFile(dir / "bulletin.json",
                       feedOf({bulletin("https://news.example/once", {{"show_once", true}, {"bulletinID", "spring"}, {"priority", 1}}),
                               bulletin("https://news.example/anonymous", {{"show_once", true}, {"priority", 2}}),
                               bulletin("https://news.example/always", {{"priority", 3}})})
                           .dump());
    BulletinChecker checker(environment(server.url("https", "/files/")));
    const char* days[] = {"https://news.example/once", "https://news.example/anonymous", "https://news.example/anonymous"};
    for (const char* expected : days) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(check(checker).shown, QUrl(expected));
        EXPECT_FALSE(check(checker).started) << "a second check the same day";
        now += BulletinChecker::kInterval;
    }
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults().objectForKey(BulletinChecker::kAlreadyShownKey),
              Json::array({"spring"}));
}

// A feed off HTTPS, or from a server whose certificate nobody vouches for, is never read:
// one log line, nothing shown, nothing recorded.
TEST_F(BulletinCheck, AFeedOffHTTPSOrWithAnUntrustedCertificateIsNotRead)
{
    tavtest::writeFile(dir / "bulletin.json", feedOf({bulletin("https://news.example/1")}).dump());
    tavtest::HttpFixtureServer plain{{}, {{"TAV_FIXTURE_DIR", dir.path().string()}}};
    tavtest::HttpFixtureServer rogue{{pki.path("rogue.pem"), pki.path("rogue.key")},
                                     {{"TAV_FIXTURE_DIR", dir.path().string()}}};
    for (const auto& base : {plain.url("http", "/files/"), rogue.url("https", "/files/")}) {
        SCOPED_TRACE(base);
        tavtest::LogReader lines;
        BulletinChecker checker(environment(base));
        const Run run = check(checker);
        EXPECT_TRUE(run.started);
        EXPECT_FALSE(run.shown);
        EXPECT_EQ(lines.count(kFailedDownload), 1u) << lines.sinceStart();
    }
    EXPECT_FALSE(platform::UserDefaults::standardUserDefaults().objectForKey(BulletinChecker::kLastShownKey).is_number());
}

// Two checks at once are one: a single download, a single bulletin shown.
TEST_F(BulletinCheck, ASecondCheckWhileOneRunsStartsNothing)
{
    tavtest::writeFile(dir / "bulletin.json", feedOf({bulletin("https://news.example/1")}).dump());
    BulletinChecker checker(environment(server.url("https", "/files/")));
    ScreenBinding screen;
    QSignalSpy ended(&checker, &BulletinChecker::checkEnded);
    checker.checkForBulletin(&screen);
    checker.checkForBulletin(&screen);
    ASSERT_TRUE(settle([&] { return ended.count() >= 1; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(ended.count(), 1);
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(screen.url(), QUrl("https://news.example/1"));
}

// The main screen's check switches the panel's root view to the bulletin's card, its page
// loaded from a plain loopback server; Close leads back to the main screen.
TEST_F(BulletinCheck, TheCheckSwitchesThePanelsRootViewToTheBulletinCard)
{
    tavtest::writeFile(dir / "page.html", "<html><body><h1>Spring news</h1></body></html>");
    tavtest::HttpFixtureServer pages{{}, {{"TAV_FIXTURE_DIR", dir.path().string()}}};
    const QString page = QString::fromStdString(pages.url("http", "/files/page.html"));
    tavtest::writeFile(dir / "bulletin.json", feedOf({bulletin(page.toStdString())}).dump());

    screentest::ScreenTestBench bench;
    screentest::ScreenTestBench::registerTypes();
    QQmlEngine engine;
    QQmlComponent component(&engine, QUrl(QString::fromLatin1(WidgetView::kRootView)));
    QQuickWindow window;
    std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_TRUE(root) << component.errorString().toStdString();
    root->setParentItem(window.contentItem());
    window.resize(600, 500);
    window.show();
    auto* view = root->property("controller").value<WidgetView*>();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(settle([&] { return view->screen()->name() == "main"; }, 5000));

    BulletinChecker checker(environment(server.url("https", "/files/")));
    QSignalSpy ended(&checker, &BulletinChecker::checkEnded);
    checker.checkForBulletin(view->screen());
    ASSERT_TRUE(settle([&] { return ended.count() == 1; }));
    const auto content = [&] { return root->property("contentView").value<QQuickItem*>(); };
    ASSERT_TRUE(settle([&] { return content() && content()->objectName() == "bulletin"; }, 5000));
    const auto* card = root->findChild<QQuickItem*>("card");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(QSize(int(card->width()), int(card->height())), QSize(498, 402));
    auto* webView = content()->findChild<QObject*>("bulletinWebView");
    ASSERT_NE(webView, nullptr);
    EXPECT_TRUE(settle([&] { return webView->property("title").toString() == "Spring news" ||
                                    webView->property("loadProgress").toInt() == 100; }));
    EXPECT_EQ(webView->property("url").toUrl(), QUrl(page));

    QMetaObject::invokeMethod(content()->findChild<QObject*>("closeButton"), "clicked");
    EXPECT_TRUE(settle([&] { return view->screen()->name() == "main"; }, 5000));
}

} // namespace
