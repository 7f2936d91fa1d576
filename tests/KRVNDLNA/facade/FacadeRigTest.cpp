// The device layer started through the facade in a network namespace of its own, with
// gmediarender as the television next door: the services come up in order and the
// renderer reaches the facade's device list; the stream routes answer the addresses of
// listed televisions. Needs root.
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNDLNA/facade/KRVNFacadeDeviceDirectory.h"
#include "KRVNDLNA/facade/KRVNMoviePlayerObserver.h"
#include "KRVNDLNA/facade/KRVNServiceManager.h"
#include "KRVNDLNA/facade/KorvaneTVPrivate.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/UPnPCurlFetcher.h"

#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/facade/FacadeTestSupport.h"
#include "tests/KRVNDLNA/upnp/CtrlPointRecorder.h"
#include "tests/fakes/FakeDLNARenderer.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using tavtest::NetnsRig;

namespace {

// The device layer started through the facade in the test's namespace, with its own UPnP
// stack, networking and HTTP server (which knows the devices through the facade's directory).
class FacadeRig : public ::testing::Test {
protected:
    // Order matters here: the rig comes first, because the layer and its networking are made
    // inside its namespace, and the loop becomes the main loop before startLayer() builds on it. A
    // skip or a failed assertion leaves before the test body runs, yet googletest still calls
    // TearDown().
    void SetUp() override
    {
        if (const auto why = NetnsRig::unavailableReason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        rig = std::make_unique<NetnsRig>();
        ASSERT_TRUE(rig->ok()) << rig->error();
        // gmediarender is in no family of the capabilities list: list every renderer.
        ::setenv("KRVNShowAllDevices", "1", 1);
        platform::MainLoop::setMain(&loop);
    }
    // Takes the layer down while the loop is still the main loop, then gives up the process-wide
    // settings made in SetUp().
    void TearDown() override
    {
        // Null when SetUp() skipped or failed, or when a test ended before startLayer(). Advancing
        // the loop after stop() lets work that stopping left on it run while the objects below
        // still exist.
        if (manager) {
            manager->stop();
            loop.advance(10s);
        }
        // Users go before what they use: devices holds raw pointers to the facade and the manager,
        // the facade reaches the manager and networking, and the manager holds a raw pointer to
        // upnp and lambdas that read networking.
        devices.reset();
        facade.reset();
        manager.reset();
        upnp.reset();
        networking.reset();
        // The loop is a member of this fixture and dies with it, so the global pointer must not
        // outlast the test.
        platform::MainLoop::setMain(nullptr);
        ::unsetenv("KRVNShowAllDevices");
    }

    // Builds the layer from the bottom up, since each part takes raw pointers to those made before
    // it, and starts it at the end. Tests call it themselves, so they can put a television on the
    // network first.
    void startLayer()
    {
        // Made in the rig's namespace: it watches that namespace's interfaces.
        networking = std::make_unique<KRVNNetworking>();
        PLT_CtrlPoint::Options options;
        options.loop = &loop;
        options.fetcher = std::make_shared<UPnPCurlFetcher>(UPnPCurlFetcher::Limits{5s, 4 << 20});
        upnp = std::make_unique<KRVNUPnPServiceWrapper>(
            std::make_unique<KRVNUPnPService>(std::make_shared<PLT_CtrlPoint>(nullptr, options)), defaults);
        KRVNServiceManager::Environment services;
        // Runs only when the manager asks for a server. It reads the manager member, which is
        // still null at this point, so it must not be called before the assignment below.
        services.makeHTTPServer = [this] {
            KRVNHTTPServer::Options server;
            // Port 0 lets the system pick a free port, which is why the tests take the address
            // from httpServerUrl().
            server.firstPort = 0;
            server.documentRoot = (dir / "media").string();
            server.lanAddress = [this] { return networking->wifiIPAddress(); };
            // The stream routes know the television's address through the facade, as in the program.
            server.devices = std::make_shared<KRVNFacadeDeviceDirectory>(manager->mediaControllerWrapper());
            return std::make_shared<KRVNHTTPServer>(server);
        };
        services.waitForNetworkThread = [this] { (void)networking->ownNetworkThread(); };
        services.upnp = upnp.get();
        // The same drivers object goes to the service manager and to the devices part, so both
        // write to one record.
        services.drivers = std::make_shared<facadetest::RecordingDrivers>(record);
        services.features = [this] { return features; };
        services.defaults = &defaults;
        manager = std::make_unique<KRVNServiceManager>(services);
        KorvaneTVPrivate::Environment environment;
        environment.networking = networking.get();
        environment.prepareLogger = [] {};
        // Reports success without loading anything, so no capabilities list names the devices.
        environment.loadCapabilities = [] { return true; };
        environment.serviceManager = [this]() -> KRVNServiceManager& { return *manager; };
        facade = std::make_unique<KorvaneTVPrivate>(environment);
        KorvaneTV_DevicesAndMedia::Environment media;
        media.wrapper = manager->mediaControllerWrapper();
        media.drivers = services.drivers;
        media.features = services.features;
        media.serviceManager = manager.get();
        media.facade = facade.get();
        devices = std::make_unique<KorvaneTV_DevicesAndMedia>(media);
        // Comes last because starting reaches the manager through the lambda above. The host is
        // passed as a raw pointer and must outlive the facade, which TearDown() ensures.
        facade->startWithDelegate(&host, features);
    }

    // Declared first and so destroyed last: the network outlives everything that was made in it.
    std::unique_ptr<NetnsRig> rig;
    platform::VirtualMainLoop loop;
    tavtest::TempDir dir;
    // Initialised from dir, so it must stay declared after it.
    platform::UserDefaults defaults{dir / "defaults.json"};
    std::unique_ptr<KRVNNetworking> networking;
    facadetest::Record record;
    std::shared_ptr<facadetest::SwitchFeatures> features = std::make_shared<facadetest::SwitchFeatures>();
    facadetest::RecordingDelegate host;
    std::unique_ptr<KRVNUPnPServiceWrapper> upnp;
    std::unique_ptr<KRVNServiceManager> manager;
    std::unique_ptr<KorvaneTVPrivate> facade;
    std::unique_ptr<KorvaneTV_DevicesAndMedia> devices;
};

} // namespace

TEST_F(FacadeRig, TheStartedLayerListsGmediarender)
{
    ASSERT_GT(rig->startGmediarender("3c0d7c2e-facade-rig-0000-000000000001", "Rig Renderer"), 0);
    startLayer();
    // The test has not run the loop yet, so these codes must arrive before startLayer() returns.
    // The whole vector is compared: an extra, missing or reordered code fails.
    EXPECT_EQ(host.taken(), (std::vector<int>{0, 8, 9})) << "the namespace's veth carries the LAN address";
    const auto url = facade->httpServerUrl();
    ASSERT_TRUE(url);
    // The closing colon demands a port and keeps a longer address with the same beginning from
    // matching.
    EXPECT_TRUE(url->starts_with(std::string("http://") + NetnsRig::kAppAddress + ":")) << *url;

    ASSERT_TRUE(tavtest::pumpUntil(loop, [&] { return devices->deviceCount().get() == 1; }, 10s))
        << "gmediarender was not listed";
    const auto listed = devices->detectedMediaRenderers();
    // The count above is 1 while this list has 2 entries: the renderer first, then one with the
    // uuid "iOS" that the count leaves out.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.front()->friendlyName(), "Rig Renderer");
    EXPECT_EQ(listed.front()->host(), NetnsRig::kTvAddress);
    EXPECT_EQ(listed.back()->uuid(), "iOS");
}

// One television listed twice on its address (say its Cast entry and its DLNA renderer):
// the stream routes answer that address while either entry is listed, whichever leaves
// first, and refuse it once both are gone.
TEST_F(FacadeRig, TheStreamRoutesAnswerAnAddressWhileAnyOfItsDevicesIsListed)
{
    startLayer();
    const auto server = manager->httpServer();
    ASSERT_TRUE(server);
    // The context exists from here on and the URL never changes, so a switch between 404 and 200
    // below comes from the device list alone.
    const auto context = server->hlsClient().createContextWithPlaylistURL("mirror://VovEduvir", nullptr);
    const std::string url = *facade->httpServerUrl() + "/mirror/" + context->contextID();
    // The status a GET of the stream gets from the television's address.
    const auto statusFromTheTelevision = [&] {
        // curl waits on a second thread so that this one can keep running the loop meanwhile. It
        // runs in the television's namespace, which gives the request that source address. It
        // prints the status even if the one-second limit cuts off a stream that stays open.
        auto answer = std::async(std::launch::async, [&] {
            return runChild({"/usr/sbin/ip", "netns", "exec", rig->tvNamespace(), "/usr/bin/curl", "-s", "-o",
                             "/dev/null", "--max-time", "1", "-w", "%{http_code}", url})
                .output;
        });
        while (answer.wait_for(10ms) != std::future_status::ready) loop.runPending();
        return answer.get();
    };
    EXPECT_EQ(statusFromTheTelevision(), "404") << "no device has the address yet";

    // Ends the UUIDs, so round 1 uses ...d1a1 and ...ca51, round 2 ...d1a2 and ...ca52, and no
    // device returns under a UUID that has already left.
    int round = 0;
    for (const bool dlnaLeavesFirst : {true, false}) {
        SCOPED_TRACE(dlnaLeavesFirst ? "the DLNA renderer leaves first" : "the other entry leaves first");
        ++round;
        std::unique_ptr<tavtest::FakeDLNARenderer> dlna;
        std::unique_ptr<tavtest::FakeDLNARenderer> other;
        // A thread's network namespace is its own, so a short-lived thread enters the television's
        // while the test's thread stays where the layer runs. If entering fails, both pointers
        // stay null and the assertion after the join reports it.
        std::thread([&] {
            if (!rig->enterTv()) return;
            dlna = std::make_unique<tavtest::FakeDLNARenderer>(
                NetnsRig::kTvAddress,
                tavtest::FakeDLNARenderer::Identity{"0f5a8c3e-1d2b-4c5e-8f70-00000000d1a" + std::to_string(round),
                                                    "Living room TV", "Samsung Electronics", "QE55Q60RAT"},
                TAV_UPNP_FIXTURES "/scpd");
            // Same address but another UUID, which is what makes two list entries out of one
            // television.
            other = std::make_unique<tavtest::FakeDLNARenderer>(
                NetnsRig::kTvAddress,
                tavtest::FakeDLNARenderer::Identity{"0f5a8c3e-1d2b-4c5e-8f70-00000000ca5" + std::to_string(round),
                                                    "Living room TV (receiver)", "Korvane", "Receiver"},
                TAV_UPNP_FIXTURES "/scpd");
        }).join();
        ASSERT_TRUE(dlna && dlna->ok() && other && other->ok());
        // The layer started before these two renderers existed, so they are searched for
        // explicitly.
        upnp->searchForRenderers();
        ASSERT_TRUE(tavtest::pumpUntil(loop, [&] { return devices->deviceCount().get() == 2; }, 15s))
            << "both entries are listed";
        EXPECT_EQ(statusFromTheTelevision(), "200");

        (dlnaLeavesFirst ? dlna : other)->leave();
        // Wait for the list to shrink before asking again, or the 200 could still be owed to the
        // entry that is leaving.
        ASSERT_TRUE(tavtest::pumpUntil(loop, [&] { return devices->deviceCount().get() == 1; }, 10s));
        EXPECT_EQ(statusFromTheTelevision(), "200") << "the other entry of the address is still listed";

        (dlnaLeavesFirst ? other : dlna)->leave();
        // An empty list is also what the next round needs, as it waits for a count of exactly 2.
        ASSERT_TRUE(tavtest::pumpUntil(loop, [&] { return devices->deviceCount().get() == 0; }, 10s));
        EXPECT_EQ(statusFromTheTelevision(), "404") << "no entry of the address is left";
    }
}
