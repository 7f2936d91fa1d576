// A mirroring session to a player behind the relay, end to end: the real engine on a
// private X server, the device layer started through its facade with the relay switched on,
// and a fake relay service (TLS, a certificate of the test's own authority) playing the
// service and the player. The pieces the player receives are put together again and read
// by ffprobe and ffmpeg. In a network namespace of its own (root): the facade's UPnP search
// and capabilities download must not leave the machine.
#include "KRVNDLNA/facade/KorvaneTV.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONFinder.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"

#include "tests/engine/RealTimeSession.h"
#include "tests/fakes/FakeRelayServer.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/FeatureSwitches.h"
#include "tests/support/HttpFixture.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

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
    platform::Observable<int32_t>& transportState() override { return facade().transportState(); }
    platform::Observable<double>& trackPosition() override { return facade().trackPosition(); }
    platform::Observable<double>& duration() override { return facade().duration(); }
    platform::Observable<int32_t>& qualityTier() override { return facade().qualityTier(); }
    platform::Observable<int32_t>& deviceCount() override { return facade().deviceCount(); }
    void playMedia(const std::string& url, const Device& onDevice, bool fromExtension) override
    {
        facade().playMedia(url, onDevice, fromExtension);
    }
    void stopMediaOnDevice(const Device& device) override { facade().stopMediaOnDevice(device); }
    std::vector<Device> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) override
    {
        return facade().detectedMediaRenderersForAliases(aliases);
    }
    bool doesSupportCMAF(const Device& device) override { return facade().doesSupportCMAF(device); }
    bool isRokuWithLimitedAccess(const Device& device) override { return facade().isRokuWithLimitedAccess(device); }
    void installRokuPlayerOnDevice(const Device& device) override { facade().installRokuPlayerOnDevice(device); }

private:
    static KorvaneTV_DevicesAndMedia& facade() { return KorvaneTV_DevicesAndMedia::sharedInstance(); }
    std::shared_ptr<FeatureProtocol> features_;
};

} // namespace

TEST(RelayMirrorRig, AMirrorSessionReachesARelayPlayerInPieces)
{
    if (const auto why = tavtest::NetnsRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (const auto why = tavtest::XvfbServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    tavtest::NetnsRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    platform::SystemLog::Capture systemLog;
    tavtest::TestPki pki;
    ASSERT_TRUE(pki.ok);
    tavtest::FakeRelayServer relay({pki.path("server.pem"), pki.path("server.key")});
    ASSERT_TRUE(relay.ok());
    const std::string player = "player-7";
    relay.answerInfoRequests(player, {{"friendlyName", "Relay TV"},
                                      {"manufacturer", "LG"},
                                      {"modelName", "webOS receiver"},
                                      {"uuid", "relay-lg-7"},
                                      {"CMAF", "YES"},
                                      {"proxyrequired", "NO"},
                                      {"localnetwork", "no"},
                                      {"rotateOnDevice", "1"}});

    tavtest::XvfbServer x(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error();
    ::setenv("DISPLAY", x.displayName().c_str(), 1);
    tavtest::PulseAudioServer::Absent noSoundServer;
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    defaults.setBool("enableAudio", false);
    defaults.setString(OONFinder::kRelayServiceKey, relay.url());
    auto relayOptions = OONFinder::onlyInstanceOptions();
    relayOptions.caFile = pki.path("ca.pem");
    OONFinder::setOnlyInstanceOptions(relayOptions);
    x.start({"xclock", "-update", "1"});

    enginetest::MainLoopThread main;
    auto switches = std::make_shared<tavtest::FeatureSwitches>();
    switches->oon = true;
    RelaySwitchedOn layer(switches);
    // Making the device manager starts the device layer, and with it the relay client.
    enginetest::EngineUnderTest session(layer, main);
    MirroringEngine* engine = &session.engine();
    ASSERT_TRUE(relay.waitForConnections(1));

    KorvaneTV::connectToOONSession("S-77");
    ASSERT_TRUE(relay.waitForCount(1));
    EXPECT_EQ(relay.received()[0],
              json::parse(R"({"action":"connect","message":{"session":"S-77","roles":["observer","sender"]}})"));
    relay.announcePeers("S-77", {{player, {"player"}}});

    // The player is listed by the facade.
    std::shared_ptr<KRVNRendererDevice> device;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& listed : KorvaneTV_DevicesAndMedia::sharedInstance().detectedMediaRenderers()) {
                if (listed->uuid() == "relay-lg-7") device = listed;
            }
            return device != nullptr;
        },
        15s));
    EXPECT_EQ(device->alias(), "OONCMAFLG");
    EXPECT_EQ(device->mrType(), 7);

    main.run([&] {
        session.manager().setCurrentDevice(device);
        engine->startMirroring();
    });
    ASSERT_TRUE(waitUntil([&] { return !relay.sentTo(player, "PLAYBACKCONTROL").empty(); }, 20s));
    EXPECT_EQ(relay.sentTo(player, "PLAYBACKCONTROL")[0].at("content"), "PLAY");
    relay.reportPlaybackState(player, {{"status", "playing"}, {"position", 0}});
    EXPECT_TRUE(waitUntil([&] { return KorvaneTV_DevicesAndMedia::sharedInstance().transportState().get() == 1; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return engine->currentState() == MirroringEngineStateMirroring; }, 15s));

    // The initialisation segment and three fragments (a second each for this player), as
    // the player puts them together.
    const auto traceEnd = [&] {
        auto lines = systemLog.lines();
        lines.erase(lines.begin(), lines.end() - std::min<ptrdiff_t>(20, std::ssize(lines)));
        return ::testing::PrintToString(lines);
    };
    ASSERT_TRUE(waitUntil([&] { return relay.streamedTo(player).units.size() >= 4; }, 60s))
        << relay.streamedTo(player).units.size() << " units; the relay's trace ends with " << traceEnd();
    const auto streamed = relay.streamedTo(player);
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
    main.run([&] { engine->stopMirroringWithCompletionBlock(nullptr); });
    ASSERT_TRUE(waitUntil([&] { return relay.sentTo(player, "PLAYBACKCONTROL").size() >= 2; }, 10s));
    EXPECT_EQ(relay.sentTo(player, "PLAYBACKCONTROL")[1].at("content"), "STOP");
    relay.reportPlaybackState(player, {{"status", "stopped"}});
    EXPECT_TRUE(waitUntil([&] { return engine->currentState() == MirroringEngineStateIdle; }, 12s));
    const auto errors = session.errors();
    EXPECT_TRUE(errors.empty()) << errors.front();
}
