// An LG webOS television in a network namespace of its own (its second-screen search answer
// and description, gmediarender as its DLNA renderer, a fake second-screen interface on port
// 3001) and the device layer started through the facade. With the LG switch on the
// television is listed, paired by PIN and moved to the receiver road; a mirror play launches
// our receiver application with the websocket server's address, and a fake receiver
// application from the television's address is told to load the CMAF mirror stream, plays
// it and pulls frames that ffprobe reads. With the switch off nothing of this road runs.
// Needs root.
#include "KRVNCommon/KRVNMakerStorage.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSDevice.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSFinder.h"
#include "KRVNDLNA/receivers/samsung-lg/SSDPDiscoveryProvider.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNDLNA/server/WSServer.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/facade/FacadeRigLayer.h"
#include "tests/KRVNDLNA/receivers/samsung-lg/DiscoveryTestSupport.h"
#include "tests/KRVNDLNA/server/CMAFTestSupport.h"
#include "tests/fakes/FakeReceiverApp.h"
#include "tests/fakes/FakeSsdpResponder.h"
#include "tests/fakes/FakeUPnPDevice.h"
#include "tests/fakes/FakeWebOSTV.h"
#include "tests/rig/NetnsRig.h"
#include "tests/rig/RealTimePump.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FeatureSwitches.h"
#include "tests/support/LogReader.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using tavtest::NetnsRig;

namespace {

const std::string kReceiverApp = "tv.korvane.receiver";
const std::string kServiceUuid = "2a4f1c0e-7b11-4a2e-9b4c-5e0d1f3a6c21";
const std::string kDLNAUuid = "8f5d2c10-1b2a-4c3d-9e8f-0a1b2c3d4e5f";

class LGFeatures : public tavtest::FeatureSwitches {
public:
    explicit LGFeatures(bool on)
    {
        lg = on;
        lgID = kReceiverApp;
    }
};

// The television's own servers, made on a thread inside its namespace (their sockets stay
// there when the thread ends), and its DLNA renderer.
struct FakeLG {
    std::unique_ptr<tavtest::FakeWebOSTV> ssap;
    std::unique_ptr<tavtest::FakeUPnPDevice> description;
    std::unique_ptr<tavtest::FakeSsdpResponder> ssdp;

    std::string start(NetnsRig& rig)
    {
        if (rig.startGmediarender(kDLNAUuid, "[LG] webOS TV") <= 0) return "gmediarender did not start";
        std::string error;
        std::thread([&] {
            if (!rig.enterTv()) {
                error = "cannot enter the television's namespace";
                return;
            }
            ssap = std::make_unique<tavtest::FakeWebOSTV>(NetnsRig::kTvAddress, LGTVWSDevice::kSSAPPort);
            ssap->changeScript([](auto& script) { script.installedApps = {kReceiverApp}; });
            description = std::make_unique<tavtest::FakeUPnPDevice>(NetnsRig::kTvAddress);
            description->serve("/webos.xml", tavtest::lgFixture("webos-description.xml"));
            ssdp = std::make_unique<tavtest::FakeSsdpResponder>(
                NetnsRig::kTvAddress,
                std::vector<tavtest::FakeSsdpResponder::Announcement>{
                    {kServiceUuid, SSDPDiscoveryProvider::kServiceFilter, description->baseUrl() + "/webos.xml"}});
            if (!ssap->ok() || !ssdp->ok()) error = "the fake television did not start";
        }).join();
        return error;
    }
    ~FakeLG()
    {
        if (description) description->stop();
    }
};

// The device layer started through the facade, with the muxer session as the engine.
class LGFacadeRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!rig) GTEST_SKIP() << NetnsRig::unavailableReason();
        ASSERT_TRUE(rig->ok()) << rig->error();
        // No fetch may leave the rig: the maker's storage is a port nobody listens on.
        platform::UserDefaults::standardUserDefaults().setString(KRVNMakerStorage::kBaseURLSetting,
                                                                 "https://127.0.0.1:9/");
        forgetPairing();
        ASSERT_EQ(tv.start(*rig), "");
        platform::MainLoop::setMain(&loop);
    }
    void TearDown() override
    {
        layer.reset();
        platform::MainLoop::setMain(nullptr);
        forgetPairing();
    }
    static void forgetPairing()
    {
        auto& suite = platform::UserDefaults::suite(LGTVWSDevice::kPairingSuite);
        suite.removeObjectForKey("key_for_" + kServiceUuid);
        suite.removeObjectForKey("cert_for_" + kServiceUuid);
    }

    void startLayer(bool lgSwitch)
    {
        features = std::make_shared<LGFeatures>(lgSwitch);
        layer = std::make_unique<facadetest::FacadeRigLayer>(loop, dir.path(), features, session, false);
        manager = layer->manager.get();
        devices = layer->devices.get();
    }
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        return tavtest::pumpInStepWithRealTime(loop, done, limit);
    }
    // Runs a program in the television's namespace.
    ChildResult inTv(std::vector<std::string> command)
    {
        command.insert(command.begin(), {"/usr/sbin/ip", "netns", "exec", rig->tvNamespace()});
        return runChild(command);
    }

    // First: every thread the members below start lives in the rig's network.
    static std::unique_ptr<NetnsRig> makeRig()
    {
        return NetnsRig::unavailableReason().empty() ? std::make_unique<NetnsRig>() : nullptr;
    }
    std::unique_ptr<NetnsRig> rig = makeRig();
    FakeLG tv;
    // The process's LG registry and its devices keep the main loop to the end of the process.
    static platform::VirtualMainLoop& processLoop()
    {
        static platform::VirtualMainLoop loop;
        return loop;
    }
    platform::VirtualMainLoop& loop = processLoop();
    tavtest::TempDir dir;
    servertest::MuxerSession session;
    std::shared_ptr<LGFeatures> features;
    std::unique_ptr<facadetest::FacadeRigLayer> layer;
    KRVNServiceManager* manager = nullptr;
    KorvaneTV_DevicesAndMedia* devices = nullptr;
};

// Each test runs in a process of its own (as ctest runs them): the LG registry and the
// device layer's network thread are the process's, made in that test's network.
TEST_F(LGFacadeRig, WithTheSwitchOffNoSearchRegistryOrFetchRuns)
{
    tavtest::LogReader log;
    startLayer(false);
    // The UPnP side sees the television's renderer (which no family of ours takes as it is).
    ASSERT_TRUE(pump([&] { return log.sinceStart().find("Device ready: urn:schemas-upnp-org:device:MediaRenderer:1") !=
                                  std::string::npos; },
                     20s))
        << "the DLNA renderer was not seen";
    pump([] { return false; }, 3s);
    EXPECT_GT(tv.ssdp->searchesSeen(), 0u) << "the UPnP search goes on";
    EXPECT_EQ(tv.ssdp->searchesFor(SSDPDiscoveryProvider::kServiceFilter), 0u) << "a second-screen search was made";
    EXPECT_EQ(tv.ssap->connectionsAccepted(), 0u);
    const std::string written = log.sinceStart();
    EXPECT_EQ(written.find("LGTVWSF : startConnectSDKSearch"), std::string::npos);
    EXPECT_EQ(written.find("LG Native app support list"), std::string::npos);
    EXPECT_EQ(written.find("downloadLGNativeAppSupportFile"), std::string::npos);
    EXPECT_FALSE(std::dynamic_pointer_cast<LGTVWSDevice>(devices->rendererByUUID(kDLNAUuid)));
}

TEST_F(LGFacadeRig, AMirrorPlaysThroughTheReceiverApplication)
{
    startLayer(true);
    const auto finder = LGTVWSFinder::onlyInstance();

    // Found by its second-screen service and merged with its DLNA renderer.
    std::shared_ptr<LGTVWSDevice> lg;
    ASSERT_TRUE(pump(
        [&] {
            lg = finder->deviceWithHost(NetnsRig::kTvAddress);
            return lg && lg->DLNAuuid() == kDLNAUuid && devices->rendererByUUID(kDLNAUuid);
        },
        30s))
        << "the LG television was not listed";
    EXPECT_EQ(lg->alias(), "LGDLNATV");

    // Paired by the PIN the television shows; the receiver application is found on it.
    ASSERT_TRUE(pump([&] { return lg->socketOpened(); }, 10s));
    std::optional<bool> installed;
    lg->isNativePlayerInstalled([&](bool answer) { installed = answer; });
    ASSERT_TRUE(pump([&] { return lg->connecting(); }, 10s));
    lg->sendPin("4711", nullptr);
    ASSERT_TRUE(pump([&] { return installed.has_value() && lg->isActive(); }, 15s))
        << "state " << lg->conectionState() << " installation " << lg->installationState();
    EXPECT_EQ(installed, true);
    EXPECT_EQ(lg->connectionPermissionState(), 0);
    ASSERT_TRUE(pump([&] { return devices->rendererByUUID(kServiceUuid) != nullptr; }, 5s));
    const auto native = devices->rendererByUUID(kServiceUuid);
    EXPECT_EQ(native->alias(), "LGTVNative");
    EXPECT_EQ(native->mrType(), KRVNMediaRendererTypeNativeApp);

    // A mirror play relaunches our receiver application with the websocket server's address.
    const auto launches = [&] {
        return tv.ssap->countRequests([](const nlohmann::json& r) {
            return r.value("uri", "") == "ssap://system.launcher/launch" && r["payload"].value("id", "") == kReceiverApp;
        });
    };
    devices->playMedia("mirror://VovEduvir", native, false);
    ASSERT_TRUE(pump([&] { return launches() >= 1 && lg->launchState() == 1; }, 15s)) << "the application was not launched";
    nlohmann::json params;
    for (const auto& request : tv.ssap->requests())
        if (request.value("uri", "") == "ssap://system.launcher/launch") params = request["payload"]["params"];
    EXPECT_EQ(params["ip"], NetnsRig::kAppAddress);
    EXPECT_EQ(params["tvIp"], NetnsRig::kTvAddress);
    const auto& ws = WSServer::sharedInstance();
    ASSERT_TRUE(ws && ws->started());
    EXPECT_EQ(params["port"], std::to_string(ws->port()));

    // The receiver application connects from the television and announces itself.
    std::unique_ptr<tavtest::FakeReceiverApp> app;
    std::thread([&] {
        if (!rig->enterTv()) return;
        app = std::make_unique<tavtest::FakeReceiverApp>(tavtest::FakeReceiverApp::Options{
            "ws://" + params["ip"].get<std::string>() + ":" + params["port"].get<std::string>() + "/",
            NetnsRig::kTvAddress});
    }).join();
    ASSERT_TRUE(app);
    const auto turn = [&] { loop.advance(5ms); };
    // The websocket server decides on the main loop whether the television may connect.
    auto connected = std::async(std::launch::async, [&] { return app->connect(); });
    ASSERT_TRUE(pump([&] { return connected.wait_for(0s) == std::future_status::ready; }, 15s));
    ASSERT_TRUE(connected.get());
    app->sendEnvelope(NetnsRig::kTvAddress, {{"status", "none"}, {"msg", "init"}});
    // The first instruction of that kind among the texts received (null when none).
    const auto instructionIn = [](const std::vector<std::string>& texts, const std::string& which) {
        for (const auto& text : texts) {
            const auto message = nlohmann::json::parse(text, nullptr, false);
            if (message.is_object() && message.value("instruction", "") == which) return message;
        }
        return nlohmann::json();
    };
    const auto instruction = [&](const std::string& which) { return instructionIn(app->received(), which); };
    const auto arrived = [&](const std::string& which) {
        return [&, which](const std::vector<std::string>& texts) { return !instructionIn(texts, which).is_null(); };
    };
    ASSERT_TRUE(app->waitFor(arrived("LOAD"), 10s, turn))
        << "no LOAD reached the receiver";
    const auto server = manager->httpServer();
    ASSERT_TRUE(server && server->serverURL());
    EXPECT_EQ(instruction("LOAD"), (nlohmann::json{{"instruction", "LOAD"},
                                                   {"url", "http://" + std::string(NetnsRig::kAppAddress) + ":" +
                                                               std::to_string(server->port()) + "/spiegel"},
                                                   {"type", "video/mp4"}}));
    EXPECT_EQ(instruction("UPDATE").value("instruction", ""), "UPDATE");

    app->sendEnvelope(NetnsRig::kTvAddress, {{"status", "ready"}});
    ASSERT_TRUE(app->waitFor(arrived("PLAY"), 10s, turn))
        << "no PLAY reached the receiver";

    // The receiver pulls the stream, one frame per request, from the television's address.
    session.feed();
    const std::string loadURL = instruction("LOAD")["url"];
    std::string body;
    for (int i = 0; i < 4; ++i) {
        const std::string saved = (dir / ("frame" + std::to_string(i))).string();
        std::thread fetch([&] {
            (void)inTv({"/usr/bin/curl", "-s", "--max-time", "10", "-o", saved, loadURL});
        });
        pump([] { return false; }, 200ms);
        fetch.join();
        std::ifstream in(saved, std::ios::binary);
        body.append(std::istreambuf_iterator<char>(in), {});
    }
    const auto frames = servertest::parseFrames(body);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].flags, 4) << "the initialisation segment first";
    servertest::expectPlayable(frames, dir / "pulled.mp4");

    // The receiver's status reaches the facade.
    app->sendEnvelope(NetnsRig::kTvAddress, {{"status", "playing"}, {"position", 1}, {"msg", "Got initial segment"}});
    EXPECT_TRUE(pump([&] { return devices->transportState().get() == KRVNDeviceTransportStatePlaying; }, 5s))
        << "transport state " << KRVNDeviceTransportStateName(devices->transportState().get());
    EXPECT_EQ(lg->playbackState(), 2);

    session.end();
    app->close();
}

} // namespace
