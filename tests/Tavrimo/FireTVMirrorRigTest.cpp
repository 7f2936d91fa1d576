// The program as a user runs it, mirroring an X display (or a Wayland desktop) to a Fire TV
// in a network namespace of its own: the rig's fake Fire TV, whose receiver's renderer is
// gmediarender, which pulls and plays the stream.
#include "tests/Tavrimo/ProgramLog.h"
#include "tests/rig/FakeFireTV.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WaylandSession.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace tavtest;

namespace {

// The lines of the process from the first one containing `from` on.
std::vector<std::string> linesFrom(const std::vector<std::string>& lines, const std::string& from)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(from) != std::string::npos) return {lines.begin() + static_cast<long>(i), lines.end()};
    return {};
}

std::optional<std::string> firstWith(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return line;
    return std::nullopt;
}

} // namespace

TEST(FireTVMirrorRig, TheProgramMirrorsTheDisplayToAFireTV)
{
    if (const auto reason = NetnsRig::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (const auto reason = XvfbServer::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    XvfbServer display(1280, 720);
    ASSERT_TRUE(display.ok()) << display.error();
    NetnsRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    FakeFireTV tv;
    ASSERT_EQ(tv.start(rig), "");

    const auto log = testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    const pid_t program = startMirroring(tavtest::besideExecutable(TAV_PROGRAM), display.displayName(), "FireTV");
    ASSERT_GT(program, 0);
    ProgramReaper reaper{program};

    // The stick and its receiver's renderer become one "FireTV", the only device the
    // program mirrors to; gmediarender's own sighting is another TV.
    const std::string name = tv.dial().identity().friendlyName;
    ASSERT_TRUE(waitForLine(log, program, std::regex("Mirroring to \"" + name + "\" \\(FireTV\\)"), 30s))
        << "the Fire TV was not found";
    EXPECT_GT(tv.ssdp().searchesSeen(), 0u);
    {
        const auto lines = linesOf(log, program);
        // The last refresh of the supported list before the session started; each device is
        // logged when it joins the list.
        size_t refresh = 0;
        std::vector<std::string> added;
        for (size_t i = 0; i < lines.size() && lines[i].find("Mirroring to \"") == std::string::npos; ++i) {
            if (lines[i].find("Refresh the supported devices list") != std::string::npos) refresh = i;
            if (lines[i].find("Add a supported device") != std::string::npos) added.push_back(lines[i]);
        }
        std::optional<std::string> count;
        for (size_t i = refresh; i < lines.size() && !count; ++i) {
            if (lines[i].find("supported devices available after the list refresh") != std::string::npos &&
                lines[i].find("other supported") == std::string::npos)
                count = lines[i];
        }
        ASSERT_TRUE(count);
        EXPECT_NE(count->find("] 1 supported devices available"), std::string::npos) << *count;
        ASSERT_FALSE(added.empty());
        EXPECT_NE(added.back().find("Add a supported device \"" + name + "\": host \"10.99.0.2\", alias \"FireTV\""),
                  std::string::npos)
            << added.back();
    }
    // gmediarender's own sighting at the same address is listed apart, as another TV.
    EXPECT_TRUE(waitForLine(log, program,
                            std::regex(std::string("Add a other supported alias device \"") + FakeFireTV::kGmediarenderName +
                                       "\": host \"10\\.99\\.0\\.2\", alias \"ToshibaTV\""),
                            15s))
        << "gmediarender's own sighting is not listed";

    // The receiver is launched over DIAL, once, before the session starts.
    ASSERT_TRUE(waitForLine(log, program, std::regex("The receiver application is ready, start mirroring"), 30s))
        << "the receiver was not launched";
    EXPECT_EQ(tv.dial().countRequests("POST", tv.dial().appPath()), 1u);
    EXPECT_EQ(tv.dial().appState(), FakeDialServer::AppState::Running);

    // The renderer behind the receiver's description gets the mirror stream and plays it.
    ASSERT_TRUE(waitForLine(log, program,
                            std::regex("SetAVTransportURI:http://10\\.99\\.0\\.1:[0-9]+/mirror/[0-9a-f]{40} metadata:.*DIDL-Lite"), 30s))
        << "no SetAVTransportURI with DIDL-Lite for the mirror stream";
    ASSERT_TRUE(waitForLine(log, program, std::regex("performAction Play$"), 20s)) << "no Play";
    ASSERT_TRUE(waitForLine(log, program, std::regex("Transport state has changed to KRVNDeviceTransportStatePlaying"), 30s))
        << "the Fire TV never reported playing";
    EXPECT_TRUE(waitForLine(log, program, std::regex("Got a TV GET request"), 10s)) << "the Fire TV never pulled the stream";
    EXPECT_TRUE(waitForLine(log, program, std::regex("The engine's state has changed from [A-Za-z]+ to Mirroring"), 1s))
        << "the engine never reached Mirroring";
    // Its position advances.
    EXPECT_TRUE(waitForLine(log, program, std::regex("Received trackPosition update # 5 with the value of ([2-9]|[1-9][0-9])\\."), 20s));
    EXPECT_EQ(countLines(log, program, std::regex("The session reported error code")), 0u);
    EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program ended early";

    // Quitting stops the Fire TV. Its stop report does not end stream generation (a Fire
    // TV is fed for a while after it stopped); the end comes with the program's end.
    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 20s), 0);
    reaper.pid = -1;
    const auto afterQuit = linesFrom(linesOf(log, program), "Received signal 15, quitting");
    const auto stopRequest = firstWith(afterQuit, "Stop mirroring to " + name);
    const auto stopped = firstWith(afterQuit, "Transport state has changed to KRVNDeviceTransportStateStopped");
    const auto delayed = firstWith(afterQuit, "] stopStreamGenerationWithPossibleDelay");
    std::optional<std::string> ended;
    for (const auto& line : afterQuit)
        if (!ended && line.ends_with("] stopStreamGeneration")) ended = line;
    ASSERT_TRUE(stopRequest && stopped && delayed && ended)
        << "stop request, the TV's stop, the delayed stop and the end of stream generation expected";
    EXPECT_TRUE(firstWith(afterQuit, "Stop SUCCESS"));
    EXPECT_GE(timeOf(*delayed), timeOf(*stopped));
    // A Fire TV is still fed after its stop report: the end comes with the quit's bound
    // (3 s after the request), well before the Fire TV's own 4 s delay would end it, and
    // never later than the stop's fallback for these TVs (10 s).
    EXPECT_GT(timeOf(*ended) - timeOf(*stopRequest), 2.9) << *stopRequest << "\n" << *ended;
    EXPECT_LT(timeOf(*ended) - timeOf(*stopRequest), 10.0) << *stopRequest << "\n" << *ended;
    EXPECT_TRUE(firstWith(afterQuit, "] Tavrimo quit"));
}

// The program as a user runs it on a Wayland desktop (a private sway session with its
// screen-cast portal and PipeWire, tests/support/WaylandSession), mirroring from the command
// line to the fake Fire TV: the portal's dialog asks once, the screen it shares reaches the
// Fire TV, which plays it, and the consent is kept in the settings for the next start.
TEST(FireTVMirrorRig, TheProgramMirrorsAWaylandDesktopThroughItsScreenCastPortal)
{
    if (const auto reason = NetnsRig::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (const auto reason = WaylandSession::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    WaylandSession desktop;
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    ASSERT_TRUE(desktop.startPattern()) << desktop.logOf("foot");
    NetnsRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    FakeFireTV tv;
    ASSERT_EQ(tv.start(rig), "");

    const auto log = testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    // No X display: the command-line session needs none.
    const pid_t program = startMirroring(tavtest::besideExecutable(TAV_PROGRAM), "", "FireTV", desktop.environment());
    ASSERT_GT(program, 0);
    ProgramReaper reaper{program};

    const std::string name = tv.dial().identity().friendlyName;
    ASSERT_TRUE(waitForLine(log, program, std::regex("Mirroring to \"" + name + "\" \\(FireTV\\)"), 30s))
        << "the Fire TV was not found";
    ASSERT_TRUE(waitForLine(log, program,
                            std::regex("Screen capture configured successfully through the screen-cast portal, "
                                       "screen 1280 x 720"),
                            40s))
        << "the portal's screen was not captured\n" << desktop.logOf("xdpw");
    EXPECT_EQ(desktop.chooserCalls(), 1);
    ASSERT_TRUE(waitForLine(log, program, std::regex("Transport state has changed to KRVNDeviceTransportStatePlaying"), 40s))
        << "the Fire TV never reported playing";
    EXPECT_TRUE(waitForLine(log, program, std::regex("Got a TV GET request"), 10s)) << "the Fire TV never pulled the stream";
    EXPECT_TRUE(waitForLine(log, program, std::regex("Received trackPosition update # 5 with the value of ([2-9]|[1-9][0-9])\\."), 20s));
    EXPECT_EQ(countLines(log, program, std::regex("The session reported error code")), 0u);
    EXPECT_EQ(countLines(log, program, std::regex("called when a video frame is not available")), 0u)
        << "the pacing went without pictures";
    EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program ended early";

    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 20s), 0);
    reaper.pid = -1;
    EXPECT_TRUE(firstWith(linesOf(log, program), "] Tavrimo quit"));
    // The consent is kept in the settings.
    bool kept = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(testHome()))
        if (entry.is_regular_file() && entry.path().extension() == ".json")
            kept = kept || tavtest::readFile(entry.path()).find("\"screenCastRestoreToken\"") != std::string::npos;
    EXPECT_TRUE(kept) << "no restore token in the settings";
}
