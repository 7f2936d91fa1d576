// The program as a user runs it, mirroring an X display to a real DLNA renderer
// (gmediarender) in a network namespace of its own: discovery, the session, the TV's
// pull of the stream, and the stop on quit. The computer's LAN address sits on a bridge that
// carries the default route, beside a virtual machines' bridge, as on a desktop that runs
// virtual machines; and, kept offline (TAVRIMO_OFFLINE, as every test program is), the whole
// session sends nothing out of the local network. A plain DLNA television of LG's family
// plays without waking LG's receiver road, which the program ships switched off. Standard
// error that takes nothing (a pipe nobody reads, a reader that left) stalls nothing.
#include "tests/Tavrimo/ProgramLog.h"
#include "tests/rig/DisguisedRenderer.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using tavtest::countLines;
using tavtest::linesOf;
using tavtest::timeOf;
using tavtest::waitForExit;
using tavtest::waitForLine;
using tavtest::RigSession;
using tavtest::waitUntilPlaying;

namespace {

constexpr const char* kUuid = "uuid:5e2f1a00-7a11-4c0e-9a6b-00000000e2e0";
// A name the capabilities list files under a DLNA family of its own (Toshiba), as it would
// a television of that make.
constexpr const char* kTvName = "Rig TOSHIBA TV";

// One datagram to a documentation address, out of the local network.
bool sendOutside()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.77", &to.sin_addr);
    const bool sent = ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
    ::close(fd);
    return sent;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The rig of a session: an X display and the network namespaces, where gmediarender plays
// the TV.
class MirrorRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto reason = tavtest::NetnsRig::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        display = std::make_unique<tavtest::XvfbServer>(1280, 720);
        ASSERT_TRUE(display->ok()) << display->error();
        rig = std::make_unique<tavtest::NetnsRig>();
        ASSERT_TRUE(rig->ok()) << rig->error();
    }
    bool startTV() { return rig->startGmediarender(kUuid, kTvName) > 0; }
    // Starts `tavrimo --mirror=<the TV>` on the display, its standard output and error going
    // to the descriptor.
    pid_t startProgramWritingTo(int fd)
    {
        ChildOptions options;
        options.environment = {{"DISPLAY", display->displayName()}};
        options.output = ChildStream::descriptor(fd);
        options.errors = ChildStream::descriptor(fd);
        return spawnChild({tavtest::besideExecutable(TAV_PROGRAM), "--mirror=" + std::string(kTvName)}, options);
    }

    std::unique_ptr<tavtest::XvfbServer> display;
    std::unique_ptr<tavtest::NetnsRig> rig;
    const std::filesystem::path log = tavtest::testHome() / "data" / "KorvaneTV" / "korvanetv.log";
};

} // namespace

TEST_F(MirrorRig, TheProgramMirrorsTheDisplayToADLNARenderer)
{
    ASSERT_TRUE(rig->putAppAddressOnBridge()) << rig->error();
    ASSERT_TRUE(rig->startWatchingOutsideTraffic()) << rig->error();
    ASSERT_TRUE(startTV()) << "gmediarender did not start";
    // The watch sees a datagram this process sends out of the local network.
    ASSERT_TRUE(sendOutside());
    ASSERT_TRUE(waitUntil([&] { return !rig->outsideTraffic().empty(); }));
    EXPECT_EQ(rig->outsideTraffic(), std::vector<std::string>{"udp 192.0.2.77:9"});
    rig->clearOutsideTraffic();

    const pid_t program =
        tavtest::startMirroring(tavtest::besideExecutable(TAV_PROGRAM), display->displayName(), kTvName);
    ASSERT_GT(program, 0);
    tavtest::ProgramReaper reaper{program};

    // The LAN address is the bridge's, not the virtual machines'.
    ASSERT_TRUE(waitForLine(log, program,
                            std::regex("Found bridged network interface \"tavbr0\" with ip \"10\\.99\\.0\\.1\", which "
                                       "carries the default route"),
                            30s));
    // Discovery makes the renderer the current device and the session starts.
    ASSERT_TRUE(waitForLine(log, program, std::regex("Mirroring to \"Rig TOSHIBA TV\""), 30s)) << "the TV was not found";
    ASSERT_TRUE(waitForLine(log, program,
                            std::regex("SetAVTransportURI:http://10\\.99\\.0\\.1:[0-9]+/mirror/[0-9a-f]{40} metadata:.*DIDL-Lite"), 30s))
        << "no SetAVTransportURI with DIDL-Lite for the mirror stream";
    const auto setURI = waitForLine(log, program, std::regex("performAction SetURI$"), 1s);
    ASSERT_TRUE(setURI);
    const auto play = waitForLine(log, program, std::regex("performAction Play$"), 20s);
    ASSERT_TRUE(play) << "no Play";
    const double gap = timeOf(*play) - timeOf(*setURI);
    EXPECT_GT(gap, 0.5) << *setURI << "\n" << *play;
    EXPECT_LT(gap, 3.0) << *setURI << "\n" << *play;

    // The TV pulls the stream and plays it; its position advances for 30 s.
    ASSERT_TRUE(waitForLine(log, program, std::regex("Transport state has changed to KRVNDeviceTransportStatePlaying"), 30s))
        << "the TV never reported playing";
    EXPECT_TRUE(waitForLine(log, program, std::regex("Got a TV GET request"), 10s)) << "the TV never pulled the stream";
    // The TV's position advances (the engine logs its first ten reports).
    EXPECT_TRUE(waitForLine(log, program, std::regex("Received trackPosition update # 10 with the value of (9|1[0-9])\\."), 30s));
    std::this_thread::sleep_for(20s);
    EXPECT_EQ(countLines(log, program, std::regex("The session reported error code")), 0u);
    EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program ended early";

    // Quitting stops the TV and ends the session within its delays.
    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 15s), 0);
    reaper.pid = -1;
    // After the quit request: the TV stopped, then stream generation ended.
    std::vector<std::string> afterQuit;
    bool quit = false;
    for (const auto& line : linesOf(log, program)) {
        quit = quit || line.find("Received signal 15, quitting") != std::string::npos;
        if (quit) afterQuit.push_back(line);
    }
    // A line that has the text, or (for texts that other lines continue) ends with it.
    const auto index = [&](const std::string& text, bool wholeEnd = false) {
        for (size_t i = 0; i < afterQuit.size(); ++i)
            if (wholeEnd ? afterQuit[i].ends_with(text) : afterQuit[i].find(text) != std::string::npos)
                return static_cast<long>(i);
        return -1L;
    };
    EXPECT_GE(index("Stop SUCCESS"), 0);
    EXPECT_GT(index("Transport state has changed to KRVNDeviceTransportStateStopped"), index("Stop SUCCESS"));
    EXPECT_GT(index("] stopStreamGeneration", true), index("Stop SUCCESS"));
    EXPECT_TRUE(waitForLine(log, program, std::regex("\\] Tavrimo quit"), 1s));
    EXPECT_EQ(countLines(log, program, std::regex("192\\.168\\.122\\.1")), 0u) << "the virtual machines' address";

    // Nothing of the whole session left the local network: no request to the maker's
    // services, no name looked up.
    EXPECT_EQ(rig->outsideTraffic(), std::vector<std::string>{});
    EXPECT_EQ(countLines(log, program, std::regex("error in getnameinfo")), 0u);
}

// A plain DLNA television of LG's family (gmediarender announced as an LG set), mirrored to
// from the command line with the program's own switches, in which LG's receiver road is
// off: the session plays, the LG registry is never made (no playback guard, no support list
// asked for) and nothing leaves the local network.
TEST_F(MirrorRig, AMirrorToAPlainLGTelevisionLeavesTheLGRoadAlone)
{
    ASSERT_TRUE(rig->putAppAddressOnBridge()) << rig->error();
    ASSERT_TRUE(rig->startWatchingOutsideTraffic()) << rig->error();
    tavtest::DisguisedRenderer lg;
    ASSERT_EQ(lg.start(*rig, {"8f5d2c10-1b2a-4c3d-9e8f-0a1b2c3d4e80", "Rig LG TV", "LG Electronics", "OLED55C1PUA", ""}),
              "");

    const pid_t program =
        tavtest::startMirroring(tavtest::besideExecutable(TAV_PROGRAM), display->displayName(), "Rig LG TV");
    ASSERT_GT(program, 0);
    tavtest::ProgramReaper reaper{program};

    ASSERT_TRUE(waitForLine(log, program, std::regex("Mirroring to \"Rig LG TV\""), 30s)) << "the TV was not found";
    EXPECT_TRUE(waitForLine(log, program, std::regex("isMediaRendererSupported alias returned : \"LGDLNATV\""), 1s))
        << "the television is not of LG's DLNA family";
    ASSERT_TRUE(waitForLine(log, program,
                            std::regex("SetAVTransportURI:http://10\\.99\\.0\\.1:[0-9]+/mirror/[0-9a-f]{40} metadata:.*DIDL-Lite"), 30s))
        << "no SetAVTransportURI with DIDL-Lite for the mirror stream";
    ASSERT_TRUE(waitForLine(log, program, std::regex("Transport state has changed to KRVNDeviceTransportStatePlaying"), 30s))
        << "the TV never reported playing";
    EXPECT_TRUE(waitForLine(log, program, std::regex("Got a TV GET request"), 10s)) << "the TV never pulled the stream";
    // Long enough for a support list request to have gone out and failed.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program ended early";
    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 15s), 0);
    reaper.pid = -1;

    EXPECT_EQ(countLines(log, program, std::regex("initStarted")), 0u) << "the LG registry heard of the playback";
    EXPECT_EQ(countLines(log, program, std::regex("LG Native app support list|downloadLGNativeAppSupportFile")), 0u)
        << "the LG registry was made and asked for its support list";
    EXPECT_EQ(rig->outsideTraffic(), std::vector<std::string>{});
    EXPECT_EQ(countLines(log, program, std::regex("error in getnameinfo")), 0u);
}

namespace {

// The latest picture time (seconds) of what a reader of the stream gets within 4 s, pulling
// from loopback beside the TV; -1 when none.
double latestPictureTime(const RigSession& session, const std::string& file)
{
    const std::string url = "http://127.0.0.1:" + session.port + "/mirror/" + session.context;
    (void)runChild({"/usr/bin/curl", "-s", "-N", "--max-time", "4", "-o", file, url});
    const ChildResult probed = runChild({"/usr/bin/ffprobe", "-v", "quiet", "-select_streams", "v", "-show_entries",
                                         "packet=pts_time", "-of", "csv=p=0", file});
    double latest = -1;
    std::istringstream times(probed.output);
    for (std::string line; std::getline(times, line);) {
        if (!line.empty() && line != "N/A") latest = std::max(latest, std::stod(line));
    }
    return latest;
}

} // namespace

// Standard output and error a pipe that nobody reads: a minute of mirroring runs with its
// pictures on time, the program quits as it always does, and the log file has every line.
TEST_F(MirrorRig, AStandardErrorThatNobodyReadsStallsNothing)
{
    ASSERT_TRUE(startTV()) << "gmediarender did not start";
    tavtest::TempDir work("stderr-rig");

    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    // A pipe of one page, full after the first lines of the session.
    constexpr int kPipeBytes = 4096;
    ASSERT_EQ(::fcntl(pipe[1], F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
    const pid_t program = startProgramWritingTo(pipe[1]);
    ::close(pipe[1]);
    ASSERT_GT(program, 0);
    tavtest::ProgramReaper reaper{program};

    const auto session = waitUntilPlaying(log, program);
    ASSERT_TRUE(session) << "the session did not start";
    const auto playing = std::chrono::steady_clock::now();
    // The pipe fills and stays full: nobody reads it.
    const auto pending = [&] {
        int bytes = 0;
        ::ioctl(pipe[0], FIONREAD, &bytes);
        return bytes;
    };
    ASSERT_TRUE(waitUntil([&] { return pending() >= kPipeBytes - 1000; }, 30s)) << pending() << " bytes in the pipe";

    // A minute of mirroring: the stream's pictures keep pace with the clock.
    const double first = latestPictureTime(*session, (work / "first.ts").string());
    const auto firstAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(playing + 56s);
    const double last = latestPictureTime(*session, (work / "last.ts").string());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstAt).count();
    ASSERT_GT(first, 0) << "no pictures";
    EXPECT_NEAR(last - first, elapsed, 4.0) << "pictures from " << first << " to " << last << " s in " << elapsed << " s";
    std::printf("the pictures advanced %.1f s in %.1f s\n", last - first, elapsed);
    EXPECT_GE(pending(), kPipeBytes - 1000) << "the pipe was read";
    EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program ended early";
    EXPECT_EQ(countLines(log, program, std::regex("The session reported error code|state has changed from Mirroring")),
              0u);
    EXPECT_EQ(countLines(log, program, std::regex("Transport state has changed to KRVNDeviceTransportState(Stopped|"
                                                  "Paused|NoMediaPresent)")),
              0u);

    // The session ends while the pipe is still full: the TV is stopped and the program quits
    // as it always does.
    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 15s), 0);
    reaper.pid = -1;
    EXPECT_TRUE(waitForLine(log, program, std::regex("Stop SUCCESS"), 1s));
    EXPECT_TRUE(waitForLine(log, program, std::regex("\\] Tavrimo quit"), 1s));

    // The echo got the first entries only; the log file has them and all the others.
    std::string echoed;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) echoed.append(buffer, static_cast<size_t>(n));
    ::close(pipe[0]);
    const auto messageOf = [](const std::string& entry) { return entry.substr(entry.find("] ") + 2); };
    std::vector<std::string> echoedMessages;
    std::istringstream echoedLines(echoed);
    const std::string writer = "tavrimo[" + std::to_string(program) + ":";
    for (std::string line; std::getline(echoedLines, line);)
        if (line.find(writer) != std::string::npos) echoedMessages.push_back(messageOf(line));
    ASSERT_FALSE(echoedMessages.empty());
    echoedMessages.pop_back(); // the last may be cut
    const auto entries = linesOf(log, program);
    std::map<std::string, int> inFile;
    for (const auto& entry : entries) ++inFile[messageOf(entry)];
    for (const auto& message : echoedMessages) EXPECT_GT(inFile[message]--, 0) << "not in the log file: " << message;
    std::printf("%zu entries in the log file, %zu echoed\n", entries.size(), echoedMessages.size());
    EXPECT_GT(entries.size(), echoedMessages.size() * 4)
        << entries.size() << " entries in the log file, " << echoedMessages.size() << " echoed";
    for (int update = 1; update <= 10; ++update) {
        EXPECT_EQ(countLines(log, program, std::regex("Received trackPosition update # " + std::to_string(update) + " ")),
                  1u);
    }
}

// `tavrimo --mirror=NAME 2>&1 | head -1`: the reader of standard output and error leaves
// after the first line, and the session goes on to its end.
TEST_F(MirrorRig, TheSessionGoesOnWhenTheReaderOfItsOutputLeaves)
{
    ASSERT_TRUE(startTV()) << "gmediarender did not start";
    tavtest::TempDir work("head-rig");

    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ChildOptions headOptions;
    headOptions.searchPath = true;
    headOptions.input = ChildStream::descriptor(pipe[0]);
    headOptions.output = ChildStream::file((work / "head.txt").string());
    const pid_t head = spawnChild({"head", "-1"}, headOptions);
    const pid_t program = startProgramWritingTo(pipe[1]);
    ::close(pipe[0]);
    ::close(pipe[1]);
    ASSERT_GT(head, 0);
    ASSERT_GT(program, 0);
    tavtest::ProgramReaper reaper{program};
    EXPECT_EQ(waitForExit(head, 30s), 0);
    EXPECT_EQ(tavtest::readFile(work / "head.txt").find('\n'), tavtest::readFile(work / "head.txt").size() - 1)
        << "one line";

    const auto session = waitUntilPlaying(log, program);
    ASSERT_TRUE(session) << "the session did not start";
    const double first = latestPictureTime(*session, (work / "first.ts").string());
    const auto firstAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20s);
    const double last = latestPictureTime(*session, (work / "last.ts").string());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstAt).count();
    ASSERT_GT(first, 0) << "no pictures";
    EXPECT_NEAR(last - first, elapsed, 4.0) << "pictures from " << first << " to " << last << " s in " << elapsed << " s";
    std::printf("the pictures advanced %.1f s in %.1f s\n", last - first, elapsed);
    EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program ended early";
    EXPECT_EQ(countLines(log, program, std::regex("The session reported error code")), 0u);

    // The end of the session: the TV is stopped and the program quits as it always does.
    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 15s), 0);
    reaper.pid = -1;
    EXPECT_TRUE(waitForLine(log, program, std::regex("Stop SUCCESS"), 1s));
    EXPECT_TRUE(waitForLine(log, program, std::regex("\\] Tavrimo quit"), 1s));
}
