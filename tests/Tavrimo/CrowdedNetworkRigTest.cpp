// The program mirroring from the command line to gmediarender in a network namespace while
// a stranger on the same network floods its HTTP server with idle connections, the program
// started with the limit of open files a desktop session gives (1024) and no room to raise
// it (its hard limit 1024 too), so that the server's own bounds are what keeps it going.
#include "tests/Tavrimo/ProgramLog.h"
#include "tests/rig/IdleConnections.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XvfbServer.h"
#include "platform/DescriptorLimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tavtest::countLines;
using tavtest::waitForExit;
using tavtest::waitForLine;

namespace {

constexpr const char* kUuid = "uuid:5e2f1a00-7a11-4c0e-9a6b-00000000c0de";
// A name the capabilities list files under a DLNA family of its own (Toshiba).
constexpr const char* kTvName = "Rig Crowded TOSHIBA TV";
// The stranger's addresses beside the TV's: one that opens most connections, and many
// that open a few each.
constexpr const char* kStranger = "10.99.0.100";
constexpr int kOtherStrangers = 39;
constexpr size_t kConnections = 1100;
// The server's bounds: per address, and for all peers but loopback at a limit of 1024.
constexpr size_t kPerPeer = 32;
constexpr size_t kInAll = 256;

// Bytes the TV has received on each of its connections to the program's HTTP server, by
// the TV's local port, as the TV's kernel counts them.
std::map<std::string, uint64_t> tvBytesReceived(const tavtest::NetnsRig& rig, const std::string& port)
{
    const ChildResult listed = runChild({tavtest::NetnsRig::toolPath("ip"), "netns", "exec", rig.tvNamespace(),
                                         tavtest::NetnsRig::toolPath("ss"), "-tinH", "state", "established", "src",
                                         tavtest::NetnsRig::kTvAddress, "dst",
                                         std::string(tavtest::NetnsRig::kAppAddress) + ":" + port});
    std::map<std::string, uint64_t> received;
    std::istringstream words(listed.output);
    const std::string local = std::string(tavtest::NetnsRig::kTvAddress) + ":";
    std::string connection;
    for (std::string word; words >> word;) {
        if (word.rfind(local, 0) == 0) connection = word.substr(local.size());
        if (word.rfind("bytes_received:", 0) == 0 && !connection.empty()) received[connection] = std::stoull(word.substr(15));
    }
    return received;
}

// The TV's reading rate over the window (bytes a second) on the connection that carried
// most, and that connection; none when no connection lasted the whole window.
std::pair<double, std::string> tvRate(const tavtest::NetnsRig& rig, const std::string& port,
                                      std::chrono::milliseconds window)
{
    const auto before = tvBytesReceived(rig, port);
    std::this_thread::sleep_for(window);
    const auto after = tvBytesReceived(rig, port);
    std::pair<double, std::string> best{0.0, ""};
    for (const auto& [connection, bytes] : after) {
        const auto was = before.find(connection);
        if (was == before.end()) continue;
        const double rate = static_cast<double>(bytes - was->second) / std::chrono::duration<double>(window).count();
        if (rate > best.first) best = {rate, connection};
    }
    return best;
}

} // namespace

TEST(CrowdedNetworkRig, IdleConnectionsOfAStrangerNeitherEndTheSessionNorSlowTheTV)
{
    if (const auto reason = tavtest::NetnsRig::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    // The stranger's connections are descriptors of this process.
    const auto own = platform::DescriptorLimit::raiseToHardLimit();
    if (own.after < kConnections + 200) GTEST_SKIP() << "this process may open only " << own.after << " files";
    tavtest::XvfbServer display(1280, 720);
    ASSERT_TRUE(display.ok()) << display.error();
    tavtest::NetnsRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    ASSERT_GT(rig.startGmediarender(kUuid, kTvName), 0) << "gmediarender did not start";
    std::vector<std::string> strangers{kStranger};
    for (int i = 1; i <= kOtherStrangers; ++i) strangers.push_back("10.99.0." + std::to_string(100 + i));
    for (const auto& address : strangers) {
        ASSERT_EQ(runChild({tavtest::NetnsRig::toolPath("ip"), "-n", rig.tvNamespace(), "addr", "add", address + "/24",
                            "dev", tavtest::NetnsRig::kTvInterface})
                      .status,
                  0)
            << address;
    }

    // As scripts/run starts it, under a desktop session's soft limit with no room above it.
    const auto log = tavtest::testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    ChildOptions options;
    options.environment = {{"DISPLAY", display.displayName()}};
    const pid_t program = spawnChild({tavtest::NetnsRig::toolPath("prlimit"), "--nofile=1024:1024",
                                      tavtest::besideExecutable(TAV_PROGRAM), "--mirror=" + std::string(kTvName)},
                                     options);
    ASSERT_GT(program, 0);
    tavtest::ProgramReaper reaper{program};
    EXPECT_TRUE(waitForLine(log, program, std::regex("The limit of open files is 1024, its hard limit"), 30s));
    const auto session = tavtest::waitUntilPlaying(log, program);
    ASSERT_TRUE(session) << "the session did not start";
    // The TV's rate before the strangers come, once it reads on one connection (GStreamer
    // may open a second one as it starts).
    std::pair<double, std::string> calm;
    for (int window = 0; window < 4 && calm.first == 0; ++window) calm = tvRate(rig, session->port, 3s);
    const auto [calmRate, tvConnection] = calm;
    ASSERT_GT(calmRate, 0) << "the TV reads nothing";

    // The stranger: most connections from one address, the rest from 39 others.
    tavtest::IdleConnections flood;
    std::vector<std::string> sources(kConnections / 2, kStranger);
    for (size_t i = 0; sources.size() < kConnections; ++i) sources.push_back(strangers[1 + i % kOtherStrangers]);
    const auto floodStart = std::chrono::steady_clock::now();
    auto opened = std::async(std::launch::async, [&] {
        return rig.enterTv() ? flood.open(tavtest::NetnsRig::kAppAddress, static_cast<uint16_t>(std::stoi(session->port)),
                                          kConnections, sources)
                             : 0;
    });
    ASSERT_EQ(opened.get(), kConnections) << "the stranger's connections did not all connect";

    // The bounds: one address holds at most its share, all strangers at most theirs (once
    // the server has taken up what waited in its queue; long before the header timeout);
    // the TV reads on, on its own connection, at its rate.
    const auto settled = floodStart + 6s;
    while ((flood.stillOpen() > kInAll || flood.stillOpenFrom(kStranger) > kPerPeer) &&
           std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(200ms);
    }
    const size_t held = flood.stillOpen();
    EXPECT_LE(flood.stillOpenFrom(kStranger), kPerPeer);
    EXPECT_LE(held, kInAll);
    EXPECT_GT(held, kPerPeer) << "the other strangers got no connection";
    const auto [floodRate, floodConnection] = tvRate(rig, session->port, 3s);
    EXPECT_EQ(floodConnection, tvConnection) << "the TV's stream connection was replaced";
    EXPECT_GT(floodRate, 0.7 * calmRate) << "the TV read " << floodRate << " B/s among the strangers, "
                                         << calmRate << " B/s before";
    std::printf("the TV read %.0f B/s before the strangers came, %.0f B/s among them; %zu of %zu held\n", calmRate,
                floodRate, held, kConnections);

    // After the header timeout (10 s) the held connections are gone too.
    const auto deadline = floodStart + 14s;
    while (flood.stillOpen() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
    EXPECT_EQ(flood.stillOpen(), 0u) << "connections of the stranger still open after the header timeout";
    const double gone = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    EXPECT_GT(gone, 9.0) << "the held connections were closed before their header timeout";

    // The session went on all along, and the log carries no flood.
    const auto [afterRate, afterConnection] = tvRate(rig, session->port, 2s);
    EXPECT_EQ(afterConnection, tvConnection);
    EXPECT_GT(afterRate, 0.7 * calmRate);
    EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program ended";
    EXPECT_EQ(countLines(log, program,
                         std::regex("The session reported error code|Media Renderer finishing|The command-line session "
                                    "ended|Transport state has changed to KRVNDeviceTransportStateStopped")),
              0u);
    EXPECT_LE(countLines(log, program, std::regex("accepting .* failed|Accepting .* again")), 2u);
    EXPECT_LE(countLines(log, program, std::regex("refused")), 4u);

    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 15s), 0);
    reaper.pid = -1;
    EXPECT_TRUE(waitForLine(log, program, std::regex("Stop SUCCESS"), 1s));
}
