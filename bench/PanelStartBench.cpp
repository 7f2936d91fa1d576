// How soon the panel is on screen after the program is started, as a new user starts it: the
// tray program (fresh settings, logs and caches of its own, no QML cache) on an X server with
// a window manager and a system tray, timed from the start of its process to its panel's
// window being mapped, five times with the files in the page cache, then (as root) five times
// after the caches were dropped. The peer, measured the same way in the same run, is the least
// Qt Quick program that maps a window of the panel's size one second after its start.
// Prints one line per figure: ours, the peer's, the ratio (medians).
//     panel_start_bench [runs]
#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DesktopSession.h"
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kPanelWidth = 348;
constexpr int kPanelHeight = 452;

struct Program {
    std::string path;
    std::string windowClass;
};

void dropCaches()
{
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// Seconds from the start of the process to its panel-sized window being viewable; none when
// it did not show within 20 s.
std::optional<double> timeToPanel(const Program& program, const tavtest::XvfbServer& display, bool cold)
{
    char pattern[] = "/tmp/tavpanelbench.XXXXXX";
    const std::filesystem::path home = ::mkdtemp(pattern) ? pattern : "/tmp";
    for (const char* sub : {"data", "config", "cache", "runtime"}) {
        std::filesystem::create_directories(home / sub);
    }
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    ChildOptions options;
    options.environment = {{"DISPLAY", display.displayName()},
                           {"HOME", home.string()},
                           {"XDG_DATA_HOME", (home / "data").string()},
                           {"XDG_CONFIG_HOME", (home / "config").string()},
                           {"XDG_CACHE_HOME", (home / "cache").string()},
                           {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                           // Off the maker's services; their requests never hold up the start.
                           {"TAVRIMO_OFFLINE", "1"}};
    options.output = ChildStream::null();
    options.errors = ChildStream::null();
    tavtest::X11Probe probe(display.displayName());
    if (cold) {
        dropCaches();
    }
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = spawnChild({program.path}, options);
    std::optional<double> shown;
    while (pid > 0 && std::chrono::steady_clock::now() - started < 20s) {
        for (uint32_t window : probe.windowsOfClass(program.windowClass)) {
            const auto rect = probe.geometry(window);
            if (rect && rect->width == kPanelWidth && rect->height == kPanelHeight && probe.isViewable(window)) {
                shown = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            }
        }
        if (shown) break;
        std::this_thread::sleep_for(2ms);
    }
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 500 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return shown;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Runs both programs in turn, `runs` times each; false when one never showed its window.
bool measure(const Program& ours, const Program& peer, const tavtest::XvfbServer& display, bool cold, int runs)
{
    std::vector<double> ourTimes, peerTimes;
    for (int run = 0; run < runs; ++run) {
        for (auto [program, times] : {std::pair{&ours, &ourTimes}, std::pair{&peer, &peerTimes}}) {
            const auto time = timeToPanel(*program, display, cold);
            if (!time) {
                std::fprintf(stderr, "%s showed no window of the panel's size\n", program->path.c_str());
                return false;
            }
            times->push_back(*time);
            std::this_thread::sleep_for(300ms);
        }
    }
    std::string list;
    for (double time : ourTimes) list += (list.empty() ? "" : " ") + std::to_string(time).substr(0, 5);
    const double ourMedian = median(ourTimes), peerMedian = median(peerTimes);
    std::printf("%-46s ours %6.3f s  Qt Quick window at 1 s %6.3f s  ratio %5.2f   (ours: %s)\n",
                cold ? "panel on screen after start, cold caches" : "panel on screen after start, warm caches",
                ourMedian, peerMedian, peerMedian > 0 ? ourMedian / peerMedian : 0, list.c_str());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    for (const auto& reason : {tavtest::XvfbServer::unavailableReason(), tavtest::DesktopSession::unavailableReason()}) {
        if (!reason.empty()) {
            std::fprintf(stderr, "%s\n", reason.c_str());
            return 1;
        }
    }
    tavtest::XvfbServer display(1280, 800);
    if (!display.ok()) {
        std::fprintf(stderr, "%s\n", display.error().c_str());
        return 1;
    }
    tavtest::DesktopSession desktop(display);
    if (!desktop.ok()) {
        std::fprintf(stderr, "%s\n", desktop.error().c_str());
        return 1;
    }
    const Program ours{tavtest::besideExecutable(TAV_PROGRAM), "tavrimo"};
    const Program peer{tavtest::besideExecutable(TAV_PANEL_PEER), "panelstartpeer"};
    // A first start of each untimed: the X server, the window manager and the tray settle.
    (void)timeToPanel(ours, display, false);
    (void)timeToPanel(peer, display, false);
    std::printf("median of %d starts each, from the process's start to the panel's window mapped\n", runs);
    bool ok = measure(ours, peer, display, false, runs);
    if (::geteuid() == 0) {
        ok = measure(ours, peer, display, true, runs) && ok;
    } else {
        std::printf("%-46s skipped: dropping the page cache needs root\n", "panel on screen after start, cold caches");
    }
    return ok ? 0 : 1;
}
