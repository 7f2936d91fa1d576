/*
 * Exercises the update check from feed to answer: a real HTTP client fetches an app cast from a
 * loopback HTTPS server, and the outcome is read from the log, the application's update flag, the
 * window's controller and a recording URL opener. A test publishes the feed, builds an application
 * delegate, an updater delegate and an updater that refers to it, starts a check, then pumps the
 * main loop until the cycle has ended or the window is up. Timers run on the virtual loop while
 * fetches take real time, so a test both advances the one and waits for the other. A derived
 * fixture repeats the user's path with a real Qt Quick window, which also needs Qt's events
 * served.
 */
#include "Tavrimo/runtime/UrlOpener.h"
#include "Tavrimo/shell/AppController.h"
#include "Tavrimo/shell/AppDelegate.h"
#include "Tavrimo/shell/Appcast.h"
#include "Tavrimo/shell/UpdateWindowController.h"
#include "Tavrimo/shell/Updater.h"
#include "Tavrimo/shell/UpdaterDelegate.h"
#include "platform/Bundle.h"
#include "platform/HttpClient.h"
#include "tests/Tavrimo/shell/ShellTestSupport.h"
#include "tests/support/FixtureRecord.h"
#include "tests/support/HttpFixture.h"
#include "tests/support/LogReader.h"
#include "tests/support/OtherSystemNames.h"
#include "tests/support/ShownTexts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using shelltest::FakeEngine;

namespace {

// Initialised at namespace scope, so the call is made during the program's start-up, ahead of the
// fixtures and the Qt objects they create.
const bool qtApplicationForUpdaterTest = tavtest::makeQtApplicationBeforeTests(tavtest::QtKind::Widgets);

// A fixed text in place of the machine's own system name: delegateEnvironment() returns it, and
// the expected didFindValidUpdate line repeats it, so that line reads the same on every computer.
constexpr const char* kSystem = "Debian GNU/Linux 12 (bookworm), Linux 6.1.0";
// The link has to be https, since a release with a plain http link is passed over. The
// minimum-kernel case spells this address out in its expected log line, so the two must change
// together.
constexpr const char* kPage = "https://korvane.tv/tavrimo/releases/0.2.0";

// A loopback port held bound but not listening: connecting to it is refused.
struct ClosedPort {
    // Leaves the port at 0 if a call fails, which the test using it asserts against. The
    // descriptor stays open for the object's life, so the system cannot hand the port to another
    // program between finding it and connecting to it.
    ClosedPort()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The address was zero-initialised and no port set, so bind() asks the system for a free
        // one; getsockname() then reads back which it chose. There is no listen(), and that is
        // what makes a connection fail at once instead of hanging.
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~ClosedPort()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // A copy would close the same descriptor a second time, by when the number might belong to
    // another file or socket.
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int fd = -1;
    int port = 0;
};

// Installed by the fixture as the shared opener, so "Download Update" leaves an address in this
// list instead of starting a browser.
class RecordingOpener final : public UrlOpener {
public:
    void openURL(const std::string& url) override { opened.push_back(url); }
    std::vector<std::string> opened;
};

// Every argument is spliced in as it stands, so the caller must pass valid XML text: notes with
// markup come wrapped in CDATA or already escaped. The version is the build number that checks
// compare, as "2" against the running build 1, while the display text is only shown. An empty
// minimum kernel leaves its element out altogether.
std::string item(const std::string& version, const std::string& display, const std::string& link,
                 const std::string& notes = "Notes.", const std::string& minimumKernel = {})
{
    std::string xml = "<item><title>Tavrimo " + display + "</title><description>" + notes + "</description><link>" +
                      link + "</link><t:version>" + version + "</t:version><t:shortVersionString>" + display +
                      "</t:shortVersionString>";
    if (!minimumKernel.empty()) {
        xml += "<t:minimumKernelVersion>" + minimumKernel + "</t:minimumKernelVersion>";
    }
    return xml + "</item>";
}

// Declares the "t" prefix that item() uses, bound to the namespace the app cast reader names.
// Items keep the order given, and an empty list still makes a well-formed feed with no release in
// it.
std::string feed(const std::vector<std::string>& items)
{
    std::string xml = std::string("<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:t=\"") + Appcast::kNamespace +
                      "\"><channel><title>Tavrimo</title>";
    for (const auto& one : items) {
        xml += one;
    }
    return xml + "</channel></rss>";
}

// The updater of a build 1 ("0.1.0") on kernel 6.1.0, its feed served over https by the
// fixture server with the test's certificate authority, on virtual time.
class UpdaterTest : public ::testing::Test {
protected:
    // Runs before the suite's first fixture is constructed, which matters because the constructor
    // already reads paths from pki. The two bundle values make the running program "0.1.0 (1)",
    // the text expected in logs and messages and the build that each feed is compared with.
    static void SetUpTestSuite()
    {
        pki = new tavtest::TestPki();
        platform::Bundle::setInfoValue("CFBundleShortVersionString", "0.1.0");
        platform::Bundle::setInfoValue("CFBundleVersion", "1");
    }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }

    // The controller's environment captures this and hands out engine_'s address, so the fixture
    // must stay where it is. The client is given the test authority's certificate and the server
    // one issued in the same set; the server serves whatever lies in feedDir_ at the time of a
    // request.
    UpdaterTest()
        : defaults_(dir_ / "settings.json"),
          controller_(AppController::Environment{[this] { return &engine_; }, &center_}),
          client_(platform::HttpClient::Options{pki->path("ca.pem")}),
          server_({pki->path("server.pem"), pki->path("server.key")}, {{"TAV_FIXTURE_DIR", feedDir_.path()}})
    {
        UrlOpener::setShared(&opener_);
    }
    // The shared opener is a plain pointer to a member, so it is cleared before that member is
    // destroyed with the fixture.
    ~UpdaterTest() override { UrlOpener::setShared(nullptr); }

    void SetUp() override
    {
        // These checks are here because a fatal assertion cannot be used in a constructor; when
        // one fails in SetUp, the test body is not run.
        ASSERT_TRUE(pki->ok);
        ASSERT_GT(server_.port(), 0);
    }

    std::string feedAddress(const std::string& file = "appcast.xml") const
    {
        return "127.0.0.1:" + std::to_string(server_.port()) + "/files/" + file;
    }
    void publish(const std::string& xml) { tavtest::writeFile(feedDir_ / "appcast.xml", xml); }

    // The callbacks that would reach the engine, the audio output or the process itself are empty,
    // and no tray icon is made, so launching touches only the fixture's objects. The pointers
    // refer to fixture members, so the application delegate must not outlive the fixture.
    AppDelegate::Environment appEnvironment()
    {
        AppDelegate::Environment environment;
        environment.controller = &controller_;
        environment.userDefaults = &defaults_;
        environment.makeEngineSingletons = [] {};
        environment.restorePreviousAudioOutput = [] {};
        environment.stopStreamGeneration = [] {};
        environment.stopDeviceLayer = [] {};
        environment.playFileWillTerminate = [] {};
        environment.terminate = [] {};
        environment.makeStatusItem = false;
        return environment;
    }
    // Filled by position, so the order must follow the struct's fields: address, client,
    // controller, then the function that gives the system's name.
    UpdaterDelegate::Environment delegateEnvironment(const std::string& address)
    {
        return {address, &client_, &controller_, [] { return std::optional<std::string>(kSystem); }};
    }
    // The kernel version is fixed so that a release needing 6.2 is refused on any machine, and
    // offline is set outright so the test's own choice applies. With makesWindow false the tests
    // drive the window's controller alone; UpdateWindowTest turns it on.
    Updater::Environment updaterEnvironment()
    {
        Updater::Environment environment;
        environment.httpClient = &client_;
        environment.userDefaults = &defaults_;
        environment.runningKernelVersion = "6.1.0";
        environment.offline = false;
        environment.makesWindow = false;
        return environment;
    }

    // One run of the program: the application delegate holding the update flag, the
    // updater's delegate and the updater.
    struct Run {
        // The members are built in the order app, delegate, updater and destroyed in reverse, so
        // the updater goes before the delegate it was given. Registering app with the fixture's
        // controller_, the one named in the delegate's environment, is what lets a find raise this
        // run's flag.
        explicit Run(UpdaterTest& test)
            : app(test.appEnvironment()),
              delegate(test.delegateEnvironment(test.feedAddress())),
              updater(delegate, test.updaterEnvironment())
        {
            test.controller_.setAppDelegate(&app);
        }
        AppDelegate app;
        UpdaterDelegate delegate;
        Updater updater;
    };

    // Runs what the main loop has now until the condition holds (fetches take real time).
    bool settle(const std::function<bool()>& condition)
    {
        // Two clocks are at work here. The 20 s limit and the 2 ms sleep are real time, because
        // the fetch is; scheduled checks follow the virtual loop and come due when a test calls
        // advance(). The condition is tested after the loop has run, so it sees the effects of
        // what was just posted.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            scope_.loop.runPending();
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    bool cyclesEnded(const tavtest::LogReader& log, size_t cycles)
    {
        // The count is of all cycles since the LogReader was made, not of new ones: after a first
        // check waited for with 1, the second is waited for with 2. The reader must therefore
        // exist before the check starts.
        return settle([&] { return log.count("Updater: didFinishUpdateCycle") >= cycles; });
    }

    static tavtest::TestPki* pki;
    // Declared ahead of the other instance members, so the virtual loop is the process's main loop
    // before any of them is built and remains so until they are destroyed. Likewise the folders
    // precede the settings and the server, and engine_ precedes the controller that refers to it.
    shelltest::MainLoopScope scope_;
    tavtest::TempDir dir_;
    tavtest::TempDir feedDir_;
    platform::UserDefaults defaults_;
    platform::NotificationCenter center_;
    FakeEngine engine_;
    AppController controller_;
    platform::HttpClient client_;
    tavtest::HttpFixtureServer server_;
    RecordingOpener opener_;
};
tavtest::TestPki* UpdaterTest::pki = nullptr;

} // namespace

// The feed's URL is always https: when the feed does not answer over https (missing, a
// plain server on the port, a certificate nobody vouches for) the warning is logged and
// the https URL kept; no plain request is ever made.
TEST_F(UpdaterTest, TheFeedIsChosenOverHttpsOnly)
{
    // A feed without releases is enough here: only whether it can be fetched decides the outcome.
    publish(feed({}));
    tavtest::TempDir records;
    // Given no certificate, this server speaks plain HTTP, and it notes each request it receives
    // in the record file. A TLS handshake sent to it is no request and leaves no entry.
    tavtest::HttpFixtureServer plain({}, {{"TAV_FIXTURE_RECORD", (records / "plain.jsonl").string()}});
    tavtest::HttpFixtureServer rogue({pki->path("rogue.pem"), pki->path("rogue.key")},
                                     {{"TAV_FIXTURE_RECORD", (records / "rogue.jsonl").string()}});
    ASSERT_GT(plain.port(), 0);
    ASSERT_GT(rogue.port(), 0);
    // Lives to the end of the test, so the port stays closed for as long as the cases use it.
    const ClosedPort closed;
    ASSERT_GT(closed.port, 0);
    const struct {
        const char* name;
        std::string address;
        bool verified;
        const char* record; // a server's record that stays empty
    } cases[] = {
        {"reachable", feedAddress(), true, nullptr},
        {"feed missing", feedAddress("missing.xml"), false, nullptr},
        {"nothing listening", "127.0.0.1:" + std::to_string(closed.port) + "/appcast.xml", false, nullptr},
        {"plain server on the port", "127.0.0.1:" + std::to_string(plain.port()) + "/files/appcast.xml", false,
         "plain.jsonl"},
        {"rogue certificate", "127.0.0.1:" + std::to_string(rogue.port()) + "/files/appcast.xml", false,
         "rogue.jsonl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavtest::LogReader log;
        UpdaterDelegate delegate(delegateEnvironment(c.address));
        // Asked from another thread because the delegate refuses to fetch on the main loop, which
        // is this thread. get() blocks without pumping that loop, so the answer must not depend on
        // anything posted to it.
        const std::string url = std::async(std::launch::async, [&] { return delegate.feedURLString(); }).get();

        EXPECT_EQ(url, "https://" + c.address);
        // The address chosen is also written to the bundle's values, and that happens even when
        // the feed could not be verified.
        EXPECT_EQ(platform::Bundle::infoString(Updater::kFeedURLKey), url);
        EXPECT_EQ(log.count("Verified HTTPS app cast URL: \"" + url + "\"\n"), c.verified ? 1u : 0u);
        EXPECT_EQ(log.count("WARNING:  Cannot retrieve the app cast file with HTTPS: \"" + url + "\"\n"),
                  c.verified ? 0u : 1u);
        EXPECT_EQ(log.count("] Set the app cast URL: \"" + url + "\"\n"), 1u);
        // The delegate writes the same number of lines whether the feed answered or not, so an
        // additional one, such as from a second attempt, fails the case.
        EXPECT_EQ(log.count("[UpdaterDelegate:"), 3u) << log.sinceStart();
        EXPECT_EQ(log.count("Updater: feedURLString returns the feed URL: \"" + url + "\"\n"), 1u);
        EXPECT_EQ(log.count("HTTP app cast"), 0u);
        EXPECT_EQ(log.count("http://"), 0u);
        // An empty record means that no request got through: the plain server cannot complete the
        // handshake, and the client drops the rogue one's certificate before it sends anything.
        if (c.record) {
            EXPECT_TRUE(tavtest::readRecord(records / c.record, 0).empty());
        }
    }
    // Asked on the main loop, the delegate fetches nothing (the loop would stall) and keeps
    // the https URL.
    tavtest::LogReader log;
    // The same address as the "reachable" case, so the warning expected here comes from the
    // refusal to fetch and not from the feed.
    UpdaterDelegate delegate(delegateEnvironment(feedAddress()));
    EXPECT_EQ(delegate.feedURLString(), "https://" + feedAddress());
    EXPECT_EQ(log.count("ERROR: the update feed is never fetched on the main loop\n"), 1u);
    EXPECT_EQ(log.count("WARNING:  Cannot retrieve the app cast file with HTTPS"), 1u);
}

// A scheduled check of each feed: whether it finds a release, and what it logs.
TEST_F(UpdaterTest, AScheduledCheckFindsTheNewestReleaseTheRunningBuildMayTake)
{
    // Puts the running version, the system and the release found into one line. The first case
    // lists build 1 as well as build 2, so the line also shows which of the two was taken.
    const std::string versionLine = std::string("Updater: didFindValidUpdate:  Tavrimo 0.1.0 (1)  |  ") + kSystem +
                                    "  |  update version = 0.2.0 (2)\n";
    // The logged text tells the reasons apart. A feed with nothing newer ends in a bare "ERROR", a
    // malformed one has a reason after it, and for the last two cases the line looked for is the
    // one explaining why the release was refused: 6.2 is above the running 6.1.0, or the link is
    // not https.
    const struct {
        const char* name;
        std::string xml;
        bool found;
        std::string logged;
    } cases[] = {
        {"newer build", feed({item("1", "0.1.0", kPage), item("2", "0.2.0", kPage)}), true, versionLine},
        {"same build", feed({item("1", "0.1.0", kPage)}), false, "Updater: didNotFindUpdate :  ERROR\n"},
        {"older build", feed({item("0.9", "0.0.9", kPage)}), false, "Updater: didNotFindUpdate :  ERROR\n"},
        {"malformed XML", "<rss><channel><item>", false,
         "Updater: didNotFindUpdate :  ERROR:  the update feed is not well-formed XML"},
        {"minimum kernel above the running one", feed({item("2", "0.2.0", kPage, "", "6.2")}), false,
         "The release 0.2.0 (2) <https://korvane.tv/tavrimo/releases/0.2.0> is passed over: it needs Linux 6.2 or "
         "later, and this system runs 6.1.0\n"},
        {"http link", feed({item("2", "0.2.0", "http://korvane.tv/tavrimo/releases/0.2.0")}), false,
         "is passed over: its link is no https address: \"http://korvane.tv/tavrimo/releases/0.2.0\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish(c.xml);
        Run run(*this);
        // Created before the first check and read after the second, so it counts the flag's
        // changes over both: one when a release is found, none otherwise.
        QSignalSpy flag(&run.app, &AppDelegateProtocol::isUpdateAvailableChanged);
        tavtest::LogReader log;
        run.updater.checkForUpdatesInBackground();
        ASSERT_TRUE(cyclesEnded(log, 1)) << log.sinceStart();

        EXPECT_EQ(run.app.isUpdateAvailable(), c.found);
        EXPECT_EQ(log.count(c.logged), 1u) << log.sinceStart();
        EXPECT_EQ(log.count("Updater: didFindValidUpdate:"), c.found ? 1u : 0u);
        EXPECT_FALSE(run.updater.window().isShown());
        EXPECT_FALSE(run.updater.sessionInProgress());

        // Found again, the flag is not announced again.
        run.updater.checkForUpdatesInBackground();
        ASSERT_TRUE(cyclesEnded(log, 2));
        EXPECT_EQ(flag.count(), c.found ? 1 : 0);
    }
}

// Automatic checks: the first soon after launch, then every 24 h; a scheduled find only
// raises the flag (gentle reminders), the window stays closed.
TEST_F(UpdaterTest, ChecksSoonAfterLaunchThenDaily)
{
    publish(feed({item("2", "0.2.0", kPage)}));
    Run run(*this);
    tavtest::LogReader log;
    run.updater.setAutomaticallyChecksForUpdates(true);
    EXPECT_EQ(log.count("Updater: willScheduleUpdateCheck : delay = 10.00 sec\n"), 1u);

    // Stepping to 1 ms short of the delay and then over it pins the time exactly: at 9.999 s no
    // check is running, at 10 s one is. It is still in progress straight after advance() because
    // its end is handled only when cyclesEnded() pumps the loop.
    scope_.loop.advance(Updater::kFirstCheckDelay - 1ms);
    EXPECT_FALSE(run.updater.sessionInProgress());
    scope_.loop.advance(1ms);
    EXPECT_TRUE(run.updater.sessionInProgress());
    ASSERT_TRUE(cyclesEnded(log, 1));
    EXPECT_TRUE(run.app.isUpdateAvailable());
    EXPECT_FALSE(run.updater.window().isShown());
    EXPECT_EQ(log.count("Updater: didFinishLoadingAppcast:  appcast = 1 item: 0.2.0 (2)\n"), 1u);
    EXPECT_EQ(log.count("Updater: didFinishUpdateCycle :  ERROR:  none\n"), 1u);
    EXPECT_EQ(log.count("Updater: willScheduleUpdateCheck : delay = 86400.00 sec\n"), 1u);

    // Waiting for the fetch did not advance the virtual clock, so the next check is due 86400 s
    // after the first one: idle at 86399.999 s, begun 1 ms later.
    scope_.loop.advance(Updater::kCheckInterval - 1ms);
    EXPECT_FALSE(run.updater.sessionInProgress());
    scope_.loop.advance(1ms);
    ASSERT_TRUE(cyclesEnded(log, 2));
    EXPECT_EQ(log.count("Updater: feedURLString returns"), 2u);
    EXPECT_EQ(log.count("Updater: willScheduleUpdateCheck : delay = 86400.00 sec\n"), 2u);

    // Off: nothing more is scheduled.
    run.updater.setAutomaticallyChecksForUpdates(false);
    // Two whole intervals would have brought at least one more check, so the count staying at 2
    // shows that the pending one was cancelled too.
    scope_.loop.advance(Updater::kCheckInterval * 2);
    scope_.loop.runPending();
    EXPECT_EQ(log.count("Updater: feedURLString returns"), 2u);
}

// The user's check opens the window with the release and its notes; each answer closes
// it and ends the check: "Download Update" opens the release's page, "Skip This Version"
// keeps the build in the settings, "Remind Me Later" does neither.
TEST_F(UpdaterTest, TheUsersCheckOffersTheReleaseAndTakesTheAnswer)
{
    // Inside CDATA the angle brackets are plain characters to the XML parser, so the controller
    // has to return this text unchanged, line break included.
    const std::string notes = "Faster starts.\n<b>Fewer</b> drops.";
    publish(feed({item("2", "0.2.0", kPage, "<![CDATA[" + notes + "]]>")}));
    // The choice is the number logged with userDidMakeChoice. What is stored for a skip is the
    // build, "2", and not the display version "0.2.0".
    const struct {
        const char* name;
        std::function<void(UpdateWindowController&)> answer;
        int choice;
        std::vector<std::string> opened;
        std::string skipped;
    } cases[] = {
        {"download", [](UpdateWindowController& window) { window.downloadUpdate(); }, 0, {kPage}, ""},
        {"remind me later", [](UpdateWindowController& window) { window.remindMeLater(); }, 1, {}, ""},
        {"skip", [](UpdateWindowController& window) { window.skipThisVersion(); }, 2, {}, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The opener and the settings belong to the fixture and are shared by the cases, so both
        // are reset to keep one answer's traces out of the next, whatever their order.
        opener_.opened.clear();
        defaults_.removeObjectForKey(Updater::kSkippedVersionKey);
        Run run(*this);
        tavtest::LogReader log;
        UpdateWindowController& window = run.updater.window();
        run.updater.checkForUpdates();
        ASSERT_TRUE(settle([&] { return window.isShown(); }));

        EXPECT_TRUE(run.app.isUpdateAvailable());
        EXPECT_EQ(window.kind(), UpdateWindowController::UpdateFound);
        EXPECT_TRUE(window.offersUpdate());
        EXPECT_EQ(window.title(), "A new version of Tavrimo is available!");
        EXPECT_EQ(window.message(),
                  "Tavrimo 0.2.0 (2) is now available; you have 0.1.0 (1). Would you like to open its download page?");
        EXPECT_EQ(window.releaseNotes().toStdString(), notes);
        EXPECT_TRUE(run.updater.sessionInProgress());
        // Asked again meanwhile: the same offer, no second fetch.
        run.updater.checkForUpdates();
        run.updater.checkForUpdatesInBackground();
        EXPECT_EQ(log.count("Updater: feedURLString returns"), 1u);

        // The answer takes effect within the call: the window, the session, the opener and the
        // settings are all checked without running the loop again.
        c.answer(window);
        EXPECT_FALSE(window.isShown());
        EXPECT_FALSE(run.updater.sessionInProgress());
        EXPECT_EQ(opener_.opened, c.opened);
        EXPECT_EQ(defaults_.stringForKey(Updater::kSkippedVersionKey), c.skipped);
        EXPECT_EQ(log.count("Updater: userDidMakeChoice:  choice = " + std::to_string(c.choice) +
                            ", updateItem = 0.2.0 (2) <" + kPage + ">, state = user-initiated check\n"),
                  1u)
            << log.sinceStart();
        EXPECT_EQ(log.count("Updater: didFinishUpdateCycle :  ERROR:  none\n"), 1u);
        // A second answer does nothing.
        window.downloadUpdate();
        EXPECT_EQ(opener_.opened, c.opened);
    }
}

// After "Skip This Version" the next run's scheduled checks leave the flag alone for that
// build; the user's own check still offers it, and a newer build is found again.
TEST_F(UpdaterTest, ASkippedBuildIsPassedOverByLaterScheduledChecks)
{
    publish(feed({item("2", "0.2.0", kPage)}));
    {
        // The block ends this run before the next is built, as quitting would. The skipped build
        // reaches the second run through defaults_, which both share.
        Run first(*this);
        first.updater.checkForUpdates();
        ASSERT_TRUE(settle([&] { return first.updater.window().isShown(); }));
        first.updater.window().skipThisVersion();
    }
    Run next(*this);
    tavtest::LogReader log;
    next.updater.setAutomaticallyChecksForUpdates(true);
    scope_.loop.advance(Updater::kFirstCheckDelay);
    ASSERT_TRUE(cyclesEnded(log, 1));
    EXPECT_FALSE(next.app.isUpdateAvailable());
    EXPECT_EQ(log.count("is passed over: the user skipped version 2\n"), 1u);

    // The skip still stands in the settings here; it binds scheduled checks and not one the user
    // asks for.
    next.updater.checkForUpdates();
    ASSERT_TRUE(settle([&] { return next.updater.window().isShown(); }));
    EXPECT_TRUE(next.app.isUpdateAvailable());
    next.updater.window().remindMeLater();
    next.app.setUpdateAvailable(false); // as at the next launch

    publish(feed({item("2", "0.2.0", kPage), item("3", "0.3.0", "https://korvane.tv/tavrimo/releases/0.3.0")}));
    next.updater.checkForUpdatesInBackground();
    // The third cycle in this log: the scheduled check, the user's check that remindMeLater()
    // ended, and this one. Build 2 is still in the feed and still skipped, so only build 3 can
    // raise the flag.
    ASSERT_TRUE(cyclesEnded(log, 3));
    EXPECT_TRUE(next.app.isUpdateAvailable());
    EXPECT_EQ(log.count("update version = 0.3.0 (3)\n"), 1u);
}

// The user's check that finds nothing new, or fails, says so in the window with "OK".
TEST_F(UpdaterTest, TheUsersCheckTellsWhenNothingIsNewOrTheCheckFailed)
{
    // Two endings are told apart: didAbort when the feed could not be had at all, didNotFindUpdate
    // when it arrived but held nothing newer or could not be read. In the oversized case the notes
    // alone are 1048576 bytes, so the elements around them take the feed past the limit.
    const struct {
        const char* name;
        std::optional<std::string> published; // none: the feed is missing
        bool offline;
        UpdateWindowController::Kind kind;
        std::string detail;
        std::string logged;
    } cases[] = {
        {"nothing new", feed({item("1", "0.1.0", kPage)}), false, UpdateWindowController::UpToDate, "",
         "Updater: didNotFindUpdate :  ERROR\n"},
        {"feed missing", std::nullopt, false, UpdateWindowController::CheckFailed,
         "the update feed could not be fetched: HTTP status 404",
         "Updater: didAbort :  ERROR:  the update feed could not be fetched: HTTP status 404\n"},
        {"malformed feed", std::string("<rss>"), false, UpdateWindowController::CheckFailed,
         "the update feed is not well-formed XML", "Updater: didNotFindUpdate :  ERROR:  the update feed is not"},
        {"feed over 1 MiB", feed({item("2", "0.2.0", kPage, std::string(Updater::kMaxFeedBytes, 'x'))}), false,
         UpdateWindowController::CheckFailed, "response larger than 1048576 bytes",
         "Updater: didAbort :  ERROR:  the update feed could not be fetched: response larger than 1048576 bytes\n"},
        {"offline", feed({item("2", "0.2.0", kPage)}), true, UpdateWindowController::CheckFailed,
         "update checks are off: TAVRIMO_OFFLINE is set",
         "Updater: didAbort :  ERROR:  update checks are off: TAVRIMO_OFFLINE is set\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first, or "feed missing" would be served the file of the case before it instead
        // of a 404.
        std::filesystem::remove(feedDir_ / "appcast.xml");
        if (c.published) {
            publish(*c.published);
        }
        // Built by hand rather than as a Run because the case sets offline in the updater's
        // environment. The order is the same as there.
        AppDelegate app(appEnvironment());
        controller_.setAppDelegate(&app);
        UpdaterDelegate delegate(delegateEnvironment(feedAddress()));
        Updater::Environment environment = updaterEnvironment();
        environment.offline = c.offline;
        Updater updater(delegate, environment);
        tavtest::LogReader log;
        UpdateWindowController& window = updater.window();
        QSignalSpy acknowledged(&window, &UpdateWindowController::acknowledged);

        updater.checkForUpdates();
        ASSERT_TRUE(settle([&] { return window.isShown(); }));
        EXPECT_EQ(window.kind(), c.kind);
        EXPECT_FALSE(window.offersUpdate());
        EXPECT_EQ(window.title(), c.kind == UpdateWindowController::UpToDate ? "You're up to date!" : "Update Error!");
        EXPECT_EQ(window.message(), c.kind == UpdateWindowController::UpToDate
                                        ? "Tavrimo 0.1.0 (1) is the newest version available."
                                        : "Tavrimo could not check for updates. Please try again later.");
        EXPECT_NE(window.detail().toStdString().find(c.detail), std::string::npos) << window.detail().toStdString();
        EXPECT_EQ(log.count(c.logged), 1u) << log.sinceStart();
        EXPECT_EQ(log.count("Updater: didFinishUpdateCycle"), 1u);
        // When offline the check stops before it even asks for the feed's address.
        EXPECT_EQ(log.count("Updater: feedURLString"), c.offline ? 0u : 1u);
        EXPECT_FALSE(app.isUpdateAvailable());

        window.downloadUpdate(); // no offer: no answer but "OK"
        EXPECT_TRUE(window.isShown());
        window.acknowledge();
        EXPECT_FALSE(window.isShown());
        EXPECT_EQ(acknowledged.count(), 1);
        EXPECT_TRUE(opener_.opened.empty());

        // Offline, nothing is ever scheduled.
        updater.setAutomaticallyChecksForUpdates(true);
        // The user's check schedules nothing by itself, so the single line expected when online
        // comes from switching automatic checks on just above.
        EXPECT_EQ(log.count("willScheduleUpdateCheck"), c.offline ? 0u : 1u);
    }
}

// Launching sets the updater up: automatic checks on, a feed URL kept in the settings
// dropped; "Check for updates" reaches it through the application delegate.
TEST_F(UpdaterTest, LaunchSetsUpTheUpdater)
{
    publish(feed({item("2", "0.2.0", kPage)}));
    defaults_.setString(Updater::kFeedURLKey, "http://elsewhere.example/appcast.xml");
    AppDelegate::Environment environment = appEnvironment();
    environment.updater = updaterEnvironment();
    environment.updaterDelegate = delegateEnvironment(feedAddress());
    environment.updaterDelegate.controller = nullptr; // the delegate's own controller
    AppDelegate app(environment);
    QSignalSpy hasUpdater(&app, &AppDelegateProtocol::hasUpdaterChanged);
    EXPECT_FALSE(app.hasUpdater());
    tavtest::LogReader log;
    app.applicationDidFinishLaunching();

    EXPECT_TRUE(app.hasUpdater());
    EXPECT_EQ(hasUpdater.count(), 1);
    ASSERT_NE(app.updater(), nullptr);
    EXPECT_TRUE(app.updater()->automaticallyChecksForUpdates());
    EXPECT_TRUE(defaults_.objectForKey(Updater::kFeedURLKey).is_null());

    scope_.loop.advance(Updater::kFirstCheckDelay);
    ASSERT_TRUE(cyclesEnded(log, 1));
    // This test never calls setAppDelegate() and passes no controller to the delegate, so the flag
    // rising depends on launching having joined the two.
    EXPECT_TRUE(app.isUpdateAvailable());
    EXPECT_FALSE(app.updater()->window().isShown());

    // Called through the protocol, the interface that the panel's menu uses.
    static_cast<AppDelegateProtocol&>(app).checkForUpdates();
    ASSERT_TRUE(settle([&] { return app.updater()->window().isShown(); }));
    EXPECT_EQ(app.updater()->window().kind(), UpdateWindowController::UpdateFound);
    app.updater()->window().remindMeLater();
}

// Quitting during a check does not wait for the feed: the fetch in flight ends at once.
TEST_F(UpdaterTest, TheUpdaterEndsWithoutWaitingForTheFeed)
{
    AppDelegate app(appEnvironment());
    controller_.setAppDelegate(&app);
    UpdaterDelegate delegate(delegateEnvironment("127.0.0.1:" + std::to_string(server_.port()) + "/slow"));
    // Held by pointer so that it can be ended at a chosen moment, while the delegate it refers to
    // is still alive.
    auto updater = std::make_unique<Updater>(delegate, updaterEnvironment());
    updater->checkForUpdates();
    std::this_thread::sleep_for(200ms); // the feed's server is holding the request
    const auto started = std::chrono::steady_clock::now();
    updater.reset();
    // The request had been out for about 200 ms when the updater was ended, so the server's answer
    // was still some 4.8 s away. A limit of 4 s therefore tells an ended fetch from one that was
    // waited for, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s); // the server answers after 5 s
    // Runs whatever the ended check may have left on the main loop, now that the updater is gone;
    // such work must not touch it.
    scope_.loop.runPending();
}

namespace {

// The update window as the user meets it: drawn offscreen, its parts found by name.
class UpdateWindowTest : public UpdaterTest {
protected:
    // Launched with a real update window.
    struct Launched {
        // Goes through a real launch, which also switches automatic checks on. The window tests
        // never advance the virtual clock, so the first scheduled check does not come due and each
        // check they see is the user's.
        explicit Launched(UpdateWindowTest& test)
        {
            AppDelegate::Environment environment = test.appEnvironment();
            environment.updater = test.updaterEnvironment();
            environment.updater.makesWindow = true;
            environment.updaterDelegate = test.delegateEnvironment(test.feedAddress());
            app = std::make_unique<AppDelegate>(environment);
            app->applicationDidFinishLaunching();
        }
        // Closes the window while the application delegate and its updater still exist. The
        // screenshot test leaves its window open and relies on this, as does a test that stops
        // early at a failed assertion.
        ~Launched() { app->updater()->window().close(); }
        std::unique_ptr<AppDelegate> app;
        UpdateWindowController& controller() const { return app->updater()->window(); }
    };

    // The user's "Check for updates", through what the panel's menu calls, until the window
    // is up and drawn.
    QQuickView* checkAsTheUser(const Launched& launched)
    {
        static_cast<AppDelegateProtocol&>(*launched.app).checkForUpdates();
        if (!settleWithEvents([&] { return launched.controller().isShown(); })) {
            return nullptr;
        }
        QQuickView* view = launched.controller().window();
        // A window must be exposed before it can be clicked or grabbed. A null result covers no
        // window, one never exposed and a check that never ended, so callers assert on it before
        // using the view.
        return view && QTest::qWaitForWindowExposed(view) ? view : nullptr;
    }

    // The check needs the virtual loop and the window needs Qt's events, so each round runs the
    // first, then the second, and only then tests the condition.
    bool settleWithEvents(const std::function<bool()>& condition)
    {
        return settle([&] {
            QCoreApplication::processEvents();
            return condition();
        });
    }

    // Finds a part by its Qt object name anywhere below the root item. The result is null when the
    // scene has no root or no such part of type T.
    template <typename T = QQuickItem>
    static T* part(QQuickView* view, const char* name)
    {
        return view->rootObject() ? view->rootObject()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    // The names of the window's visible buttons, in their order.
    static std::vector<std::string> visibleButtons(QQuickView* view)
    {
        std::vector<std::string> names;
        // The order of the result is that of this list, not one read from the layout. isVisible()
        // also takes the parents into account, so a button inside a hidden group is left out.
        for (const char* name : {"skipThisVersionButton", "remindMeLaterButton", "downloadUpdateButton", "okButton"}) {
            if (QQuickItem* button = part(view, name); button && button->isVisible()) {
                names.emplace_back(name);
            }
        }
        return names;
    }
    static void click(QQuickView* view, const char* name)
    {
        QQuickItem* button = part(view, name);
        // A missing button fails the test but returns from click() alone; the caller carries on to
        // its next check.
        ASSERT_NE(button, nullptr) << name;
        // The click needs the view's coordinates, so the button's centre is mapped from its own: a
        // button of 100 by 30 at (20, 200) is clicked at (70, 215).
        const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        QTest::mouseClick(view, Qt::LeftButton, {}, centre.toPoint());
    }
};

} // namespace

// "Check for updates" opens the window with the release, its notes as plain text (an image
// in them is never fetched) and three answers; "Download Update" clicked opens the release's
// page and closes the window.
TEST_F(UpdateWindowTest, TheUsersCheckShowsTheReleaseAndItsThreeAnswers)
{
    tavtest::TempDir records;
    // A plain server, reachable without a certificate, so nothing but the window's own restraint
    // keeps the image in the notes from being fetched; any request would appear in the record.
    tavtest::HttpFixtureServer images({}, {{"TAV_FIXTURE_RECORD", (records / "images.jsonl").string()}});
    ASSERT_GT(images.port(), 0);
    const std::string notes = "<img src=\"" + images.url("http", "/files/picture.png") +
                              "\"> Faster starts.\n<b>Fewer</b> drops.";
    std::string escaped; // the notes as XML text
    for (const char c : notes) {
        // In XML text only the opening angle bracket and the ampersand have to be escaped; closing
        // brackets and quotes may stand. The parser reverses this, so the window must show exactly
        // the original notes.
        escaped += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    }
    publish(feed({item("2", "0.2.0", kPage, escaped)}));
    Launched launched(*this);
    tavtest::LogReader log;
    QQuickView* view = checkAsTheUser(launched);
    ASSERT_NE(view, nullptr);

    EXPECT_EQ(view->title(), "Software Update");
    EXPECT_EQ(part(view, "updateTitle")->property("text").toString(), "A new version of Tavrimo is available!");
    EXPECT_EQ(part(view, "releaseNotes")->property("text").toString().toStdString(), notes);
    EXPECT_EQ(visibleButtons(view),
              (std::vector<std::string>{"skipThisVersionButton", "remindMeLaterButton", "downloadUpdateButton"}));
    EXPECT_EQ(part(view, "downloadUpdateButton")->property("text").toString(), "Download Update");
    EXPECT_EQ(part(view, "remindMeLaterButton")->property("text").toString(), "Remind Me Later");
    EXPECT_EQ(part(view, "skipThisVersionButton")->property("text").toString(), "Skip This Version");
    // The window is as large as its content: nothing cut off.
    EXPECT_GE(view->height(), static_cast<int>(view->rootObject()->implicitHeight()));

    click(view, "downloadUpdateButton");
    EXPECT_EQ(opener_.opened, std::vector<std::string>{kPage});
    EXPECT_FALSE(view->isVisible());
    EXPECT_FALSE(launched.controller().isShown());
    EXPECT_EQ(log.count("Updater: userDidMakeChoice:  choice = 0,"), 1u);
    QTest::qWait(200); // time for a fetch that must not happen
    // The text property would be the same if the notes were drawn as rich text, so the empty
    // record is what shows that the image was never asked for.
    EXPECT_TRUE(tavtest::readRecord(records / "images.jsonl", 0).empty());
}

// Closed from its title bar, the offer is put off ("Remind Me Later"); nothing new shows
// "OK" alone, which closes the window.
TEST_F(UpdateWindowTest, ClosingPutsTheOfferOffAndNothingNewShowsOK)
{
    publish(feed({item("2", "0.2.0", kPage)}));
    Launched launched(*this);
    tavtest::LogReader log;
    QQuickView* view = checkAsTheUser(launched);
    ASSERT_NE(view, nullptr);
    // Closes the Qt window itself, as the title bar does, without going through the controller or
    // a button. It has to count as an answer, or the check would stay in progress and the next one
    // would not fetch the new feed.
    view->close();
    EXPECT_FALSE(launched.controller().isShown());
    EXPECT_EQ(log.count("Updater: userDidMakeChoice:  choice = 1,"), 1u) << log.sinceStart();
    EXPECT_TRUE(opener_.opened.empty());

    publish(feed({item("1", "0.1.0", kPage)}));
    view = checkAsTheUser(launched);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(part(view, "updateTitle")->property("text").toString(), "You're up to date!");
    EXPECT_EQ(visibleButtons(view), std::vector<std::string>{"okButton"});
    EXPECT_FALSE(part(view, "releaseNotes")->isVisible());
    click(view, "okButton");
    EXPECT_FALSE(view->isVisible());
    EXPECT_FALSE(launched.controller().isShown());
}

// The update window's states drawn to PNG for a reviewer, into $TAV_SCREENSHOT_DIR when set
// (the screenshot tour), else a temporary folder; each picture has the window's size. Every
// text the window shows speaks of this computer as it is: no other system, nothing installed.
TEST_F(UpdateWindowTest, Screenshots)
{
    tavtest::TempDir scratch;
    const char* wanted = std::getenv("TAV_SCREENSHOT_DIR");
    // A variable that is set but empty counts as not set. The temporary folder is made either way,
    // and is removed with the test.
    const std::filesystem::path folder = wanted && *wanted ? std::filesystem::path(wanted) : scratch.path();
    std::filesystem::create_directories(folder);
    const struct {
        const char* file;
        std::optional<std::string> published; // none: the feed is missing
    } states[] = {
        {"update-window-offer.png",
         feed({item("2", "0.2.0", kPage,
                    "Sound follows the TV's volume.\n\nFire TV sessions start faster, and a TV that drops off the "
                    "network is found again on its own.\n\nThe panel remembers the last TV.")})},
        {"update-window-up-to-date.png", feed({item("1", "0.1.0", kPage)})},
        {"update-window-check-failed.png", std::nullopt},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.file);
        std::filesystem::remove(feedDir_ / "appcast.xml");
        if (state.published) {
            publish(*state.published);
        }
        // A new launch for each state, so no picture is taken of a window left over from the one
        // before.
        Launched launched(*this);
        QQuickView* view = checkAsTheUser(launched);
        ASSERT_NE(view, nullptr);
        QStringList texts = tavtest::shownTexts(view->rootObject());
        texts << view->title();
        // Keeps the loop below from passing on an empty list: the title is one text, so the scene
        // itself must give at least two.
        EXPECT_GE(texts.size(), 3);
        for (const QString& text : texts) {
            EXPECT_EQ(tavtest::unfitScreenTextIn(text.toStdString()), std::nullopt) << text.toStdString();
        }
        const QImage picture = view->grabWindow();
        ASSERT_FALSE(picture.isNull());
        // The grabbed picture is in physical pixels while the view's size is in logical ones: at a
        // ratio of 2, a view of 400 by 300 gives a picture of 800 by 600.
        EXPECT_EQ(picture.size(), view->size() * view->devicePixelRatio());
        EXPECT_GE(picture.height(), 120);
        const auto path = folder / state.file;
        ASSERT_TRUE(picture.save(QString::fromStdString(path.string()), "PNG")) << path;
    }
}
