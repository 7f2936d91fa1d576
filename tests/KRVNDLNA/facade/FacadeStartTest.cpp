// The device layer's start: the order of the services, the status numbers with the LAN
// address coming and going, the HTTP server's URL, refresh and the device-list refresh.
#include "KRVNDLNA/facade/KRVNServiceManager.h"
#include "KRVNDLNA/facade/KorvaneTVPrivate.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNCore.h"
#include "KRVNCommon/KRVNLogger.h"

#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/facade/FacadeTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using facadetest::Record;

namespace {

// HEAD on the URL from a thread of its own (requests never run on the main loop).
int headStatus(const std::string& url)
{
    // The caller's thread, which also drives the virtual main loop, waits in get(), so the loop
    // does not turn while the request runs. The 5 s timeout bounds that wait.
    return std::async(std::launch::async, [url] {
               platform::HttpRequest request;
               request.method = "HEAD";
               request.url = url;
               request.timeout = 5s;
               return platform::HttpClient::shared().perform(request).status;
           })
        .get();
}

// Holds one service manager and one facade whose surroundings are recorders, so a test can read
// the order of the start as a list of strings. SetUp() only installs the loop: each test calls
// make() itself, after setting the switches or the LAN address it wants.
class FacadeStart : public ::testing::Test {
protected:
    void SetUp() override { platform::MainLoop::setMain(&loop); }
    void TearDown() override
    {
        loop.advance(10s); // timers left by the test run while their objects live
        // The facade goes before the manager, since its environment hands out a reference to
        // *manager. The loop is taken away last, when neither object is left to use it.
        facade.reset();
        manager.reset();
        platform::MainLoop::setMain(nullptr);
    }

    // Can be called again in one test once the facade is reset: the old manager is then replaced
    // while no facade refers to it. Nothing starts here; the factories and hooks run later, when
    // the manager or the facade calls them.
    void make()
    {
        KRVNServiceManager::Environment services;
        services.makeHTTPServer = [this] {
            record.add("http server");
            KRVNHTTPServer::Options options;
            // No test counts on a particular port; the URL check ends at the colon after the
            // address.
            options.firstPort = 0;
            options.bindAddress = "127.0.0.1";
            // Fixed, and separate from the switchable address below: taking the LAN away changes
            // the status numbers but not the address this server is told.
            options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
            options.documentRoot = (dir / "media").string();
            return std::make_shared<KRVNHTTPServer>(options);
        };
        services.waitForNetworkThread = [this] { record.add("network thread"); };
        services.upnp = &upnp;
        // Only records, as the network wait above does, so a start neither waits for a network
        // thread nor begins a UPnP search through this hook.
        services.startUPnP = [this] { record.add("upnp"); };
        services.drivers = std::make_shared<facadetest::RecordingDrivers>(record);
        // Reads the member when called, not when make() runs, so a manager sees the switches
        // object the fixture holds at that moment.
        services.features = [this] { return features; };
        services.defaults = &defaults;
        manager = std::make_unique<KRVNServiceManager>(services);

        KorvaneTVPrivate::Environment environment;
        environment.networking = &networking;
        environment.prepareLogger = [this] { record.add("logger"); };
        // The comma expression records first and then yields true, the hook's result.
        environment.loadCapabilities = [this] { return record.add("capabilities"), true; };
        environment.serviceManager = [this]() -> KRVNServiceManager& { return *manager; };
        facade = std::make_unique<KorvaneTVPrivate>(environment);
    }

    // Members are destroyed in reverse order, so the order here matters: the loop outlives
    // everything, and the record outlives the manager, whose drivers and hooks write into it.
    platform::VirtualMainLoop loop;
    tavtest::TempDir dir;
    platform::UserDefaults defaults{dir / "defaults.json"};
    KRVNUPnPServiceWrapper upnp{std::make_unique<KRVNUPnPService>(std::make_shared<PLT_CtrlPoint>()), defaults};
    facadetest::SwitchableLAN lan;
    // The source captures the address of lan, which therefore has to stand above. Tests call
    // updateWifiIPAddress() themselves after a switch, so the moment a change is noticed is theirs
    // to choose.
    KRVNNetworking networking{lan.source(), std::chrono::hours(1)};
    std::shared_ptr<facadetest::SwitchFeatures> features = std::make_shared<facadetest::SwitchFeatures>();
    facadetest::RecordingDelegate host;
    Record record;
    std::unique_ptr<KRVNServiceManager> manager;
    std::unique_ptr<KorvaneTVPrivate> facade;
};

// Each row gives the switches and the events that must follow the common head. The last row, with
// all five on, fixes the full order: Cast id, relay, Roku, Samsung, LG, then UPnP, and the Cast
// scan at the end. The row with all five off shows that UPnP starts regardless.
TEST_F(FacadeStart, ServicesStartInTheirOrderUnderTheirSwitches)
{
    struct Row {
        bool roku, chromecast, samsung, lg, oon;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> head = {"logger", "capabilities", "http server", "network thread", "proxy start"};
    const std::vector<Row> rows = {
        // This application's switches: Cast and Roku on; relay, Samsung and LG off.
        {true, true, false, false, false, {"cast app id C-1", "roku channel R-1", "upnp", "cast scan"}},
        {false, false, false, false, false, {"upnp"}},
        {true, true, true, true, true,
         {"cast app id C-1", "relay registry", "roku channel R-1", "samsung registry", "lg search", "upnp", "cast scan"}},
    };
    // The rows share one test body, so the fixture is taken down and set up by hand. On the first
    // pass there is no facade or manager yet and the resets do nothing.
    for (size_t i = 0; i < rows.size(); ++i) {
        // A fresh facade for each row: the start runs once per facade.
        TearDown();
        SetUp();
        // Drops whatever the previous row's teardown recorded; otherwise it would stand in front
        // of this row's head.
        record.take();
        *features = facadetest::SwitchFeatures{};
        // The switches are changed in place, so the shared pointer stays the same. fireTV keeps
        // its default of true in each row, and no event is expected for it.
        features->roku = rows[i].roku, features->chromecast = rows[i].chromecast, features->samsung = rows[i].samsung;
        features->lg = rows[i].lg, features->oon = rows[i].oon;
        make();
        facade->startWithDelegate(&host, features);
        loop.runPending(); // the Cast scan waits for the main loop's next turn
        std::vector<std::string> expected = head;
        expected.insert(expected.end(), rows[i].expected.begin(), rows[i].expected.end());
        EXPECT_EQ(record.take(), expected) << "row " << i;
    }
}

// An address that returns brings back the number that stood before the loss: 9 becomes 7, then 9
// again. Each change reaches both the delegate and the notification, hence three announcements at
// the start and five at the end.
TEST_F(FacadeStart, StatusFollowsTheStartAndTheLANAddress)
{
    make();
    int announced = 0;
    auto registration = platform::NotificationCenter::defaultCenter().addObserver(
        KorvaneTVPrivate::kStatusChangedNotification, [&](const platform::Notification&) { ++announced; });
    facade->startWithDelegate(&host, features);
    // All three numbers arrive within the start call itself; the loop has not been turned yet.
    EXPECT_EQ(host.taken(), (std::vector<int>{0, 8, 9}));
    EXPECT_EQ(announced, 3);

    // The watcher notices the loss on its own thread; the number changes on the main loop.
    lan.set(false);
    // Joining the thread makes sure the change is already queued, so the unchanged 9 below shows
    // that it waits for the loop and not that the thread was slow.
    std::thread([&] { networking.updateWifiIPAddress(); }).join();
    EXPECT_EQ(facade->status(), 9);
    loop.runPending();
    EXPECT_EQ(facade->status(), 7);
    lan.set(true);
    std::thread([&] { networking.updateWifiIPAddress(); }).join();
    loop.runPending();
    // taken() does not clear the list, so this is the whole history: the three numbers of the
    // start, then the loss and the return.
    EXPECT_EQ(host.taken(), (std::vector<int>{0, 8, 9, 7, 9}));
    EXPECT_EQ(announced, 5);
}

TEST_F(FacadeStart, WithoutAnAddressTheStartReportsEightNineAndTheAddressBringsZero)
{
    lan.set(false);
    make();
    facade->startWithDelegate(&host, features);
    EXPECT_EQ(host.taken(), (std::vector<int>{8, 9}));
    lan.set(true);
    // Called on the test's own thread, which is the main loop's here, so the number changes at
    // once and no runPending() is needed.
    networking.updateWifiIPAddress();
    EXPECT_EQ(host.taken(), (std::vector<int>{8, 9, 0})) << "the saved number (none: 0) comes back";
}

TEST_F(FacadeStart, ASecondStartChangesNothing)
{
    make();
    facade->startWithDelegateDocumentRoot(&host, "", features);
    loop.runPending();
    // Empties the record of the first start, so that any event found below can only come from the
    // second.
    record.take();
    facadetest::RecordingDelegate other;
    // Both arguments differ from the first start's, so a start that took over either of them would
    // show in the checks on the delegate and the features.
    facade->startWithDelegate(&other, std::make_shared<facadetest::SwitchFeatures>());
    EXPECT_TRUE(record.all().empty());
    EXPECT_EQ(facade->delegate(), &host);
    EXPECT_EQ(facade->features(), features);
    EXPECT_TRUE(other.taken().empty());
    EXPECT_EQ(host.taken(), (std::vector<int>{0, 8, 9}));
    EXPECT_EQ(manager->started(), true);
}

TEST_F(FacadeStart, ServerURLIsEmptyBeforeTheStartAndAnswersAfter)
{
    make();
    EXPECT_FALSE(facade->httpServerUrl());
    facade->startWithDelegate(&host, features);
    const auto url = facade->httpServerUrl();
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with("http://127.0.0.1:")) << *url;
    // Any HTTP status will do: the point is that something answers at the URL, not what it serves.
    EXPECT_GT(headStatus(*url), 0);

    manager->stop();
    EXPECT_FALSE(facade->httpServerUrl()) << "stop drops the server";
    EXPECT_EQ(record.all().back(), "proxy stop");
}

TEST_F(FacadeStart, RefreshReplacesADeadServerAndKeepsALiveOne)
{
    make();
    // Runs one refresh to its end. The completion must come exactly once, since a second
    // set_value() on the same promise would throw.
    const auto refreshed = [this] {
        // The main loop keeps turning meanwhile: a new server registers there.
        std::promise<void> done;
        auto finished = done.get_future();
        manager->refresh([&] { done.set_value(); });
        // Waiting on the future alone could block for good, because nobody but this thread turns
        // the loop that the refresh needs. The 1 ms wait keeps the loop from spinning.
        while (finished.wait_for(1ms) != std::future_status::ready) {
            loop.runPending();
        }
    };
    // Before any start there is no server: refresh makes one.
    refreshed();
    ASSERT_TRUE(manager->httpServer());
    EXPECT_TRUE(manager->httpServer()->isRunning());

    facade->startWithDelegate(&host, features);
    // Holding the old server here also makes the pointer comparisons sound: while it lives, a new
    // server cannot be given the same address.
    const auto live = manager->httpServer();
    refreshed();
    EXPECT_EQ(manager->httpServer(), live) << "an answering server stays";

    // Stopped directly and not through the manager, which still holds it, so refresh has to find
    // out by itself that the server is dead.
    live->stop();
    refreshed();
    const auto fresh = manager->httpServer();
    ASSERT_NE(fresh, live);
    EXPECT_TRUE(fresh->isRunning());
    EXPECT_GT(headStatus(*fresh->serverURL()), 0);
}

// When its last connection dies, a server thread tells the facade, which re-posts it. The
// facade may go meanwhile (the host ends); it goes only once that re-post has returned.
TEST_F(FacadeStart, TheFacadeGoesOnlyAfterARepostFromAServerThreadReturned)
{
    make();
    facade->startWithDelegate(&host, features);
    loop.runPending();
    const auto url = manager->httpServer()->serverURL();
    ASSERT_TRUE(url);

    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Only the first re-post is held; later ones pass straight through, so other dying connections
    // do not wait as well.
    std::once_flag first;
    std::atomic<bool> inside{false};
    // Delivery on the posting thread is what makes the hold work: while this block waits, the
    // facade's own post on the server's thread cannot return. Naming the facade as sender leaves
    // out posts by others.
    auto hold = platform::NotificationCenter::defaultCenter().addObserver(
        KorvaneTVPrivate::kDidStopPlayingContentNotification,
        [&](const platform::Notification&) {
            inside = true;
            std::call_once(first, [&] {
                entered.set_value();
                released.wait_for(10s);
            });
            inside = false;
        },
        platform::NotificationCenter::Delivery::PostingThread, facade.get());
    // curl closes its connection as it exits: the server's thread sees it die.
    EXPECT_EQ(runChild({"/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "5", *url}).status, 0);
    // From here the re-post is known to be in progress, so the reset below really meets it.
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

    std::atomic<bool> gone{false};
    bool insideWhenGone = true;
    // The reset is expected to block until the release, so it needs a thread of its own. gone is
    // atomic because it is read while that thread runs; insideWhenGone is read only after join().
    std::thread ender([&] {
        facade.reset();
        insideWhenGone = inside.load();
        gone = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(gone.load()) << "the facade went while its re-post ran on the server's thread";
    release.set_value();
    ender.join();
    EXPECT_FALSE(insideWhenGone);
}

// The time is virtual: 4999 ms must leave the activity showing and the one millisecond more, 5000
// in all, must end it, without any real waiting.
TEST_F(FacadeStart, RefreshingTheDeviceListShowsActivityForFiveSeconds)
{
    make();
    facade->startWithDelegate(&host, features);
    // The facade's public re-posts of the activity counter.
    Record activity;
    auto& center = platform::NotificationCenter::defaultCenter();
    auto started = center.addObserver(
        KorvaneTVPrivate::kDidStartNetworkActivityNotification,
        [&](const platform::Notification&) { activity.add("start"); }, platform::NotificationCenter::Delivery::PostingThread,
        facade.get());
    auto stopped = center.addObserver(
        KorvaneTVPrivate::kDidStopNetworkActivityNotification,
        [&](const platform::Notification&) { activity.add("stop"); }, platform::NotificationCenter::Delivery::PostingThread,
        facade.get());
    manager->refreshDevices();
    loop.runPending();
    EXPECT_EQ(activity.take(), (std::vector<std::string>{"start"}));
    loop.advance(4999ms);
    EXPECT_TRUE(activity.all().empty());
    loop.advance(1ms);
    loop.runPending();
    EXPECT_EQ(activity.take(), (std::vector<std::string>{"stop"}));
}

TEST_F(FacadeStart, AStartAfterDiscoveryStoppedRunsTheServicesAgain)
{
    make();
    facade->startWithDelegate(&host, features);
    loop.runPending();
    record.take();
    // The facade's start has already started the manager, so this call finds it running.
    manager->start();
    EXPECT_TRUE(record.all().empty()) << "a second start does nothing";
    manager->stopDeviceDiscovery();
    EXPECT_EQ(record.take(), (std::vector<std::string>{"cast scan stop"}));
    manager->start();
    loop.runPending();
    // The manager's whole sequence runs again, with a new HTTP server too. "logger" and
    // "capabilities" are missing because they belong to the facade's start, which is not repeated.
    EXPECT_EQ(record.take(), (std::vector<std::string>{"http server", "network thread", "proxy start",
                                                       "cast app id C-1", "roku channel R-1", "upnp", "cast scan"}));
}

// The host is first asked to show the alert of type 3 itself. It answers false, so the text goes
// to its general alert method: two entries for each notification.
TEST_F(FacadeStart, LogUploadResultsBecomeAlertsWhenTheHostShowsNone)
{
    make();
    facade->startWithDelegate(&host, features);
    auto& center = platform::NotificationCenter::defaultCenter();
    center.post(platform::Notification{KRVNLogger::kLogSentNotification});
    center.post(platform::Notification{KRVNLogger::kLogNotSentNotification});
    EXPECT_EQ(host.record.take(),
              (std::vector<std::string>{
                  "show alert 3", "alert KorvaneTV log sent | Thank you for your cooperation! | 3", "show alert 3",
                  "alert KorvaneTV log file not sent. | An error occurred while sending log file. Please try again "
                  "later. | 3"}));
}

// The start hands the device layer's alerts to the host's delegate; a facade that goes (a
// test's) takes that along, since the delegate may go with it, and leaves one installed
// since by another part as it is.
TEST_F(FacadeStart, AFacadeThatGoesLeavesNoAlertDelegateOfItsOwnBehind)
{
    make();
    facade->startWithDelegate(&host, features);
    EXPECT_EQ(KRVNCommon::alertDelegate(), &host);
    facade.reset();
    EXPECT_EQ(KRVNCommon::alertDelegate(), nullptr);

    // The second facade checks the other half: the delegate is cleared on the way out only while
    // it is still the one this facade installed.
    make();
    facade->startWithDelegate(&host, features);
    facadetest::RecordingDelegate other;
    KRVNCommon::setAlertDelegate(&other);
    facade.reset();
    EXPECT_EQ(KRVNCommon::alertDelegate(), &other);
    // other is a local, so the process-wide pointer must not outlast this test.
    KRVNCommon::setAlertDelegate(nullptr);
}

// An empty answer means no folder is served. The root, the home folder, its parent and the
// documents folder are all refused, also when written with extra slashes; an ordinary folder comes
// back unchanged.
TEST(FacadeDocumentRoot, NeitherTheFileSystemNorTheUsersFoldersAreServed)
{
    tavtest::TempDir dir;
    const std::string home = platform::Paths::home().string();
    // Only a path: nothing here creates the folder, and it is still accepted.
    const std::string media = (dir / "media").string();
    const struct {
        std::string folder;
        std::string expected;
    } rows[] = {
        {"", ""},
        {"/", ""},
        {"//", ""},
        {home, ""},
        {home + "/", ""},
        {platform::Paths::home().parent_path().string(), ""},
        {platform::Paths::documentsDir().string(), ""},
        {media, media},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(KorvaneTVPrivate::servableDocumentRoot(row.folder), row.expected) << row.folder;
    }
}

} // namespace
