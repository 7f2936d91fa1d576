// A Roku player in a network namespace of its own, found over SSDP ("roku:ecp") by the
// device layer started through the facade: the player is listed, the mirror stream is
// launched on its receiver channel, the channel's status reaches the facade's observable
// state and the facade's pause reaches the channel. Needs root.
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNDLNA/facade/KRVNFacadeDeviceDirectory.h"
#include "KRVNDLNA/facade/KRVNFacadeRendererServices.h"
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
#include "tests/KRVNDLNA/server/ServerTestSupport.h"
#include "tests/fakes/FakeRokuPlayer.h"
#include "tests/fakes/FakeSsdpResponder.h"
#include "tests/rig/NetnsRig.h"
#include "tests/rig/RealTimePump.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using namespace std::chrono_literals;
using tavtest::NetnsRig;

namespace {

class RokuFeatures : public tavtest::FeatureSwitches {
public:
    RokuFeatures()
    {
        roku = fireTV = true;
        rokuID = "581734";
    }
};

// The fake player's servers, made on a thread inside the television's namespace (their
// sockets stay there when the thread ends).
struct FakeRoku {
    std::unique_ptr<tavtest::FakeRokuPlayer> player;
    std::unique_ptr<tavtest::FakeSsdpResponder> ssdp;

    std::string start(const NetnsRig& rig)
    {
        std::string error;
        std::thread([&] {
            if (!rig.enterTv()) {
                error = "cannot enter the television's namespace";
                return;
            }
            player = std::make_unique<tavtest::FakeRokuPlayer>(NetnsRig::kTvAddress);
            if (!player->ok()) {
                error = "the fake Roku could not listen";
                return;
            }
            ssdp = std::make_unique<tavtest::FakeSsdpResponder>(
                NetnsRig::kTvAddress, std::vector<tavtest::FakeSsdpResponder::Announcement>{
                                          {player->uuid(), "roku:ecp", player->ecpBase(), "uuid:" + player->uuid()}});
            if (!ssdp->ok()) error = "the SSDP responder did not start";
        }).join();
        return error;
    }
};

} // namespace

TEST(RokuFacadeRig, MirrorPlaysOnTheReceiverChannelAndItsStatusReachesTheFacade)
{
    if (const auto why = NetnsRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    NetnsRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    FakeRoku tv;
    ASSERT_EQ(tv.start(rig), "");

    platform::VirtualMainLoop loop;
    platform::MainLoop::setMain(&loop);
    tavtest::TempDir dir;
    platform::UserDefaults defaults(dir / "defaults.json");
    PLT_CtrlPoint::Options options;
    options.loop = &loop;
    options.fetcher = std::make_shared<UPnPCurlFetcher>(UPnPCurlFetcher::Limits{5s, 4 << 20});
    KRVNUPnPServiceWrapper upnp(std::make_unique<KRVNUPnPService>(std::make_shared<PLT_CtrlPoint>(nullptr, options)),
                                defaults);
    KRVNNetworking networking;
    auto features = std::make_shared<RokuFeatures>();
    // The stream the engine would make: a sample transport stream, fed in real time.
    servertest::TestDelegate stream(dir / "growing.ts");

    KRVNServiceManager* managerRef = nullptr;
    KRVNServiceManager::Environment services;
    services.makeHTTPServer = [&] {
        KRVNHTTPServer::Options server;
        server.firstPort = 0;
        server.documentRoot = (dir / "media").string();
        server.lanAddress = [&] { return networking.wifiIPAddress(); };
        server.delegate = &stream;
        server.features = features;
        server.devices = std::make_shared<KRVNFacadeDeviceDirectory>(managerRef->mediaControllerWrapper());
        return std::make_shared<KRVNHTTPServer>(server);
    };
    services.waitForNetworkThread = [&] { (void)networking.ownNetworkThread(); };
    services.upnp = &upnp;
    services.features = [&] { return features; };
    services.defaults = &defaults;
    KRVNServiceManager manager(services);
    managerRef = &manager;
    KorvaneTVPrivate::Environment environment;
    environment.networking = &networking;
    environment.prepareLogger = [] {};
    environment.loadCapabilities = [] { return true; };
    environment.serviceManager = [&]() -> KRVNServiceManager& { return manager; };
    KorvaneTVPrivate facade(environment);
    KRVNMoviePlayerObserver observer([&] { return manager.httpServer(); });
    KorvaneTV_DevicesAndMedia::Environment media;
    media.wrapper = manager.mediaControllerWrapper();
    media.features = services.features;
    media.serviceManager = &manager;
    media.facade = &facade;
    media.observer = &observer;
    KorvaneTV_DevicesAndMedia devices(media);

    // The stream delegate stands in for the engine as the host's delegate.
    facade.startWithDelegate(&stream, features);
    KRVNRendererServices::install(std::make_shared<facadetest::RigRendererServices>(features, manager));
    const auto pump = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return tavtest::pumpInStepWithRealTime(loop, done, limit);
    };

    // Found over SSDP, checked over ECP, listed as "ROKU".
    ASSERT_TRUE(pump([&] { return !devices.detectedMediaRenderersForAliases({"ROKU"}).empty(); }, 20s))
        << "the Roku player was not listed";
    const auto roku = devices.rendererByUUID(tv.player->uuid());
    ASSERT_TRUE(roku);
    EXPECT_EQ(roku->alias(), "ROKU");
    EXPECT_EQ(roku->host(), NetnsRig::kTvAddress);
    EXPECT_TRUE(roku->isActive());

    // The mirror: one launch of the channel with the server's stream URL.
    devices.playMedia("mirror://VovEduvir", roku, false);
    ASSERT_TRUE(pump([&] { return !tv.player->launches().empty(); }, 15s)) << "the channel was not launched";
    pump([] { return false; }, 1500ms);
    const auto launches = tv.player->launches();
    ASSERT_EQ(launches.size(), 1u);
    const std::regex launch(R"(/launch/581734\?streamformat=ts&url=http%3A%2F%2F10\.99\.0\.1%3A[0-9]+%2Fmirror%2F[0-9a-f]+)");
    EXPECT_TRUE(std::regex_match(launches[0], launch)) << launches[0];
    const auto streamURL = tv.player->launchedStreamURL();
    ASSERT_TRUE(streamURL);

    // The channel fetches the stream (from the television's side) and it is a transport
    // stream with H.264 in it.
    const std::string saved = (dir / "fetched.ts").string();
    std::thread fetch([&] {
        (void)runChild({"/usr/sbin/ip", "netns", "exec", rig.tvNamespace(), "/usr/bin/curl", "-s", "--max-time",
                                 "4", "--max-filesize", "4000000", "-o", saved, *streamURL});
    });
    pump([] { return false; }, 4500ms);
    fetch.join();
    const auto probe = runChild({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                          "-of", "csv=p=0", saved});
    EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;

    // The channel's status line reaches the facade's state.
    ASSERT_TRUE(tv.player->waitForConnection(10s)) << "the command socket did not connect";
    tv.player->send("{\"status\":\"playing\",\"session\":\"rig\",\"position\":5,\"duration\":0}\n");
    EXPECT_TRUE(pump(
        [&] {
            return devices.transportState().get() == KRVNDeviceTransportStatePlaying &&
                   devices.trackPosition().get() == 5;
        },
        5s))
        << "state " << KRVNDeviceTransportStateName(devices.transportState().get()) << " position " << devices.trackPosition().get();

    // The facade's pause is written on the channel's socket.
    devices.pauseMediaOnDevice(roku);
    EXPECT_TRUE(tv.player->waitForReceived("action/pause", 5s)) << tv.player->received();

    // The session's stream ends: its context closes, and the channel finds nothing more there.
    devices.mirrorStreamDidEnd();
    EXPECT_TRUE(KRVNHLSClient::sharedClient().contextIDs().empty());
    const auto after = runChild({"/usr/sbin/ip", "netns", "exec", rig.tvNamespace(), "/usr/bin/curl", "-s", "-o",
                                 "/dev/null", "-w", "%{http_code}", "--max-time", "4", *streamURL});
    EXPECT_EQ(after.output, "404");

    stream.cancel();
    KRVNRendererServices::install(nullptr);
    manager.stop();
    loop.advance(10s);
    platform::MainLoop::setMain(nullptr);
}
