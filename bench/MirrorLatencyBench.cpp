// Glass-to-glass latency of the mirror stream at 1080p30 on a private X server, ours beside
// the ffmpeg command line in the same run. A painter puts a numbered pattern on the screen
// about every 250 ms; a probe that plays the television reads the stream over HTTP,
// demultiplexes it itself and decodes every access unit the moment its bytes are there,
// and notes when each pattern first shows in a decoded picture. Per stream: the median and
// p99 of paint-to-picture, the pictures delivered per second and the changes never shown.
// Once on a still screen, once with a band under the pattern that changes at 60 Hz.
//
// Ours is the program as a user runs it: `tavrimo --mirror=<family>` with default settings
// (so its sound is generated silence), against a television of each family the program
// drives on its main roads, in a network namespace of its own: the rig's Fire TV (its
// receiver's renderer, played by gmediarender) and a Samsung DLNA television (rygel's
// stricter renderer posing as one). The probe reads the URL that television was told to
// play, over loopback, as the stream's first reader; the television joins as the second.
// The peer: x11grab → libx264 ultrafast/zerolatency → MPEG-TS served with -listen 1, on
// the same display. Each stream is watched in alternating rounds (ours first, then the
// peer first, ...); the figures are the medians of the rounds' figures.
//
// With --in-process, a second line per content runs the engine inside the bench against a
// scripted DLNA television ("SharpTV"): no program start, no television reading beside the
// probe.
//
// Needs root (network namespaces), Xvfb, ffmpeg, gmediarender and rygel; otherwise it says
// it was skipped. Usage: mirror_latency_bench [seconds per stream and round] [rounds]
// [--family=FireTV|SamsungTV]... [--no-family] [--in-process]
// [--logs=DIR (keeps the log of each program run there)]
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
#include "tests/rig/FakeFireTV.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Each stream is watched this long per kind of content and round (the first argument
// overrides it, in seconds), in this many rounds (the second argument): ours and the peer
// take turns going first, so that a change in the machine's load during the run weighs on
// both alike. 60 changes per stream, kind of content and round.
std::chrono::seconds runTime{15};
int rounds = 3;
// Where each program run's log is kept (--logs=DIR); nowhere when empty.
std::filesystem::path keptLogs;
// Pictures decoded before the first change counts (the stream's start-up).
constexpr auto kWarmUp = 3s;
// Changes come every 250 ms on average, a little earlier or later at random so that they
// fall at every phase of the frame grid.
constexpr int kChangeIntervalMs = 250;
constexpr int kChangeJitterMs = 20;

// The television families of the program's main roads: the name given to --mirror (the
// family's alias) and how the figures call it.
struct Family {
    std::string alias;
    std::string title;
};

// Lines of the program's log worth counting per run: where frames were skipped, dropped
// or sent late, and stream time skipped to catch up with a lagging television.
const std::vector<std::pair<std::string, std::string>> kLogMarks = {
    {"The frame tick came", "late frame ticks"},
    {"stale frames were skipped", "encoder skips"},
    {"frames behind, dropping", "encoder queue full"},
    {"Inject", "stall fillings"},
    {"We probably have HPC issues", "ticks scheduled late"},
    {"delivering stream data with a", "late deliveries"},
    {"found no place to start decoding", "joins at the live edge"},
    {"called when a video frame is not available", "ticks without a picture"},
    {"Finished acceleration", "accelerations (stream time skipped)"},
};

struct Sighting {
    uint64_t bytesAt = 0;
    uint64_t decodedAt = 0;
    uint64_t capturedAt = 0; // the picture's capture slot, 0 when unknown
};

// One stream watched once.
struct Figures {
    std::vector<double> latencies; // ms
    size_t changes = 0;
    size_t lost = 0;
    double picturesPerSecond = 0;
    bench::StreamProbe::Result probe;
    // Where the time went, per shown change (ms): paint to the frame's capture slot, capture
    // slot to the access unit's last byte, last byte to the decoded picture (ours only).
    std::vector<double> toCapture;
    std::vector<double> toBytes;
    std::vector<double> toPicture;
    // Pictures decoded between a change and its first sighting: still the old pattern, or
    // none readable (an encoder that has not yet caught up with the change).
    uint64_t oldPictures = 0;
    uint64_t unreadablePictures = 0;
    // Changes shown later than 60 ms: when they were painted, in seconds after the stream's
    // first picture, their latency and (ours) its three parts as above (ms).
    struct Slow {
        double at = 0;
        double latency = 0;
        std::optional<std::array<double, 3>> parts;
    };
    std::vector<Slow> slow;
    // Changes never shown: their code, when they were painted (s after the first picture),
    // when a picture showed their code before the paint (ms before it; 0 when none did), and
    // what the pictures decoded from 50 ms before to 300 ms after showed (ms after the
    // paint, code or -1 for none readable).
    struct Lost {
        uint32_t code = 0;
        double at = 0;
        double seenBefore = 0;
        std::vector<std::pair<double, int>> around;
    };
    std::vector<Lost> lostChanges;
    // The program's own account of the run (counts of kLogMarks) and its stream settings.
    std::map<std::string, size_t> logMarks;
    std::string settings;
};

template <typename... Arguments>
std::string fmt(const char* format, Arguments... arguments)
{
    char text[96];
    std::snprintf(text, sizeof text, format, arguments...);
    return text;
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

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Watches one stream while the painter changes the screen. captureTimeOf (may be empty)
// turns a decoded picture into the CLOCK_MONOTONIC instant of its capture slot.
Figures watchStream(bench::PatternPainter& painter, const std::string& host, uint16_t port, const std::string& path,
                    bool moving, const std::function<uint64_t(const bench::StreamProbe::Picture&)>& captureTimeOf)
{
    Figures figures;
    std::mutex mutex;
    std::map<uint32_t, Sighting> seen; // code → first picture showing it
    std::optional<uint32_t> last;
    std::vector<uint64_t> pictureTimes;
    std::vector<std::pair<uint64_t, int>> readable; // decodedAt, the code shown or -1
    std::atomic<bool> stop{false};

    if (moving) {
        painter.startMovingBand();
    }
    // The codes go on from stream to stream, so that a first picture taken just before this
    // stream's first paint (the previous stream's last code) is never taken for a change of
    // this one.
    static uint32_t nextCode = 0;
    painter.paint(nextCode);
    auto probe = std::async(std::launch::async, [&] {
        // The probe is the instrument, not the subject: it runs above both senders' threads
        // where allowed, so that neither figure includes time it waited for a processor.
        platform::ThreadPriority::raiseCurrentThread(15);
        return bench::StreamProbe::watch(host, port, path, stop, [&](const bench::StreamProbe::Picture& p) {
            const auto code = bench::PatternPainter::codeInPicture(p.luma, p.lineSize, p.width, p.height);
            std::lock_guard lock(mutex);
            pictureTimes.push_back(p.decodedAt);
            readable.emplace_back(p.decodedAt, code ? static_cast<int>(*code) : -1);
            if (code && code != last) {
                seen.emplace(*code, Sighting{p.bytesAt, p.decodedAt, captureTimeOf ? captureTimeOf(p) : 0});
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
    while (platform::Clock::monotonicNanos() < until) {
        due += std::chrono::milliseconds(kChangeIntervalMs + jitter(random));
        std::this_thread::sleep_until(due);
        nextCode = (nextCode + 1) % bench::PatternPainter::kCodes;
        if (const auto at = painter.paint(nextCode)) {
            painted.emplace_back(nextCode, *at);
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
            std::vector<std::pair<double, int>> around;
            for (const auto& [when, shown] : readable) {
                if (when + 50'000'000 > at && when < at + 300'000'000) {
                    around.emplace_back((static_cast<double>(when) - static_cast<double>(at)) / 1e6, shown);
                }
            }
            figures.lostChanges.push_back(
                {code,
                 pictureTimes.empty() ? 0.0 : (static_cast<double>(at) - static_cast<double>(pictureTimes.front())) / 1e9,
                 found == seen.end() ? 0.0 : static_cast<double>(at - found->second.decodedAt) / 1e6, std::move(around)});
            continue;
        }
        const Sighting& s = found->second;
        for (const auto& [when, shown] : readable) {
            if (when > at && when < s.decodedAt) {
                ++(shown >= 0 ? figures.oldPictures : figures.unreadablePictures);
            }
        }
        figures.latencies.push_back(static_cast<double>(s.decodedAt - at) / 1e6);
        std::optional<std::array<double, 3>> parts;
        if (s.capturedAt != 0) {
            const auto captured = static_cast<double>(s.capturedAt);
            parts = std::array<double, 3>{(captured - static_cast<double>(at)) / 1e6,
                                          (static_cast<double>(s.bytesAt) - captured) / 1e6,
                                          static_cast<double>(s.decodedAt - s.bytesAt) / 1e6};
            figures.toCapture.push_back((*parts)[0]);
            figures.toBytes.push_back((*parts)[1]);
            figures.toPicture.push_back((*parts)[2]);
        }
        if (figures.latencies.back() > 60 && !pictureTimes.empty()) {
            figures.slow.push_back(
                {static_cast<double>(at - pictureTimes.front()) / 1e9, figures.latencies.back(), parts});
        }
    }
    const auto counted = std::count_if(pictureTimes.begin(), pictureTimes.end(),
                                       [&](uint64_t t) { return t >= from && t < to; });
    figures.picturesPerSecond = static_cast<double>(counted) / (static_cast<double>(to - from) / 1e9);
    return figures;
}

// Our packer stamps each PCR with the clock when the packet is written and runs its PTS
// a fixed lead ahead of the same clock: a picture's capture slot from the stream alone.
uint64_t ourCaptureTime(const bench::StreamProbe::Picture& picture)
{
    if (picture.pcrOrigin == 0 || picture.pts < static_cast<int64_t>(MPEG2TSEncoder::kPTSOffsetTicks)) {
        return 0;
    }
    const auto ticks = static_cast<uint64_t>(picture.pts) - MPEG2TSEncoder::kPTSOffsetTicks;
    return picture.pcrOrigin + ticks * 100'000 / 9;
}

// Reads a growing file from where the last call stopped.
class LogTail {
public:
    explicit LogTail(std::filesystem::path path) : path_(std::move(path)) {}

    // The complete lines added since the last call.
    std::vector<std::string> newLines()
    {
        std::vector<std::string> lines;
        std::ifstream in(path_, std::ios::binary);
        if (!in) {
            return lines;
        }
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t at = 0;
        for (size_t end; (end = chunk.find('\n', at)) != std::string::npos; at = end + 1) {
            lines.emplace_back(chunk, at, end - at);
        }
        offset_ += at;
        return lines;
    }

private:
    std::filesystem::path path_;
    uint64_t offset_ = 0;
};

// Ends a program started here: SIGTERM, then SIGKILL after the limit.
void endProgram(pid_t pid, std::chrono::seconds limit)
{
    ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The program as a user starts it, mirroring to the television of one family: fresh
// settings, the main display, `--mirror=<alias>`. The probe reads the URL that television
// was told to play, over loopback, as soon as it is known: before the television itself.
Figures watchProgram(const std::string& program, const std::string& display, const std::filesystem::path& folder,
                     const Family& family, bench::PatternPainter& painter, bool moving)
{
    Figures figures;
    std::error_code ec;
    for (const char* sub : {"config", "data", "cache", "runtime"}) {
        std::filesystem::create_directories(folder / sub, ec);
    }
    ::chmod((folder / "runtime").c_str(), 0700);
    ChildOptions options;
    options.environment = {{"DISPLAY", display},
                           {"XDG_CONFIG_HOME", folder / "config"},
                           {"XDG_DATA_HOME", folder / "data"},
                           {"XDG_CACHE_HOME", folder / "cache"},
                           {"XDG_RUNTIME_DIR", folder / "runtime"}};
    options.output = ChildStream::file(folder / "program.out");
    options.errors = options.output;
    // Signals meant for the bench's own group (a terminal's Ctrl-C) reach it only through
    // the bench, which ends it within its quit bound.
    options.newProcessGroup = true;
    const pid_t pid = spawnChild({program, "--mirror=" + family.alias}, options);
    if (pid < 0) {
        figures.probe.error = "the program cannot run";
        return figures;
    }
    LogTail log(folder / "data" / "KorvaneTV" / "korvanetv.log");
    const std::regex told("SetAVTransportURI:http://[0-9.]+:([0-9]+)(/mirror/[0-9a-f]+) ");
    std::optional<std::pair<uint16_t, std::string>> url;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!url && std::chrono::steady_clock::now() < until && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        for (const auto& line : log.newLines()) {
            std::smatch match;
            if (std::regex_search(line, match, told)) {
                url.emplace(static_cast<uint16_t>(std::stoi(match[1])), match[2]);
                break;
            }
        }
        if (!url) {
            std::this_thread::sleep_for(2ms);
        }
    }
    if (url) {
        figures = watchStream(painter, "127.0.0.1", url->first, url->second, moving, ourCaptureTime);
    } else {
        figures.probe.error = "the television was never told to play the mirror stream";
    }
    endProgram(pid, 20s);
    std::ifstream in(folder / "data" / "KorvaneTV" / "korvanetv.log");
    for (std::string line; std::getline(in, line);) {
        for (const auto& [mark, name] : kLogMarks) {
            if (line.find(mark) != std::string::npos) {
                ++figures.logMarks[name];
            }
        }
        if (const auto at = line.find("Video settings: width = "); at != std::string::npos) {
            figures.settings = line.substr(at + 16, line.find(", base") - at - 16);
        }
    }
    if (!keptLogs.empty()) {
        std::filesystem::create_directories(keptLogs, ec);
        std::filesystem::copy_file(folder / "data" / "KorvaneTV" / "korvanetv.log",
                                   keptLogs / (folder.filename().string() + "-" + family.alias + ".log"),
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
    std::filesystem::remove_all(folder, ec);
    return figures;
}

// The engine inside the bench, with the device manager, the local HTTP server and a DLNA
// television whose renderer the engine asks to play; the probe reads the URL that
// television was given, as its first and only reader.
Figures watchInProcess(bench::PatternPainter& painter, bool moving)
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
            if (told.rfind(prefix, 0) == 0) {
                figures = watchStream(painter, "127.0.0.1", port, told.substr(prefix.size()), moving, ourCaptureTime);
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
    // Its complaints when the probe hangs up at the end are no figure.
    inPath.errors = ChildStream::null();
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
    auto figures = watchStream(painter, "127.0.0.1", port, "/", moving, {});
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return figures;
}

// The rounds of one stream and one kind of content, and their medians.
struct Summary {
    double median = 0;
    double p99 = 0;
    double picturesPerSecond = 0;
    size_t lost = 0;
    size_t changes = 0;
};

Summary summarise(const std::vector<Figures>& runs)
{
    Summary summary;
    std::vector<double> medians;
    std::vector<double> p99s;
    std::vector<double> rates;
    for (const auto& run : runs) {
        medians.push_back(percentile(run.latencies, 0.5));
        p99s.push_back(percentile(run.latencies, 0.99));
        rates.push_back(run.picturesPerSecond);
        summary.lost += run.lost;
        summary.changes += run.changes;
    }
    summary.median = median(medians);
    summary.p99 = median(p99s);
    summary.picturesPerSecond = median(rates);
    return summary;
}

// The figures of one kind of content for one of our configurations beside the peer's.
void printFigures(const std::string& what, const std::vector<Figures>& oursRuns, const std::vector<Figures>& peerRuns)
{
    const Summary ours = summarise(oursRuns);
    const Summary peer = summarise(peerRuns);
    const auto line = [&](const char* figure, double a, double b) {
        std::printf("%s, %s: ours %.1f, ffmpeg command line %.1f, ratio %.2f\n", what.c_str(), figure, a, b,
                    b > 0 ? a / b : 0.0);
    };
    line("glass-to-glass latency median (ms)", ours.median, peer.median);
    line("glass-to-glass latency p99 (ms)", ours.p99, peer.p99);
    line("pictures delivered per second", ours.picturesPerSecond, peer.picturesPerSecond);
    std::printf("%s, changes never shown: ours %zu of %zu, ffmpeg command line %zu of %zu\n", what.c_str(), ours.lost,
                ours.changes, peer.lost, peer.changes);

    // Where ours spent its time, and each round on its own (diagnostics, to the error stream).
    std::vector<double> toCapture;
    std::vector<double> toBytes;
    std::vector<double> toPicture;
    for (const auto& run : oursRuns) {
        toCapture.insert(toCapture.end(), run.toCapture.begin(), run.toCapture.end());
        toBytes.insert(toBytes.end(), run.toBytes.begin(), run.toBytes.end());
        toPicture.insert(toPicture.end(), run.toPicture.begin(), run.toPicture.end());
    }
    std::fprintf(stderr, "%s, ours from paint to capture slot, to the last byte, to the picture (median ms): %.1f, %.1f, %.1f\n",
                 what.c_str(), percentile(toCapture, 0.5), percentile(toBytes, 0.5), percentile(toPicture, 0.5));
    for (const auto* runs : {&oursRuns, &peerRuns}) {
        const char* who = runs == &oursRuns ? "ours" : "ffmpeg command line";
        for (size_t round = 0; round < runs->size(); ++round) {
            const Figures& run = (*runs)[round];
            const auto& probe = run.probe;
            std::string marks;
            for (const auto& [name, count] : run.logMarks) {
                marks += ", " + std::to_string(count) + " " + name;
            }
            std::fprintf(stderr,
                         "%s, %s, round %zu: median %.1f ms, p99 %.1f ms, %.1f pictures/s, %zu of %zu lost, %llu "
                         "pictures still old and %llu unreadable before a change showed%s%s%s; %s%llu access units, "
                         "%llu pictures, %llu refused, %llu split, %llu bytes\n",
                         what.c_str(), who, round + 1, percentile(run.latencies, 0.5), percentile(run.latencies, 0.99),
                         run.picturesPerSecond, run.lost, run.changes,
                         static_cast<unsigned long long>(run.oldPictures),
                         static_cast<unsigned long long>(run.unreadablePictures),
                         run.settings.empty() ? "" : "; ", run.settings.c_str(), marks.c_str(),
                         probe.error.empty() ? "" : (probe.error + "; ").c_str(),
                         static_cast<unsigned long long>(probe.accessUnits), static_cast<unsigned long long>(probe.pictures),
                         static_cast<unsigned long long>(probe.refused),
                         static_cast<unsigned long long>(probe.splitAccessUnits),
                         static_cast<unsigned long long>(probe.bytes));
            for (const auto& lost : run.lostChanges) {
                std::string shown;
                for (const auto& [when, code] : lost.around) {
                    shown += fmt(" %.0f:%d", when, code);
                }
                std::fprintf(stderr,
                             "%s, %s, round %zu: change %u painted %.2f s after the first picture never showed%s; "
                             "pictures (ms after it: code)%s\n",
                             what.c_str(), who, round + 1, lost.code, lost.at,
                             lost.seenBefore > 0 ? fmt(" (its code was read %.0f ms before)", lost.seenBefore).c_str() : "",
                             shown.c_str());
            }
            for (const auto& slow : run.slow) {
                std::fprintf(stderr, "%s, %s, round %zu: a change painted %.2f s after the first picture showed after %.1f ms%s\n",
                             what.c_str(), who, round + 1, slow.at, slow.latency,
                             slow.parts ? fmt(" (%.1f to slot, %.1f to bytes, %.1f to picture)", (*slow.parts)[0],
                                              (*slow.parts)[1], (*slow.parts)[2])
                                              .c_str()
                                        : "");
            }
        }
    }
    std::fflush(stdout);
}

// Why the bench's screen can no longer be measured, empty while it can: its X server ended
// (the number would go to the next X server started on the machine), or another client
// of the machine changed its size. The X server is not reaped here: its owner does that.
std::string screenLost(const tavtest::XvfbServer& x, bench::PatternPainter& painter)
{
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(x.serverPid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
        return "the X server " + x.displayName() + " ended during the run";
    }
    const auto size = painter.screenSize();
    if (!size) {
        return "the X server " + x.displayName() + " no longer answers";
    }
    if (*size != std::pair<int, int>{1920, 1080}) {
        return "another client made the screen of " + x.displayName() + " " + std::to_string(size->first) + " x " +
               std::to_string(size->second);
    }
    return {};
}

std::string missingTool()
{
    for (const char* tool : {"ffmpeg", "gmediarender", "rygel", "curl"}) {
        if (tavtest::NetnsRig::toolPath(tool).find('/') == std::string::npos) {
            return std::string("needs ") + tool;
        }
    }
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<Family> families;
    bool inProcess = false;
    int numbers = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--in-process") {
            inProcess = true;
        } else if (argument.rfind("--family=", 0) == 0) {
            families.push_back({argument.substr(9), argument.substr(9)});
        } else if (argument.rfind("--logs=", 0) == 0) {
            keptLogs = argument.substr(7);
        } else if (argument == "--no-family") {
            families.push_back({});
        } else if (const int value = std::atoi(argument.c_str()); value > 0) {
            if (numbers++ == 0) {
                runTime = std::chrono::seconds(value);
            } else {
                rounds = value;
            }
        }
    }
    if (families.empty()) {
        families = {{"FireTV", "Fire TV"}, {"SamsungTV", "Samsung TV"}};
    }
    std::erase_if(families, [](const Family& family) { return family.alias.empty(); });
    for (auto& family : families) {
        if (family.alias == "FireTV") {
            family.title = "Fire TV";
        } else if (family.alias == "SamsungTV") {
            family.title = "Samsung TV";
        }
    }

    // Settings, logs and caches of the run stay in a folder of its own.
    const tavtest::TempDir home("mirror-latency-bench");
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        ::setenv(variable, (home / variable).c_str(), 1);
    }
    for (const auto& reason : {tavtest::NetnsRig::unavailableReason(), tavtest::XvfbServer::unavailableReason(), missingTool()}) {
        if (!reason.empty()) {
            std::printf("mirror latency: skipped (%s)\n", reason.c_str());
            return 0;
        }
    }
    const std::string program = platform::ProgramLocation::besideExecutable(TAV_PROGRAM);
    if (::access(program.c_str(), X_OK) != 0) {
        std::printf("mirror latency: skipped (no program at %s)\n", program.c_str());
        return 0;
    }
    // The televisions in the namespace the rig made; the program, the probe and the X server
    // in this thread's own. An X server started here listens on an abstract socket only this
    // namespace sees, which its clients try first: no X server started elsewhere on the
    // machine with the same number can answer them in its place.
    tavtest::NetnsRig rig;
    if (!rig.ok()) {
        std::printf("mirror latency: skipped (%s)\n", rig.error().c_str());
        return 0;
    }
    tavtest::XvfbServer x(1920, 1080);
    if (!x.ok()) {
        std::printf("mirror latency: skipped (%s)\n", x.error().c_str());
        return 0;
    }
    ::setenv("DISPLAY", x.displayName().c_str(), 1);
    platform::UserDefaults::standardUserDefaults().setBool("enableAudio", false);

    tavtest::FakeFireTV fireTV;
    for (const auto& family : families) {
        std::string error;
        if (family.alias == "FireTV") {
            error = fireTV.start(rig);
        } else if (family.alias == "SamsungTV") {
            // A Samsung television's renderer: its maker and a model number of the maker's kind.
            if (rig.startRygel("Rig Samsung TV", "Samsung Electronics", "UE55MU6100") <= 0) {
                error = "rygel did not start";
            }
        } else {
            error = "no television of the family " + family.alias + " in this bench";
        }
        if (!error.empty()) {
            std::printf("mirror latency: skipped (%s)\n", error.c_str());
            return 0;
        }
    }
    bench::PatternPainter painter(x.displayName());
    if (!painter.ok()) {
        std::printf("mirror latency: skipped (cannot paint on %s)\n", x.displayName().c_str());
        return 0;
    }

    int run = 0;
    for (const auto& family : families) {
        for (const bool moving : {false, true}) {
            std::vector<Figures> ours;
            std::vector<Figures> peer;
            for (int round = 0; round < rounds; ++round) {
                if (const auto lost = screenLost(x, painter); !lost.empty()) {
                    std::printf("mirror latency: stopped (%s)\n", lost.c_str());
                    return 1;
                }
                const auto folder = home / ("run" + std::to_string(++run));
                if (round % 2 == 0) {
                    ours.push_back(watchProgram(program, x.displayName(), folder, family, painter, moving));
                    peer.push_back(watchFFmpeg(x, painter, moving));
                } else {
                    peer.push_back(watchFFmpeg(x, painter, moving));
                    ours.push_back(watchProgram(program, x.displayName(), folder, family, painter, moving));
                }
            }
            if (const auto lost = screenLost(x, painter); !lost.empty()) {
                std::printf("mirror latency: stopped (%s)\n", lost.c_str());
                return 1;
            }
            printFigures(family.title + ", " + (moving ? "moving band" : "still screen"), ours, peer);
        }
    }
    if (inProcess) {
        for (const bool moving : {false, true}) {
            std::vector<Figures> ours;
            std::vector<Figures> peer;
            for (int round = 0; round < rounds; ++round) {
                if (const auto lost = screenLost(x, painter); !lost.empty()) {
                    std::printf("mirror latency: stopped (%s)\n", lost.c_str());
                    return 1;
                }
                if (round % 2 == 0) {
                    ours.push_back(watchInProcess(painter, moving));
                    peer.push_back(watchFFmpeg(x, painter, moving));
                } else {
                    peer.push_back(watchFFmpeg(x, painter, moving));
                    ours.push_back(watchInProcess(painter, moving));
                }
            }
            printFigures(std::string("engine in the bench (SharpTV), ") + (moving ? "moving band" : "still screen"),
                         ours, peer);
        }
    }
    // A player that waits for presentation time adds the stream's PTS lead over its PCR.
    std::printf("PTS lead over PCR, not in the figures above (ms): ours %llu (packer), ffmpeg command line 700 "
                "(mpegts muxer default max_delay)\n",
                static_cast<unsigned long long>(MPEG2TSEncoder::kPTSOffsetTicks / 90));
    return 0;
}
