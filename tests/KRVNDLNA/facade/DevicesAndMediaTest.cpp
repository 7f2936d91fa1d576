// Device lists, playback requests by kind of television, the folded playback state (a fake
// Cast receiver's too) and the one-item playlists of the movie player observer.
#include "KRVNCommon/KRVNCommon.h"
#include "KRVNDLNA/Opencast/ChromecastController.h"
#include "KRVNDLNA/Opencast/ChromecastDevice.h"
#include "KRVNDLNA/Opencast/OCNamespaces.h"
#include "KRVNDLNA/facade/KRVNMoviePlayerObserver.h"
#include "KRVNDLNA/facade/KRVNServiceManager.h"
#include "KRVNDLNA/facade/KorvaneTVPrivate.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNDLNA/renderer/KRVNTaskManager.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNDLNA/upnp/KRVNMediaController.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "KRVNModel/MediaItems/KRVNMediaItemResource.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNRendererDeviceState.h"
#include "KRVNModel/MediaItems/KRVNMediaPlayList.h"

#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/Opencast/CastTestSupport.h"
#include "tests/KRVNDLNA/facade/FacadeTestSupport.h"
#include "tests/KRVNDLNA/renderer/RendererTestDoubles.h"
#include "tests/fakes/FakeCastReceiverApp.h"
#include "tests/KRVNDLNA/upnp/AVTestDoubles.h"
#include "tests/KRVNDLNA/upnp/CtrlPointRecorder.h"
#include "tests/support/LogReader.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <type_traits>

using namespace std::chrono_literals;
using facadetest::Record;
using facadetest::tv;
using Media = KorvaneTV_DevicesAndMedia;

namespace {

// Whether a value of this type compares with a bare number in any way.
template <class T>
concept ComparesWithNumbers = requires(T value, int number) { value == number; } ||
                              requires(T value, int number) { number == value; } ||
                              requires(T value, int number) { value != number; } ||
                              requires(T value, int number) { value < number; } ||
                              std::is_convertible_v<T, int> || std::is_convertible_v<int, T>;

// Performs the request on a thread of its own and blocks for the response, so a test body reads as
// a plain synchronous call while the request itself stays off the thread that turns the main loop.
platform::HttpResponse get(const std::string& url)
{
    return std::async(std::launch::async, [url] {
               platform::HttpRequest request;
               request.url = url;
               request.timeout = 5s;
               return platform::HttpClient::shared().perform(request);
           })
        .get();
}

// Builds a running service manager, a movie player observer and the facade object over them on a
// virtual main loop. What leaves the facade ends in one of two places that the tests read: record
// holds the calls to the drivers, rendererLog the calls that the wrapper passes to its renderers.
class DevicesAndMedia : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KRVNShowAllDevices", "1", 1);
        // The loop has to be the main one before the services are made and started, because what
        // they queue for the main loop during SetUp is run by the runPending() further down.
        platform::MainLoop::setMain(&loop);
        KRVNServiceManager::Environment services;
        services.makeHTTPServer = [this] {
            KRVNHTTPServer::Options options;
            // The server listens on loopback, and the tests take its address from serverURL() or
            // from a published URL instead of counting on a fixed port.
            options.firstPort = 0;
            options.bindAddress = "127.0.0.1";
            options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
            options.documentRoot = root.string();
            return std::make_shared<KRVNHTTPServer>(options);
        };
        services.waitForNetworkThread = [] {};
        services.upnp = &upnp;
        services.startUPnP = [] {};
        services.drivers = drivers;
        // The same switch object is handed out at each call, so a test can change features->lg or
        // features->roku halfway and the next request already sees the new value.
        services.features = [this] { return features; };
        services.defaults = &defaults;
        std::filesystem::create_directories(root);
        manager = std::make_unique<KRVNServiceManager>(services);
        manager->start();
        // Set after the start, since the wrapper comes from the manager, and before a test adds
        // its first device. From here on the wrapper makes fakes that write their requests to
        // rendererLog as "name: request" and reach no network.
        manager->mediaControllerWrapper()->setMediaRendererFactory([this](const auto& device, auto*, const auto&) {
            return std::make_shared<tavtest::FakeRenderer>(device, rendererLog);
        });
        // The observer asks for the server through the manager at each use and does not hold one
        // itself, so it must not be used after the manager is gone.
        observer = std::make_unique<KRVNMoviePlayerObserver>([this] { return manager->httpServer(); });
        Media::Environment environment;
        environment.wrapper = manager->mediaControllerWrapper();
        environment.drivers = drivers;
        environment.features = [this] { return features; };
        environment.observer = observer.get();
        environment.serviceManager = manager.get();
        media = std::make_unique<Media>(environment);
        // Work that the start queued has to run before the record is emptied on the next line;
        // otherwise it would turn up among the driver calls that the first test compares.
        loop.runPending();
        record.take(); // the services' start
    }
    void TearDown() override
    {
        // Timers and queued work that fall due within ten seconds run here, while the objects they
        // may refer to still exist.
        loop.advance(10s);
        // The order matters: media holds plain pointers to the observer and the manager, and the
        // observer's function reads the manager. Each is therefore destroyed before what it points
        // to, and the main loop is taken away last.
        media.reset();
        observer.reset();
        manager.reset();
        platform::MainLoop::setMain(nullptr);
        ::unsetenv("KRVNShowAllDevices");
    }

    KRVNMediaControllerWrapper& wrapper() { return *manager->mediaControllerWrapper(); }

    // A DLNA renderer found on the UPnP road (kind 1).
    std::shared_ptr<KRVNRendererDevice> discoverDLNA(const std::string& uuid, const std::string& name,
                                                     const std::string& host)
    {
        // This root is the device's description tree. It hides the fixture's root folder for the
        // rest of the method.
        std::shared_ptr<PLT_DeviceData> root;
        const std::string xml = tavtest::deviceDescription(
            "urn:schemas-upnp-org:device:MediaRenderer:1", uuid, name,
            {{"urn:schemas-upnp-org:service:AVTransport:1", "avt", "/avt.xml"},
             {"urn:schemas-upnp-org:service:ConnectionManager:1", "cm", "/cm.xml"},
             {"urn:schemas-upnp-org:service:RenderingControl:1", "rc", "/rc.xml"}});
        // Parses the description as if it had been fetched from the host, which is how the device
        // gets its address: the tests later find it by that host. Zero means success here and for
        // OnDeviceAdded.
        EXPECT_EQ(PLT_DeviceData::SetDescription(root, 1800, *UPnPUrl::parse("http://" + host + ":4321/d.xml"), xml,
                                                 "10.0.0.1", 0),
                  0);
        EXPECT_EQ(upnp.mediaController()->OnDeviceAdded(root), 0);
        loop.runPending();
        // Kept so that a test can announce the removal of this very device with OnDeviceRemoved
        // later.
        dlnaData.push_back(root);
        // The result is the wrapper's own record of the device, not one made here, so tests can
        // compare it by pointer with currentDevice() and with later lookups. Callers check it for
        // null before they use it.
        const int64_t index = wrapper().indexOfDeviceWithUUID(uuid);
        return wrapper().deviceAtIndex(index);
    }
    // Puts a finished record in the wrapper's list without any discovery and returns the same
    // pointer, so that a test can add a device and keep it for comparison in one line.
    std::shared_ptr<KRVNRendererDevice> add(std::shared_ptr<KRVNRendererDevice> device)
    {
        wrapper().addMediaRenderer(device);
        loop.runPending();
        return device;
    }
    // What the renderers were asked, without their selection and retirement.
    std::vector<std::string> rendererRequests()
    {
        std::vector<std::string> out;
        for (const auto& event : rendererLog.all()) {
            // Events end in their request, so "DLNA: init" and "DLNA: finish" are dropped here
            // while "DLNA: pause" and "DLNA: seek 12.9" pass.
            if (!event.ends_with(": init") && !event.ends_with(": finish") && !event.ends_with(": init silent")) {
                out.push_back(event);
            }
        }
        // Reading empties the log. A call whose result is thrown away therefore serves to forget
        // what the setup of a test has caused.
        rendererLog.clear();
        return out;
    }

    // The order of the members is the order of construction: root and defaults are built from dir,
    // upnp from defaults and drivers from record. Destruction runs the other way, so the loop and
    // upnp, which the manager reaches through plain pointers, outlive it.
    platform::VirtualMainLoop loop;
    tavtest::TempDir dir;
    std::filesystem::path root = dir / "MediaFiles";
    platform::UserDefaults defaults{dir / "defaults.json"};
    KRVNUPnPServiceWrapper upnp{std::make_unique<KRVNUPnPService>(std::make_shared<PLT_CtrlPoint>()), defaults};
    Record record;
    std::shared_ptr<facadetest::RecordingDrivers> drivers = std::make_shared<facadetest::RecordingDrivers>(record);
    std::shared_ptr<facadetest::SwitchFeatures> features = std::make_shared<facadetest::SwitchFeatures>();
    tavtest::EventLog rendererLog;
    // The descriptions in the order in which discoverDLNA() made them; front() is the first device
    // a test discovered.
    std::vector<std::shared_ptr<PLT_DeviceData>> dlnaData;
    std::unique_ptr<KRVNServiceManager> manager;
    std::unique_ptr<KRVNMoviePlayerObserver> observer;
    std::unique_ptr<Media> media;
};

TEST_F(DevicesAndMedia, AFreshStateAndTheLocalEntry)
{
    EXPECT_EQ(media->transportState().get(), KRVNDeviceTransportStateStopped);
    EXPECT_EQ(media->qualityTier().get(), 4);
    // The count leaves out the local entry: it is 0 here while the list below already has one
    // element, and after one television has been added it is 1 while the list has two.
    EXPECT_EQ(media->deviceCount().get(), 0);
    EXPECT_FALSE(media->playbackCompleted().get());
    auto devices = media->detectedMediaRenderers();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.back()->uuid(), "iOS");
    EXPECT_EQ(media->rendererByUUID("iOS")->mrType(), KRVNMediaRendererTypeLocal);

    add(tv(KRVNMediaRendererTypeNativeApp, "ft", "Den", "10.0.0.7", "FIRETVDIAL"));
    EXPECT_EQ(media->deviceCount().get(), 1);
    devices = media->detectedMediaRenderers();
    // The local entry stays at the back when a television joins, so front() is the television that
    // was just added.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices.back()->uuid(), "iOS");
    EXPECT_EQ(media->rendererByhostAndAlias("10.0.0.7", "FIRETVDIAL"), devices.front());
    // Host and alias must both match. The television is at this address, but under the alias
    // FIRETVDIAL, so asking for another alias finds nothing.
    EXPECT_EQ(media->rendererByhostAndAlias("10.0.0.7", "FireTV"), nullptr);
}

// The device lists are read at every change of the list, several times: each device is
// logged once when it joins and once when it leaves, not the whole list at every reading.
TEST_F(DevicesAndMedia, ListChangesAreLoggedOncePerDevice)
{
    tavtest::LogReader log;
    add(tv(KRVNMediaRendererTypeNativeApp, "ft", "Den", "10.0.0.7", "FIRETVDIAL"));
    add(tv(KRVNMediaRendererTypeRoku, "r", "Attic", "10.0.0.9", "ROKU"));
    // These readings ask for ROKU alone, yet Den has its line in the log as well: joining the list
    // is what is logged, not being part of an answer.
    for (int reading = 0; reading < 3; ++reading) media->detectedMediaRenderersForAliases({"ROKU"});
    EXPECT_EQ(log.count("Renderer device at index ["), 2u);
    EXPECT_EQ(log.count(": friendlyName: \"Den\": host \"10.0.0.7\", alias \"FIRETVDIAL\""), 1u);
    EXPECT_EQ(log.count(": friendlyName: \"Attic\": host \"10.0.0.9\", alias \"ROKU\""), 1u);

    add(tv(KRVNMediaRendererTypeRoku, "r2", "Basement", "10.0.0.10", "ROKU"));
    // The removal has a log text of its own. The count of "at index [" below therefore goes from 2
    // to 3 for Basement and does not rise again for Den.
    wrapper().removeDeviceWithUUID("ft");
    for (int reading = 0; reading < 3; ++reading) media->detectedMediaRenderersForAliases({"ROKU"});
    EXPECT_EQ(log.count("Renderer device at index ["), 3u);
    EXPECT_EQ(log.count(": friendlyName: \"Basement\": host \"10.0.0.10\""), 1u);
    EXPECT_EQ(log.count("Renderer device left the list : friendlyName: \"Den\": host \"10.0.0.7\""), 1u);
}

// Runs deduplicated() by itself, without services or a main loop: it takes the devices in the
// order found and a list of aliases, and its result depends on nothing else.
TEST(DevicesAndMediaLists, OneEntryPerTelevisionThePreferredAliasWinning)
{
    const auto dial = tv(KRVNMediaRendererTypeNativeApp, "1", "Den", "10.0.0.7", "FIRETVDIAL");
    const auto fire = tv(KRVNMediaRendererTypeUPnP, "2", "Den", "10.0.0.7", "FireTV");
    const auto other = tv(KRVNMediaRendererTypeUPnP, "3", "Hall", "10.0.0.8", "FIRETVDIAL");
    const auto roku = tv(KRVNMediaRendererTypeRoku, "4", "Attic", "10.0.0.9", "ROKU");
    // Shares its name with dial and fire but has another address, so a match by host would miss it
    // and a match by name finds it.
    const auto fling = tv(KRVNMediaRendererTypeNativeApp, "5", "Den", "10.0.0.99", "FireTVFling");
    // The order is the preference: an alias further to the front wins, so FireTV displaces
    // FIRETVDIAL whichever of the two was found first.
    const std::vector<std::string> preferred = {"FireTV", "FIRETVDIAL"};
    const struct {
        std::vector<std::shared_ptr<KRVNRendererDevice>> found;
        std::vector<std::string> aliases;
        std::vector<std::shared_ptr<KRVNRendererDevice>> expected;
    } rows[] = {
        // Found through DIAL first, its receiver later: the receiver takes DIAL's place.
        {{dial, other, fire}, preferred, {fire, other}},
        // The receiver first: the DIAL sighting of the same host is dropped.
        {{fire, dial, other}, preferred, {fire, other}},
        // Aliases outside the list never appear; an empty list keeps nothing.
        {{roku, dial}, preferred, {dial}},
        {{dial, fire}, {}, {}},
        // Equal preference keeps the first one seen.
        {{dial, tv(KRVNMediaRendererTypeNativeApp, "6", "Den 2", "10.0.0.7", "FIRETVDIAL")}, preferred, {dial}},
        // A fling entry matches by name, the others by host: one device can take the place
        // of several entries.
        {{tv(KRVNMediaRendererTypeNativeApp, "7", "Hall", "10.0.0.7", "FIRETVDIAL"), fling, fire},
         {"FireTV", "FIRETVDIAL", "FireTVFling"},
         {fire, fire}},
        {{fling, dial, fire}, {"FireTV", "FIRETVDIAL", "FireTVFling"}, {fire}},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(Media::deduplicated(rows[i].found, rows[i].aliases), rows[i].expected) << "row " << i;
    }
}

TEST_F(DevicesAndMedia, RequestsGoToTheDriverOfTheDevicesKind)
{
    // The DLNA device comes in through discovery, the others are added as finished records. The
    // route of a request depends on the device's kind, and for Roku, Samsung and LG on the
    // switches of the row as well.
    const auto dlna = discoverDLNA("d", "DLNA", "10.0.0.2");
    ASSERT_TRUE(dlna);
    const auto cast = add(tv(KRVNMediaRendererTypeChromecast, "c", "Cast", "10.0.0.3", "CASTGoogle"));
    const auto roku = add(tv(KRVNMediaRendererTypeRoku, "r", "Roku", "10.0.0.4", "ROKU"));
    const auto samsung = add(tv(KRVNMediaRendererTypeNativeApp, "s", "Samsung", "10.0.0.5", "SamsungTVNative"));
    const auto lg = add(tv(KRVNMediaRendererTypeNativeApp, "l", "LG", "10.0.0.6", "LGTVNative"));
    const auto dial = add(tv(KRVNMediaRendererTypeNativeApp, "f", "Dial", "10.0.0.7", "FIRETVDIAL"));

    enum Op { Pause, Seek, Stop, ForceStop };
    // One request and where it must arrive: drivers lists the calls expected in record, renderer
    // those expected from the wrapper's fake renderers. An empty list means that this side must
    // hear nothing.
    struct Row {
        std::shared_ptr<KRVNRendererDevice> device;
        Op op;
        // Sets features->lg, which in these rows opens the way to the driver for the Samsung
        // television as well as for the LG one.
        bool lgSwitch;
        bool rokuSwitch;
        std::vector<std::string> drivers;
        std::vector<std::string> renderer;
    };
    // The seek goes to 12.9 seconds in each seek row. The wrapper's renderer and the Cast driver
    // get the fraction, while the Roku and LG drivers get whole seconds with the fraction dropped,
    // 12 and not 13. A stop may go both ways: the Cast and LG rows expect a driver call and the
    // renderer's stop.
    const std::vector<Row> rows = {
        {dlna, Pause, false, true, {}, {"DLNA: pause"}},
        {dlna, Seek, false, true, {}, {"DLNA: seek 12.9"}},
        {dlna, Stop, false, true, {}, {"DLNA: stop"}},
        {cast, Pause, false, true, {"cast pause"}, {}},
        {cast, Seek, false, true, {"cast seek 12.9"}, {}},
        {cast, Stop, false, true, {"hls stop grabbing"}, {"Cast: stop"}},
        {cast, ForceStop, false, true, {"hls stop grabbing", "cast disconnect Cast"}, {"Cast: stop"}},
        {roku, Pause, false, true, {"roku pause Roku"}, {}},
        {roku, Seek, false, true, {"roku seek 12 Roku"}, {}},
        {roku, Stop, false, true, {}, {"Roku: stop"}},
        // Without the Roku switch the wrapper takes pause and seek.
        {roku, Pause, false, false, {}, {"Roku: pause"}},
        // Receiver applications go to their registries only under the Samsung or LG switch.
        {samsung, Pause, false, true, {}, {"Samsung: pause"}},
        {samsung, Pause, true, true, {"samsung pause Samsung"}, {}},
        {lg, Seek, true, true, {"lg seek 12 LG"}, {}},
        {lg, Stop, true, true, {"lg stop LG"}, {"LG: stop"}},
        // A DIAL sighting's stop reaches nobody.
        {dial, Stop, false, true, {}, {}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // Both switches are set again for each row, so a row does not depend on what the row
        // before it left.
        features->lg = row.lgSwitch;
        features->roku = row.rokuSwitch;
        // Both logs are emptied before the request, so the comparison below is exact: a call too
        // many fails the row just as a missing one does.
        record.take();
        rendererRequests();
        switch (row.op) {
        case Pause: media->pauseMediaOnDevice(row.device); break;
        case Seek: media->seekMedia("", row.device, 12.9); break;
        case Stop: media->stopMediaOnDevice(row.device); break;
        // The second argument forces the stop. For the Cast device it adds the disconnect to what
        // the plain stop does.
        case ForceStop: media->stopMediaOnDevice(row.device, true); break;
        }
        // Requests may be carried out on the main loop, so the logs are compared after the queued
        // work has run.
        loop.runPending();
        EXPECT_EQ(record.take(), row.drivers) << "row " << i;
        EXPECT_EQ(rendererRequests(), row.renderer) << "row " << i;
    }
    // Stops select nothing, the DIAL one included: the current device is the one that the
    // last pause through the wrapper selected.
    EXPECT_EQ(wrapper().currentDevice(), samsung);
}

// A request for a TV that has left the list (a session's TV that went away, a stale
// record) reaches nobody: never the renderer of the TV that is current instead.
TEST_F(DevicesAndMedia, RequestsForATVThatLeftTheListReachNoOtherTV)
{
    const auto kitchen = discoverDLNA("k", "Kitchen", "10.0.0.2");
    const auto gone = discoverDLNA("g", "Gone", "10.0.0.3");
    ASSERT_TRUE(kitchen && gone);
    // Kitchen is made current so that a request for the missing television would have a wrong
    // receiver to land on; its renderer would then show it in rendererLog.
    ASSERT_TRUE(wrapper().setCurrentDeviceWithUUID("k", true));
    // The wrapper forgets the device, but gone still points to its record. That is the stale
    // record a session may hold when its television goes away.
    wrapper().removeDeviceWithUUID("g");
    loop.runPending();
    rendererRequests();
    // Playing posts a playlist for the current renderer, so a count of zero shows that the play
    // was dropped before any renderer could take it.
    int posts = 0;
    auto registration = platform::NotificationCenter::defaultCenter().addObserver(
        KRVNMediaControllerWrapper::kSetRendererPlaylistNotification, [&](const platform::Notification&) { ++posts; });

    media->stopMediaOnDevice(gone);
    media->pauseMediaOnDevice(gone);
    media->playMedia("mirror://VovEduvir", gone, false);
    loop.runPending();
    EXPECT_EQ(rendererRequests(), std::vector<std::string>{});
    EXPECT_EQ(posts, 0);
    EXPECT_EQ(wrapper().currentDevice(), kitchen);

    // The counterpart: the same stop for a device that is in the list does arrive, so the empty
    // log above comes from the missing device and not from a route that is dead for everyone.
    media->stopMediaOnDevice(kitchen);
    loop.runPending();
    EXPECT_EQ(rendererRequests(), std::vector<std::string>{"Kitchen: stop"});
}

// The session's stop (as Stop and Quit send it) reaches the mirrored TV at its address, also
// when the user has played to another TV since and a device with the mirrored TV's uuid has
// turned up at another address: the selection and the remembered one stay the user's. When
// the mirrored TV's record leaves, the TV at the new address is the one a stop reaches.
TEST_F(DevicesAndMedia, TheSessionsStopReachesItsTVAndLeavesTheUsersSelection)
{
    const auto kitchen = discoverDLNA("k", "Kitchen", "10.0.0.2");
    const auto den = add(tv(KRVNMediaRendererTypeChromecast, "d", "Den", "10.0.0.3", "CASTGoogle"));
    ASSERT_TRUE(kitchen && den);
    // Playing selects the device as well, so Kitchen is current until the user's choice below
    // replaces it.
    media->playMedia("mirror://VovEduvir", kitchen, false);
    loop.runPending();
    ASSERT_EQ(wrapper().currentDevice(), kitchen);
    // The user's choice since.
    ASSERT_TRUE(wrapper().setCurrentDeviceWithUUID("d", false));
    // The mirrored TV's identity at another address.
    const auto newcomer = add(tv(KRVNMediaRendererTypeChromecast, "k", "Kitchen at .9", "10.0.0.9", "CASTGoogle"));
    // Forgets what playing and selecting have caused so far, so that the stop below stands alone
    // in the log.
    rendererRequests();

    media->stopMediaOnDevice(kitchen);
    loop.runPending();
    EXPECT_EQ(rendererRequests(), std::vector<std::string>{"Kitchen: stop"});
    // The stop went to Kitchen without making it current: Den is still selected and still
    // remembered in the defaults, so a later start would not come back to the wrong television.
    EXPECT_EQ(wrapper().currentDevice(), den);
    EXPECT_EQ(defaults.stringForKey("LastSelectedDeviceUUID"), "d");
    // Two records now carry the uuid "k". As long as the older one is in the list, the lookup by
    // uuid gives that one and not the newcomer.
    EXPECT_EQ(wrapper().deviceAtIndex(wrapper().indexOfDeviceWithUUID("k")), kitchen);
    EXPECT_EQ(wrapper().rendererDeviceWithHost("10.0.0.2"), kitchen);

    // Its record leaves (gone quiet, or said goodbye): the TV is at the new address.
    EXPECT_EQ(upnp.mediaController()->OnDeviceRemoved(dlnaData.front()), 0);
    // The removed description is dlnaData.front(), which is Kitchen's, because Kitchen is the one
    // device this test discovered over UPnP.
    loop.runPending();
    EXPECT_EQ(wrapper().deviceAtIndex(wrapper().indexOfDeviceWithUUID("k")), newcomer);
    rendererRequests();
    // The request still passes the old record. Its address is no longer in the list, so the uuid
    // decides and the stop goes to the newcomer at 10.0.0.9.
    media->stopMediaOnDevice(kitchen);
    loop.runPending();
    EXPECT_EQ(rendererRequests(), std::vector<std::string>{"Kitchen at .9: stop"});
    EXPECT_EQ(wrapper().currentDevice(), den);
    EXPECT_EQ(defaults.stringForKey("LastSelectedDeviceUUID"), "d");
}

TEST_F(DevicesAndMedia, PlayingTheMirrorSelectsTheDeviceAndPostsOnePlaylist)
{
    const auto fire = add(tv(KRVNMediaRendererTypeNativeApp, "f", "Den", "10.0.0.7", "FireTV"));
    std::shared_ptr<KRVNMediaPlayList> posted;
    int posts = 0;
    auto registration = platform::NotificationCenter::defaultCenter().addObserver(
        KRVNMediaControllerWrapper::kSetRendererPlaylistNotification, [&](const platform::Notification& n) {
            ++posts;
            // The notification's object is taken as a media item list first and then cast down to
            // a playlist. The second cast is a checked one: an object of another type leaves
            // posted null, and the assertion below reports that.
            posted = std::dynamic_pointer_cast<KRVNMediaPlayList>(
                std::static_pointer_cast<KRVNMediaItemList>(n.object));
        });
    // Set to true beforehand, so that the false expected below can only come from playMedia
    // resetting it.
    media->changePlaybackCompleted(true);
    // Read before the play and compared at the end, because playing a location could move the
    // server's root.
    const std::string rootBefore = manager->httpServer()->documentRoot();
    media->playMedia("mirror://VovEduvir", fire, false);
    loop.runPending();
    EXPECT_EQ(wrapper().currentDevice(), fire);
    EXPECT_FALSE(media->playbackCompleted().get());
    ASSERT_EQ(posts, 1);
    ASSERT_TRUE(posted);
    const auto item = posted->currentMediaItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->uri(), "mirror://VovEduvir");
    EXPECT_EQ(item->filename(), "dummy.ts");
    EXPECT_EQ(item->mediaType(), 1);
    // A start position of 0 still counts as a seek at the start, so the renderer is told to begin
    // there explicitly.
    EXPECT_TRUE(posted->seekAtStart());
    EXPECT_EQ(posted->currentTrackPosition(), 0);
    EXPECT_EQ(manager->httpServer()->documentRoot(), rootBefore) << "the mirror needs no document root";
}

// Checks how a bare address and a duration become an item: the file name and the media type follow
// from the path of the URL, the duration is cut to whole seconds.
TEST(MoviePlayerObserverItems, FileNamesMediaTypesAndDurations)
{
    const struct {
        std::string url;
        double duration;
        std::string filename;
        int mediaType;
        int64_t seconds;
    } rows[] = {
        {"mirror://VovEduvir", 0, "dummy.ts", 1, 0},
        {"mirror://VovEduvir?noHWEncoder=true", 0, "dummy.ts", 1, 0},
        {"http://10.0.0.1:8080/published/ab/clip%20one.mkv", 59.9, "clip one.mkv", 1, 59},
        {"http://10.0.0.5/pics/photo.jpg", 5, "plaatje.jpg", 4, 5},
        {"http://10.0.0.5/live/stream?x=1.jpg", 0, "dummy.ts", 1, 0},
        {"http://10.0.0.5/movie", 120.99, "dummy.ts", 1, 120},
    };
    // Three cases worth knowing: "clip%20one.mkv" is decoded to "clip one.mkv" for the file name;
    // "stream?x=1.jpg" is no picture, since the query does not count towards the name; and 59.9
    // and 120.99 seconds become 59 and 120, cut and not rounded.
    for (const auto& row : rows) {
        // The 7 is the start position. It comes back as the current track position below and is
        // independent of the duration, which is 0 in some rows.
        const auto playlist = KRVNMoviePlayerObserver::mediaPlayListWithURL(row.url, 7, row.duration, "KorvaneTV", nullptr);
        const auto item = playlist->currentMediaItem();
        ASSERT_TRUE(item) << row.url;
        EXPECT_EQ(item->filename(), row.filename) << row.url;
        EXPECT_EQ(item->mediaType(), row.mediaType) << row.url;
        // The object's identifier is the address as it was given, with its query and its escapes,
        // unlike the decoded file name.
        EXPECT_EQ(item->objectID(), row.url);
        ASSERT_TRUE(item->mainResource()) << row.url;
        EXPECT_EQ(item->mainResource()->duration(), row.seconds) << row.url;
        EXPECT_EQ(playlist->currentTrackPosition(), 7);
        EXPECT_TRUE(playlist->seekAtStart());
    }
}

TEST_F(DevicesAndMedia, AFileIsPublishedOnItsOwnNeverItsFolder)
{
    // The folder lies beside the server's root, not in it: dir holds both home-videos and
    // MediaFiles. The file can therefore be reached only if it is published.
    const auto folder = dir / "home-videos";
    std::filesystem::create_directories(folder);
    tavtest::writeFile(folder / "clip.mkv", "matroska bytes");
    // A neighbour of the published file. The requests below try to reach it and must fail.
    tavtest::writeFile(folder / "private.txt", "not for the TV");
    tavtest::writeFile(root / "inside.mp4", "remuxed bytes");

    const auto url = observer->playURLForMediaURL("file://" + (folder / "clip.mkv").string());
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->ends_with("/clip.mkv")) << *url;
    EXPECT_NE(url->find("/published/"), std::string::npos) << *url;
    // Fetched over HTTP from the running server, so this shows that the published address really
    // leads to the bytes of the file and not just that it looks right.
    EXPECT_EQ(get(*url).body, "matroska bytes");
    // Nothing else of that folder is served, under any name.
    const std::string base = url->substr(0, url->rfind('/') + 1);
    // base is the published address up to its last slash. Putting the neighbour's name behind it
    // gives 404, so the published path stands for one file and not for the folder that contains
    // it.
    EXPECT_EQ(get(base + "private.txt").status, 404);
    // The second way in, by the folder's name under the server's own address, is closed too,
    // because the folder is not below the document root.
    EXPECT_EQ(get(*manager->httpServer()->serverURL() + "/home-videos/private.txt").status, 404);

    // A file inside the server's own folder is served where it is.
    const auto inside = observer->playURLForMediaURL("file://" + (root / "inside.mp4").string());
    ASSERT_TRUE(inside);
    // A file below the root needs no publishing, so its address has no /published/ part.
    EXPECT_EQ(inside->find("/published/"), std::string::npos) << *inside;
    EXPECT_EQ(get(*inside).body, "remuxed bytes");

    // Through the facade: the played item names the file, and the root stays the media folder.
    const auto tvDevice = add(tv(KRVNMediaRendererTypeNativeApp, "f", "Den", "10.0.0.7", "FireTV"));
    std::shared_ptr<KRVNMediaItem> item;
    auto registration = platform::NotificationCenter::defaultCenter().addObserver(
        KRVNMediaControllerWrapper::kSetRendererPlaylistNotification, [&](const platform::Notification& n) {
            item = std::static_pointer_cast<KRVNMediaPlayList>(std::static_pointer_cast<KRVNMediaItemList>(n.object))
                       ->currentMediaItem();
        });
    // The folder is passed along with the file, and still it must not become the document root:
    // the check at the end compares the root with the media folder.
    media->playMediaFromLocation("file://" + (folder / "clip.mkv").string(), tvDevice, folder.string(), 42.5);
    loop.runPending();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->filename(), "clip.mkv");
    // The same file was published above already. The played item has exactly that address, so
    // publishing a file a second time yields the same URL and an address given out earlier stays
    // valid.
    EXPECT_EQ(item->uri(), url);
    EXPECT_EQ(manager->httpServer()->documentRoot(), root.string());
}

TEST(DevicesAndMediaFolding, StatesAndTypesAreNotNumbers)
{
    // Checked by the compiler. If one of these types compared with or converted to a number, a raw
    // code from a television could be mixed up with a folded state without any error, although the
    // two need a translation.
    static_assert(!ComparesWithNumbers<KRVNDeviceTransportState>);
    static_assert(!ComparesWithNumbers<KRVNMediaRendererType>);
    static_assert(!ComparesWithNumbers<OCMediaStatus::PlayerState>);
    static_assert(ComparesWithNumbers<int64_t>); // the check itself sees a number

    // A number from outside becomes a state in one place; one outside the list is Undefined.
    for (int32_t number = -1; number <= 8; ++number) {
        const KRVNDeviceTransportState state = KRVNDeviceTransportStateWithNumber(number);
        EXPECT_EQ(KRVNDeviceTransportStateNumber(state), number >= 1 && number <= 6 ? number : 0) << number;
    }
}

TEST(DevicesAndMediaFolding, RendererCodesReceiverStringsAndCastStates)
{
    // The third column says whether the code means that a playback is under way. Paused,
    // transitioning and buffering count as one; stopped, no media and the unknown code 9 do not.
    const struct {
        int32_t code;
        KRVNDeviceTransportState state;
        bool requested;
    } codes[] = {{KRVNRendererTransportStatePlaying, KRVNDeviceTransportStatePlaying, true},
                 {KRVNRendererTransportStatePaused, KRVNDeviceTransportStatePaused, true},
                 {KRVNRendererTransportStateStopped, KRVNDeviceTransportStateStopped, false},
                 {KRVNRendererTransportStateTransitioning, KRVNDeviceTransportStateTransitioning, true},
                 {KRVNRendererTransportStateNoMediaPresent, KRVNDeviceTransportStateNoMediaPresent, false},
                 {KRVNRendererTransportStateBuffering, KRVNDeviceTransportStateBuffering, true},
                 {9, KRVNDeviceTransportStateUndefined, false}};
    for (const auto& row : codes) {
        // Starts as the opposite of what is expected, so the check fails if the function leaves
        // the flag untouched.
        bool requested = !row.requested;
        EXPECT_EQ(Media::transportStateForRendererCode(row.code, &requested), row.state) << row.code;
        EXPECT_EQ(requested, row.requested) << row.code;
    }
    // The comparison is exact and in lower case, so "PLAYING" is Undefined. A receiver's
    // "finished" and "error" both end as Stopped, while an unknown word and an absent status give
    // Undefined and no guess.
    const struct {
        std::optional<std::string> status;
        KRVNDeviceTransportState state;
    } strings[] = {{"playing", KRVNDeviceTransportStatePlaying},
                   {"paused", KRVNDeviceTransportStatePaused},
                   {"stopped", KRVNDeviceTransportStateStopped},
                   {"buffering", KRVNDeviceTransportStateBuffering},
                   {"finished", KRVNDeviceTransportStateStopped},
                   {"error", KRVNDeviceTransportStateStopped},
                   {"none", KRVNDeviceTransportStateNoMediaPresent},
                   {"loading", KRVNDeviceTransportStateUndefined},
                   {"PLAYING", KRVNDeviceTransportStateUndefined},
                   {std::nullopt, KRVNDeviceTransportStateUndefined}};
    for (const auto& row : strings) {
        EXPECT_EQ(Media::transportStateForReceiverStatus(row.status), row.state) << row.status.value_or("absent");
    }
    // The Cast player's state as its state report numbers it.
    const struct {
        int64_t playerState, idleReason;
        KRVNDeviceTransportState state;
    } cast[] = {{1, 0, KRVNDeviceTransportStateUndefined}, {1, 1, KRVNDeviceTransportStateStopped},
                {1, 7, KRVNDeviceTransportStateStopped},   {2, 0, KRVNDeviceTransportStatePlaying},
                {3, 0, KRVNDeviceTransportStatePaused},    {4, 0, KRVNDeviceTransportStateBuffering},
                {0, 0, KRVNDeviceTransportStateUndefined}, {5, 0, KRVNDeviceTransportStateUndefined},
                {-1, 1, KRVNDeviceTransportStateUndefined}};
    // An idle player (1) counts as stopped only with a reason: 1/0 is Undefined, 1/1 and even the
    // unknown reason 7 are Stopped. Numbers outside the player's states, such as 5 and -1, are
    // Undefined whatever the reason says.
    for (const auto& row : cast) {
        EXPECT_EQ(Media::transportStateForCastPlayerState(OCMediaStatus::playerStateWithNumber(row.playerState),
                                                          row.idleReason),
                  row.state)
            << row.playerState << "/" << row.idleReason;
    }
    const struct {
        double position, duration;
        int32_t percent;
    } relative[] = {{30, 120, 25}, {10, 0, 0}, {150, 120, 125}, {59.9, 60, 99}, {-1, 0, 0}};
    // The percentage is position times 100 over duration, cut to a whole number: 30 of 120 gives
    // 25 and 59.9 of 60 gives 99, not 100. It has no upper limit, so 150 of 120 gives 125. A
    // duration of 0 gives 0, which avoids the division.
    for (const auto& row : relative) {
        EXPECT_EQ(Media::relativePlaybackPositionForPostion(row.position, row.duration), row.percent);
    }
}

TEST_F(DevicesAndMedia, RendererReportsMovePositionsOnlyForTheCurrentSettledRenderer)
{
    using Report = Media::RendererReport;
    // A report carries the renderer's code, its duration, its position, and further on the item's
    // duration, whether the renderer is the current one, and its alias.
    const struct {
        Report report;
        KRVNDeviceTransportState state;
        double position, duration;
        int32_t percent;
    } rows[] = {
        // A Toshiba television reports milliseconds as its duration.
        {{KRVNRendererTransportStatePlaying, 120000, 30, true, 0, true, "ToshibaTV"},
         KRVNDeviceTransportStatePlaying, 30, 120, 25},
        // No duration from the television: the item's.
        {{KRVNRendererTransportStatePaused, 0, 45, true, 90, true, "SonyTV"},
         KRVNDeviceTransportStatePaused, 45, 90, 50},
        // Transitioning: the state moves, positions stay.
        {{KRVNRendererTransportStateTransitioning, 300, 5, true, 0, true, "SonyTV"},
         KRVNDeviceTransportStateTransitioning, 45, 90, 50},
        // Another renderer than the current one: only its state counts.
        {{KRVNRendererTransportStatePlaying, 300, 100, true, 0, false, "SonyTV"},
         KRVNDeviceTransportStatePlaying, 45, 90, 50},
        {{KRVNRendererTransportStateStopped, 300, 150, true, 0, true, "SonyTV"},
         KRVNDeviceTransportStateStopped, 150, 300, 50},
    };
    // The rows build on each other, as the object is not reset between them. Rows 2 and 3 expect
    // 45 of 90 because row 1 stored that; had row 2 been stored in full, it would be 5 of 300. Row
    // 4 moves the positions again, since a stopped renderer is settled: 150 of 300 is 50 percent.
    for (size_t i = 0; i < std::size(rows); ++i) {
        media->handleDeviceStateChange(rows[i].report);
        // The report is stored by the main loop, so the values are read after it has turned.
        loop.runPending();
        EXPECT_EQ(media->transportState().get(), rows[i].state) << "row " << i;
        EXPECT_EQ(media->trackPosition().get(), rows[i].position) << "row " << i;
        EXPECT_EQ(media->duration().get(), rows[i].duration) << "row " << i;
        EXPECT_EQ(media->relativePlaybackPosition().get(), rows[i].percent) << "row " << i;
    }
}

TEST_F(DevicesAndMedia, TheEndOfARequestedPlaybackIsRecordedOnce)
{
    auto& center = platform::NotificationCenter::defaultCenter();
    // Sends what a renderer posts when its content ends, and lets the main loop handle it.
    const auto stopped = [&] {
        center.post(platform::Notification{KRVNMediaRenderer::kDidStopPlayingContent});
        loop.runPending();
    };
    stopped();
    EXPECT_FALSE(media->playbackCompleted().get()) << "no playback was requested";
    // A playing code also marks the playback as requested, which is the condition for a later stop
    // to count as its end.
    media->copyState(KRVNRendererTransportStatePlaying);
    EXPECT_EQ(media->transportState().get(), KRVNDeviceTransportStateStopped)
        << "stored on the main loop, after the caller returned";
    loop.runPending();
    EXPECT_EQ(media->transportState().get(), KRVNDeviceTransportStatePlaying);
    EXPECT_TRUE(media->playbackRequested());
    // The end is announced while the state is still Playing, so it is ignored; the request stays
    // open for the real end further down.
    stopped();
    EXPECT_FALSE(media->playbackCompleted().get()) << "the television still plays";
    media->copyState(KRVNRendererTransportStateStopped);
    loop.runPending();
    // Reported from a thread of the renderer layer's: stored on the main loop.
    std::thread([&] { center.post(platform::Notification{KRVNMediaRenderer::kDidStopPlayingContent}); }).join();
    // The thread has been joined, so its notification has been posted in full before the loop
    // turns and the result does not depend on timing.
    loop.runPending();
    EXPECT_TRUE(media->playbackCompleted().get());
    // Recording the end also takes the request back. A further stop then finds the situation of
    // the first check in this test, where no playback was requested, and is not counted again.
    EXPECT_FALSE(media->playbackRequested());
}

// A television that moved: the renderer made for its new address takes the playback over
// from the wrapper's store. Until the takeover ended (played, failed, not played within its
// limit, or replaced by a new play), the idle state of the television at the new address is not the
// session's end.
TEST_F(DevicesAndMedia, ATakingOverRenderersIdleReportsCountOnlyOnceTheTakeOverEnded)
{
    // Replaces the process-wide factory, so that playback tasks here are the test's own. It is put
    // back at the end of the test.
    KRVNTaskManager::setPlaybackTaskFactory([](const auto& renderer, const auto& item, uint32_t flags, const auto&) {
        return std::make_shared<tavtest::TestPlaybackTask>(renderer, item, flags);
    });
    // The failures' alerts come here, not to a delegate another test's start left.
    tavtest::AlertLog alerts;
    KRVNCommon::setAlertDelegate(&alerts);
    // One way in which a takeover can end. In each case the television first reports its idle
    // state after Play, which must be ignored, and reports it again after the end, when it must
    // count.
    struct Case {
        const char* name;
        std::string idle; // what the television at the new address reports after Play
        KRVNDeviceTransportState idleState;
        // How the takeover ends; none: it waits past its limit.
        std::function<void(tavtest::ScriptedTV&, KRVNMediaRenderer&)> end;
    };
    // The second case goes idle with NO_MEDIA_PRESENT and expects that state afterwards, so the
    // rule is tried with both idle states and not just with STOPPED. The case without an end
    // function is the one that runs into the limit.
    const std::vector<Case> cases = {
        {"played", "STOPPED", KRVNDeviceTransportStateStopped,
         [](tavtest::ScriptedTV& television, KRVNMediaRenderer&) { television.transportState = "PLAYING"; }},
        {"failed", "NO_MEDIA_PRESENT", KRVNDeviceTransportStateNoMediaPresent,
         [](tavtest::ScriptedTV& television, KRVNMediaRenderer&) { television.transportStatus = "ERROR_OCCURRED"; }},
        {"not played within the limit", "STOPPED", KRVNDeviceTransportStateStopped, nullptr},
        {"replaced by a new play of the user's", "STOPPED", KRVNDeviceTransportStateStopped,
         [](tavtest::ScriptedTV&, KRVNMediaRenderer& renderer) {
             renderer.setMediaItemList(KRVNMoviePlayerObserver::mediaPlayListWithURL(
                 "http://10.0.0.1:8080/next.mp4", 0, 600, "KorvaneTV", nullptr));
             renderer.playCurrent();
         }},
    };
    // Moves the virtual time in steps of 10 ms, so run(1s) is a hundred turns and work that one
    // step sets up can run in one of the next.
    const auto run = [this](std::chrono::milliseconds span) {
        for (auto passed = 0ms; passed < span; passed += 10ms) loop.advance(10ms);
    };
    // One record serves all cases. The old and the new renderer are both made for it, which is
    // what links the stored playback to the renderer that takes it over.
    const auto device = tv(KRVNMediaRendererTypeUPnP, "moved", "Hall", "10.0.0.9", "RigTV");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The session played at the old address, whose renderer handed its playlist over.
        media->copyState(KRVNRendererTransportStatePlaying);
        const auto old = std::make_shared<tavtest::FakeRenderer>(device, rendererLog);
        old->setPlaylist(KRVNMoviePlayerObserver::mediaPlayListWithURL("http://10.0.0.1:8080/clip.mp4", 0, 600,
                                                                      "KorvaneTV", nullptr));
        // Puts the old renderer's playlist in the wrapper's store. It must be there before the new
        // renderer is initialised, because the takeover starts from what the store holds.
        wrapper().storePlaybackInfoForMediaRenderer(old);
        auto television = std::make_shared<tavtest::ScriptedTV>();
        // The state that the scripted television goes to after Play. An idle one here means that
        // the Play is accepted and yet nothing plays.
        television->playState = c.idle;
        const auto renderer = KRVNMediaRenderer::initWithRendererDevice(device, television,
                                                                        std::make_shared<PLT_DeviceData>());
        renderer->initRenderer(false);
        // After ten seconds of idle reports the takeover is still open: Play was sent once, and
        // the facade keeps showing Playing from the session at the old address.
        run(10s);
        EXPECT_TRUE(renderer->takesOverPlayback());
        EXPECT_EQ(television->count("Play"), 1u);
        EXPECT_EQ(media->transportState().get(), KRVNDeviceTransportStatePlaying);
        // With an end function the takeover must be over within one second. Without one nothing
        // happens but time, and the wait comes to 41 seconds together with the ten above.
        if (c.end) {
            c.end(*television, *renderer);
            run(1s);
            EXPECT_FALSE(renderer->takesOverPlayback());
            // Back to idle with a good status, whatever the case did to the television, so that
            // the next report is the same idle one that was ignored during the takeover.
            television->transportState = c.idle;
            television->transportStatus = "OK";
        } else {
            run(31s);
        }
        // Gives the renderer time to fetch the state once more. This time the idle report reaches
        // the facade and ends the session there.
        run(1s);
        EXPECT_FALSE(renderer->takesOverPlayback());
        EXPECT_EQ(media->transportState().get(), c.idleState);
        // The renderer and its television live for one case. Finishing the renderer and running
        // what is queued keeps its work out of the next case.
        renderer->finish();
        loop.runPending();
    }
    // The delegate points to a local object and the factory is shared by the whole process, so
    // both are taken away before the test returns.
    KRVNCommon::setAlertDelegate(nullptr);
    KRVNTaskManager::setPlaybackTaskFactory(nullptr);
}

TEST_F(DevicesAndMedia, ReceiverAndCastReportsFromOtherThreadsAreStoredOnTheMainLoop)
{
    auto& center = platform::NotificationCenter::defaultCenter();
    // Posts from a second thread and waits for it, then turns the main loop here. The values are
    // thus read after the handler has stored them, while the post itself comes from outside the
    // main thread.
    const auto postFromDriver = [&](const char* name, nlohmann::json info) {
        std::thread([&] { center.post(platform::Notification{name, nullptr, info}); }).join();
        loop.runPending();
    };
    postFromDriver(Media::kRokuProgressNotification,
                   {{"status", "playing"}, {"session", "s1"}, {"position", 30}, {"duration", 120}});
    EXPECT_EQ(media->transportState().get(), KRVNDeviceTransportStatePlaying);
    EXPECT_EQ(media->relativePlaybackPosition().get(), 25);
    // The position is text this time, as a receiver may send it. The status "finished" gives
    // Stopped, marks the playback as completed and stops the HLS grabbing, which is the one driver
    // call recorded.
    postFromDriver(Media::kRokuProgressNotification, {{"status", "finished"}, {"position", "31"}});
    EXPECT_EQ(media->transportState().get(), KRVNDeviceTransportStateStopped);
    EXPECT_TRUE(media->playbackCompleted().get());
    EXPECT_EQ(media->duration().get(), 0) << "a Roku report without a duration sets none";
    EXPECT_EQ(record.take(), (std::vector<std::string>{"hls stop grabbing"}));

    // Set by hand to values that the next report does not carry, so that it shows whether the
    // report overwrites them.
    media->trackPosition().set(12);
    media->duration().set(60);
    postFromDriver(Media::kLGProgressNotification, {{"status", "playing"}, {"tier", 2}});
    EXPECT_EQ(media->transportState().get(), KRVNDeviceTransportStatePlaying);
    EXPECT_EQ(media->qualityTier().get(), 2);
    EXPECT_EQ(media->trackPosition().get(), 12) << "a websocket report leaves what it does not carry";
    EXPECT_EQ(media->duration().get(), 60);

    // Cast: an idle player without an idle reason is no completion; a session end resets.
    media->changePlaybackCompleted(false);
    // The Cast values lie in a nested object, with the duration beside it. Position 3 of 30 gives
    // the 10 percent checked below.
    postFromDriver(Media::kChromecastStateChangedNotification,
                   {{"KRVNChromecastRendererState", {{"playerState", 1}, {"idleReason", 0}, {"streamPosition", 3}}},
                    {"KRVNChromecastCurrentMediaDuration", 30}});
    EXPECT_EQ(media->transportState().get(), KRVNDeviceTransportStateUndefined);
    EXPECT_FALSE(media->playbackCompleted().get());
    EXPECT_EQ(media->relativePlaybackPosition().get(), 10);
    // The end of a session (a notification without user info) reads as stopped, and is
    // announced again even when nothing changed.
    int announced = 0;
    // Counts the announcements, not the changes: the first session end moves the state from
    // Undefined to Stopped, the second finds it Stopped already and must be announced all the
    // same.
    auto counting = media->transportState().subscribe([&](const KRVNDeviceTransportState&) { ++announced; });
    postFromDriver(Media::kChromecastStateChangedNotification, nlohmann::json::object());
    EXPECT_EQ(media->transportState().get(), KRVNDeviceTransportStateStopped);
    EXPECT_EQ(announced, 1);
    // A session end clears the position and the percentage too, which were 3 and 10 after the
    // report before it.
    EXPECT_EQ(media->trackPosition().get(), 0);
    EXPECT_EQ(media->relativePlaybackPosition().get(), 0);
    postFromDriver(Media::kChromecastStateChangedNotification, nlohmann::json::object());
    EXPECT_EQ(announced, 2) << "the reset is announced even when nothing changed";

    const int before = media->deviceCount().get();
    postFromDriver(Media::kChromecastAvailabilityChangedNotification, nlohmann::json::object());
    EXPECT_EQ(media->deviceCount().get(), before - 1);
}

// Numbers in a receiver's report may be anything JSON or a text can hold: the tier is held
// at the ends of its range, its fraction dropped, and a report without a number keeps it
// (run under UndefinedBehaviorSanitizer too).
TEST_F(DevicesAndMedia, ReceiverNumbersOutOfRangeAreHeldAtTheEndsOfTheirRange)
{
    auto& center = platform::NotificationCenter::defaultCenter();
    const auto report = [&](const char* name, nlohmann::json info) {
        center.post(platform::Notification{name, nullptr, std::move(info)});
        loop.runPending();
    };
    struct Case {
        nlohmann::json tier;
        int32_t expected;
    };
    // The order counts: "nan" expects 3 because 3.99 came just before it. The fraction is dropped
    // towards zero, so -2.5 becomes -2 and "-7.9" becomes -7. "4294967296" is 2 to the power 32
    // and is held at the largest int32_t, where a plain cut to 32 bits would give 0. Numbers sent
    // as text are treated as numbers.
    const Case cases[] = {
        {2, 2},
        {1e300, std::numeric_limits<int32_t>::max()},
        {-1e300, std::numeric_limits<int32_t>::min()},
        {"inf", std::numeric_limits<int32_t>::max()},
        {"-inf", std::numeric_limits<int32_t>::min()},
        {3.99, 3},
        {"nan", 3}, // no number: the tier before stays
        {"4294967296", std::numeric_limits<int32_t>::max()},
        {-2.5, -2},
        {"1e300", std::numeric_limits<int32_t>::max()},
        {"-7.9", -7},
        {"-1e300", std::numeric_limits<int32_t>::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tier.dump());
        report(Media::kLGProgressNotification, {{"status", "playing"}, {"tier", c.tier}});
        EXPECT_EQ(media->qualityTier().get(), c.expected);
    }
    // The Cast player's state and idle reason, and a failure's reason, are read the same way.
    for (const nlohmann::json& huge : {nlohmann::json(1e300), nlohmann::json("-inf"), nlohmann::json("nan")}) {
        // No value is compared here. Converting a double that does not fit into an integer type is
        // undefined in C++, so the point is that these reports are handled without such a
        // conversion, which the sanitizer would report.
        report(Media::kChromecastStateChangedNotification,
               {{"KRVNChromecastRendererState", {{"playerState", huge}, {"idleReason", huge}, {"streamPosition", 3}}},
                {"KRVNChromecastCurrentMediaDuration", 30}});
        report(Media::kChromecastPlaybackFailureNotification, {{"KRVNChromecastFailureReasonKey", huge}});
    }
}

TEST_F(DevicesAndMedia, ReceiverProgressIsFollowedOnceTheStartHandsOverTheSwitches)
{
    // The application makes the facade's object first and starts the device layer through
    // it: the object can read no switches when it is made.
    facadetest::SwitchableLAN lan;
    KRVNNetworking networking{lan.source(), std::chrono::hours(1)};
    // The facade gets the fixture's running manager and empty steps for the logger and the
    // capabilities, so its start adds nothing of its own but the delegate and the switches.
    KorvaneTVPrivate::Environment environment;
    environment.networking = &networking;
    environment.prepareLogger = [] {};
    environment.loadCapabilities = [] { return true; };
    environment.serviceManager = [this]() -> KRVNServiceManager& { return *manager; };
    KorvaneTVPrivate facade(environment);
    Media::Environment made;
    made.wrapper = manager->mediaControllerWrapper();
    made.drivers = drivers;
    // Asks the facade at each call. Before the start it has no switches to give, after it the ones
    // handed over, and the object made in between does not have to be told.
    made.features = [&] { return facade.features(); };
    made.observer = observer.get();
    made.serviceManager = manager.get();
    made.facade = &facade;
    // A second object beside the fixture's media, on the same wrapper and the same notifications.
    // The two differ in their switches, which the last check uses.
    Media early(made);

    const auto report = [&](const char* status) {
        platform::NotificationCenter::defaultCenter().post(
            platform::Notification{Media::kWSProgressNotification, nullptr, {{"status", status}}});
        loop.runPending();
    };
    // Sent before the start: the report is dropped, so the state stays at its first value,
    // Stopped.
    report("playing");
    EXPECT_EQ(early.transportState().get(), KRVNDeviceTransportStateStopped) << "no relay or Samsung switch is known yet";

    auto relay = std::make_shared<facadetest::SwitchFeatures>();
    // The one switch this test turns on. It is enough for the websocket reports to be followed.
    relay->oon = true;
    facadetest::RecordingDelegate host;
    // Hands over the switches. From here on the same report that was dropped above is followed.
    early.startWithDelegate(&host, relay);
    report("playing");
    EXPECT_EQ(early.transportState().get(), KRVNDeviceTransportStatePlaying);
    report("paused");
    EXPECT_EQ(early.transportState().get(), KRVNDeviceTransportStatePaused);
    EXPECT_EQ(media->transportState().get(), KRVNDeviceTransportStateStopped)
        << "an object whose switches are off does not follow";
}

TEST_F(DevicesAndMedia, CMAFAndRokuQuestions)
{
    // A Chromecast supports it by its kind, the relay device with the alias OONCMAFLG does too,
    // and a plain DLNA television does not.
    EXPECT_TRUE(media->doesSupportCMAF(tv(KRVNMediaRendererTypeChromecast, "c", "Cast", "10.0.0.3", "CASTGoogle")));
    EXPECT_TRUE(media->doesSupportCMAF(tv(KRVNMediaRendererTypeRelay, "o", "Relay", "10.0.0.3", "OONCMAFLG")));
    EXPECT_FALSE(media->doesSupportCMAF(tv(KRVNMediaRendererTypeUPnP, "d", "DLNA", "10.0.0.2", "SonyTV")));
    // The answer needs the Roku kind and the Roku switch: the same name and alias under the UPnP
    // kind give false, and so does the same Roku once the switch is off.
    EXPECT_TRUE(media->isRokuWithLimitedAccess(tv(KRVNMediaRendererTypeRoku, "r", "limited", "10.0.0.4", "ROKU")));
    EXPECT_FALSE(media->isRokuWithLimitedAccess(tv(KRVNMediaRendererTypeUPnP, "r", "limited", "10.0.0.4", "ROKU")));
    features->roku = false;
    EXPECT_FALSE(media->isRokuWithLimitedAccess(tv(KRVNMediaRendererTypeRoku, "r", "limited", "10.0.0.4", "ROKU")));
    media->installRokuPlayerOnDevice(tv(KRVNMediaRendererTypeRoku, "r", "Roku", "10.0.0.4", "ROKU"));
    EXPECT_TRUE(record.all().empty()) << "no install without the Roku switch";
}

// Drivers left to the process are the ones installed when a request is made, not those
// installed when the object was made: the start installs the facade's drivers after the
// device layer exists.
TEST_F(DevicesAndMedia, DriversLeftEmptyAreTheOnesInstalledWhenARequestIsMade)
{
    // The drivers are left out on purpose, so the object has to look up the installed ones itself.
    Media::Environment made;
    made.wrapper = manager->mediaControllerWrapper();
    made.features = [this] { return features; };
    made.observer = observer.get();
    made.serviceManager = manager.get();
    Media early(made);

    // Installed after the object was made. The request on the next line must find them all the
    // same.
    KRVNFacadeDrivers::install(std::make_shared<facadetest::RecordingDrivers>(record));
    early.installRokuPlayerOnDevice(tv(KRVNMediaRendererTypeRoku, "r", "Roku", "10.0.0.4", "ROKU"));
    // Takes the drivers away again, which also keeps them from later tests. The second request
    // then reaches nobody, so the record holds one install and not two.
    KRVNFacadeDrivers::install(nullptr);
    early.installRokuPlayerOnDevice(tv(KRVNMediaRendererTypeRoku, "r", "Roku", "10.0.0.4", "ROKU"));
    EXPECT_EQ(record.all(), (std::vector<std::string>{"roku install Roku"}));
}

} // namespace

namespace {

// The Cast controller's state notifications, as a fake receiver's player reports its
// states, fold into the facade's transport state.
TEST_F(DevicesAndMedia, CastPlayerStatesFoldIntoTheTransportState)
{
    // The fake receiver needs the test's certificates; without them the test ends here and does
    // not wait for a connection that cannot come about.
    ASSERT_TRUE(casttest::pki().ok);
    tavtest::FakeCastReceiver receiver(casttest::receiverOptions());
    // The application runs under the same identifier that the controller is given below, and its
    // player starts in BUFFERING, the first state the test waits for.
    tavtest::FakeCastReceiverApp app(receiver, {"5C3F0A7B", "web-5", std::string("BUFFERING"), 0});
    const auto controller = ChromecastController::make();
    controller->setAppID("5C3F0A7B");
    // Points to the fake receiver's port on this machine. The name hides the fixture's record for
    // the rest of the test.
    auto record = std::make_shared<OCDevice>("127.0.0.1", receiver.port());
    const auto device = ChromecastDevice::initWithDevice(record, controller);
    // Turns the main loop until the condition holds or eight seconds of real time have passed. The
    // receiver answers over a real connection, so real time has to go by; the virtual clock stands
    // still meanwhile, which is why the test advances it by hand between the waits.
    const auto turnUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            loop.runPending();
            std::this_thread::sleep_for(2ms);
        }
        // Asks once more after the loop, so that a condition met by the last turn still counts and
        // the caller learns whether it was met or time ran out.
        return done();
    };
    controller->playOnDevice(device, "http://127.0.0.1:8/MediaFiles/a.mp4", "KorvaneTV", nullptr);
    ASSERT_TRUE(turnUntil([&] {
        // Checked for null at each turn, because the controller may have no device manager yet.
        // The receiver channel is awaited too, since being connected alone does not mean that it
        // is there.
        const auto manager = controller->deviceManager();
        return manager && manager->connected() && manager->channelForNamespace(OCNamespaces::kReceiver);
    }));
    // Lets timers of the main loop come due that the waiting above cannot reach, as it runs
    // pending work without moving the virtual time.
    loop.advance(1s);
    ASSERT_TRUE(turnUntil([&] { return controller->receiverApp()->mediaStatus() != nullptr; }));
    loop.advance(1s);
    ASSERT_TRUE(turnUntil([&] { return media->transportState().get() == KRVNDeviceTransportStateBuffering; }))
        << "BUFFERING after the LOAD";
    // Each row is a player state with its idle reason and the folded state it must lead to. IDLE
    // carries FINISHED because an idle player without a reason would fold into Undefined and not
    // into Stopped. Neighbouring rows differ in their result, so each wait needs a new report to
    // succeed.
    const std::vector<std::pair<std::pair<std::string, std::string>, KRVNDeviceTransportState>> states = {
        {{"PLAYING", ""}, KRVNDeviceTransportStatePlaying},
        {{"PAUSED", ""}, KRVNDeviceTransportStatePaused},
        {{"BUFFERING", ""}, KRVNDeviceTransportStateBuffering},
        {{"IDLE", "FINISHED"}, KRVNDeviceTransportStateStopped}};
    for (const auto& [state, reported] : states) {
        const KRVNDeviceTransportState expected = reported; // clang captures no structured binding
        // The receiver sends the state unasked, as a player does when it changes, and the report
        // travels through the controller's notification to the facade.
        app.broadcast(state.first, state.second);
        EXPECT_TRUE(turnUntil([&] { return media->transportState().get() == expected; })) << state.first;
    }
    // The completion comes from the last row, the idle player that reports FINISHED.
    EXPECT_TRUE(media->playbackCompleted().get());
    // Closes the connection while the receiver, the application and the loop still exist, and
    // gives the timers of the closing two seconds to run out.
    controller->disconnect();
    loop.advance(2s);
}

} // namespace
