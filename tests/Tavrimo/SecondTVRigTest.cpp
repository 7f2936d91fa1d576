// The program as a user runs it, mirroring to a television while other televisions come
// onto the network 5 s into the session: one at an address of its own, and one at the
// mirrored television's address (another renderer of that box, or all of them behind one
// address). The session follows its television: the end of the session, from the command
// line's quit or from the panel's Stop and Quit, stops the television being mirrored, and
// the newcomers are asked nothing. The mirrored televisions are played by gmediarender,
// whose control requests the rig records; the newcomers are fake renderers that record
// what they are asked.
#include "tests/Tavrimo/PanelDesktop.h"
#include "tests/Tavrimo/PanelInspection.h"
#include "tests/Tavrimo/ProgramLog.h"
#include "tests/fakes/FakeDLNARenderer.h"
#include "tests/rig/DisguisedRenderer.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace tavtest;

namespace {

// A television that comes onto the network: at the mirrored television's address or at one
// of its own (the rig's second television, which must have been added).
std::unique_ptr<FakeDLNARenderer> comeOnto(NetnsRig& rig, bool atTheMirroredTVsAddress,
                                           const FakeDLNARenderer::Identity& identity)
{
    std::unique_ptr<FakeDLNARenderer> tv;
    // Sockets made on a thread inside a namespace stay there when it ends.
    std::thread([&] {
        if (!(atTheMirroredTVsAddress ? rig.enterTv() : rig.enterSecondTv())) return;
        tv = std::make_unique<FakeDLNARenderer>(
            atTheMirroredTVsAddress ? NetnsRig::kTvAddress : NetnsRig::kSecondTvAddress, identity,
            TAV_UPNP_FIXTURES "/scpd");
        tv->announce();
    }).join();
    return tv && tv->ok() ? std::move(tv) : nullptr;
}

// What a television was told to do with its playback.
size_t transportActions(const FakeDLNARenderer& tv)
{
    size_t count = 0;
    for (const char* action : {"SetAVTransportURI", "SetNextAVTransportURI", "Play", "Stop", "Pause", "Seek"})
        count += tv.actionCount(action);
    return count;
}

// The n-th line of the process matching the pattern, waiting up to the limit.
std::optional<std::string> nthLine(const std::filesystem::path& log, pid_t pid, const std::regex& pattern, size_t n,
                                   std::chrono::seconds limit)
{
    std::optional<std::string> found;
    pollUntil(
        [&] {
            size_t seen = 0;
            for (const auto& line : linesOf(log, pid))
                if (std::regex_search(line, pattern) && ++seen == n) found = line;
            return found.has_value();
        },
        limit);
    return found;
}

const std::regex kPlaying("Transport state has changed to KRVNDeviceTransportStatePlaying");

} // namespace

TEST(SecondTVRig, QuittingTheCommandLineSessionStopsTheMirroredTVOnly)
{
    for (const auto& reason : {NetnsRig::unavailableReason(), XvfbServer::unavailableReason()}) {
        if (!reason.empty()) GTEST_SKIP() << reason;
    }
    XvfbServer display(1280, 720);
    ASSERT_TRUE(display.ok()) << display.error();
    NetnsRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    const std::string name = "Rig TOSHIBA TV";
    DisguisedRenderer tv;
    tv.setRecordsControl(true);
    ASSERT_EQ(tv.start(rig, {"5e2f1a00-7a11-4c0e-9a6b-00000000e2e0", name, "TOSHIBA", "55UL5A", ""}), "");
    const auto stops = [&] { return DisguisedRenderer::actionCount(tv.description(), "Stop"); };

    const auto log = testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    const pid_t program = startMirroring(besideExecutable(TAV_PROGRAM), display.displayName(), name);
    ASSERT_GT(program, 0);
    ProgramReaper reaper{program};
    ASSERT_TRUE(waitForLine(log, program, kPlaying, 60s)) << "the TV never played";
    ASSERT_GT(DisguisedRenderer::actionCount(tv.description(), "Play"), 0u) << "the TV's control was not recorded";

    // 5 s into the session, two televisions come: one of its own family at another address,
    // and one at its address (listed in front of it).
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(rig.addSecondTv()) << rig.error();
    const auto elsewhere = comeOnto(rig, false, {"5e2f1a00-7a11-4c0e-9a6b-00000000e2e3", name + " 3", "TOSHIBA", "55UL5A"});
    const auto beside = comeOnto(rig, true, {"5e2f1a00-7a11-4c0e-9a6b-00000000e2e2", name + " 2", "TOSHIBA", "55UL5A"});
    ASSERT_TRUE(elsewhere && beside);
    for (const std::string& newcomer : {name + " 3", name + " 2"}) {
        ASSERT_TRUE(waitForLine(log, program, std::regex("Added Media Renderer " + newcomer + " with host"), 20s))
            << newcomer << " was not found";
    }
    std::this_thread::sleep_for(1s); // the device lists' refresh
    EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the session ended when they came";

    // Quit: the mirrored TV is stopped, the newcomers are asked nothing.
    const size_t stopsBefore = stops();
    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 15s), 0);
    reaper.pid = -1;
    EXPECT_GT(stops(), stopsBefore) << "the mirrored TV was not stopped";
    EXPECT_EQ(transportActions(*elsewhere), 0u);
    EXPECT_EQ(transportActions(*beside), 0u);
    EXPECT_EQ(countLines(log, program, std::regex("Stop mirroring to " + name + "$")), 1u);
    EXPECT_EQ(countLines(log, program, std::regex("Target device has been lost|The session reported error code")), 0u);
}

// The same from the panel, mirroring to the rig's Fire TV: a session stopped with the panel's
// button, and a second one ended by the panel's Quit; in each a Fire TV's renderer comes 5 s
// in: in the first at the mirrored one's address, leaving again a moment later; in the second
// at an address of its own. Neither arrival nor departure touches the session.
TEST(SecondTVRig, ThePanelsStopAndQuitReachTheMirroredTVOnly)
{
    if (const auto reason = PanelDesktop::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    PanelDesktop desk;
    desk.tv().setRecordsControl(true);
    ASSERT_EQ(desk.start(), "");
    NetnsRig& rig = desk.rig();
    const std::string name = desk.tv().friendlyName();
    const auto actions = [&](const char* action) { return DisguisedRenderer::actionCount(desk.tv().renderer(), action); };

    TempDir folder("second-tv-panel");
    const std::string socket = (folder / "inspect.sock").string();
    const auto log = testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    ChildOptions options;
    options.environment = {{"DISPLAY", desk.display().displayName()}, {"TAVRIMO_INSPECTION_SOCKET", socket}};
    const pid_t program = spawnChild({besideExecutable(TAV_PROGRAM)}, options);
    ASSERT_GT(program, 0);
    ProgramReaper reaper{program};
    PanelPointer panel(desk.display(), socket);
    ASSERT_TRUE(pollUntil([&] { return panel.shows("mirrorScreen"); }, 60s)) << "the panel did not open";
    ASSERT_TRUE(waitForLine(log, program, std::regex("Choose the TV \"" + name + "\" \\(FireTV\\)"), 60s))
        << "the Fire TV was not chosen";

    // The panel's button starts a session on the Fire TV; 5 s into it, another Fire TV's
    // renderer comes; then the panel shows again.
    const std::regex started("User starts mirroring a display to " + name + "$");
    std::vector<std::unique_ptr<FakeDLNARenderer>> newcomers;
    const auto session = [&](size_t number, bool atTheMirroredTVsAddress) {
        ASSERT_TRUE(panel.clickUntil("startStopButton", [&] { return nthLine(log, program, started, number, 0s).has_value(); }))
            << "the button did not start mirroring";
        ASSERT_TRUE(nthLine(log, program, kPlaying, number, 60s)) << "the TV never played";
        EXPECT_GE(actions("SetAVTransportURI"), number) << "the session played elsewhere";
        std::this_thread::sleep_for(5s);
        const std::string newcomer = "Rig Fire TV " + std::to_string(number + 1);
        if (!atTheMirroredTVsAddress) {
            ASSERT_TRUE(rig.addSecondTv()) << rig.error();
        }
        newcomers.push_back(comeOnto(rig, atTheMirroredTVsAddress,
                                     {"7d3f1a52-8c41-4b6e-9f0a-3c2b1a0f9e9" + std::to_string(number), newcomer,
                                      "Korvane", "KorvaneTV FireTV DLNA DMR"}));
        ASSERT_TRUE(newcomers.back());
        ASSERT_TRUE(waitForText(log, program, "\"" + newcomer + "\"", 20s)) << newcomer << " was not found";
        std::this_thread::sleep_for(1s); // the device lists' refresh
        if (atTheMirroredTVsAddress) {
            newcomers.back()->leave();
            ASSERT_TRUE(waitForText(log, program, "OnMRRemoved " + newcomer, 20s)) << newcomer << " did not leave";
            std::this_thread::sleep_for(1s);
            ASSERT_EQ(countLines(log, program, std::regex("Target device has been lost")), 0u)
                << "the departure of " << newcomer << " ended the session";
        }
        ASSERT_TRUE(desk.clickTrayIcon()) << "no icon in the tray";
        ASSERT_TRUE(pollUntil([&] { return panel.shows("startStopButton"); }, 10s)) << "the panel did not show";
    };

    // Stop.
    session(1, true);
    size_t stopsBefore = actions("Stop");
    ASSERT_TRUE(panel.clickUntil("startStopButton", [&] {
        return waitForLine(log, program, std::regex("User stops mirroring at " + name), 0s).has_value();
    })) << "the button did not stop";
    ASSERT_TRUE(waitForLine(log, program, std::regex("The engine's state has changed from Stopping to Idle"), 20s));
    EXPECT_GT(actions("Stop"), stopsBefore) << "the mirrored TV was not stopped";

    // Quit, from the panel's menu.
    session(2, false);
    stopsBefore = actions("Stop");
    ASSERT_TRUE(panel.click("menuButton"));
    ASSERT_TRUE(panel.click("quitItem")) << "no Quit in the panel's menu";
    EXPECT_EQ(waitForExit(program, 20s), 0);
    reaper.pid = -1;
    EXPECT_GT(actions("Stop"), stopsBefore) << "the mirrored TV was not stopped";
    for (const auto& newcomer : newcomers) EXPECT_EQ(transportActions(*newcomer), 0u);
    EXPECT_EQ(countLines(log, program, std::regex("Stop mirroring to " + name + "$")), 2u);
    EXPECT_EQ(countLines(log, program, std::regex("Target device has been lost|The session reported error code")), 0u);
}
