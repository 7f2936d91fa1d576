// A Samsung Tizen television in a network namespace of its own (gmediarender as its DLNA
// renderer, announced with the television's product capabilities, and a fake application
// interface on port 8001) and the device layer started through the facade, with the
// maker's storage and sender registry served over verified HTTPS on the test's loopback.
// With the Samsung switch on the television is listed as its DLNA renderer, moves to the
// receiver road once the receiver application is found on it, and a mirror play publishes
// our websocket server, launches the receiver, and the fake receiver application from the
// television's address is told to load the stream, plays it and pulls it. With the switch
// off nothing of this road runs. Needs root.
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGWSFinder.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNDLNA/server/WSServer.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/facade/FacadeRigLayer.h"
#include "tests/KRVNDLNA/server/ServerTestSupport.h"
#include "tests/fakes/FakeReceiverApp.h"
#include "tests/fakes/FakeTizenTV.h"
#include "tests/rig/DisguisedRenderer.h"
#include "tests/rig/NetnsRig.h"
#include "tests/rig/RealTimePump.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FeatureSwitches.h"
#include "tests/support/FixtureRecord.h"
#include "tests/support/HttpFixture.h"
#include "tests/support/LogReader.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using tavtest::NetnsRig;

namespace {

const std::string kReceiverApp = "kRv4NTz8Qe.KorvaneTV";
const std::string kGmediarenderUuid = "5e2f1a00-7a11-4c0e-9a6b-0000000052a1";
const std::string kDLNAUuid = "0f5a8c3e-1d2b-4c5e-8f70-5a5e5a0b2019";

class SamsungFeatures : public tavtest::FeatureSwitches {
public:
    explicit SamsungFeatures(bool on)
    {
        samsung = on;
        samsungID = kReceiverApp;
        samsungWASID = "3201907018807";
    }
};

// The television: gmediarender announced as a Tizen renderer, and the application interface.
struct FakeSamsung {
    tavtest::DisguisedRenderer renderer;
    std::unique_ptr<tavtest::FakeTizenTV> api;

    std::string start(NetnsRig& rig)
    {
        const std::string error = renderer.start(
            rig, {kDLNAUuid, "[TV] Samsung Q60", "Samsung Electronics", "QE55Q60RAT", "Tizen,Y2019,UHD_SCREEN"},
            kGmediarenderUuid);
        if (!error.empty()) return error;
        bool entered = false;
        std::thread([&] {
            if (!(entered = rig.enterTv())) return;
            api = std::make_unique<tavtest::FakeTizenTV>(NetnsRig::kTvAddress);
            api->changeScript([](auto& script) { script.installedApps = {kReceiverApp}; });
        }).join();
        if (!entered) return "cannot enter the television's namespace";
        return api->ok() ? "" : "the fake television did not start";
    }
};

class SamsungFacadeRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!rig) GTEST_SKIP() << NetnsRig::unavailableReason();
        ASSERT_TRUE(rig->ok()) << rig->error();
        ASSERT_TRUE(pki.ok);
        std::filesystem::create_directories(dir / "files");
        std::ofstream(dir / "files" / SAMSUNGWSFinder::kSupportListObject) << R"(["Y2019"])";
        std::ofstream(dir / "files" / "write") << "OK";
        storage = std::make_unique<tavtest::HttpFixtureServer>(
            std::vector<std::string>{pki.path("server.pem"), pki.path("server.key")},
            std::map<std::string, std::string>{{"TAV_FIXTURE_DIR", (dir / "files").string()},
                                               {"TAV_FIXTURE_RECORD", (dir / "record").string()}});
        client = std::make_unique<platform::HttpClient>(platform::HttpClient::Options{pki.path("ca.pem"), "KorvaneTV"});
        SAMSUNGWSFinder::Options options;
        options.storage.http = client.get();
        options.storage.baseURL = storage->url("https", "/files/");
        options.devices.senderRegistry.http = client.get();
        options.devices.senderRegistry.baseURL = storage->url("https", "/files/");
        SAMSUNGWSFinder::setOnlyInstanceOptions(options);
        ASSERT_EQ(tv.start(*rig), "");
        platform::MainLoop::setMain(&loop);
    }
    void TearDown() override
    {
        layer.reset();
        stream.cancel();
        platform::MainLoop::setMain(nullptr);
    }

    void startLayer(bool samsungSwitch)
    {
        features = std::make_shared<SamsungFeatures>(samsungSwitch);
        // The built-in capabilities list knows Samsung televisions by their model names.
        layer = std::make_unique<facadetest::FacadeRigLayer>(loop, dir.path(), features, stream, true);
        manager = layer->manager.get();
        devices = layer->devices.get();
    }
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        return tavtest::pumpInStepWithRealTime(loop, done, limit);
    }
    std::vector<tavtest::RecordedRequest> registryRequests(size_t atLeast)
    {
        std::vector<tavtest::RecordedRequest> found;
        for (const auto& request : tavtest::readRecord(dir / "record", atLeast))
            if (request.path.starts_with("/files/write")) found.push_back(request);
        return found;
    }

    // First: every thread and child the members below start lives in the rig's network.
    static std::unique_ptr<NetnsRig> makeRig()
    {
        return NetnsRig::unavailableReason().empty() ? std::make_unique<NetnsRig>() : nullptr;
    }
    std::unique_ptr<NetnsRig> rig = makeRig();
    tavtest::TestPki pki;
    tavtest::TempDir dir;
    std::unique_ptr<tavtest::HttpFixtureServer> storage;
    std::unique_ptr<platform::HttpClient> client;
    FakeSamsung tv;
    // The process's Samsung registry and its devices keep the main loop to the end of the process.
    static platform::VirtualMainLoop& processLoop()
    {
        static platform::VirtualMainLoop loop;
        return loop;
    }
    platform::VirtualMainLoop& loop = processLoop();
    // The stream the engine would make: a sample transport stream, fed in real time.
    servertest::TestDelegate stream{dir / "growing.ts"};
    std::shared_ptr<SamsungFeatures> features;
    std::unique_ptr<facadetest::FacadeRigLayer> layer;
    KRVNServiceManager* manager = nullptr;
    KorvaneTV_DevicesAndMedia* devices = nullptr;
};

// Each test runs in a process of its own (as ctest runs them): the Samsung registry and
// the device layer's network thread are the process's, made in that test's network.
TEST_F(SamsungFacadeRig, WithTheSwitchOffTheTelevisionIsItsDLNARenderer)
{
    tavtest::LogReader log;
    startLayer(false);
    ASSERT_TRUE(pump([&] { return devices->rendererByUUID(kDLNAUuid) != nullptr; }, 20s))
        << log.sinceStart();
    pump([] { return false; }, 2s);
    const auto renderer = devices->rendererByUUID(kDLNAUuid);
    EXPECT_FALSE(std::dynamic_pointer_cast<SAMSUNGWSDevice>(renderer));
    EXPECT_EQ(renderer->alias(), "SamsungTV");
    EXPECT_EQ(renderer->productCap(), "Tizen,Y2019,UHD_SCREEN");
    EXPECT_EQ(tv.api->requests().size(), 0u);
    EXPECT_TRUE(tavtest::readRecord(dir / "record", 0).empty()) << "the support list was fetched";
    EXPECT_EQ(log.count("samsungSupportedYearListURL"), 0u);
}

TEST_F(SamsungFacadeRig, AMirrorPlaysThroughTheReceiverApplication)
{
    startLayer(true);
    const auto finder = SAMSUNGWSFinder::onlyInstance();

    // Listed as its DLNA renderer, in the Samsung device that stands for it.
    std::shared_ptr<SAMSUNGWSDevice> samsung;
    ASSERT_TRUE(pump(
        [&] {
            samsung = std::dynamic_pointer_cast<SAMSUNGWSDevice>(devices->rendererByUUID(kDLNAUuid));
            return samsung != nullptr;
        },
        30s))
        << "the Samsung television was not listed";
    EXPECT_EQ(samsung->alias(), "SamsungTV");
    EXPECT_EQ(finder->deviceWithDLNAUUID(kDLNAUuid), samsung);

    // The device manager asks whether the receiver is installed: it is, and the device
    // becomes the receiver form under the television's address.
    std::optional<bool> installed;
    samsung->isNativePlayerInstalled([&](bool answer) { installed = answer; });
    ASSERT_TRUE(pump([&] { return installed.has_value() && devices->rendererByUUID(NetnsRig::kTvAddress); }, 10s));
    EXPECT_EQ(installed, true);
    EXPECT_EQ(samsung->alias(), "SamsungTVNative");
    const auto check = tv.api->requests().at(0);
    EXPECT_EQ(check.headers.at("content-type"), "application/json");
    EXPECT_EQ(check.headers.at("charset"), "UTF-8");

    // A mirror play publishes our websocket server, then launches the receiver.
    devices->playMedia("mirror://VovEduvir", samsung, false);
    ASSERT_TRUE(pump([&] { return tv.api->count("POST", kReceiverApp) >= 1; }, 15s)) << "the receiver was not launched";
    EXPECT_EQ(samsung->mrType(), KRVNMediaRendererTypeNativeApp);
    const auto& ws = WSServer::sharedInstance();
    ASSERT_TRUE(ws && ws->started());
    const auto published = registryRequests(2);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].path, "/files/write?uuid=" + std::string(NetnsRig::kTvAddress) + "&ip=" +
                                     NetnsRig::kAppAddress + "&port=" + std::to_string(ws->port()));

    // The receiver application connects from the television and announces itself.
    std::unique_ptr<tavtest::FakeReceiverApp> app;
    std::thread([&] {
        if (!rig->enterTv()) return;
        app = std::make_unique<tavtest::FakeReceiverApp>(tavtest::FakeReceiverApp::Options{
            "ws://" + std::string(NetnsRig::kAppAddress) + ":" + std::to_string(ws->port()) + "/", NetnsRig::kTvAddress});
    }).join();
    ASSERT_TRUE(app);
    auto connected = std::async(std::launch::async, [&] { return app->connect(); });
    ASSERT_TRUE(pump([&] { return connected.wait_for(0s) == std::future_status::ready; }, 15s));
    ASSERT_TRUE(connected.get());
    const auto turn = [&] { loop.advance(5ms); };
    const auto instructionIn = [](const std::vector<std::string>& texts, const std::string& which) {
        for (const auto& text : texts) {
            const auto message = nlohmann::json::parse(text, nullptr, false);
            if (message.is_object() && message.value("instruction", "") == which) return message;
        }
        return nlohmann::json();
    };
    const auto arrived = [&](const std::string& which) {
        return [&, which](const std::vector<std::string>& texts) { return !instructionIn(texts, which).is_null(); };
    };
    app->sendEnvelope(NetnsRig::kTvAddress, {{"status", "none"}});
    ASSERT_TRUE(app->waitFor(arrived("LOAD"), 10s, turn)) << "no LOAD reached the receiver";
    const auto load = instructionIn(app->received(), "LOAD");
    const auto server = manager->httpServer();
    ASSERT_TRUE(server);
    const std::regex mirror("http://10\\.99\\.0\\.1:" + std::to_string(server->port()) + "/mirror/ws/[0-9a-f]+");
    EXPECT_TRUE(std::regex_match(load.value("url", ""), mirror)) << load.dump();
    EXPECT_EQ(load["type"], "video/vnd.dlna.mpeg-tts");
    EXPECT_FALSE(instructionIn(app->received(), "UPDATE").is_null());

    app->sendEnvelope(NetnsRig::kTvAddress, {{"status", "ready"}});
    ASSERT_TRUE(app->waitFor(arrived("PLAY"), 10s, turn)) << "no PLAY reached the receiver";

    // The receiver pulls the stream from the television's address: a transport stream.
    const std::string saved = (dir / "pulled.ts").string();
    std::thread fetch([&] {
        (void)runChild({"/usr/sbin/ip", "netns", "exec", rig->tvNamespace(), "/usr/bin/curl", "-s", "--max-time", "4",
                        "--max-filesize", "4000000", "-o", saved, load["url"].get<std::string>()});
    });
    pump([] { return false; }, 4500ms);
    fetch.join();
    const auto probe =
        runChild({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", saved});
    EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;

    // The receiver's status reaches the facade.
    app->sendEnvelope(NetnsRig::kTvAddress, {{"status", "playing"}, {"position", 1}});
    EXPECT_TRUE(pump([&] { return devices->transportState().get() == KRVNDeviceTransportStatePlaying; }, 5s))
        << "transport state " << KRVNDeviceTransportStateName(devices->transportState().get());
    EXPECT_EQ(samsung->playbackState(), 2);

    // The facade's pause and seek reach the receiver through the Samsung registry.
    devices->pauseMediaOnDevice(samsung);
    ASSERT_TRUE(app->waitFor(arrived("PAUSE"), 10s, turn)) << "no PAUSE reached the receiver";
    devices->seekMedia("mirror://VovEduvir", samsung, 42.7);
    ASSERT_TRUE(app->waitFor(arrived("SEEK"), 10s, turn)) << "no SEEK reached the receiver";
    EXPECT_EQ(instructionIn(app->received(), "SEEK")["position"], 42);
    EXPECT_FALSE(devices->doesSupportCMAF(samsung));

    // The session's stream ends: its context closes, and the receiver finds nothing more there.
    devices->mirrorStreamDidEnd();
    EXPECT_TRUE(KRVNHLSClient::sharedClient().contextIDs().empty());
    const auto after = runChild({"/usr/sbin/ip", "netns", "exec", rig->tvNamespace(), "/usr/bin/curl", "-s", "-o",
                                 "/dev/null", "-w", "%{http_code}", "--max-time", "4", load["url"].get<std::string>()});
    EXPECT_EQ(after.output, "404");
    app->close();
}

} // namespace
