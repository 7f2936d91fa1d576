// The LG device's receiver-application session on virtual time: what it sends the receiver
// application (recorded in place of the websocket server), what the receiver's messages do,
// and the relaunch, close and restart requests it makes.
#include "tests/KRVNDLNA/receivers/samsung-lg/LGDeviceTestSupport.h"

#include "KRVNDLNA/server/WSServer.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

using namespace tavtest;
using namespace tavtest::lg;
using namespace std::chrono_literals;

namespace {

class LGSession : public LGDevice {
protected:
    void SetUp() override
    {
        LGDevice::SetUp();
        // As the application registers them at start.
        platform::UserDefaults::standardUserDefaults().registerDefaults(
            {{"deviceType", "MacOS"}, {"orientation", "landscape"}});
        customizeOptions = [this](LGTVWSDevice::Options& options) {
            options.sendToReceiver = [this](const std::string& text) {
                if (!receiverConnected) return false;
                sent.push_back(text);
                return true;
            };
            options.receiverConnected = [this] { return receiverConnected; };
            options.httpServerURL = [] { return std::optional<std::string>("http://10.99.0.1:8080"); };
        };
        progress = platform::NotificationCenter::defaultCenter().addObserver(
            LGTVWSDevice::kProgressNotification, [this](const platform::Notification& n) { posted.push_back(n.userInfo); });
        restarts = platform::NotificationCenter::defaultCenter().addObserver(
            LGTVWSDevice::kNoDataRestartNotification, [this](const platform::Notification&) { ++restartRequests; });
    }
    // A registered device with the receiver application installed, on that webOS release.
    std::shared_ptr<LGTVWSDevice> sessionDevice(const std::string& release = "4.0")
    {
        tv->changeScript([&](auto& s) { s.osVersion = release; });
        auto device = registeredDevice();
        EXPECT_TRUE(settle([&] { return device->deviceOSReleaseVersion() != 0 && device->installationState() == 0; }));
        return device;
    }
    // Plays, and answers as the freshly launched receiver application does.
    void playAndAnnounce(const std::shared_ptr<LGTVWSDevice>& device, const std::string& url)
    {
        const size_t launches = launchesSent();
        device->playMedia(url, "video/mp2t");
        ASSERT_TRUE(settle([&] { return launchesSent() > launches && device->launchState() == 1; }));
        receiverConnected = true;
        device->processMessage({{"status", "none"}, {"msg", "init"}});
    }
    size_t launchesSent()
    {
        return tv->countRequests([](const auto& r) { return isId(r, "4"); });
    }
    std::vector<nlohmann::json> instructions(const std::string& which)
    {
        std::vector<nlohmann::json> found;
        for (const auto& text : sent) {
            const auto message = nlohmann::json::parse(text, nullptr, false);
            if (message.is_object() && message.value("instruction", "") == which) found.push_back(message);
        }
        return found;
    }
    size_t heartbeats() const { return static_cast<size_t>(std::count(sent.begin(), sent.end(), "heartbeat")); }

    bool receiverConnected = false;
    std::vector<std::string> sent;
    std::vector<nlohmann::json> posted;
    int restartRequests = 0;
    platform::NotificationCenter::Registration progress;
    platform::NotificationCenter::Registration restarts;
};

TEST_F(LGSession, APlayClosesAndRelaunchesThenTheAnnouncementBringsUpdateAndLoad)
{
    struct Case {
        std::string release;
        std::string url;
        nlohmann::json load;
    };
    const Case cases[] = {
        {"3.5", "mirror://VovEduvir", {{"instruction", "LOAD"}, {"url", "http://10.99.0.1:8080/spiegel"}, {"type", "video/mp4"}}},
        {"3.49", "mirror://VovEduvir", {{"instruction", "LOAD"}, {"url", "mirror://VovEduvir"}, {"type", "TS"}}},
        // Only the playback task's mirror URL is the mirror, not any text naming one.
        {"4.0", "http://10.99.0.1:8080/media/mirror_party.mp4",
         {{"instruction", "LOAD"}, {"url", "http://10.99.0.1:8080/media/mirror_party.mp4"}, {"type", "file"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release + " " + c.url);
        auto device = sessionDevice(c.release);
        sent.clear();
        receiverConnected = false;
        playAndAnnounce(device, c.url);
        // The close went out before the launch.
        std::vector<std::string> order;
        for (const auto& request : tv->requests())
            if (isId(request, "6") || isId(request, "4")) order.push_back(request["id"]);
        ASSERT_GE(order.size(), 2u);
        EXPECT_EQ(order[order.size() - 2], "6");
        EXPECT_EQ(order.back(), "4");
        const auto updates = instructions("UPDATE");
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0], (nlohmann::json{{"instruction", "UPDATE"}, {"deviceType", "MacOS"},
                                               {"orientation", "landscape"}, {"ABTestScenario", 0}}));
        ASSERT_EQ(instructions("LOAD").size(), 1u);
        EXPECT_EQ(instructions("LOAD")[0], c.load);
        devices.clear();
        restartTV(tv->identity());
    }
}

TEST_F(LGSession, LoadRepeatsUntilReadyThenOnePlay)
{
    auto device = sessionDevice("4.0");
    playAndAnnounce(device, "mirror://VovEduvir");
    loop.advance(12s);
    EXPECT_EQ(instructions("LOAD").size(), 4u); // at 0, 4, 8 and 12 s
    device->processMessage({{"status", "ready"}});
    device->processMessage({{"status", "ready"}});
    loop.advance(12s);
    EXPECT_EQ(instructions("LOAD").size(), 4u);
    EXPECT_EQ(instructions("PLAY").size(), 1u);
    EXPECT_EQ(device->playbackState(), 1);

    // A receiver that never answers "ready": the LOADs end after a minute, logged.
    LogReader log;
    sent.clear();
    device->processMessage({{"status", "none"}, {"msg", "init"}});
    loop.advance(120s);
    EXPECT_EQ(instructions("LOAD").size(), 1u + LGTVWSDevice::kMaxLoadRepeats);
    EXPECT_NE(log.sinceStart().find("never answered the LOAD"), std::string::npos);
}

TEST_F(LGSession, OneHeartbeatChainAndASilentReceiverIsStoppedAndClosed)
{
    struct Case {
        std::string release;
        std::chrono::seconds alive;
    };
    for (const Case& c : {Case{"4.0", 7s}, Case{"3.0", 21s}}) {
        SCOPED_TRACE(c.release);
        auto device = sessionDevice(c.release);
        playAndAnnounce(device, "mirror://VovEduvir");
        device->processMessage({{"status", "none"}, {"msg", "init"}}); // a second announcement
        device->processMessage({{"status", "playing"}});
        const size_t closes = requestsTo("ssap://system.launcher/close");
        const size_t before = heartbeats();
        loop.advance(c.alive);
        // One beat a second: one chain, however many announcements.
        EXPECT_EQ(heartbeats() - before, static_cast<size_t>(c.alive.count()));
        EXPECT_EQ(device->playbackState(), 2);
        loop.advance(1s);
        EXPECT_EQ(device->playbackState(), 6);
        ASSERT_FALSE(posted.empty());
        EXPECT_EQ(posted.back(), (nlohmann::json{{"status", "stopped"}}));
        ASSERT_TRUE(settle([&] { return requestsTo("ssap://system.launcher/close") == closes + 1; }));
        const size_t after = heartbeats();
        loop.advance(5s);
        EXPECT_EQ(heartbeats(), after);
        devices.clear();
        restartTV(tv->identity());
    }
}

TEST_F(LGSession, StatusMessagesSetTheStateAndAStopClosesOnce)
{
    auto device = sessionDevice("4.0");
    playAndAnnounce(device, "mirror://VovEduvir");
    const std::pair<const char*, int> statuses[] = {{"ready", 1},   {"playing", 2}, {"buffering", 3}, {"paused", 4},
                                                    {"finished", 5}, {"error", 7},   {"none", 0}};
    for (const auto& [status, state] : statuses) {
        device->processMessage({{"status", status}});
        EXPECT_EQ(device->playbackState(), state) << status;
        EXPECT_EQ(posted.back(), (nlohmann::json{{"status", status}}));
    }
    device->processMessage({{"msg", "sendHeartBeat"}});
    EXPECT_EQ(device->playbackState(), 0); // no status: unchanged
    const size_t closes = requestsTo("ssap://system.launcher/close");
    device->processMessage({{"status", "stopped"}, {"sessionId", "receiver-1"}});
    device->processMessage({{"status", "stopped"}});
    ASSERT_TRUE(settle([&] { return requestsTo("ssap://system.launcher/close") == closes + 1; }));
    settle([] { return false; }, 100ms);
    EXPECT_EQ(requestsTo("ssap://system.launcher/close"), closes + 1);
}

TEST_F(LGSession, ARelayPlayGoesStraightToTheLoadAndWaitsBoundedForTheReceiver)
{
    auto record = sighting("relay-uuid", "Den", "", "LG", "OLED55");
    record->setHost(address);
    LGTVWSDevice::Options options;
    options.loop = &loop;
    options.receiverServer = [] { return std::make_pair(std::string("10.99.0.1"), int32_t(9001)); };
    options.receiverServerStarted = [] { return true; };
    customizeOptions(options);
    auto device = LGTVWSDevice::initWithOONDevice({record, "peer-1", [](const nlohmann::json&) { return true; }}, hook,
                                                  options);
    ASSERT_TRUE(device);
    devices.push_back(device);
    LogReader log;

    // No webOS release is known of a relay television, so the mirror goes as TS. No receiver
    // connection yet: the LOAD waits half a second at a time, and gives up.
    device->playMedia("mirror://VovEduvir", "video/mp2t");
    loop.advance(LGTVWSDevice::kRelayRetry * (LGTVWSDevice::kMaxRelayRetries + 5));
    EXPECT_TRUE(sent.empty());
    EXPECT_NE(log.sinceStart().find("never connected"), std::string::npos);

    // Connected in time: UPDATE and LOAD, and no close or launch over the SSAP socket.
    device->playMedia("mirror://VovEduvir", "video/mp2t");
    loop.advance(1s);
    receiverConnected = true;
    loop.advance(LGTVWSDevice::kRelayRetry);
    EXPECT_EQ(instructions("UPDATE").size(), 1u);
    ASSERT_EQ(instructions("LOAD").size(), 1u);
    EXPECT_EQ(instructions("LOAD")[0], (nlohmann::json{{"instruction", "LOAD"}, {"url", "mirror://VovEduvir"}, {"type", "TS"}}));
    EXPECT_EQ(tv->countRequests([](const auto& r) { return isId(r, "4") || isId(r, "6"); }), 0u);
    // A relay receiver's announcement brings no second LOAD.
    device->processMessage({{"status", "none"}, {"msg", "init"}});
    EXPECT_EQ(instructions("LOAD").size(), 1u);
}

TEST_F(LGSession, TransportInstructions)
{
    auto device = sessionDevice("4.0");
    device->pauseMedia();
    device->seekMedia(12);
    device->stopMedia();
    EXPECT_TRUE(sent.empty()); // no receiver connection: nothing leaves
    receiverConnected = true;
    device->seekMedia(12);
    device->pauseMedia();
    device->processMessage({{"status", "paused"}});
    device->pauseMedia();
    device->stopMedia();
    std::vector<nlohmann::json> all;
    for (const auto& text : sent)
        if (text != "heartbeat") all.push_back(nlohmann::json::parse(text));
    EXPECT_EQ(all, (std::vector<nlohmann::json>{{{"instruction", "SEEK"}, {"position", 12}},
                                                {{"instruction", "PAUSE"}},
                                                {{"instruction", "PLAY"}},
                                                {{"instruction", "STOP"}}}));
}

TEST_F(LGSession, NoFirstSegmentAfterPlayAsksForOneRestart)
{
    auto device = sessionDevice("4.0");
    playAndAnnounce(device, "mirror://VovEduvir");
    device->processMessage({{"status", "ready"}});
    loop.advance(9900ms);
    EXPECT_EQ(restartRequests, 0);
    loop.advance(100ms);
    EXPECT_EQ(restartRequests, 1);
    loop.advance(30s);
    EXPECT_EQ(restartRequests, 1);

    // With the first segment in time, nothing.
    device->processMessage({{"status", "none"}, {"msg", "init"}});
    device->processMessage({{"status", "ready"}});
    device->processMessage({{"status", "playing"}, {"msg", "Got initial segment"}});
    loop.advance(15s);
    EXPECT_EQ(restartRequests, 1);
}

TEST_F(LGSession, AServerRestartAfterSeveralPlaysRelaunchesOnce)
{
    auto device = sessionDevice("4.0");
    playAndAnnounce(device, "mirror://VovEduvir");
    for (int i = 0; i < 3; ++i) {
        device->processMessage({{"status", "none"}, {"msg", "init"}});
        device->processMessage({{"status", "ready"}});
        device->processMessage({{"status", "playing"}, {"msg", "Got initial segment"}});
    }
    EXPECT_EQ(instructions("PLAY").size(), 3u);
    const size_t launches = launchesSent();
    platform::NotificationCenter::defaultCenter().post(WSServer::kStartedNotification);
    ASSERT_TRUE(settle([&] { return launchesSent() == launches + 1; }));
    settle([] { return false; }, 100ms);
    EXPECT_EQ(launchesSent(), launches + 1);
    nlohmann::json relaunch;
    for (const auto& request : tv->requests())
        if (isId(request, "4")) relaunch = request;
    EXPECT_EQ(relaunch["payload"]["params"], (nlohmann::json{{"newIp", "10.99.0.1"}, {"newPort", "9001"}}));
}

TEST_F(LGSession, CatchUpFromTheReceiversFigures)
{
    auto device = sessionDevice("4.0");
    loop.advance(60s); // a stream that started a while ago
    const uint64_t acceptable = device->acceptableDelay();
    const uint64_t now = loop.clock().nowNanos();
    // Position 10 s, buffered to 13 s: 3 s ahead of the position.
    device->processMessage({{"status", "playing"}, {"position", 10}, {"buffer", 13}});
    EXPECT_EQ(device->buffer(), 3'000'000'000u);
    EXPECT_EQ(device->lastKnownPosition(), 10'000'000'000u);
    // The stream started so that the receiver lags 1 s beyond what is acceptable.
    const uint64_t lagging = now - 10'000'000'000u - (acceptable + 1'000'000'000u);
    EXPECT_EQ(device->durationToSkipFrameInNanoSec(lagging, 0, 30, 30), 250'000'000u);
    // A receiver ahead of the stream is never skipped.
    const uint64_t ahead = now - 10'000'000'000u + 1'000'000'000u;
    EXPECT_EQ(device->durationToSkipFrameInNanoSec(ahead, 0, 30, 30), 0u);
    // A buffer reported below the position counts as none.
    device->processMessage({{"status", "playing"}, {"position", 12}, {"buffer", 11}});
    EXPECT_EQ(device->buffer(), 0u);
}

// Figures no stream has (found with the LG fuzz target: a negative position was converted
// to an unsigned count, undefined): below zero counts as zero, beyond the largest count
// of nanoseconds as the largest.
TEST_F(LGSession, FiguresOutOfRangeAreHeldAtTheirEnds)
{
    auto device = sessionDevice("4.0");
    constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
    const struct {
        double position, buffer;
        uint64_t lastKnownPosition, buffered;
    } cases[] = {
        {-3, 1, 0, 4'000'000'000u},
        {-1e300, 1e300, 0, kLargest},
        {1e300, 2e300, kLargest, kLargest},
        {5, 1e19, 5'000'000'000u, kLargest},
        {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), kLargest, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.position) + " " + std::to_string(c.buffer));
        device->processMessage({{"status", "playing"}, {"position", c.position}, {"buffer", c.buffer}});
        EXPECT_EQ(device->lastKnownPosition(), c.lastKnownPosition);
        EXPECT_EQ(device->buffer(), c.buffered);
    }
}

TEST_F(LGSession, BufferingGrowsTheToleratedDelayOncePerEpisode)
{
    auto device = sessionDevice("4.0");
    receiverConnected = true;
    device->play();
    loop.advance(3s);
    const uint64_t minimum = device->minAcceptableDelay();
    const uint64_t acceptable = device->acceptableDelay();
    device->processMessage({{"status", "buffering"}});
    EXPECT_EQ(device->minAcceptableDelay(), minimum + 166'666'666u);
    EXPECT_EQ(device->acceptableDelay(), acceptable + 500'000'000u);
    device->processMessage({{"status", "buffering"}});
    EXPECT_EQ(device->acceptableDelay(), acceptable + 500'000'000u);
}

// The engine sets the acceleration margin from its pacing queue while the receiver's
// messages arrive on the main loop and the sample processor asks for catch-up skips: the
// delay bounds are shared safely (run under ThreadSanitizer) and end as the last writer left
// them.
TEST_F(LGSession, TheAccelerationMarginSetFromAnotherThreadWhileMessagesArrive)
{
    auto device = sessionDevice("4.0");
    receiverConnected = true;
    std::atomic<bool> done{false};
    std::atomic<int> unsound{0};
    std::thread pacing([&] {
        for (int i = 0; !done.load(); ++i) {
            const double margin = 1.0 + (i % 4) * 0.5;
            device->setPlaybackAccelerationMarginSec(margin);
            const double read = device->playbackAccelerationMarginSec();
            // Never a torn value: a margin it set, grown by the receiver's buffering.
            if (!(read >= 1.0 && std::fmod(read * 2, 1.0) == 0)) ++unsound;
        }
    });
    std::thread sampler([&] {
        while (!done.load()) {
            (void)device->durationToSkipFrameInNanoSec(platform::Clock::monotonicNanos(), 0, 30, 30);
        }
    });
    for (int round = 0; round < 300; ++round) {
        device->play();
        loop.advance(3s);
        device->processMessage({{"status", "buffering"}});
        device->processMessage({{"status", "playing"}, {"position", round + 1}, {"buffer", round + 4}});
        EXPECT_LE(device->minAcceptableDelay(), 6'000'000'000u);
    }
    done = true;
    pacing.join();
    sampler.join();
    EXPECT_EQ(unsound.load(), 0);
    device->setPlaybackAccelerationMarginSec(2.5);
    EXPECT_EQ(device->acceptableDelay(), 2'500'000'000u);
    EXPECT_EQ(device->minAcceptableDelay(), 1'250'000'000u);
    EXPECT_DOUBLE_EQ(device->playbackAccelerationMarginSec(), 2.5);
}

} // namespace
