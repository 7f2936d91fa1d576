// The mirroring session on virtual time: start, stop roads and their delays, the watchdog's
// error codes and their precedence, capture failures, and the data requests.

#include "engine/MirroringEngine.h"

#include "KRVNModel/KRVNRendererDevice.h"
#include "engine/CaptureEngine.h"
#include "engine/CMAFFragmentRecord.h"
#include "engine/DMRManager.h"
#include "engine/FFmpegMuxer.h"
#include "engine/MPEG2TSDataProvider.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/SessionTestDoubles.h"
#include "tests/support/RealTimeWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Device = MirroringEngine::Device;
using enginetest::FakeDeviceLayer;
using enginetest::LogReader;
using enginetest::ScriptedCapture;

class MirroringEngineTest : public ::testing::Test {
protected:
    MirroringEngineTest()
    {
        platform::MainLoop::setMain(&loop);
        MirroringEngine::Environment environment;
        environment.deviceLayer = &layer;
        environment.deviceManager = [this] { return manager.get(); };
        environment.makeCaptureEngine = [this](CaptureEngineSession& session) {
            auto capture = std::make_shared<ScriptedCapture>(session, captureResult, loop);
            captures.push_back(capture);
            return capture;
        };
        environment.makeSampleProcessor = [](MirroringEngine&) { return nullptr; };
        // A provider without an encoder in front would hold every pull until it stops: the
        // sessions here have none (pulls get null filler at once) unless a test asks.
        environment.makeTSDataProvider = [this](MirroringEngine& engine) {
            return withProvider ? std::make_shared<MPEG2TSDataProvider>(true, &engine) : nullptr;
        };
        environment.streamCarriesAudio = [] { return true; };
        environment.maxCaptureResolutionForDisplay = [this](uint32_t) { return displayClass; };
        environment.isHardwareSuitableFor1080pStream = [this] { return suitableHardware; };
        environment.notificationCenter = &center;
        engine = std::make_unique<MirroringEngine>(environment);
        manager = std::make_unique<DMRManager>(DMRManager::Environment{&layer, engine.get(), engine.get(), [] {
                                                                             return false;
                                                                         }});
        errors = center.addObserver(MirroringEngine::kErrorNotification, [this](const platform::Notification& n) {
            posted.push_back({n.userInfo.value("ErrorCode", 0), loop.clock().nowNanos(), engine->currentState(),
                              engine->captureEngine() != nullptr});
        });
    }

    ~MirroringEngineTest() override
    {
        engine->stopStreamGeneration();
        loop.runPending();
        errors.reset();
        engine.reset();
        manager.reset();
        platform::MainLoop::setMain(nullptr);
    }

    Device makeDevice(const std::string& alias, std::optional<std::string> productCap = std::nullopt)
    {
        auto device = std::make_shared<KRVNRendererDevice>();
        device->setFriendlyName("Living room " + alias);
        device->setAlias(alias);
        device->setUuid("uuid-" + alias);
        device->setHost("192.0.2.7");
        device->setProductCap(std::move(productCap));
        return device;
    }

    // A session started with a TV of that alias; the activity timer is running.
    void start(const std::string& alias, std::optional<std::string> productCap = std::nullopt)
    {
        manager->setCurrentDevice(makeDevice(alias, std::move(productCap)));
        engine->startMirroring();
        loop.runPending();
    }

    double seconds() const { return static_cast<double>(loop.clock().nowNanos() - origin) / 1e9; }
    double secondsOf(uint64_t nanos) const { return static_cast<double>(nanos - origin) / 1e9; }

    struct Posted {
        int code;
        uint64_t at;
        MirroringEngineState stateThen;
        bool captureEngineThen;
    };

    platform::VirtualMainLoop loop;
    const uint64_t origin = loop.clock().nowNanos();
    platform::NotificationCenter center;
    FakeDeviceLayer layer{loop};
    CaptureEngine::StartResult captureResult = CaptureEngine::StartResult::Started;
    bool withProvider = false;
    uint32_t displayClass = 1080;
    bool suitableHardware = true;
    std::vector<std::shared_ptr<ScriptedCapture>> captures;
    std::unique_ptr<MirroringEngine> engine;
    std::unique_ptr<DMRManager> manager;
    std::vector<Posted> posted;
    platform::NotificationCenter::Registration errors;
};

// ---------------------------------------------------------------------------------------

TEST_F(MirroringEngineTest, StartPlaysTheMirrorURLAndPlayingMakesTheSessionMirroring)
{
    withProvider = true;
    start("FireTV");
    EXPECT_EQ(engine->currentState(), MirroringEngineStateStarting);
    ASSERT_EQ(layer.plays.size(), 1u);
    EXPECT_EQ(layer.plays[0].url, "mirror://VovEduvir");
    EXPECT_EQ(layer.plays[0].device, manager->currentDevice());
    EXPECT_FALSE(layer.plays[0].fromExtension);
    EXPECT_TRUE(engine->hasActivityCheckTimer());
    EXPECT_NE(engine->tsDataProvider(), nullptr);
    EXPECT_NE(engine->captureEngine(), nullptr);
    EXPECT_FALSE(engine->isDisabledKVO());

    layer.transportState().set(KRVNDeviceTransportStatePlaying);
    EXPECT_EQ(engine->currentState(), MirroringEngineStateMirroring);
    EXPECT_TRUE(engine->didTVStartPlaying());

    loop.advance(3s);
    EXPECT_NEAR(engine->mirroringDuration(), 3.0, 1e-9);

    // A pull in flight when the session ends comes back (with filler) once the provider stops.
    std::atomic<size_t> pulled{0};
    auto pull = std::async(std::launch::async, [&] {
        engine->readDataOfLength(18800, [&](KorvaneTVDelegate::Bytes data, bool) { pulled = data.size(); });
    });
    EXPECT_EQ(pull.wait_for(100ms), std::future_status::timeout) << "the pull waits for packets";
    engine->stopStreamGeneration();
    EXPECT_EQ(pull.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pulled.load(), MirroringEngine::kNullFillerBytes);
}

TEST_F(MirroringEngineTest, StartWithoutCurrentDeviceReturnsToIdleAndDoesNothing)
{
    LogReader log;
    std::vector<MirroringEngineState> states;
    auto subscription = engine->currentStateObservable().subscribe([&](MirroringEngineState s) { states.push_back(s); });
    engine->startMirroring();
    loop.runPending();
    EXPECT_EQ(engine->currentState(), MirroringEngineStateIdle);
    EXPECT_EQ(states, (std::vector<MirroringEngineState>{MirroringEngineStateStarting, MirroringEngineStateIdle}));
    EXPECT_TRUE(layer.plays.empty());
    EXPECT_TRUE(captures.empty());
    EXPECT_FALSE(engine->hasActivityCheckTimer());
    EXPECT_NE(log.sinceStart().find("ERROR: Cannot start mirroring - no target device is defined"), std::string::npos);

    // A later start with a device goes ahead.
    start("FireTV");
    EXPECT_EQ(engine->currentState(), MirroringEngineStateStarting);
    EXPECT_EQ(layer.plays.size(), 1u);
}

TEST_F(MirroringEngineTest, CaptureFailurePostsItsCodeAtOnceBeforeTheTeardown)
{
    using Start = CaptureEngine::StartResult;
    for (const auto& [result, code] :
         std::vector<std::pair<Start, int>>{{Start::DisplayCaptureFailed, 106}, {Start::SoundCaptureFailed, 107}}) {
        SCOPED_TRACE(code);
        posted.clear();
        captureResult = result;
        start("FireTV");
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].code, code);
        EXPECT_EQ(posted[0].stateThen, MirroringEngineStateStarting);
        EXPECT_TRUE(posted[0].captureEngineThen) << "posted before the session objects were dropped";
        EXPECT_EQ(engine->currentState(), MirroringEngineStateIdle);
        EXPECT_EQ(engine->captureEngine(), nullptr);
        EXPECT_EQ(engine->tsDataProvider(), nullptr);
        EXPECT_TRUE(layer.plays.empty());
        EXPECT_FALSE(engine->hasActivityCheckTimer());
        EXPECT_TRUE(engine->isDisabledKVO());
    }
}

// The watchdog: which code a silent TV gets, and when. A TV that plays reports Stopped 1 s
// after the stop request (an alias without extra delay), so its code is posted 1 s after
// the tick that raised it, once stream generation has ended. A TV that never played is
// still Stopped in the device layer: it is not asked to stop, and the 6 s fallback ends
// stream generation.
struct WatchdogCase {
    const char* name;
    const char* alias;
    std::optional<std::string> productCap;
    int playingAt;        // second at which the TV reports Playing; -1 never
    int requestsUntil;    // the TV asks for data every second until then; -1 never
    int positionReports;  // position reports, one a second from second 1
    int expectedCode;     // 0: none within the run
    double expectedAt;    // second at which the code is posted
};

class WatchdogTest : public MirroringEngineTest, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(WatchdogTest, RaisesTheExpectedCode)
{
    const WatchdogCase& c = GetParam();
    layer.stopReportDelay = 1s;
    start(c.alias, c.productCap);
    for (int second = 0; second < 75 && posted.empty(); ++second) {
        if (second == c.playingAt) {
            layer.transportState().set(KRVNDeviceTransportStatePlaying);
        }
        if (second < c.requestsUntil) {
            engine->readDataOfLength(188, [](KorvaneTVDelegate::Bytes, bool) {});
        }
        if (second >= 1 && second <= c.positionReports) {
            layer.trackPosition().set(second);
        }
        loop.advance(1s);
    }
    loop.advance(12s);
    if (c.expectedCode == 0) {
        EXPECT_TRUE(posted.empty()) << posted[0].code;
        return;
    }
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].code, c.expectedCode);
    EXPECT_NEAR(secondsOf(posted[0].at), c.expectedAt, 1e-6);
    EXPECT_EQ(posted[0].stateThen, MirroringEngineStateIdle) << "posted only after stream generation ended";
    EXPECT_FALSE(posted[0].captureEngineThen);
    EXPECT_EQ(layer.stops.size(), c.playingAt >= 0 ? 1u : 0u);
}

void PrintTo(const WatchdogCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Codes, WatchdogTest,
    ::testing::Values(
        // Never asks, never plays: 103 and 104 at 41 s; 104 wins.
        WatchdogCase{"SilentTV", "PhilipsTV", std::nullopt, -1, -1, 0, 104, 47},
        // Plays at 39 s and keeps asking: stays.
        WatchdogCase{"PlaysAt39", "PhilipsTV", std::nullopt, 39, 75, 0, 0, 0},
        // Asks but never plays: 104 at 41 s.
        WatchdogCase{"NeverPlays", "PhilipsTV", std::nullopt, -1, 75, 0, 104, 47},
        // A 2013 Samsung gets 60 s; one without a product code 40 s.
        WatchdogCase{"Samsung2013", "SamsungTV", std::string("UHD_SCREEN,Y2013"), -1, 75, 0, 104, 67},
        WatchdogCase{"SamsungNoCap", "SamsungTV", std::nullopt, -1, 75, 0, 104, 47},
        // Plays but never asks for data: 103 at 41 s.
        WatchdogCase{"NoRequests", "PhilipsTV", std::nullopt, 2, -1, 0, 103, 42},
        // The last request at 9 s: more than 30 s later (at 40 s), 102.
        WatchdogCase{"RequestsStop", "PhilipsTV", std::nullopt, 2, 10, 0, 102, 41},
        // Four position reports then silence while requests go on: nothing.
        WatchdogCase{"FourReports", "PhilipsTV", std::nullopt, 2, 75, 4, 0, 0},
        // Five reports (the last at 5 s) then silence: 101 after more than 30 s.
        WatchdogCase{"FiveReports", "PhilipsTV", std::nullopt, 2, 75, 5, 101, 37},
        // Five reports and the requests stop as well: 102 wins over 101.
        WatchdogCase{"ReportsAndRequestsStop", "PhilipsTV", std::nullopt, 2, 6, 5, 102, 37}),
    [](const ::testing::TestParamInfo<WatchdogCase>& info) { return std::string(info.param.name); });

TEST_F(MirroringEngineTest, PlaybackFailurePostsAfterTeardown)
{
    layer.stopReportDelay = 2s;
    start("PhilipsTV");
    layer.transportState().set(KRVNDeviceTransportStatePlaying);
    EXPECT_TRUE(engine->playbackFailedWithError(-5));
    loop.runPending();
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(engine->currentState(), MirroringEngineStateStopping);
    loop.advance(3s);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].code, 105);
    EXPECT_NEAR(secondsOf(posted[0].at), 2.0, 1e-6);
    EXPECT_EQ(posted[0].stateThen, MirroringEngineStateIdle);
}

// When stream generation ends after a stop request at 0 s.
struct StopCase {
    const char* name;
    const char* alias;
    int stopReportAfter;    // seconds; -1: the TV never reports Stopped
    bool alreadyStopped;    // the device layer's state is Stopped when the stop is asked
    double expectedEnd;     // seconds after the request
    bool expectStopRequest; // the TV is asked to stop
};

class StopDelayTest : public MirroringEngineTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopDelayTest, StreamGenerationEndsOnTime)
{
    const StopCase& c = GetParam();
    LogReader log;
    if (c.stopReportAfter >= 0) {
        layer.stopReportDelay = std::chrono::seconds(c.stopReportAfter);
    }
    start(c.alias);
    layer.transportState().set(c.alreadyStopped ? KRVNDeviceTransportStateStopped : KRVNDeviceTransportStatePlaying);
    if (c.alreadyStopped) {
        // Stopped while observed ends the session by itself; start again with the state
        // already Stopped and not observed as a change.
        loop.advance(11s);
        ASSERT_EQ(engine->currentState(), MirroringEngineStateIdle);
        captures.clear();
        engine->startMirroring();
        loop.runPending();
    }
    const uint64_t requested = loop.clock().nowNanos();
    auto capture = captures.back();
    engine->stopMirroringWithCompletionBlock(nullptr);
    EXPECT_EQ(engine->currentState(), MirroringEngineStateStopping);
    EXPECT_FALSE(engine->hasActivityCheckTimer());
    EXPECT_EQ(engine->mirroringDuration(), 0.0);
    EXPECT_EQ(!layer.stops.empty(), c.expectStopRequest);
    loop.advance(12s);
    ASSERT_TRUE(capture->stoppedAt);
    EXPECT_NEAR(static_cast<double>(*capture->stoppedAt - requested) / 1e9, c.expectedEnd, 1e-6);
    EXPECT_EQ(engine->currentState(), MirroringEngineStateIdle);
    EXPECT_LE(c.expectedEnd, 10.0);
    const bool forced = log.sinceStart().find("forceStopAndExit == YES") != std::string::npos;
    EXPECT_EQ(forced, c.stopReportAfter < 0 && !c.alreadyStopped);
}

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Aliases, StopDelayTest,
    ::testing::Values(StopCase{"PlainTVReportsStopped", "PhilipsTV", 2, false, 2, true},
                      StopCase{"FireTVReportsStopped", "FireTV", 2, false, 6, true},
                      StopCase{"SonyReportsStopped", "SonyTV", 1, false, 5, true},
                      StopCase{"PlainTVSilent", "PhilipsTV", -1, false, 6, true},
                      StopCase{"RokuSilent", "ROKU", -1, false, 10, true},
                      StopCase{"FireTVDialSilent", "FIRETVDIAL", -1, false, 6, true},
                      StopCase{"PlainTVAlreadyStopped", "PhilipsTV", -1, true, 6, false},
                      StopCase{"HisenseAlreadyStopped", "HisenseTV", -1, true, 10, false}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The stop of a session reaches the TV it was started on, and its stop delay is that TV's:
// also when another TV was made current meanwhile. A new record of the same TV, made
// current when the TV is found again, is the one addressed.
TEST_F(MirroringEngineTest, TheStopReachesTheSessionsTV)
{
    const struct {
        const char* change;
        bool sameTV; // the device made current is a new record of the session's TV
    } cases[] = {{"another TV made current", false}, {"a new record of the session's TV", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        layer.stops.clear();
        layer.stopReportDelay = std::chrono::seconds(2);
        start("FireTV"); // ends its stream 4 s after the TV reports Stopped
        const Device session = manager->currentDevice();
        layer.transportState().set(KRVNDeviceTransportStatePlaying);
        const Device other = c.sameTV ? makeDevice("FireTV") : makeDevice("PhilipsTV");
        manager->setCurrentDevice(other);

        const uint64_t requested = loop.clock().nowNanos();
        auto capture = captures.back();
        engine->stopMirroringWithCompletionBlock(nullptr);
        ASSERT_EQ(layer.stops.size(), 1u);
        EXPECT_EQ(layer.stops[0], c.sameTV ? other : session);
        loop.advance(12s);
        ASSERT_TRUE(capture->stoppedAt);
        EXPECT_NEAR(static_cast<double>(*capture->stoppedAt - requested) / 1e9, 6.0, 1e-6);
        EXPECT_EQ(engine->currentState(), MirroringEngineStateIdle);
    }
}

// A restart while mirroring: exactly one new start after the old stream generation ended,
// and no delayed step of the old stop ends the new session.
TEST_F(MirroringEngineTest, RestartStartsOnceAndOldDelayedStopsLeaveTheNewSessionAlone)
{
    for (const char* alias : {"PhilipsTV", "FireTV"}) {
        SCOPED_TRACE(alias);
        layer.plays.clear();
        layer.streamEnds.clear();
        captures.clear();
        layer.stopReportDelay = 2s;
        start(alias);
        layer.transportState().set(KRVNDeviceTransportStatePlaying);
        const uint64_t oldSession = engine->sessionNumber();
        auto oldCapture = captures.back();

        engine->restartMirroringOrStartIfIdle(false);
        EXPECT_EQ(engine->currentState(), MirroringEngineStateStopping);
        // The old session's stop reports come at 2 s, its fallback at 6 s and, for the
        // listed aliases, a second delayed stop at 10 s; the new session must survive all.
        for (int second = 0; second < 16; ++second) {
            engine->readDataOfLength(188, [](KorvaneTVDelegate::Bytes, bool) {});
            loop.advance(1s);
            if (engine->sessionNumber() != oldSession &&
                layer.transportState().get() == KRVNDeviceTransportStateStopped) {
                layer.transportState().set(KRVNDeviceTransportStatePlaying); // the TV plays the new session
            }
        }
        ASSERT_TRUE(oldCapture->stoppedAt);
        EXPECT_EQ(engine->sessionNumber(), oldSession + 1);
        EXPECT_EQ(layer.plays.size(), 2u);
        EXPECT_EQ(engine->currentState(), MirroringEngineStateMirroring);
        EXPECT_TRUE(engine->hasActivityCheckTimer());
        EXPECT_FALSE(captures.back()->stoppedAt) << "the new session was stopped by the old one's delayed step";
        EXPECT_EQ(layer.streamEnds, std::vector<size_t>{1})
            << "the device layer hears of the old stream's end once, before the new session's play";
        EXPECT_TRUE(posted.empty());
        engine->stopStreamGeneration();
        layer.transportState().set(KRVNDeviceTransportStateStopped);
        loop.advance(11s);
    }
}

TEST_F(MirroringEngineTest, StopInTheStartingTurnLeavesNoActivityTimer)
{
    manager->setCurrentDevice(makeDevice("PhilipsTV"));
    engine->startMirroring();
    engine->stopStreamGeneration();
    loop.runPending();
    EXPECT_FALSE(engine->hasActivityCheckTimer());
    loop.advance(60s);
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(engine->currentState(), MirroringEngineStateIdle);
}

TEST_F(MirroringEngineTest, LGNoDataNotificationRestartsARunningSession)
{
    layer.stopReportDelay = 1s;
    center.post(MirroringEngine::kLGNoDataRestartNotification);
    loop.runPending();
    EXPECT_TRUE(layer.plays.empty()) << "an idle engine is not started";

    start("PhilipsTV");
    layer.transportState().set(KRVNDeviceTransportStatePlaying);
    center.post(MirroringEngine::kLGNoDataRestartNotification);
    loop.advance(2s);
    EXPECT_EQ(layer.plays.size(), 2u);
    EXPECT_EQ(engine->sessionNumber(), 2u);
}

// ---------------------------------------------------------------------------------------
// Stream height

TEST_F(MirroringEngineTest, StreamHeightFollowsDisplayAndHardware)
{
    struct Case {
        int64_t window;
        uint32_t displayClass;
        bool suitable;
        int64_t expected;
    };
    for (const Case& c : {Case{-1, 1080, true, 1080}, Case{-1, 1080, false, 720}, Case{-1, 720, false, 720},
                          Case{-1, 720, true, 720}, Case{-1, 2160, true, 1080}, Case{-1, 2160, false, 720},
                          Case{12, 720, true, 1080}, Case{12, 720, false, 720}}) {
        engine->setCapturedWindowNumber(c.window);
        displayClass = c.displayClass;
        suitableHardware = c.suitable;
        engine->defineTargetStreamResolution();
        EXPECT_EQ(platform::UserDefaults::standardUserDefaults().integerForKey("videoStreamHeight"), c.expected)
            << c.window << " " << c.displayClass << " " << c.suitable;
    }
}

// ---------------------------------------------------------------------------------------
// Data requests

bool allNullPackets(const KorvaneTVDelegate::Bytes& data)
{
    if (data.size() % 188 != 0) {
        return false;
    }
    for (size_t offset = 0; offset < data.size(); offset += 188) {
        const uint16_t pid = static_cast<uint16_t>(((data[offset + 1] & 0x1F) << 8) | data[offset + 2]);
        if (data[offset] != 0x47 || pid != 0x1FFF) {
            return false;
        }
    }
    return true;
}

TEST_F(MirroringEngineTest, TransportStreamPullWithoutSessionGivesNullFillerAndTheSonyFlag)
{
    for (const auto& [alias, sony] : std::vector<std::pair<const char*, bool>>{{"SonyTV", true}, {"FireTV", false}}) {
        manager->setCurrentDevice(makeDevice(alias));
        loop.advance(1s);
        int calls = 0;
        KorvaneTVDelegate::Bytes data;
        bool flag = !sony;
        EXPECT_TRUE(engine->readDataOfLength(65536, [&](KorvaneTVDelegate::Bytes d, bool f) {
            ++calls;
            data = std::move(d);
            flag = f;
        }));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(data.size(), 1880u) << "ten null packets";
        EXPECT_TRUE(allNullPackets(data));
        EXPECT_EQ(flag, sony);
        EXPECT_EQ(engine->lastTvDataRequestTime(), loop.clock().nowNanos());
    }
}

TEST_F(MirroringEngineTest, CMAFSessionHasNoProviderAndTransportStreamPullsGetFiller)
{
    withProvider = true;
    start("OONCMAFLG");
    EXPECT_EQ(engine->tsDataProvider(), nullptr);
    KorvaneTVDelegate::Bytes data;
    engine->readDataOfLength(1880, [&](KorvaneTVDelegate::Bytes d, bool) { data = std::move(d); });
    EXPECT_EQ(data.size(), 1880u);
    EXPECT_TRUE(allNullPackets(data));
}

// A reader that nothing can serve, pulling again as soon as it is answered (as a mirror
// response does), gets ten null packets at a time after a pause: enough to keep a TV's read
// alive, as much as the stream's own padding, never a flood.
TEST_F(MirroringEngineTest, AReaderNothingCanServeIsPacedNotFlooded)
{
    struct Case {
        const char* name;
        const char* alias; // the session's TV; none: no session
        bool provider;     // the session has a transport stream, whose packer another pull holds
    };
    const Case cases[] = {
        {"no session", nullptr, false},
        {"a session of fragmented MP4", "OONCMAFLG", false},
        {"another reader's pull holds the packer", "FireTV", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        withProvider = c.provider;
        if (c.alias) {
            start(c.alias);
        } else {
            manager->setCurrentDevice(makeDevice("FireTV"));
        }
        std::future<void> holder;
        if (c.provider) {
            const auto provider = engine->tsDataProvider();
            ASSERT_TRUE(provider);
            holder = std::async(std::launch::async, [&] { engine->readDataOfLength(18800, nullptr); });
            ASSERT_TRUE(tavtest::pollUntil([&] { return provider->isDelivering(); }));
        }
        size_t bytes = 0, answers = 0;
        bool onlyNulls = true;
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < until) {
            engine->readDataOfLength(65536, [&](KorvaneTVDelegate::Bytes data, bool) {
                bytes += data.size();
                onlyNulls = onlyNulls && allNullPackets(data);
            });
            ++answers;
        }
        EXPECT_TRUE(onlyNulls);
        EXPECT_LE(bytes, 100'000u) << "null bytes in one second";
        EXPECT_GE(answers, 5u) << "the reader is answered every 100 ms or so";
        engine->stopStreamGeneration();
        loop.runPending();
        if (holder.valid()) {
            EXPECT_EQ(holder.wait_for(5s), std::future_status::ready);
        }
    }
}

// The TV is to play a stream of its own mid-session (its playback taken over at its new
// address): position reports before it asked for that stream are not the new playback's,
// and the watch of the position updates counts the new playback's only.
TEST_F(MirroringEngineTest, ATvStartingAStreamOfItsOwnIsWatchedFromItsFirstRequestOfIt)
{
    start("SamsungTV");
    layer.transportState().set(KRVNDeviceTransportStatePlaying);
    engine->readDataOfLength(1880, nullptr);
    for (double position : {1.0, 2.0, 3.0, 4.0, 5.0}) {
        layer.trackPosition().set(position);
    }
    ASSERT_EQ(engine->trackPositionUpdatesCount(), 5u);

    EXPECT_TRUE(engine->playbackStartsAfresh());
    EXPECT_EQ(engine->trackPositionUpdatesCount(), 0u);
    EXPECT_EQ(engine->lastTrackPositionUpdateTime(), 0u);
    LogReader log;
    layer.trackPosition().set(0.5);
    EXPECT_EQ(engine->trackPositionUpdatesCount(), 0u) << "reported before the TV asked for its new stream";
    EXPECT_NE(log.sinceStart().find("Ignore a trackPosition update received before the TV's new stream was requested"),
              std::string::npos);
    // 31 s without reports of the new playback: no position watch error.
    loop.advance(20s);
    engine->readDataOfLength(1880, nullptr);
    layer.trackPosition().set(0.8);
    EXPECT_EQ(engine->trackPositionUpdatesCount(), 1u);
    loop.advance(11s);
    for (const auto& error : posted) {
        EXPECT_NE(error.code, MirroringEngine::kErrorTrackPositionTimeout);
    }
}

// What the blocks of CMAF reads were called with: one entry per call, from any thread. The
// blocks keep what they write to alive, so that a read answered after a failed test is harmless.
class CMAFAnswers {
public:
    struct Answer {
        size_t size = 0;
        int64_t sequenceNumber = 0;
        int64_t flags = 0;
    };
    // A block for one read; `name` tells the reads apart.
    KorvaneTVDelegate::CMAFFragmentBlock block(std::string name)
    {
        return [state = state_, name](KorvaneTVDelegate::Bytes data, int64_t, int64_t, int64_t sequenceNumber,
                                      int64_t flags) {
            std::lock_guard lock(state->mutex);
            state->answers.emplace_back(name, Answer{data.size(), sequenceNumber, flags});
            state->changed.notify_all();
        };
    }
    // The answers of that read so far, after waiting (real time) until there are `count`.
    std::vector<Answer> of(const std::string& name, size_t count = 1)
    {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, 5s, [&] { return collect(name).size() >= count; });
        return collect(name);
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<std::string, Answer>> answers;
    };
    std::vector<Answer> collect(const std::string& name) const
    {
        std::vector<Answer> found;
        for (const auto& [n, answer] : state_->answers) {
            if (n == name) found.push_back(answer);
        }
        return found;
    }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A key fragment begins with its key frame.
CMAFFragmentRecord cmafRecord(int64_t sequence, int64_t flags, size_t size)
{
    return {std::make_shared<const std::vector<uint8_t>>(size, static_cast<uint8_t>(sequence)), (sequence - 1) * 200'000,
            sequence * 200'000, sequence, flags, (flags & CMAFFragmentRecord::kFlagKeyFrame) != 0};
}

// Every CMAF read is answered exactly once: with no session at once, and when the session
// ends while a read waits for its muxer, with an empty fragment.
TEST_F(MirroringEngineTest, CMAFReadsWithoutAMuxerEndWithAnEmptyFragment)
{
    CMAFAnswers answers;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(engine->readCMAFFragmentsOfMaxLength(1000, answers.block("idle"), 7));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    const auto idle = answers.of("idle");
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].size, 0u);
    EXPECT_NE(engine->lastTvDataRequestTime(), 0u);

    // During a CMAF session without a muxer yet: the read waits and ends with the session.
    start("OONCMAFLG");
    auto pull = std::async(std::launch::async, [&] {
        engine->readCMAFFragmentsOfMaxLength(1000, answers.block("waiting"), 7);
    });
    EXPECT_EQ(pull.wait_for(100ms), std::future_status::timeout) << "the read waits for the muxer";
    engine->stopStreamGeneration();
    EXPECT_EQ(pull.wait_for(5s), std::future_status::ready);
    const auto ended = answers.of("waiting");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].size, 0u);
}

// Readers named by the server each start with the initialisation segment and read on
// from their own place; a reader's newer read replaces its waiting one, which gets an
// empty fragment; the end of the session ends every waiting read the same way.
TEST_F(MirroringEngineTest, CMAFReadersGetTheirOwnStreamAndEveryReadOneAnswer)
{
    start("OONCMAFLG");
    VideoSettings settings;
    settings.width = 320;
    settings.height = 180;
    settings.framesPerSecond = 30;
    auto muxer = FFmpegMuxer::initWithVideoSettings(settings, false, 200, 150);
    ASSERT_TRUE(muxer);
    engine->setFfmpegMuxer(muxer);
    auto& queue = muxer->fragmentQueue();
    queue.publish(cmafRecord(0, CMAFFragmentRecord::kFlagInitialisationSegment, 700));
    queue.publish(cmafRecord(1, CMAFFragmentRecord::kFlagKeyFrame, 300));

    CMAFAnswers answers;
    for (const uint64_t reader : {1u, 2u}) {
        engine->readCMAFFragmentsOfMaxLength(65536, answers.block("reader " + std::to_string(reader) + " first"), reader);
    }
    for (const uint64_t reader : {1u, 2u}) {
        const std::string name = "reader " + std::to_string(reader);
        engine->readCMAFFragmentsOfMaxLength(65536, answers.block(name + " second"), reader);
        const auto first = answers.of(name + " first");
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].flags, CMAFFragmentRecord::kFlagInitialisationSegment);
        EXPECT_EQ(first[0].size, 700u);
        const auto second = answers.of(name + " second");
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(second[0].sequenceNumber, 1);
    }
    // The reader without a name is one more reader.
    engine->readCMAFFragmentsOfMaxLength(65536, answers.block("unnamed"));
    EXPECT_EQ(answers.of("unnamed").at(0).flags, CMAFFragmentRecord::kFlagInitialisationSegment);

    // Reader 1 reads again while its read waits: the earlier read ends empty, the newer
    // one gets the next fragment.
    engine->readCMAFFragmentsOfMaxLength(65536, answers.block("parked"), 1);
    engine->readCMAFFragmentsOfMaxLength(65536, answers.block("newer"), 1);
    const auto parked = answers.of("parked");
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked[0].size, 0u);
    queue.publish(cmafRecord(2, 0, 200));
    EXPECT_EQ(answers.of("newer").at(0).sequenceNumber, 2);

    engine->readCMAFFragmentsOfMaxLength(65536, answers.block("at the end"), 1);
    engine->stopStreamGeneration();
    const auto atTheEnd = answers.of("at the end");
    ASSERT_EQ(atTheEnd.size(), 1u);
    EXPECT_EQ(atTheEnd[0].size, 0u);
    EXPECT_EQ(answers.of("parked").size(), 1u) << "a replaced read is answered once";
}

TEST_F(MirroringEngineTest, DelegateAnswers)
{
    // SDK alerts: code 101 whatever the type, missing texts as empty texts.
    std::vector<nlohmann::json> alerts;
    auto registration = center.addObserver(MirroringEngine::kSdkErrorNotification,
                                           [&](const platform::Notification& n) { alerts.push_back(n.userInfo); });
    EXPECT_EQ(engine->showSDKAlertForType(3), std::optional<bool>(false));
    EXPECT_TRUE(engine->respondsToAlertFromSDK());
    engine->alertFromSDK("", std::string("The TV refused"), 7);
    engine->alertFromSDK("Title", std::nullopt, 2);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0], (nlohmann::json{{"ErrorCode", 101}, {"ErrorTitle", ""}, {"ErrorMessage", "The TV refused"}}));
    EXPECT_EQ(alerts[1], (nlohmann::json{{"ErrorCode", 101}, {"ErrorTitle", "Title"}, {"ErrorMessage", ""}}));

    // Roku activation is logged for the current device only.
    const Device roku = makeDevice("ROKU");
    manager->setCurrentDevice(roku);
    {
        LogReader log;
        engine->rokuDeviceDidBecomeActive(makeDevice("OtherROKU"));
        EXPECT_EQ(log.sinceStart().find("became active"), std::string::npos);
        engine->rokuDeviceDidBecomeActive(roku);
        EXPECT_NE(log.sinceStart().find("Roku device \"Living room ROKU\" became active (the player app is installed)"),
                  std::string::npos);
    }
    EXPECT_TRUE(engine->nextTsPackets(10).empty());
    EXPECT_TRUE(engine->HLSInitialClear());
    EXPECT_TRUE(engine->resetStream());
    EXPECT_EQ(MirroringEngine::transportStateString(KRVNDeviceTransportStateBuffering),
              "KRVNDeviceTransportStateBuffering");
    EXPECT_EQ(MirroringEngine::transportStateString(KRVNDeviceTransportStateUndefined),
              "KRVNDeviceTransportStateUndefined");
    EXPECT_EQ(MirroringEngine::transportStateString(static_cast<KRVNDeviceTransportState>(7)), "KRVNDeviceTransportStateUndefined") << "a later state";
}

TEST_F(MirroringEngineTest, PositionReportsBeforeAnyDataRequestAreIgnored)
{
    start("PhilipsTV");
    layer.transportState().set(KRVNDeviceTransportStatePlaying);
    for (int i = 0; i < 6; ++i) {
        layer.trackPosition().set(i);
    }
    EXPECT_EQ(engine->trackPositionUpdatesCount(), 0u);
    engine->readDataOfLength(188, [](KorvaneTVDelegate::Bytes, bool) {});
    layer.trackPosition().set(7);
    EXPECT_EQ(engine->trackPositionUpdatesCount(), 1u);
    EXPECT_EQ(engine->lastTrackPositionUpdateTime(), loop.clock().nowNanos());
}

} // namespace
