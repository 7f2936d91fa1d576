// The program as a user runs it, mirroring an X display to a real DLNA renderer
// (gmediarender) in a network namespace of its own: discovery, the session, the TV's
// pull of the stream, and the stop on quit. The computer's LAN address sits on a bridge that
// carries the default route, beside a virtual machines' bridge, as on a desktop that runs
// virtual machines; and, kept offline (TAVRIMO_OFFLINE, as every test program is), the whole
// session sends nothing out of the local network. A plain DLNA television of LG's family
// plays without waking LG's receiver road, which the program ships switched off.
#include "tests/Tavrimo/ProgramLog.h"
#include "tests/rig/DisguisedRenderer.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using tavtest::countLines;
using tavtest::linesOf;
using tavtest::timeOf;
using tavtest::waitForExit;
using tavtest::waitForLine;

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

// An X display, and the rig with the computer's LAN address on a bridge, watched for traffic
// out of the local network.
class MirrorRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto reason = tavtest::NetnsRig::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        display.emplace(1280, 720);
        ASSERT_TRUE(display->ok()) << display->error();
        rig.emplace();
        ASSERT_TRUE(rig->ok()) << rig->error();
        ASSERT_TRUE(rig->putAppAddressOnBridge()) << rig->error();
        ASSERT_TRUE(rig->startWatchingOutsideTraffic()) << rig->error();
    }

    std::optional<tavtest::XvfbServer> display;
    std::optional<tavtest::NetnsRig> rig; // after the display: torn down first
};

} // namespace

TEST_F(MirrorRig, TheProgramMirrorsTheDisplayToADLNARenderer)
{
    ASSERT_GT(rig->startGmediarender(kUuid, kTvName), 0) << "gmediarender did not start";
    // The watch sees a datagram this process sends out of the local network.
    ASSERT_TRUE(sendOutside());
    ASSERT_TRUE(waitUntil([&] { return !rig->outsideTraffic().empty(); }));
    EXPECT_EQ(rig->outsideTraffic(), std::vector<std::string>{"udp 192.0.2.77:9"});
    rig->clearOutsideTraffic();

    const auto log = tavtest::testHome() / "data" / "KorvaneTV" / "korvanetv.log";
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
    tavtest::DisguisedRenderer lg;
    ASSERT_EQ(lg.start(*rig, {"8f5d2c10-1b2a-4c3d-9e8f-0a1b2c3d4e80", "Rig LG TV", "LG Electronics", "OLED55C1PUA", ""}),
              "");

    const auto log = tavtest::testHome() / "data" / "KorvaneTV" / "korvanetv.log";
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
