// The program as a user runs it from the panel, on an X server with a window manager and a
// system tray, beside the rig's fake Fire TV (its receiver installed, not running) in a
// network namespace: the panel chooses the Fire TV, Return starts mirroring (the receiver
// launched over DIAL, gmediarender playing the stream), the panel closes, the icon brings it
// back, and Return stops. And the tray program quit and started again: a TV it saw before
// the quit is listed at the next start although it answers no search any more. And a
// receiver that does not start: the wait ends with the start failure alert.
#include "tests/Tavrimo/PanelDesktop.h"
#include "tests/Tavrimo/PanelInspection.h"
#include "tests/Tavrimo/ProgramLog.h"
#include "tests/rig/FakeFireTV.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DesktopSession.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/X11Probe.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace tavtest;

namespace {

// The panel's card on the main screen.
constexpr int kPanelWidth = 348;
constexpr int kPanelHeight = 452;

std::optional<std::string> firstWith(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return line;
    return std::nullopt;
}

// Whether a device with that uuid answers an SSDP search sent from this thread's network
// within the time.
bool answersSearch(const std::string& uuid, std::chrono::milliseconds within)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    in_addr local{};
    ::inet_pton(AF_INET, NetnsRig::kAppAddress, &local);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    const std::string search = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                               "MX: 1\r\nST: upnp:rootdevice\r\n\r\n";
    ::sendto(fd, search.data(), search.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
    timeval wait{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    bool answered = false;
    const auto until = std::chrono::steady_clock::now() + within;
    while (!answered && std::chrono::steady_clock::now() < until) {
        char buffer[2048];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) answered = std::string(buffer, static_cast<size_t>(n)).find(uuid) != std::string::npos;
    }
    ::close(fd);
    return answered;
}

// The settings file of the program's standard suite, with its text.
std::string standardSettings()
{
    for (const auto& entry : std::filesystem::directory_iterator(testHome() / "config" / "KorvaneTV")) {
        const std::string text = readFile(entry.path());
        if (text.find("KnownUPnPDevices") != std::string::npos) return text;
    }
    return {};
}

} // namespace

// The tray program remembers the DLNA televisions it saw when it quits, and at the next
// start asks each one for its description before any search: a television that no longer
// answers searches (all its SSDP traffic dropped in its namespace) is listed all the same.
TEST(PanelMirrorRig, ATVSeenBeforeAQuitIsListedAtTheNextStartWithoutAnsweringASearch)
{
    for (const auto& reason : {NetnsRig::unavailableReason(), XvfbServer::unavailableReason()}) {
        if (!reason.empty()) GTEST_SKIP() << reason;
    }
    XvfbServer display(1280, 800);
    ASSERT_TRUE(display.ok()) << display.error();
    NetnsRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    const std::string uuid = "uuid:5e2f1a00-7a11-4c0e-9a6b-0000000a11ce";
    ASSERT_GT(rig.startGmediarender(uuid, "Rig TOSHIBA TV"), 0) << "gmediarender did not start";
    const auto log = testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    ChildOptions options;
    options.environment.emplace_back("DISPLAY", display.displayName());
    const std::regex listed("Added Media Renderer Rig TOSHIBA TV with host 10\\.99\\.0\\.2");

    // The first run finds it by searching, and quits.
    ASSERT_TRUE(answersSearch(uuid, 3s)) << "gmediarender does not answer searches";
    const pid_t first = spawnChild({tavtest::besideExecutable(TAV_PROGRAM)}, options);
    ASSERT_GT(first, 0);
    ProgramReaper firstReaper{first};
    ASSERT_TRUE(waitForLine(log, first, listed, 60s)) << "the TV was not found";
    ::kill(first, SIGTERM);
    ASSERT_EQ(waitForExit(first, 20s), 0);
    firstReaper.pid = -1;
    // Stopped in order: the session (none ran), then the device layer's services.
    const auto lines = linesOf(log, first);
    const auto at = [&](const std::string& text) {
        const auto found = std::find_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) { return line.find(text) != std::string::npos; });
        return found == lines.end() ? -1L : static_cast<long>(found - lines.begin());
    };
    EXPECT_GT(at("] stopStreamGeneration"), at("applicationWillTerminate(_:)"));
    EXPECT_GT(at("[UPnPManager] stopped."), at("] stopStreamGeneration"));
    EXPECT_GT(at("] Tavrimo quit"), at("[UPnPManager] stopped."));
    const std::string settings = standardSettings();
    EXPECT_NE(settings.find(uuid), std::string::npos) << settings;
    EXPECT_NE(settings.find("http://10.99.0.2:49494/"), std::string::npos) << "its location is remembered";

    // The television answers no search from now on: in its namespace every UDP datagram it
    // sends (search answers, announcements) is routed into a black hole; TCP goes on.
    const auto ip = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {NetnsRig::toolPath("ip"), "netns", "exec", rig.tvNamespace(),
                                             NetnsRig::toolPath("ip")});
        return runChild(arguments).status;
    };
    ASSERT_EQ(ip({"route", "add", "blackhole", "default", "table", "167"}), 0);
    // IPPROTO_UDP by number: ip resolves a protocol's name through /etc/protocols (netbase),
    // which a minimal system lacks.
    ASSERT_EQ(ip({"rule", "add", "ipproto", std::to_string(IPPROTO_UDP), "table", "167"}), 0);
    ASSERT_FALSE(answersSearch(uuid, 3s)) << "the television still answers searches";

    // The next start lists it from what the first one remembered.
    const pid_t second = spawnChild({tavtest::besideExecutable(TAV_PROGRAM)}, options);
    ASSERT_GT(second, 0);
    ProgramReaper secondReaper{second};
    EXPECT_TRUE(waitForLine(log, second, std::regex("\\[UPnPManager\\] known device " + uuid), 30s));
    EXPECT_TRUE(waitForLine(log, second, listed, 30s)) << "the remembered TV was not listed";
    ::kill(second, SIGTERM);
    EXPECT_EQ(waitForExit(second, 20s), 0);
    secondReaper.pid = -1;
}

TEST(PanelMirrorRig, TheUserMirrorsToTheFireTVFromThePanelAndStops)
{
    for (const auto& reason : {NetnsRig::unavailableReason(), XvfbServer::unavailableReason(),
                               DesktopSession::unavailableReason()}) {
        if (!reason.empty()) GTEST_SKIP() << reason;
    }
    XvfbServer display(1280, 800);
    ASSERT_TRUE(display.ok()) << display.error();
    DesktopSession desktop(display);
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    X11Probe probe(display.displayName());
    ASSERT_TRUE(probe.ok());
    NetnsRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    // Kept offline (TAVRIMO_OFFLINE, as every test program is), the tray program's whole run
    // (its start, the panel, a session) sends nothing out of the local network.
    ASSERT_TRUE(rig.startWatchingOutsideTraffic()) << rig.error();
    FakeFireTV tv;
    ASSERT_EQ(tv.start(rig), "");
    const std::string name = tv.friendlyName();

    const auto log = testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    ChildOptions options;
    options.environment.emplace_back("DISPLAY", display.displayName());
    const pid_t program = spawnChild({tavtest::besideExecutable(TAV_PROGRAM)}, options);
    ASSERT_GT(program, 0);
    ProgramReaper reaper{program};

    const auto panel = [&]() -> std::optional<uint32_t> {
        for (uint32_t window : probe.windowsOfClass("tavrimo")) {
            const auto rect = probe.geometry(window);
            if (rect && rect->width == kPanelWidth && rect->height == kPanelHeight) return window;
        }
        return std::nullopt;
    };
    const auto panelShown = [&] {
        const auto window = panel();
        return window && probe.isViewable(*window);
    };
    // Return in the panel, which takes the keyboard when it shows.
    const auto pressReturn = [&] {
        const auto window = panel();
        ASSERT_TRUE(window);
        ASSERT_EQ(display.run({"xdotool", "windowfocus", "--sync", std::to_string(*window)}), 0);
        ASSERT_EQ(display.run({"xdotool", "key", "Return"}), 0);
    };

    // The panel shows the main screen, which makes the Fire TV current on its own (its DIAL
    // sighting first, when the panel shows before the receiver's renderer is merged in).
    ASSERT_TRUE(pollUntil(panelShown, 60s)) << "the panel did not open";
    ASSERT_TRUE(waitForLine(log, program, std::regex("Choose the TV \"" + name + "\" \\(FireTV\\)"), 60s))
        << "the Fire TV was not chosen";
    EXPECT_EQ(countLines(log, program, std::regex("Choose the TV \"(?!" + name + "\")")), 0u) << "another TV was chosen";

    // Return starts: the receiver is launched over DIAL once, then the engine mirrors to the
    // receiver's renderer, gmediarender, which plays the stream; the panel closes.
    pressReturn();
    ASSERT_TRUE(waitForLine(log, program, std::regex("User starts mirroring a display to " + name), 20s))
        << "Return did not start mirroring";
    ASSERT_TRUE(waitForLine(log, program, std::regex("Native player has launched, start mirroring"), 30s))
        << "the receiver was not launched";
    EXPECT_EQ(tv.dial().countRequests("POST", tv.dial().appPath()), 1u);
    ASSERT_TRUE(waitForLine(log, program,
                            std::regex("SetAVTransportURI:http://10\\.99\\.0\\.1:[0-9]+/mirror/[0-9a-f]{40} metadata:"), 30s))
        << "no SetAVTransportURI for the mirror stream";
    ASSERT_TRUE(waitForLine(log, program, std::regex("Transport state has changed to KRVNDeviceTransportStatePlaying"), 30s))
        << "gmediarender never reported playing";
    EXPECT_TRUE(waitForLine(log, program, std::regex("Got a TV GET request"), 10s)) << "the stream was never pulled";
    EXPECT_TRUE(waitForLine(log, program, std::regex("The engine's state has changed from [A-Za-z]+ to Mirroring"), 10s));
    EXPECT_TRUE(pollUntil([&] { return !panelShown(); }, 10s)) << "the panel stayed open";

    // A click on the tray icon brings the panel back, with the session's status line.
    const auto icon = probe.trayIconOf("tavrimo");
    ASSERT_TRUE(icon) << "no icon in the tray";
    const auto where = probe.geometry(*icon);
    ASSERT_TRUE(where);
    ASSERT_EQ(display.run({"xdotool", "mousemove", std::to_string(where->x + where->width / 2),
                           std::to_string(where->y + where->height / 2), "click", "1"}),
              0);
    ASSERT_TRUE(pollUntil(panelShown, 10s)) << "the icon did not bring the panel back";

    // Return stops: the TV stops and the engine is idle within 6 s of the request.
    pressReturn();
    ASSERT_TRUE(waitForLine(log, program, std::regex("User stops mirroring at " + name), 20s)) << "Return did not stop";
    ASSERT_TRUE(waitForLine(log, program, std::regex("The engine's state has changed from Stopping to Idle"), 20s))
        << "the engine never went idle";
    // The lines from the stop request on.
    auto lines = linesOf(log, program);
    const auto request = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("User stops mirroring at " + name) != std::string::npos;
    });
    ASSERT_NE(request, lines.end());
    lines.erase(lines.begin(), request);
    const auto idle = firstWith(lines, "The engine's state has changed from Stopping to Idle");
    ASSERT_TRUE(idle);
    EXPECT_LT(timeOf(*idle) - timeOf(lines.front()), 6.5) << lines.front() << "\n" << *idle;
    EXPECT_TRUE(firstWith(lines, "Transport state has changed to KRVNDeviceTransportStateStopped"))
        << "gmediarender never reported stopped";
    EXPECT_EQ(countLines(log, program, std::regex("The session reported error code")), 0u);

    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 20s), 0);
    reaper.pid = -1;
    EXPECT_EQ(rig.outsideTraffic(), std::vector<std::string>{});
}

// The Fire TV's receiver does not start: its launch is taken but it never becomes ready,
// then the TV refuses the launch outright. Each time the panel's wait ends with the start
// button back and the main screen's start failure alert, within 21 s of the start for a
// receiver that never becomes ready (the wait's 20 s) and within 2 s for a refused launch;
// no session starts.
TEST(PanelReceiverRig, AReceiverThatDoesNotStartEndsTheWaitWithTheAlert)
{
    if (const auto reason = PanelDesktop::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    PanelDesktop desk;
    ASSERT_EQ(desk.start(), "");
    XvfbServer& display = desk.display();
    FakeFireTV& tv = desk.tv();
    tv.dial().setLaunchStartsApp(false); // the launch is taken; the receiver never runs
    const std::string name = tv.friendlyName();

    TempDir folder("panel-receiver");
    const std::string socket = (folder / "inspect.sock").string();
    const auto log = testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    ChildOptions options;
    options.environment = {{"DISPLAY", display.displayName()}, {"TAVRIMO_INSPECTION_SOCKET", socket}};
    const pid_t program = spawnChild({tavtest::besideExecutable(TAV_PROGRAM)}, options);
    ASSERT_GT(program, 0);
    ProgramReaper reaper{program};
    PanelPointer panel(display, socket);
    ASSERT_TRUE(pollUntil([&] { return panel.shows("mirrorScreen"); }, 60s)) << "the panel did not open";
    ASSERT_TRUE(waitForLine(log, program, std::regex("Choose the TV \"" + name + "\" \\(FireTV\\)"), 60s))
        << "the Fire TV was not chosen";

    const std::regex started("User starts mirroring a display to " + name);
    const std::regex failed("The receiver application on " + name + " did not start\\. Show the start failure alert\\.");
    // The n-th line of the program's log matching the pattern.
    const auto nth = [&](const std::regex& pattern, size_t n) -> std::optional<std::string> {
        size_t seen = 0;
        for (const auto& line : linesOf(log, program)) {
            if (std::regex_search(line, pattern) && ++seen == n) return line;
        }
        return std::nullopt;
    };
    const struct {
        const char* name;
        int refusal;       // the launch request's answer: 0 taken, else this error
        double atLeast;    // seconds from the start to the alert
        double within;
    } cases[] = {
        {"never ready", 0, 19.5, 21.0},
        {"launch refused", 503, 0.0, 2.0},
    };
    size_t round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        tv.dial().setLaunchRefusal(c.refusal);
        const size_t posts = tv.dial().countRequests("POST", tv.dial().appPath());
        ASSERT_TRUE(panel.clickUntil("startStopButton", [&] { return nth(started, round).has_value(); }))
            << "the button did not start mirroring";
        ASSERT_TRUE(pollUntil([&] { return nth(failed, round).has_value(); }, 40s)) << "the wait never ended";
        const double took = timeOf(*nth(failed, round)) - timeOf(*nth(started, round));
        EXPECT_GE(took, c.atLeast);
        EXPECT_LE(took, c.within);
        EXPECT_EQ(tv.dial().countRequests("POST", tv.dial().appPath()), posts + 1) << "one launch";

        // The alert over the start button given back.
        EXPECT_TRUE(pollUntil([&] { return panel.inspect("errorAlert").value("opened", false); }, 10s));
        EXPECT_EQ(panel.inspect("main/controller").value("errorAlertTitle", ""), "Failed playback at " + name + ".");
        EXPECT_EQ(panel.inspect("main/controller").value("errorAlertMessage", "").rfind("Please try again.", 0), 0u);
        EXPECT_TRUE(pollUntil([&] { return panel.shows("startStopButton"); }, 10s));
        EXPECT_EQ(panel.inspect("startStopButton").value("text", ""), "Start Mirroring");
        EXPECT_FALSE(panel.shows("progressIndicator"));
        ASSERT_TRUE(panel.clickUntil("alertButton_OK", [&] { return !panel.inspect("errorAlert").value("opened", true); }))
            << "OK did not close the alert";
    }
    EXPECT_EQ(countLines(log, program, std::regex("Transport state has changed to KRVNDeviceTransportStatePlaying")), 0u);
    EXPECT_EQ(countLines(log, program, std::regex("The engine's state has changed")), 0u) << "no session started";

    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 20s), 0);
    reaper.pid = -1;
}
