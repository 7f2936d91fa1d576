// Resident memory of a long mirroring session, as a user runs one from the command line:
// the program (`tavrimo --mirror=NAME`, default settings) mirrors a private X server showing
// moving pictures to a Samsung-family DLNA television (rygel's renderer posing as a Samsung
// set, playing in real time) in a network namespace, for an hour by default. Whenever the
// program compacts the session's stream store (at 100 MB) the program's resident memory is
// read; each figure is printed beside the first compaction's, read in the same run, with
// their ratio and difference. Needs root (network namespaces).
//
//     mirror_soak_bench [minutes [television]]
//
// minutes: 60 by default. television: "samsung" (the default: rygel posing as a Samsung
// set) or "toshiba" (gmediarender named as a Toshiba set, another DLNA stack). The program
// is the one built beside the bench, or the one TAV_SOAK_PROGRAM names (an earlier build).
// rygel keeps every control connection a client has closed (CLOSE-WAIT) and stops answering
// when it runs out of descriptors: a control point that opened a connection per action (the
// polling's 17 actions a second) lost it about 19 minutes into a session. The program's
// actions to a device share one kept-alive connection.

#include "tests/rig/NetnsRig.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The difference to the first compaction that counts as giving the memory back.
constexpr long kBoundKiB = 30 * 1024;

std::optional<long> residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return std::nullopt;
}

size_t countLines(const std::string& file, const std::string& text)
{
    std::ifstream in(file);
    size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// Whether the program has ended (reaped once; it stays ended).
bool exited(pid_t pid)
{
    static bool ended = false;
    int status = 0;
    ended = ended || ::waitpid(pid, &status, WNOHANG) == pid;
    return ended;
}

// The log's last lines, for a run that went wrong (the run's folder goes with the run).
void printTail(const std::string& file, size_t count)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        if (lines.size() > count) lines.erase(lines.begin());
    }
    for (const auto& line : lines) std::printf("  | %s\n", line.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    const int minutes = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 60;
    const bool samsung = argc <= 2 || std::string(argv[2]) != "toshiba";
    const std::string tvName = samsung ? "Rig Samsung TV" : "Rig TOSHIBA TV";
    const char* otherProgram = std::getenv("TAV_SOAK_PROGRAM");
    const std::string programPath = otherProgram ? otherProgram : tavtest::besideExecutable(TAV_PROGRAM);
    for (const auto& reason : {tavtest::NetnsRig::unavailableReason(), tavtest::XvfbServer::unavailableReason()}) {
        if (!reason.empty()) {
            std::printf("mirror soak: skipped (%s)\n", reason.c_str());
            return 0;
        }
    }
    // The program's settings, log and caches stay in a folder of the run's own.
    const tavtest::TempDir home("mirror-soak-bench");
    const std::string log = (home / "data" / "KorvaneTV" / "korvanetv.log").string();
    tavtest::NetnsRig rig;
    const pid_t television = !rig.ok() ? -1
                             : samsung  ? rig.startRygel(tvName, "Samsung Electronics", "UE55NU7400")
                                        : rig.startGmediarender("uuid:5e2f1a00-7a11-4c0e-9a6b-00000000500a", tvName);
    if (television <= 0) {
        std::printf("mirror soak: skipped (the television did not start: %s)\n", rig.error().c_str());
        return 0;
    }
    tavtest::XvfbServer x(1280, 720);
    if (!x.ok()) {
        std::printf("mirror soak: skipped (%s)\n", x.error().c_str());
        return 0;
    }
    ::setenv("DISPLAY", x.displayName().c_str(), 1);
    const pid_t pictures = x.start({"ffplay", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top", "0", "-x",
                                    "1280", "-y", "720", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30"});

    ChildOptions options;
    options.environment = {{"DISPLAY", x.displayName()},
                           {"HOME", home.path().string()},
                           {"XDG_CONFIG_HOME", (home / "config").string()},
                           {"XDG_DATA_HOME", (home / "data").string()},
                           {"XDG_CACHE_HOME", (home / "cache").string()},
                           {"XDG_RUNTIME_DIR", (home / "runtime").string()}};
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    options.output = ChildStream::file((home / "program.out").string());
    options.errors = options.output;
    const pid_t program =
        spawnChild({programPath, "--mirror=" + tvName}, options);
    if (program <= 0) {
        std::printf("mirror soak: the program did not start\n");
        return 1;
    }

    std::printf("mirror soak: %d minutes of %s to \"%s\" (%s), 1280x720 moving pictures\n", minutes,
                programPath.c_str(), tvName.c_str(),
                samsung ? "rygel as a Samsung UE55NU7400" : "gmediarender, a Toshiba by its name");
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::minutes(minutes);
    size_t compactions = 0;
    std::optional<long> first;
    long worst = 0;
    long peak = 0;
    bool playing = false;
    while (std::chrono::steady_clock::now() < until && !exited(program)) {
        std::this_thread::sleep_for(200ms);
        if (!playing && countLines(log, "Transport state has changed to KRVNDeviceTransportStatePlaying") > 0) {
            playing = true;
            std::printf("playing after %.0f s; resident %ld KiB\n",
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                        residentKiB(program).value_or(0));
            std::fflush(stdout);
        }
        if (const auto now = residentKiB(program)) peak = std::max(peak, *now);
        const size_t seen = countLines(log, "Compacted the stream store");
        if (seen == compactions) continue;
        compactions = seen;
        const auto rss = residentKiB(program);
        if (!rss) break;
        if (!first) first = *rss;
        worst = std::max(worst, *rss - *first);
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60.0;
        std::printf("resident after compaction %2zu (%5.1f min): %7.1f MB  first compaction %7.1f MB  ratio %.3f  "
                    "difference %+6.1f MB\n",
                    compactions, at, *rss / 1024.0, *first / 1024.0, static_cast<double>(*rss) / *first,
                    (*rss - *first) / 1024.0);
        std::fflush(stdout);
    }
    const bool died = exited(program);
    if (!died) ::kill(program, SIGTERM);
    for (int i = 0; i < 200 && !died && !exited(program); ++i) std::this_thread::sleep_for(50ms);
    x.stop(pictures);
    const size_t errors = countLines(log, "The session reported error code");
    if (died || errors > 0) {
        std::printf("mirror soak: %s; the log ends:\n", died ? "the program ended early" : "the session reported an error");
        printTail(log, 60);
        std::printf("mirror soak: the television's log ends:\n");
        printTail(rig.workDir() + (samsung ? "/rygel.log" : "/gmediarender.log"), 40);
    }
    std::printf("mirror soak: %zu compactions; largest difference to the first %.1f MB (bound %.1f MB); highest "
                "resident %.1f MB; errors reported: %zu\n",
                compactions, worst / 1024.0, kBoundKiB / 1024.0, peak / 1024.0, errors);
    return !died && errors == 0 && compactions > 1 && worst <= kBoundKiB ? 0 : 1;
}
