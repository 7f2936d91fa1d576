// Glass-to-glass latency of the mirror stream at 1080p30 on a private X server, ours beside
// the ffmpeg command line in the same run. A painter puts a numbered pattern on the screen
// about every 250 ms; a probe that plays the television reads the stream over HTTP,
// demultiplexes it itself and decodes every access unit the moment its bytes are there,
// and notes when each pattern first shows in a decoded picture. Per stream: the median and
// p99 of paint-to-picture, the pictures delivered per second and the changes never shown.
// Once on a still screen, once with a band under the pattern that changes at 60 Hz.
//
// Ours: a whole session (capture, x264, transport stream) to a television that the
// engine asked to play; the probe is that television's first and only reader of
// "/mirror/<context>" on the local HTTP server. The peer: x11grab → libx264
// ultrafast/zerolatency → MPEG-TS served with -listen 1, on the same display.
//
// The machine is shared: run it several times and compare medians.
#include "bench/BenchTelevision.h"
#include "bench/PatternPainter.h"
#include "bench/StreamProbe.h"
#include "engine/DMRManager.h"
#include "engine/MPEG2TSEncoder.h"
#include "engine/MirroringEngine.h"
#include "engine/SampleProcessor.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "platform/AsioMainLoop.h"
#include "platform/Clock.h"
#include "platform/DisplayConfiguration.h"
#include "platform/ProgramLocation.h"
#include "platform/ThreadPriority.h"
#include "platform/UserDefaults.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Each stream is watched this long per kind of content and round (the first argument
// overrides it, in seconds), in this many rounds (the second argument): ours and the peer
// take turns going first, so that a change in the machine's load during the run weighs on
// both alike. 120 changes per stream and kind of content.
std::chrono::seconds runTime{15};
int rounds = 2;
// Pictures decoded before the first change counts (the stream's start-up).
constexpr auto kWarmUp = 3s;
// Changes come every 250 ms on average, a little earlier or later at random so that they
// fall at every phase of the frame grid.
constexpr int kChangeIntervalMs = 250;
constexpr int kChangeJitterMs = 20;

struct Sighting {
    uint64_t bytesAt = 0;
    uint64_t decodedAt = 0;
    int64_t pts = -1;
};

struct Figures {
    std::vector<double> latencies; // ms
    size_t changes = 0;
    size_t lost = 0;
    double picturesPerSecond = 0;
    bench::StreamProbe::Result probe;
    // Ours only: where the time went, per shown change (ms): paint to the frame's capture
    // slot, capture slot to the access unit's last byte, last byte to the decoded picture.
    std::vector<double> toCapture;
    std::vector<double> toBytes;
    std::vector<double> toPicture;
    // Pictures decoded between a change and its first sighting: still the old pattern, or
    // none readable (an encoder that has not yet caught up with the change).
    uint64_t oldPictures = 0;
    uint64_t unreadablePictures = 0;
    // Changes shown later than 60 ms: when they were painted, in seconds after the stream's
    // first picture, and their latency (ms).
    std::vector<std::pair<double, double>> slow;
};

void add(Figures& into, const Figures& more)
{
    const auto append = [](std::vector<double>& a, const std::vector<double>& b) { a.insert(a.end(), b.begin(), b.end()); };
    const double seconds = static_cast<double>(into.latencies.size() + into.lost);
    const double moreSeconds = static_cast<double>(more.latencies.size() + more.lost);
    into.picturesPerSecond = seconds + moreSeconds > 0
                                 ? (into.picturesPerSecond * seconds + more.picturesPerSecond * moreSeconds) /
                                       (seconds + moreSeconds)
                                 : 0;
    append(into.latencies, more.latencies);
    append(into.toCapture, more.toCapture);
    append(into.toBytes, more.toBytes);
    append(into.toPicture, more.toPicture);
    into.changes += more.changes;
    into.lost += more.lost;
    into.slow.insert(into.slow.end(), more.slow.begin(), more.slow.end());
    into.oldPictures += more.oldPictures;
    into.unreadablePictures += more.unreadablePictures;
    auto& p = into.probe;
    const auto& q = more.probe;
    if (p.error.empty()) {
        p.error = q.error;
    }
    p.accessUnits += q.accessUnits;
    p.pictures += q.pictures;
    p.refused += q.refused;
    p.splitAccessUnits += q.splitAccessUnits;
    p.bytes += q.bytes;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[index];
}

// Watches one stream while the painter changes the screen. captureTimeOfPTS (may be empty)
// turns a picture's PTS into the CLOCK_MONOTONIC instant of its capture slot.
Figures watchStream(bench::PatternPainter& painter, uint16_t port, const std::string& path, bool moving,
                    const std::function<uint64_t(int64_t)>& captureTimeOfPTS)
{
    Figures figures;
    std::mutex mutex;
    std::map<uint32_t, Sighting> seen; // code → first picture showing it
    std::optional<uint32_t> last;
    std::vector<uint64_t> pictureTimes;
    std::vector<std::pair<uint64_t, bool>> readable; // decodedAt, showed a code
    std::atomic<bool> stop{false};

    if (moving) {
        painter.startMovingBand();
    }
    painter.paint(0);
    auto probe = std::async(std::launch::async, [&] {
        // The probe is the instrument, not the subject: it runs above both senders' threads
        // where allowed, so that neither figure includes time it waited for a processor.
        platform::ThreadPriority::raiseCurrentThread(15);
        return bench::StreamProbe::watch("127.0.0.1", port, path, stop, [&](const bench::StreamProbe::Picture& p) {
            const auto code = bench::PatternPainter::codeInPicture(p.luma, p.lineSize, p.width, p.height);
            std::lock_guard lock(mutex);
            pictureTimes.push_back(p.decodedAt);
            readable.emplace_back(p.decodedAt, code.has_value());
            if (code && code != last) {
                seen.emplace(*code, Sighting{p.bytesAt, p.decodedAt, p.pts});
            }
            if (code) {
                last = code;
            }
        });
    });
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(mutex);
            if (!pictureTimes.empty()) {
                break;
            }
        }
        if (probe.wait_for(50ms) == std::future_status::ready) {
            break;
        }
    }
    std::this_thread::sleep_for(kWarmUp);

    std::mt19937 random(7);
    std::uniform_int_distribution<int> jitter(-kChangeJitterMs, kChangeJitterMs);
    std::vector<std::pair<uint32_t, uint64_t>> painted;
    const uint64_t from = platform::Clock::monotonicNanos();
    const uint64_t until = from + static_cast<uint64_t>(std::chrono::nanoseconds(runTime).count());
    auto due = std::chrono::steady_clock::now();
    for (uint32_t code = 1; platform::Clock::monotonicNanos() < until && code < bench::PatternPainter::kCodes; ++code) {
        due += std::chrono::milliseconds(kChangeIntervalMs + jitter(random));
        std::this_thread::sleep_until(due);
        if (const auto at = painter.paint(code)) {
            painted.emplace_back(code, *at);
        }
    }
    std::this_thread::sleep_for(1s);
    const uint64_t to = platform::Clock::monotonicNanos();
    stop = true;
    figures.probe = probe.get();
    painter.stopMovingBand();

    std::lock_guard lock(mutex);
    figures.changes = painted.size();
    for (const auto& [code, at] : painted) {
        const auto found = seen.find(code);
        if (found == seen.end() || found->second.decodedAt < at) {
            ++figures.lost;
            continue;
        }
        const Sighting& s = found->second;
        for (const auto& [when, showed] : readable) {
            if (when > at && when < s.decodedAt) {
                ++(showed ? figures.oldPictures : figures.unreadablePictures);
            }
        }
        figures.latencies.push_back(static_cast<double>(s.decodedAt - at) / 1e6);
        if (figures.latencies.back() > 60 && !pictureTimes.empty()) {
            figures.slow.emplace_back(static_cast<double>(at - pictureTimes.front()) / 1e9, figures.latencies.back());
        }
        if (captureTimeOfPTS && s.pts >= 0) {
            const auto captured = static_cast<double>(captureTimeOfPTS(s.pts));
            figures.toCapture.push_back((captured - static_cast<double>(at)) / 1e6);
            figures.toBytes.push_back((static_cast<double>(s.bytesAt) - captured) / 1e6);
            figures.toPicture.push_back(static_cast<double>(s.decodedAt - s.bytesAt) / 1e6);
        }
    }
    const auto counted = std::count_if(pictureTimes.begin(), pictureTimes.end(),
                                       [&](uint64_t t) { return t >= from && t < to; });
    figures.picturesPerSecond = static_cast<double>(counted) / (static_cast<double>(to - from) / 1e9);
    return figures;
}

// Our whole program's road for one stream: the engine, the device manager, the local HTTP
// server and a DLNA television whose renderer the engine asks to play; the probe reads the
// URL that television was given, as its first and only reader.
Figures watchOurs(bench::PatternPainter& painter, bool moving)
{
    platform::AsioMainLoop loop;
    platform::MainLoop::setMain(&loop);
    std::thread mainThread([&] { loop.run(); });
    const auto onMain = [&](const std::function<void()>& step) {
        std::promise<void> done;
        loop.post([&] {
            step();
            done.set_value();
        });
        done.get_future().wait();
    };

    std::atomic<uint16_t> port{0};
    std::promise<std::string> played;
    std::unique_ptr<bench::BenchTelevision> television;
    onMain([&] {
        television = std::make_unique<bench::BenchTelevision>(
            loop, [&port] { return "http://127.0.0.1:" + std::to_string(port.load()); },
            platform::ProgramLocation::besideExecutable(TAV_CAPABILITIES_LIST),
            [&played](const std::string& url) {
                try {
                    played.set_value(url);
                } catch (const std::future_error&) {
                    // told to play again: the first URL stands
                }
            });
    });
    std::unique_ptr<DMRManager> manager;
    MirroringEngine::Environment environment;
    environment.deviceLayer = television.get();
    environment.deviceManager = [&manager] { return manager.get(); };
    environment.isHardwareSuitableFor1080pStream = [] { return true; };
    auto engine = std::make_unique<MirroringEngine>(environment);
    engine->setCapturedDisplayID(platform::DisplayConfiguration::mainDisplayID());
    onMain([&] {
        manager = std::make_unique<DMRManager>(
            DMRManager::Environment{television.get(), engine.get(), engine.get(), [] { return false; }});
        manager->setCurrentDevice(television->device());
    });
    KRVNHTTPServer::Options options;
    options.firstPort = 0;
    options.bindAddress = "127.0.0.1";
    options.delegate = engine.get();
    options.hlsClient = &KRVNHLSClient::sharedClient();
    options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
    KRVNHTTPServer server(options);
    Figures figures;
    if (server.start()) {
        port = server.port();
        onMain([&] { engine->startMirroring(); });
        auto url = played.get_future();
        if (url.wait_for(30s) == std::future_status::ready) {
            const std::string prefix = "http://127.0.0.1:" + std::to_string(port.load());
            const std::string told = url.get();
            const auto captureTimeOfPTS = [&engine](int64_t pts) -> uint64_t {
                const auto processor = engine->sampleProcessor();
                if (!processor) {
                    return 0;
                }
                const auto ticks = static_cast<uint64_t>(pts) - MPEG2TSEncoder::kPTSOffsetTicks;
                return processor->startPlaybackTime() + processor->playbackAccelerationAccumulatedTime() +
                       ticks * 100'000 / 9;
            };
            if (told.rfind(prefix, 0) == 0) {
                figures = watchStream(painter, port, told.substr(prefix.size()), moving, captureTimeOfPTS);
            } else {
                figures.probe.error = "the television was told to play " + told;
            }
        } else {
            figures.probe.error = "the television was never told to play";
        }
    } else {
        figures.probe.error = "the server did not start";
    }
    server.stop();
    onMain([&] {
        engine->stopStreamGeneration();
        manager.reset();
        television.reset();
    });
    loop.stop();
    mainThread.join();
    engine.reset();
    platform::MainLoop::setMain(nullptr);
    return figures;
}

Figures watchFFmpeg(tavtest::XvfbServer& x, bench::PatternPainter& painter, bool moving)
{
    const auto port = static_cast<uint16_t>(18000 + ::getpid() % 1000);
    ChildOptions inPath;
    inPath.searchPath = true;
    const pid_t pid = spawnChild({"ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-video_size", "1920x1080",
                                  "-framerate", "30", "-i", x.displayName(), "-c:v", "libx264", "-preset", "ultrafast",
                                  "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-b:v", "9M", "-maxrate", "9M",
                                  "-bufsize", "300k", "-f", "mpegts", "-listen", "1",
                                  "http://127.0.0.1:" + std::to_string(port)},
                                 inPath);
    if (pid < 0) {
        Figures none;
        none.probe.error = "ffmpeg cannot run";
        return none;
    }
    auto figures = watchStream(painter, port, "/", moving, {});
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return figures;
}

void printFigures(const char* content, const Figures& ours, const Figures& peer)
{
    const auto line = [&](const char* figure, double a, double b) {
        std::printf("%s, %s: ours %.1f, ffmpeg command line %.1f, ratio %.2f\n", content, figure, a, b,
                    b > 0 ? a / b : 0.0);
    };
    line("glass-to-glass latency median (ms)", percentile(ours.latencies, 0.5), percentile(peer.latencies, 0.5));
    line("glass-to-glass latency p99 (ms)", percentile(ours.latencies, 0.99), percentile(peer.latencies, 0.99));
    line("pictures delivered per second", ours.picturesPerSecond, peer.picturesPerSecond);
    std::printf("%s, changes never shown: ours %zu of %zu, ffmpeg command line %zu of %zu\n", content, ours.lost,
                ours.changes, peer.lost, peer.changes);
    std::printf("%s, ours from paint to capture slot, to the last byte, to the picture (median ms): %.1f, %.1f, %.1f\n",
                content, percentile(ours.toCapture, 0.5), percentile(ours.toBytes, 0.5),
                percentile(ours.toPicture, 0.5));
    for (size_t i = 0; i < ours.toCapture.size(); ++i) {
        const double total = ours.toCapture[i] + ours.toBytes[i] + ours.toPicture[i];
        if (total > 60) {
            std::fprintf(stderr, "%s, slow change of ours: %.1f ms = %.1f to slot + %.1f to bytes + %.1f to picture\n",
                         content, total, ours.toCapture[i], ours.toBytes[i], ours.toPicture[i]);
        }
    }
    for (const auto* figures : {&ours, &peer}) {
        for (const auto& [at, latency] : figures->slow) {
            std::fprintf(stderr, "%s, %s: a change painted %.2f s after the first picture showed after %.1f ms\n",
                         content, figures == &ours ? "ours" : "ffmpeg command line", at, latency);
        }
        const auto& probe = figures->probe;
        std::fprintf(stderr,
                     "%s, %s: %llu pictures still old and %llu unreadable before a change showed; %s%llu access units, %llu pictures, %llu refused, %llu split, %llu bytes\n", content,
                     figures == &ours ? "ours" : "ffmpeg command line",
                     static_cast<unsigned long long>(figures->oldPictures),
                     static_cast<unsigned long long>(figures->unreadablePictures), probe.error.empty() ? "" : (probe.error + "; ").c_str(),
                     static_cast<unsigned long long>(probe.accessUnits), static_cast<unsigned long long>(probe.pictures),
                     static_cast<unsigned long long>(probe.refused),
                     static_cast<unsigned long long>(probe.splitAccessUnits),
                     static_cast<unsigned long long>(probe.bytes));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::atoi(argv[1]) > 0) {
        runTime = std::chrono::seconds(std::atoi(argv[1]));
    }
    if (argc > 2 && std::atoi(argv[2]) > 0) {
        rounds = std::atoi(argv[2]);
    }
    // Settings, logs and caches of the run stay in a folder of its own.
    const tavtest::TempDir home("mirror-latency-bench");
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        ::setenv(variable, (home / variable).c_str(), 1);
    }
    if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) {
        std::printf("mirror latency: skipped (%s)\n", reason.c_str());
        return 0;
    }
    tavtest::XvfbServer x(1920, 1080);
    if (!x.ok()) {
        std::printf("mirror latency: skipped (%s)\n", x.error().c_str());
        return 0;
    }
    ::setenv("DISPLAY", x.displayName().c_str(), 1);
    platform::UserDefaults::standardUserDefaults().setBool("enableAudio", false);
    bench::PatternPainter painter(x.displayName());
    if (!painter.ok()) {
        std::printf("mirror latency: skipped (cannot paint on %s)\n", x.displayName().c_str());
        return 0;
    }

    for (const bool moving : {false, true}) {
        Figures ours;
        Figures peer;
        for (int round = 0; round < rounds; ++round) {
            if (round % 2 == 0) {
                add(ours, watchOurs(painter, moving));
                add(peer, watchFFmpeg(x, painter, moving));
            } else {
                add(peer, watchFFmpeg(x, painter, moving));
                add(ours, watchOurs(painter, moving));
            }
        }
        printFigures(moving ? "moving band" : "still screen", ours, peer);
        std::fflush(stdout);
    }
    // A player that waits for presentation time adds the stream's PTS lead over its PCR.
    std::printf("PTS lead over PCR, not in the figures above (ms): ours %llu (packer), ffmpeg command line 700 "
                "(mpegts muxer default max_delay)\n",
                static_cast<unsigned long long>(MPEG2TSEncoder::kPTSOffsetTicks / 90));
    return 0;
}
