// Mirroring sessions to televisions reached through the relay, end to end: the real engine
// on a private X server, the device layer started through its facade with the relay
// switched on, and a fake relay service (TLS, a certificate of the test's own authority)
// playing the service and its players. A relay player receives the stream in pieces, put
// together again and read by ffprobe and ffmpeg; a Fire TV found through the relay connects
// to our websocket server (a fake receiver application in the television's namespace) and
// pulls the stream from our HTTP server. In network namespaces of their own (root): the
// facade's UPnP search and capabilities download must not leave the machine.
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNDLNA/facade/KorvaneTV.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONFinder.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"

#include "tests/engine/RealTimeSession.h"
#include "tests/fakes/FakeReceiverApp.h"
#include "tests/fakes/FakeRelayServer.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/FeatureSwitches.h"
#include "tests/support/HttpFixture.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using enginetest::shell;
using enginetest::waitUntil;

template <typename T>
T littleEndian(const std::vector<uint8_t>& bytes, size_t offset)
{
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<uint64_t>(bytes[offset + i]) << (8 * i));
    return value;
}

// The facade as the application's device manager starts it, with the relay switched on.
class RelaySwitchedOn : public KorvaneTVDeviceLayer {
public:
    explicit RelaySwitchedOn(std::shared_ptr<FeatureProtocol> features) : features_(std::move(features)) {}
    void startWithDelegate(KorvaneTVDelegate* delegate, std::shared_ptr<FeatureProtocol>) override
    {
        facade().startWithDelegate(delegate, features_);
    }
    void setExtension(bool inExtension) override { facade().setExtension(inExtension); }
    platform::Observable<KRVNDeviceTransportState>& transportState() override { return facade().transportState(); }
    platform::Observable<double>& trackPosition() override { return facade().trackPosition(); }
    platform::Observable<double>& duration() override { return facade().duration(); }
    platform::Observable<int32_t>& qualityTier() override { return facade().qualityTier(); }
    platform::Observable<int32_t>& deviceCount() override { return facade().deviceCount(); }
    void playMedia(const std::string& url, const Device& onDevice, bool fromExtension) override
    {
        facade().playMedia(url, onDevice, fromExtension);
    }
    void stopMediaOnDevice(const Device& device) override { facade().stopMediaOnDevice(device); }
    void mirrorStreamDidEnd() override { facade().mirrorStreamDidEnd(); }
    std::vector<Device> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) override
    {
        return facade().detectedMediaRenderersForAliases(aliases);
    }
    Device detectedMediaRendererWithUUID(const std::string& uuid) override
    {
        return facade().detectedMediaRendererWithUUID(uuid);
    }
    bool doesSupportCMAF(const Device& device) override { return facade().doesSupportCMAF(device); }
    bool isRokuWithLimitedAccess(const Device& device) override { return facade().isRokuWithLimitedAccess(device); }
    void installRokuPlayerOnDevice(const Device& device) override { facade().installRokuPlayerOnDevice(device); }

private:
    static KorvaneTV_DevicesAndMedia& facade() { return KorvaneTV_DevicesAndMedia::sharedInstance(); }
    std::shared_ptr<FeatureProtocol> features_;
};
class RelayMirrorRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = tavtest::NetnsRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        if (const auto why = tavtest::XvfbServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        if (KorvaneTV::status() != 0) {
            GTEST_SKIP() << "the device layer starts once per process: each case needs a process of its own, as "
                            "CTest runs them";
        }
        rig = std::make_unique<tavtest::NetnsRig>();
        ASSERT_TRUE(rig->ok()) << rig->error();
        ASSERT_TRUE(pki.ok);
        // Made on the test's thread, which is in the namespace of the program now.
        relay = std::make_unique<tavtest::FakeRelayServer>(
            tavtest::FakeRelayServer::Options{pki.path("server.pem"), pki.path("server.key")});
        ASSERT_TRUE(relay->ok());
        x = std::make_unique<tavtest::XvfbServer>(1280, 720);
        ASSERT_TRUE(x->ok()) << x->error();
        ::setenv("DISPLAY", x->displayName().c_str(), 1);
        auto& defaults = platform::UserDefaults::standardUserDefaults();
        defaults.setBool("enableAudio", false);
        defaults.setString(OONFinder::kRelayServiceKey, relay->url());
        auto relayOptions = OONFinder::onlyInstanceOptions();
        relayOptions.caFile = pki.path("ca.pem");
        OONFinder::setOnlyInstanceOptions(relayOptions);
        x->start({"xclock", "-update", "1"});
    }
    void TearDown() override
    {
        if (started) {
            // The device layer stays with the process, the engine of this test its delegate.
            // Its network watcher sees the test's network go within a second, tells the
            // delegate and reloads the renderer list (the relay's players too): let that
            // happen now, while the engine and the main loop are there, not as the process
            // ends.
            rig.reset();
            waitUntil([] { return !KRVNNetworking::instance().wifiAvailable(); }, 5s);
            auto flushed = std::make_shared<std::promise<void>>();
            boost::asio::post(KRVNNetworking::networkRunLoop(), [flushed] { flushed->set_value(); });
            flushed->get_future().wait_for(5s);
            main->run([] {});
        }
        session.reset();
        main.reset();
    }

    // Starts the device layer with these switches (the relay among them), through the
    // device manager, with the engine as its delegate.
    void start(std::shared_ptr<tavtest::FeatureSwitches> switches)
    {
        started = true;
        main = std::make_unique<enginetest::MainLoopThread>();
        layer = std::make_unique<RelaySwitchedOn>(std::move(switches));
        session = std::make_unique<enginetest::EngineUnderTest>(*layer, *main);
        engine = &session->engine();
    }
    // The facade's listed device of that uuid, once it is listed.
    std::shared_ptr<KRVNRendererDevice> listed(const std::string& uuid)
    {
        std::shared_ptr<KRVNRendererDevice> device;
        waitUntil(
            [&] {
                for (const auto& entry : KorvaneTV_DevicesAndMedia::sharedInstance().detectedMediaRenderers()) {
                    if (entry->uuid() == uuid) device = entry;
                }
                return device != nullptr;
            },
            15s);
        return device;
    }
    void mirrorTo(const std::shared_ptr<KRVNRendererDevice>& device)
    {
        main->run([&] {
            session->manager().setCurrentDevice(device);
            engine->startMirroring();
        });
    }

    tavtest::PulseAudioServer::Absent noSoundServer;
    std::unique_ptr<tavtest::NetnsRig> rig;
    platform::SystemLog::Capture systemLog;
    tavtest::TestPki pki;
    std::unique_ptr<tavtest::FakeRelayServer> relay;
    std::unique_ptr<tavtest::XvfbServer> x;
    std::unique_ptr<enginetest::MainLoopThread> main;
    std::unique_ptr<RelaySwitchedOn> layer;
    std::unique_ptr<enginetest::EngineUnderTest> session;
    MirroringEngine* engine = nullptr;
    bool started = false;
};

} // namespace

TEST_F(RelayMirrorRig, AMirrorSessionReachesARelayPlayerInPieces)
{
    const std::string player = "player-7";
    relay->answerInfoRequests(player, {{"friendlyName", "Relay TV"},
                                       {"manufacturer", "LG"},
                                       {"modelName", "webOS receiver"},
                                       {"uuid", "relay-lg-7"},
                                       {"CMAF", "YES"},
                                       {"proxyrequired", "NO"},
                                       {"localnetwork", "no"},
                                       {"rotateOnDevice", "1"}});
    auto switches = std::make_shared<tavtest::FeatureSwitches>();
    switches->oon = true;
    // Making the device manager starts the device layer, and with it the relay client.
    start(switches);
    ASSERT_TRUE(relay->waitForConnections(1));

    KorvaneTV::connectToOONSession("S-77");
    ASSERT_TRUE(relay->waitForCount(1));
    EXPECT_EQ(relay->received()[0],
              json::parse(R"({"action":"connect","message":{"session":"S-77","roles":["observer","sender"]}})"));
    relay->announcePeers("S-77", {{player, {"player"}}});

    // The player is listed by the facade.
    const auto device = listed("relay-lg-7");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->alias(), "OONCMAFLG");
    EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeRelay);

    mirrorTo(device);
    ASSERT_TRUE(waitUntil([&] { return !relay->sentTo(player, "PLAYBACKCONTROL").empty(); }, 20s));
    EXPECT_EQ(relay->sentTo(player, "PLAYBACKCONTROL")[0].at("content"), "PLAY");
    relay->reportPlaybackState(player, {{"status", "playing"}, {"position", 0}});
    EXPECT_TRUE(waitUntil(
        [&] {
            return KorvaneTV_DevicesAndMedia::sharedInstance().transportState().get() ==
                   KRVNDeviceTransportStatePlaying;
        },
        10s));
    EXPECT_TRUE(waitUntil([&] { return engine->currentState() == MirroringEngineStateMirroring; }, 15s));

    // The initialisation segment and three fragments (a second each for this player), as
    // the player puts them together.
    const auto traceEnd = [&] {
        auto lines = systemLog.lines();
        lines.erase(lines.begin(), lines.end() - std::min<ptrdiff_t>(20, std::ssize(lines)));
        return ::testing::PrintToString(lines);
    };
    ASSERT_TRUE(waitUntil([&] { return relay->streamedTo(player).units.size() >= 4; }, 60s))
        << relay->streamedTo(player).units.size() << " units; the relay's trace ends with " << traceEnd();
    const auto streamed = relay->streamedTo(player);
    ASSERT_TRUE(streamed.ok);
    for (size_t i = 0; i < streamed.sequenceNumbers.size(); ++i) {
        ASSERT_EQ(streamed.sequenceNumbers[i], static_cast<int64_t>(i + 1)) << "pieces leave in order, numbered from 1";
    }
    tavtest::TempDir dir;
    const auto file = dir / "relayed.mp4";
    {
        std::ofstream out(file, std::ios::binary);
        for (size_t i = 0; i < streamed.units.size(); ++i) {
            const auto& frame = streamed.units[i];
            ASSERT_GE(frame.size(), 40u);
            ASSERT_EQ(std::string(frame.begin(), frame.begin() + 4), "KORV") << "unit " << i;
            ASSERT_EQ(littleEndian<uint32_t>(frame, 4), frame.size() - 40) << "unit " << i;
            const int64_t flags = littleEndian<int64_t>(frame, 32);
            EXPECT_EQ((flags & 4) != 0, i == 0) << "the initialisation segment first, and only there; unit " << i;
            out.write(reinterpret_cast<const char*>(frame.data() + 40), static_cast<std::streamsize>(frame.size() - 40));
        }
    }
    const auto probe = shell("ffprobe -v error -show_streams " + file.string());
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=h264"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("width=1280"), std::string::npos) << probe.output;
    const auto play = shell("ffmpeg -nostdin -v error -i " + file.string() + " -f null -");
    EXPECT_EQ(play.status, 0);
    EXPECT_EQ(play.output, "");

    // The stop reaches the player; its report ends the session.
    main->run([&] { engine->stopMirroringWithCompletionBlock(nullptr); });
    ASSERT_TRUE(waitUntil([&] { return relay->sentTo(player, "PLAYBACKCONTROL").size() >= 2; }, 10s));
    EXPECT_EQ(relay->sentTo(player, "PLAYBACKCONTROL")[1].at("content"), "STOP");
    relay->reportPlaybackState(player, {{"status", "stopped"}});
    EXPECT_TRUE(waitUntil([&] { return engine->currentState() == MirroringEngineStateIdle; }, 12s));
    const auto errors = session->errors();
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(RelayMirrorRig, AFireTVFoundThroughTheRelayPullsTheMirrorFromOurServer)
{
    const std::string receiverAddress = tavtest::NetnsRig::kTvAddress;
    relay->answerInfoRequests("ftv-1", {{"friendlyName", "Den"},
                                        {"manufacturer", "Amazon"},
                                        {"modelName", "KorvaneTV FireTV DLNA DMR"},
                                        {"uuid", "ftv-relay-1"},
                                        {"host", receiverAddress},
                                        {"localnetwork", "yes"}});
    auto switches = std::make_shared<tavtest::FeatureSwitches>();
    switches->oon = switches->fireTV = true;
    start(switches);
    ASSERT_TRUE(relay->waitForConnections(1));
    KorvaneTV::connectToOONSession("S-9");
    relay->announcePeers("S-9", {{"ftv-1", {"player"}}});

    // The receiver is asked, through the relay, to connect to our websocket server.
    ASSERT_TRUE(waitUntil([&] { return !relay->sentTo("ftv-1", "CONNECTSOCKET").empty(); }, 15s));
    const auto address = json::parse(relay->sentTo("ftv-1", "CONNECTSOCKET")[0].at("content").get<std::string>());
    EXPECT_EQ(address.at("ip"), tavtest::NetnsRig::kAppAddress);
    const std::string socketURL =
        "ws://" + address.at("ip").get<std::string>() + ":" + address.at("port").get<std::string>() + "/";

    // The receiver application, on the television's side of the network.
    std::unique_ptr<tavtest::FakeReceiverApp> receiver;
    std::thread([&] {
        ASSERT_TRUE(rig->enterTv());
        receiver = std::make_unique<tavtest::FakeReceiverApp>(tavtest::FakeReceiverApp::Options{socketURL, receiverAddress});
    }).join();
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(receiver->connect());
    receiver->sendEnvelope(std::string("ftv-relay-1"), {{"msg", "connected"}});
    ASSERT_TRUE(receiver->roundTrip());
    const auto device = listed("ftv-relay-1");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->alias(), "FireTVOON");
    EXPECT_EQ(device->friendlyName(), "Denlocal");

    mirrorTo(device);
    const auto isPlay = [](const std::vector<std::string>& all) {
        return std::any_of(all.begin(), all.end(), [](const std::string& text) { return text.starts_with("{"); });
    };
    ASSERT_TRUE(receiver->waitFor(isPlay, 20s));
    const auto orders = receiver->receivedJSON();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].at("command"), "PLAY");
    const std::string url = orders[0].at("uri");
    EXPECT_TRUE(url.starts_with("http://" + std::string(tavtest::NetnsRig::kAppAddress) + ":")) << url;
    EXPECT_NE(url.find("/mirror/"), std::string::npos) << url;

    const auto fetched = receiver->fetch(url);
    EXPECT_EQ(fetched.status, 200) << fetched.error;
    EXPECT_GT(fetched.bodyBytes, 0u) << fetched.error;
    const auto probe = shell("ip netns exec " + rig->tvNamespace() + " ffprobe -v error -show_streams " + url);
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=h264"), std::string::npos) << probe.output;
}
