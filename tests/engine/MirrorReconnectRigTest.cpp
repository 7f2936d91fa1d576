// A television that drops its mirror stream and opens it again, as televisions do after a
// network hiccup or when their player restarts: the real engine on a private X server
// showing moving pictures, the device layer started through its facade by the device
// manager (as the program starts it), and a DLNA television of a family whose connections
// join the running stream (a Samsung) in a network namespace. The television's renderer
// answers the program's UPnP actions; its player is this test, which pulls the URL it
// was given from the television's address, drops it and opens it again. Each time it comes
// back, the first picture it decodes is the live one, not one from the session's start or
// from the store's oldest byte. On the same rig, a television that buffers long before it
// shows the first picture (its position runs 10 s behind the stream) is brought nearer to
// live by an acceleration, and what it receives keeps the timing strict televisions check
// across it. Root only.
#include "KRVNDLNA/facade/KorvaneTV.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "engine/MPEG2TSEncoder.h"
#include "engine/SampleProcessor.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/ProgramClockTiming.h"
#include "tests/engine/RealTimeSession.h"
#include "tests/engine/ReceivedStream.h"
#include "tests/engine/StreamReader.h"
#include "tests/fakes/FakeDLNARenderer.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using enginetest::waitUntil;

// The family comes from the model: the capabilities list files it under "SamsungTV".
const tavtest::FakeDLNARenderer::Identity kTelevision{"5e2f1a00-7a11-4c0e-9a6b-0000000052b2", "[TV] Samsung Q60",
                                                      "Samsung Electronics", "QE55Q60RAT"};

// The presentation time (90 kHz) of the first picture a decoder gets out of the bytes.
std::optional<uint64_t> firstPicturePTS(const std::vector<uint8_t>& body)
{
    tavtest::TempDir dir;
    const auto file = dir / "received.ts";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    }
    const auto probe = enginetest::shell("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 " +
                                         file.string());
    const size_t digits = probe.output.find_first_of("0123456789");
    if (probe.status != 0 || digits == std::string::npos) return std::nullopt;
    return std::strtoull(probe.output.c_str() + digits, nullptr, 10);
}

// The program's session to a Samsung television on the rig, as the program runs it: the real
// engine on a private X server showing moving pictures, the device layer started through its
// facade by the device manager, the television's renderer in a network namespace. Everything
// ends with it, also after a failed assertion, as the program quits.
class SamsungSessionRig {
public:
    static std::string unavailableReason()
    {
        if (auto why = tavtest::NetnsRig::unavailableReason(); !why.empty()) return why;
        if (auto why = tavtest::XvfbServer::unavailableReason(); !why.empty()) return why;
        if (KorvaneTV::status() != 0) return "the device layer starts once per process: this needs a process of its own";
        return {};
    }

    // Starts the session and waits until the television plays it; an error text when a step
    // failed. `prepareTelevision` sets the television up before it is found.
    std::string start(const std::function<void(tavtest::FakeDLNARenderer&)>& prepareTelevision = nullptr)
    {
        rig_ = std::make_unique<tavtest::NetnsRig>();
        if (!rig_->ok()) return rig_->error();
        std::thread([&] {
            if (rig_->enterTv()) {
                tv_ = std::make_unique<tavtest::FakeDLNARenderer>(tavtest::NetnsRig::kTvAddress, kTelevision,
                                                                  TAV_UPNP_FIXTURES "/scpd");
            }
        }).join();
        if (!tv_ || !tv_->ok()) return "the television did not start";
        if (prepareTelevision) prepareTelevision(*tv_);
        // What starts from here on (the display, the main loop, the device layer's threads)
        // runs in the rig's network namespace, which the test's thread has moved into.
        x_.emplace(1280, 720);
        if (!x_->ok()) return x_->error();
        ::setenv("DISPLAY", x_->displayName().c_str(), 1);
        pictures_ = x_->startMovingPictures();
        if (pictures_ <= 0) return "no moving pictures";
        platform::UserDefaults::standardUserDefaults().setBool("enableAudio", false);

        // The device layer as the program starts it: making the device manager starts it
        // through the facade, with the engine as its delegate.
        auto& layer = KorvaneTV_DevicesAndMedia::sharedInstance();
        main_.emplace();
        session_ = std::make_unique<enginetest::EngineUnderTest>(layer, *main_);
        quit_ = std::make_unique<enginetest::DeviceLayerQuit>(*main_, engine(), layer, [this] {
            x_->stop(pictures_);
            tv_.reset();
            rig_.reset();
        });
        std::shared_ptr<KRVNRendererDevice> device;
        const bool found = waitUntil(
            [&] {
                for (const auto& listed : layer.detectedMediaRenderers()) {
                    if (listed->uuid() == kTelevision.uuid) device = listed;
                }
                return device != nullptr;
            },
            30s);
        if (!found) return "the television was not found";
        if (device->alias() != "SamsungTV") return "the television's alias is " + device->alias().value_or("none");

        main_->run([&] {
            session_->manager().setCurrentDevice(device);
            engine().startMirroring();
        });
        if (!waitUntil([&] { return tv_->transportState() == "PLAYING"; }, 30s)) return "the television was never told to play";
        url_ = tv_->currentURI();
        if (url_.find("/mirror/") == std::string::npos) return "the television was told to play " + url_;
        return {};
    }

    MirroringEngine& engine() { return session_->engine(); }
    std::vector<int> errors() const { return session_->errors(); }
    const std::string& url() const { return url_; }
    // The television's player, pulling the URL it was given from the television's address.
    std::unique_ptr<enginetest::StreamReader> playerOfTheTelevision()
    {
        auto player = enginetest::readerOfURL(url_, [this] { return rig_->enterTv(); });
        player->start();
        return player;
    }

private:
    tavtest::PulseAudioServer::Absent noSoundServer_;
    std::unique_ptr<tavtest::NetnsRig> rig_;
    std::unique_ptr<tavtest::FakeDLNARenderer> tv_;
    std::optional<tavtest::XvfbServer> x_;
    pid_t pictures_ = -1;
    std::optional<enginetest::MainLoopThread> main_;
    std::unique_ptr<enginetest::EngineUnderTest> session_;
    std::unique_ptr<enginetest::DeviceLayerQuit> quit_;
    std::string url_;
};

// Each acceleration of the session's stream as the sample processor runs it: where the
// program clock stands (90 kHz) when its window opens, and when (host clock) the window opens
// and the first picture past it comes; sampled on a thread of its own.
class AccelerationWindows {
public:
    struct Window {
        uint64_t clock = 0; // 90 kHz
        uint64_t start = 0; // host-clock nanoseconds
        uint64_t end = 0;   // 0 while it lasts
    };

    explicit AccelerationWindows(MirroringEngine& engine)
        : thread_([this, &engine] {
              while (!done_) {
                  if (const auto processor = engine.sampleProcessor()) {
                      const uint64_t start = processor->currentPlaybackAccelerationStartTime();
                      const uint64_t origin =
                          processor->startPlaybackTime() + processor->playbackAccelerationAccumulatedTime();
                      const uint64_t lastEnd = processor->lastPlaybackAccelerationEndTime();
                      std::lock_guard lock(mutex_);
                      // The first look at each window: at its end the accumulated time
                      // moves on before the window closes.
                      if (start > origin && !windows_.contains(start)) {
                          windows_[start] = Window{(start - origin) * 9 / 100'000, start, 0};
                      }
                      for (auto& [begun, window] : windows_) {
                          if (window.end == 0 && begun != start && lastEnd > begun) window.end = lastEnd;
                      }
                  }
                  std::this_thread::sleep_for(2ms);
              }
          })
    {
    }
    ~AccelerationWindows()
    {
        done_ = true;
        thread_.join();
    }
    std::vector<Window> windows()
    {
        std::lock_guard lock(mutex_);
        std::vector<Window> windows;
        for (const auto& [start, window] : windows_) windows.push_back(window);
        return windows;
    }
    std::vector<uint64_t> clocks()
    {
        std::vector<uint64_t> clocks;
        for (const auto& window : windows()) clocks.push_back(window.clock);
        return clocks;
    }

private:
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::map<uint64_t, Window> windows_; // by the window's start on the host clock
    std::thread thread_;
};

} // namespace

TEST(MirrorReconnectRig, ATelevisionThatOpensTheStreamAgainGetsTheLivePicture)
{
    if (const auto why = SamsungSessionRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    SamsungSessionRig rig;
    ASSERT_EQ(rig.start(), "");
    MirroringEngine& engine = rig.engine();
    const std::string url = rig.url();
    const auto context = KRVNHLSClient::sharedClient().contextWithID(url.substr(url.rfind('/') + 1));
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->shouldResetForEachConnection()) << "the family's connections join the running stream";

    // The stream's presentation time at this moment (90 kHz, with the packer's lead).
    const auto liveEdge = [&engine]() -> uint64_t {
        const auto processor = engine.sampleProcessor();
        if (!processor || processor->startPlaybackTime() == 0) return 0;
        const uint64_t origin = processor->startPlaybackTime() + processor->playbackAccelerationAccumulatedTime();
        return (platform::Clock::host().nowNanos() - origin) * 9 / 100'000 + MPEG2TSEncoder::kPTSOffsetTicks;
    };

    auto player = rig.playerOfTheTelevision();
    ASSERT_TRUE(waitUntil([&] { return player->body().size() > 100 * 188; }, 20s)) << "the stream never came";
    ASSERT_TRUE(waitUntil([&] { return engine.currentState() == MirroringEngineStateMirroring; }, 10s));
    std::this_thread::sleep_for(8s);

    struct Case {
        const char* name;
        std::chrono::milliseconds away;
        bool probedMeanwhile; // another connection reads a moment meanwhile, and its pulls compact the store
    };
    for (const Case& c : {Case{"opens it again 2 s later", 2000ms, false}, Case{"opens it again at once", 0ms, false},
                          Case{"opens it again after a compaction", 2000ms, true}}) {
        SCOPED_TRACE(c.name);
        player->stop(); // the television drops the stream
        const auto dropped = std::chrono::steady_clock::now();
        if (c.probedMeanwhile) {
            const uint64_t droppedBefore = context->droppedLength();
            context->setCompactionThreshold(1 << 20);
            const auto probe = rig.playerOfTheTelevision();
            std::this_thread::sleep_for(700ms);
            probe->stop();
            EXPECT_GT(context->droppedLength(), droppedBefore) << "the store was compacted while the television was away";
        }
        std::this_thread::sleep_until(dropped + c.away);
        const uint64_t cameBack = liveEdge();
        player = rig.playerOfTheTelevision();
        std::this_thread::sleep_for(4s);
        const auto first = firstPicturePTS(player->body());
        ASSERT_TRUE(first) << "nothing decodable in " << player->body().size() << " bytes";
        const double behind = (static_cast<double>(cameBack) - static_cast<double>(*first)) / 90'000;
        std::printf("%s: the first picture %.2f s from the live edge\n", c.name, -behind);
        EXPECT_LT(std::abs(behind), 1.0) << "the first picture is " << behind << " s from the live edge (PTS "
                                        << *first / 90'000.0 << " s, the edge at " << cameBack / 90'000.0 << " s)";
        enginetest::expectDecodesFromItsStart(player->body());
        // It plays on before it drops the stream again.
        std::this_thread::sleep_for(4s);
    }

    // The last connection plays on: 20 s of the stream as the television gets it keep the
    // timing that strict televisions check.
    std::this_thread::sleep_for(12s);
    const std::vector<uint8_t> played = player->body();
    player->stop();
    const auto timing = enginetest::measureProgramClock(played);
    EXPECT_GE(timing.seconds, 19.0);
    enginetest::expectStrictTiming(timing);
    EXPECT_TRUE(rig.errors().empty()) << "error code " << rig.errors().front();
}

// A television that buffers long: it shows its first picture (its position starts to run)
// 10 s after it began to pull the stream. The session accelerates to bring it nearer to
// live; while the window lasts the television's reads keep getting bytes (a player gives up
// after a few seconds without any), the program clock it receives runs on across the
// dropped time without going back, its PCRs come at most 100 ms apart, no PES presents
// before the clock, and ffprobe decodes all of it.
TEST(MirrorReconnectRig, ATelevisionThatPlaysLateIsAcceleratedAndItsClockNeverGoesBack)
{
    if (const auto why = SamsungSessionRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    enginetest::LogReader log;
    SamsungSessionRig rig;
    ASSERT_EQ(rig.start([](tavtest::FakeDLNARenderer& tv) { tv.startPlayingAfter(10s); }), "");
    AccelerationWindows windows(rig.engine());
    auto player = rig.playerOfTheTelevision();
    ASSERT_TRUE(waitUntil([&] { return player->body().size() > 100 * 188; }, 20s)) << "the stream never came";
    ASSERT_TRUE(waitUntil([&] { return log.count("Finished acceleration") > 0; }, 60s))
        << "no acceleration finished; the log:\n" << log.sinceStart();
    const std::string text = log.sinceStart();
    const size_t decided = text.find("sec late, accelerating by");
    ASSERT_NE(decided, std::string::npos) << "no acceleration for the television's lag";
    const size_t lineStart = text.find_last_of('\n', decided) + 1; // 0 when it is the first line
    std::printf("%s\n", text.substr(lineStart, text.find('\n', decided) - lineStart).c_str());
    ASSERT_FALSE(windows.clocks().empty());
    // The television plays on for 5 s of stream after the acceleration.
    const uint64_t accelerated = windows.clocks().back();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto last = enginetest::lastPCRReceived(player->body());
            return last && *last > accelerated + 5 * 90'000;
        },
        30s))
        << "the stream did not go on after the acceleration";
    const std::vector<uint8_t> played = player->body();
    const auto arrivals = player->arrivals();
    player->stop();
    for (const auto& window : windows.windows()) {
        ASSERT_NE(window.end, 0u) << "a window that never ended";
        // The host clock is CLOCK_MONOTONIC, as the steady clock is here.
        const auto waited =
            enginetest::longestWaitFor(arrivals, std::chrono::steady_clock::time_point{std::chrono::nanoseconds(window.start)},
                                       std::chrono::steady_clock::time_point{std::chrono::nanoseconds(window.end)});
        std::printf("A window of %.2f s: the television's reads waited up to %.0f ms\n",
                    static_cast<double>(window.end - window.start) / 1e9, static_cast<double>(waited.count()) / 1e6);
        EXPECT_LE(waited, 500ms) << "the television got no byte for " << waited.count() / 1'000'000
                                 << " ms of an acceleration's window";
    }
    const auto timing = enginetest::measureProgramClock(played, windows.clocks());
    enginetest::expectStrictTiming(timing);
    enginetest::expectDecodesFromItsStart(played);
    EXPECT_TRUE(rig.errors().empty()) << "error code " << rig.errors().front();
}
