// Resident memory of the tray program over many mirroring sessions, as a user runs them in
// a day: the program (the binary, default settings) in the system tray of a private X
// server with a window manager and a tray (openbox, trayer) showing moving pictures, and
// the rig's Fire TV (the DIAL stick with our receiver installed, the receiver's renderer
// played by gmediarender) in a network namespace. Every session is driven with the mouse:
// a click on the tray icon when the panel is closed, a click on the panel's start button,
// the given time of mirroring, the icon, a click on the stop button. Three seconds after
// the start button came back the program's figures are read: resident memory, its
// anonymous part, the part the allocator's heaps hold (the main one and every thread
// heap, from /proc/PID/smaps), threads and descriptors. The figures of each session are
// printed beside session 2's, read in the same run (the first session makes what every
// session reuses: the encoder's tables, the receiver's renderer, the panel's pictures).
// Needs root (network namespaces).
//
//     panel_sessions_bench [sessions [seconds]] [--program=PATH] [--env=NAME=VALUE]...
//                          [--still] [--screen=WIDTHxHEIGHT] [--keep=DIR [--malloc-info]]
//
// sessions: 20 by default; seconds of mirroring per session: 15 by default. --program: an
// other build of the program (an earlier commit's, for a comparison), else the one built
// beside the bench. --env: a variable set in the program's environment only (MALLOC_...,
// GLIBC_TUNABLES), to compare the allocator's settings. --still: a still screen instead
// of moving pictures. --screen: the X server's size, 1920x1080 by default. --keep: the program's log is copied there at the end, and its
// mappings (smaps) after each session; with --malloc-info also the allocator's own report of
// its heaps (malloc_info, called in the program through gdb after the figures are read).
//
// The run fails (exit status 1) when a session did not start or stop, or the program
// reported an error; the figures are for the reader (they are judged against session 2).

#include "tests/Tavrimo/PanelInspection.h"
#include "tests/rig/FakeFireTV.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DesktopSession.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/TempDir.h"
#include "tests/support/X11Probe.h"
#include "tests/support/XvfbServer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char* kTitleStart = "Start Mirroring";
// The panel's card on the main screen.
constexpr int kPanelWidth = 348;
constexpr int kPanelHeight = 452;

// The figures of the program read after one session.
struct Figures {
    long residentKiB = 0;
    long anonymousKiB = 0;
    long mainHeapKiB = 0;    // the allocator's main heap ([heap])
    long threadHeapsKiB = 0; // the allocator's heaps for threads, resident
    int threadHeaps = 0;     // how many such heaps are mapped
    long stacksKiB = 0;      // resident in mappings of thread stacks (live and cached)
    long hugePagesKiB = 0;   // anonymous memory in transparent huge pages
    size_t threads = 0;
    size_t descriptors = 0;
};

long statusKiB(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return 0;
}

size_t entriesIn(const std::string& folder)
{
    std::error_code error;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        ++count;
    return count;
}

// The allocator's heaps in the process's mappings. glibc's heap for threads is an anonymous
// region of its own aligned to its largest size (64 MiB): the part in use readable and
// writable, the rest reserved without access up to the 64 MiB. (Parts of it where a library
// asked for huge pages are mappings of their own, so one heap may show as several.) A
// thread's stack is a readable and writable anonymous mapping with a guard page without
// access just below it.
void readHeaps(pid_t pid, Figures& figures)
{
    constexpr unsigned long kHeapSize = 64ul << 20;
    struct Mapping {
        unsigned long start = 0;
        unsigned long end = 0;
        std::string permissions;
        std::string name;
        long rss = 0;
        bool anonymous() const { return name.empty(); }
        bool writable() const { return permissions.rfind("rw", 0) == 0; }
        bool reserved() const { return permissions.rfind("---", 0) == 0; }
    };
    std::vector<Mapping> mappings;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    for (std::string line; std::getline(smaps, line);) {
        if (line.rfind("Rss:", 0) == 0) {
            if (!mappings.empty()) mappings.back().rss = std::atol(line.c_str() + 4);
            continue;
        }
        if (line.rfind("AnonHugePages:", 0) == 0) {
            figures.hugePagesKiB += std::atol(line.c_str() + 14);
            continue;
        }
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || dash > space ||
            line.find_first_not_of("0123456789abcdef") != dash)
            continue;
        Mapping mapping;
        mapping.start = std::stoul(line.substr(0, dash), nullptr, 16);
        mapping.end = std::stoul(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        std::istringstream fields(line.substr(space + 1));
        std::string offset, device, inode;
        fields >> mapping.permissions >> offset >> device >> inode;
        std::getline(fields, mapping.name);
        mapping.name.erase(0, std::min(mapping.name.size(), mapping.name.find_first_not_of(' ')));
        mappings.push_back(std::move(mapping));
    }
    for (size_t i = 0; i < mappings.size(); ++i) {
        const auto& m = mappings[i];
        if (m.name == "[heap]") {
            figures.mainHeapKiB += m.rss;
            continue;
        }
        if (!m.anonymous() || !m.writable()) continue;
        // A heap: from an aligned start, anonymous mappings that follow each other to the
        // 64 MiB, writable ones first, then (unless all is in use) the reservation.
        if (m.start % kHeapSize == 0) {
            size_t last = i;
            while (last + 1 < mappings.size() && mappings[last + 1].start == mappings[last].end &&
                   mappings[last + 1].anonymous() && mappings[last + 1].writable() &&
                   mappings[last + 1].end <= m.start + kHeapSize)
                ++last;
            const bool whole = mappings[last].end == m.start + kHeapSize;
            const bool reservedAfter = last + 1 < mappings.size() && mappings[last + 1].start == mappings[last].end &&
                                       mappings[last + 1].anonymous() && mappings[last + 1].reserved() &&
                                       mappings[last + 1].end == m.start + kHeapSize;
            if (whole || reservedAfter) {
                for (size_t j = i; j <= last; ++j) figures.threadHeapsKiB += mappings[j].rss;
                ++figures.threadHeaps;
                i = last;
                continue;
            }
        }
        if (i > 0 && mappings[i - 1].end == m.start && mappings[i - 1].reserved() && mappings[i - 1].anonymous())
            figures.stacksKiB += m.rss;
    }
}

Figures figuresOf(pid_t pid)
{
    Figures figures;
    figures.residentKiB = statusKiB(pid, "VmRSS");
    figures.anonymousKiB = statusKiB(pid, "RssAnon");
    readHeaps(pid, figures);
    figures.threads = entriesIn("/proc/" + std::to_string(pid) + "/task");
    figures.descriptors = entriesIn("/proc/" + std::to_string(pid) + "/fd");
    return figures;
}

double mb(long kib)
{
    return static_cast<double>(kib) / 1024.0;
}

// Counts the lines of the program's log holding each of some texts, reading what was added
// since the last look.
class LogCounts {
public:
    explicit LogCounts(std::filesystem::path file) : file_(std::move(file)) {}

    size_t count(const std::string& text)
    {
        update();
        return counts_[text];
    }
    void watch(const std::string& text) { counts_.emplace(text, 0); }
    const std::vector<std::string>& lastLines() const { return last_; }

private:
    void update()
    {
        std::ifstream in(file_, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto end = chunk.rfind('\n');
        if (end == std::string::npos) return;
        offset_ += end + 1;
        std::istringstream lines(chunk.substr(0, end + 1));
        for (std::string line; std::getline(lines, line);) {
            for (auto& [text, count] : counts_) count += line.find(text) != std::string::npos ? 1 : 0;
            last_.push_back(line);
            if (last_.size() > 80) last_.erase(last_.begin());
        }
    }

    std::filesystem::path file_;
    size_t offset_ = 0;
    std::map<std::string, size_t> counts_;
    std::vector<std::string> last_;
};

bool ended(pid_t pid)
{
    static bool gone = false;
    gone = gone || ::waitpid(pid, nullptr, WNOHANG) == pid;
    return gone;
}

} // namespace

int main(int argc, char** argv)
{
    int sessions = 20;
    int seconds = 15;
    bool moving = true;
    int width = 1920;
    int height = 1080;
    std::string programPath = tavtest::besideExecutable(TAV_PROGRAM);
    std::vector<std::pair<std::string, std::string>> extraEnvironment;
    std::filesystem::path keep;
    bool mallocInfo = false;
    int numbers = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--program=", 0) == 0) {
            programPath = std::filesystem::absolute(argument.substr(10)).string();
        } else if (argument.rfind("--env=", 0) == 0 && argument.find('=', 6) != std::string::npos) {
            const auto equals = argument.find('=', 6);
            extraEnvironment.emplace_back(argument.substr(6, equals - 6), argument.substr(equals + 1));
        } else if (argument == "--still") {
            moving = false;
        } else if (argument.rfind("--screen=", 0) == 0 && argument.find('x', 9) != std::string::npos) {
            width = std::atoi(argument.c_str() + 9);
            height = std::atoi(argument.c_str() + argument.find('x', 9) + 1);
        } else if (argument.rfind("--keep=", 0) == 0) {
            keep = std::filesystem::absolute(argument.substr(7));
        } else if (argument == "--malloc-info") {
            mallocInfo = true;
        } else if (const int value = std::atoi(argument.c_str()); value > 0) {
            (numbers++ == 0 ? sessions : seconds) = value;
        } else {
            std::fprintf(stderr, "panel sessions: unknown argument %s\n", argument.c_str());
            return 2;
        }
    }
    for (const auto& reason : {tavtest::NetnsRig::unavailableReason(), tavtest::XvfbServer::unavailableReason(),
                               tavtest::DesktopSession::unavailableReason()}) {
        if (!reason.empty()) {
            std::printf("panel sessions: skipped (%s)\n", reason.c_str());
            return 0;
        }
    }
    if (::access(programPath.c_str(), X_OK) != 0) {
        std::printf("panel sessions: skipped (no program at %s)\n", programPath.c_str());
        return 0;
    }

    // The program's settings, log and caches stay in a folder of the run's own.
    const tavtest::TempDir home("panel-sessions-bench");
    const auto log = home / "data" / "KorvaneTV" / "korvanetv.log";
    const std::string socket = (home / "inspect.sock").string();
    tavtest::NetnsRig rig;
    if (!rig.ok()) {
        std::printf("panel sessions: skipped (%s)\n", rig.error().c_str());
        return 0;
    }
    if (width < 640 || height < 480) {
        std::fprintf(stderr, "panel sessions: the screen must be at least 640x480\n");
        return 2;
    }
    tavtest::XvfbServer display(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    if (!display.ok()) {
        std::printf("panel sessions: skipped (%s)\n", display.error().c_str());
        return 0;
    }
    tavtest::DesktopSession desktop(display);
    if (!desktop.ok()) {
        std::printf("panel sessions: skipped (%s)\n", desktop.error().c_str());
        return 0;
    }
    tavtest::X11Probe probe(display.displayName());
    tavtest::FakeFireTV tv;
    if (const auto error = tv.start(rig); !error.empty()) {
        std::printf("panel sessions: skipped (the Fire TV did not start: %s)\n", error.c_str());
        return 0;
    }
    // Moving pictures under the tray: every session's stream carries megabytes a second.
    if (moving) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height - 40);
        display.start({"ffplay", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top", "40", "-x",
                       std::to_string(width), "-y", std::to_string(height - 40), "-f", "lavfi", "-i",
                       "testsrc2=size=" + size + ":rate=30"});
    }

    ChildOptions options;
    options.environment = {{"DISPLAY", display.displayName()},
                           {"HOME", home.path().string()},
                           {"XDG_CONFIG_HOME", (home / "config").string()},
                           {"XDG_DATA_HOME", (home / "data").string()},
                           {"XDG_CACHE_HOME", (home / "cache").string()},
                           {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                           {"TAVRIMO_INSPECTION_SOCKET", socket}};
    for (const auto& variable : extraEnvironment) options.environment.push_back(variable);
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    options.output = ChildStream::file((home / "program.out").string());
    options.errors = options.output;
    const pid_t program = spawnChild({programPath}, options);
    if (program <= 0) {
        std::printf("panel sessions: the program did not start\n");
        return 1;
    }
    std::string settings;
    for (const auto& [name, value] : extraEnvironment) settings += " " + name + "=" + value;
    std::printf("panel sessions: %d sessions of %d s from the panel of %s%s, to the rig's Fire TV \"%s\", %dx%d %s\n",
                sessions, seconds, programPath.c_str(), settings.c_str(), tv.friendlyName().c_str(), width, height,
                moving ? "moving pictures" : "still screen");
    std::fflush(stdout);

    LogCounts counts(log);
    const std::string playing = "Transport state has changed to KRVNDeviceTransportStatePlaying";
    const std::string idle = "The engine's state has changed from Stopping to Idle";
    const std::string errorCode = "The session reported error code";
    const std::string chosen = "Choose the TV \"" + tv.friendlyName() + "\" (FireTV)";
    for (const auto& text : {playing, idle, errorCode, chosen}) counts.watch(text);

    const auto inspect = [&](const std::string& path) { return tavtest::inspectProgram(socket, path); };
    const auto button = [&] { return inspect("startStopButton"); };
    const auto clickAt = [&](int x, int y) {
        return display.run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}) == 0;
    };
    // The panel's window (the main screen's card) is on the screen.
    const auto panelShown = [&] {
        for (uint32_t window : probe.windowsOfClass("tavrimo")) {
            const auto rect = probe.geometry(window);
            if (rect && rect->width == kPanelWidth && rect->height == kPanelHeight && probe.isViewable(window)) return true;
        }
        return false;
    };
    // When the panel is closed a click on the tray icon opens it (the click may come before
    // the icon takes clicks: it is repeated).
    const auto showPanel = [&] {
        for (int attempt = 1; attempt <= 5; ++attempt) {
            if (tavtest::pollUntil(panelShown, std::chrono::seconds(attempt))) return true;
            const auto icon = probe.trayIconOf("tavrimo");
            const auto where = icon ? probe.geometry(*icon) : std::nullopt;
            if (where) clickAt(where->x + where->width / 2, where->y + where->height / 2);
        }
        return panelShown();
    };
    // Clicks the button once it shows the title (Start) or another (Stop), enabled.
    const auto clickButton = [&](bool start) {
        nlohmann::json item;
        const bool ready = tavtest::pollUntil(
            [&] {
                item = button();
                return panelShown() && item.value("visible", false) && item.value("enabled", false) &&
                       (item.value("text", "") == kTitleStart) == start;
            },
            60s);
        if (!ready) return false;
        return clickAt(item.value("screenX", 0) + item.value("screenWidth", 0) / 2,
                       item.value("screenY", 0) + item.value("screenHeight", 0) / 2);
    };

    int status = 0;
    std::string failure;
    std::vector<Figures> figures;
    const auto fail = [&](const std::string& why) {
        failure = why;
        status = 1;
    };
    // The panel opens a second after the start and makes the Fire TV current on its own.
    if (!tavtest::pollUntil(panelShown, 60s)) {
        fail("the panel did not open");
    } else if (!tavtest::pollUntil([&] { return counts.count(chosen) > 0; }, 60s)) {
        fail("the panel did not choose the Fire TV");
    }
    for (int session = 1; session <= sessions && status == 0; ++session) {
        if (!showPanel()) {
            fail("the icon did not open the panel");
            break;
        }
        const size_t playedBefore = counts.count(playing);
        const size_t idleBefore = counts.count(idle);
        // A click that comes while the panel is still drawing may be lost: it is repeated.
        bool started = false;
        for (int attempt = 0; attempt < 3 && !started; ++attempt) {
            if (!clickButton(true)) break;
            started = tavtest::pollUntil([&] { return counts.count(playing) > playedBefore || ended(program); }, 60s);
        }
        if (!started || ended(program)) {
            fail("session " + std::to_string(session) + " did not start playing");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        bool stopped = false;
        for (int attempt = 0; attempt < 3 && !stopped; ++attempt) {
            if (!showPanel() || !clickButton(false)) continue;
            stopped = tavtest::pollUntil([&] { return counts.count(idle) > idleBefore || ended(program); }, 30s);
        }
        if (!stopped || ended(program)) {
            fail("session " + std::to_string(session) + " did not stop");
            break;
        }
        if (!tavtest::pollUntil([&] {
                const auto item = button();
                return item.value("visible", false) && item.value("text", "") == kTitleStart;
            }, 30s)) {
            fail("the start button did not come back after session " + std::to_string(session));
            break;
        }
        std::this_thread::sleep_for(3s);
        figures.push_back(figuresOf(program));
        const auto& now = figures.back();
        const auto& base = figures.size() >= 2 ? figures[1] : figures[0];
        std::printf("session %2d: resident %6.1f MB (session 2 %6.1f MB, ratio %.3f, difference %+5.1f MB); anonymous "
                    "%6.1f MB (in huge pages %5.1f MB); heaps: main %5.1f MB, %2d for threads %6.1f MB; stacks %5.1f MB; "
                    "%zu threads, %zu descriptors\n",
                    session, mb(now.residentKiB), mb(base.residentKiB),
                    static_cast<double>(now.residentKiB) / static_cast<double>(base.residentKiB),
                    mb(now.residentKiB - base.residentKiB), mb(now.anonymousKiB), mb(now.hugePagesKiB), mb(now.mainHeapKiB), now.threadHeaps,
                    mb(now.threadHeapsKiB), mb(now.stacksKiB), now.threads, now.descriptors);
        std::fflush(stdout);
        if (!keep.empty()) {
            char name[32];
            std::snprintf(name, sizeof name, "session-%02d", session);
            std::error_code error;
            std::filesystem::create_directories(keep, error);
            // (procfs files tell no size: read, not copied)
            tavtest::writeFile(keep / (name + std::string(".smaps")),
                               tavtest::readFile("/proc/" + std::to_string(program) + "/smaps"));
            if (mallocInfo) {
                const std::string report = (keep / (name + std::string(".malloc.xml"))).string();
                ChildOptions quiet;
                quiet.output = ChildStream::null();
                quiet.errors = ChildStream::null();
                // Only the C library's symbols are read: the program stops for a moment, not
                // for as long as reading every library's would take.
                const pid_t gdb = spawnChild({tavtest::NetnsRig::toolPath("gdb"), "-p", std::to_string(program), "-batch",
                                              "-iex", "set auto-solib-add off", "-ex", "sharedlibrary libc\\.so", "-ex",
                                              "set $f = (void*) fopen(\"" + report + "\", \"w\")", "-ex",
                                              "call (int) malloc_info(0, $f)", "-ex", "call (int) fclose($f)"},
                                             quiet);
                if (gdb > 0) ::waitpid(gdb, nullptr, 0);
            }
        }
    }
    if (counts.count(errorCode) > 0) fail("the program reported an error code");

    if (!ended(program)) ::kill(program, SIGTERM);
    for (int i = 0; i < 400 && !ended(program); ++i) std::this_thread::sleep_for(50ms);
    if (!ended(program)) {
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
    }
    if (!keep.empty()) {
        std::error_code error;
        std::filesystem::create_directories(keep, error);
        std::filesystem::copy_file(log, keep / "korvanetv.log", std::filesystem::copy_options::overwrite_existing, error);
        std::filesystem::copy_file(home / "program.out", keep / "program.out",
                                   std::filesystem::copy_options::overwrite_existing, error);
    }
    if (figures.size() >= 2) {
        const long second = figures[1].residentKiB;
        long after10 = 0;
        for (size_t i = 10; i < figures.size(); ++i) after10 = std::max(after10, figures[i].residentKiB - figures[9].residentKiB);
        std::printf("panel sessions: resident after session %zu %.1f MB, after session 2 %.1f MB: ratio %.3f, difference "
                    "%+.1f MB; highest after session 10 above session 10's: %+.1f MB\n",
                    figures.size(), mb(figures.back().residentKiB), mb(second),
                    static_cast<double>(figures.back().residentKiB) / static_cast<double>(second),
                    mb(figures.back().residentKiB - second), figures.size() > 10 ? mb(after10) : 0.0);
    }
    if (status != 0) {
        std::printf("panel sessions: %s; the program's log ends:\n", failure.c_str());
        for (const auto& line : counts.lastLines()) std::printf("  | %s\n", line.c_str());
    }
    return status;
}
