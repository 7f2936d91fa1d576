// The program as a tray application on an X server with a window manager and a system
// tray: its icon in the tray, the panel a second after launch on the main screen, the
// panel's menu taking it to another screen, the clicks on the icon, a second start, and
// quitting from the icon's menu.
#include "tests/Tavrimo/ProgramLog.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/DesktopSession.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/X11Probe.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using tavtest::X11Probe;

namespace {

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
// The panel's card on the main screen, and on the companion Android screen.
constexpr int kPanelWidth = 348;
constexpr int kPanelHeight = 452;
constexpr int kAndroidPanelHeight = 482;
// Inside the main screen's card: the centre of the bottom bar's menu button, and of the
// menu's "Do you have an Android?" once open (above the button; see the screenshot tour's
// main-menu.png).
constexpr int kMenuButtonX = 316;
constexpr int kMenuButtonY = 418;
constexpr int kAndroidItemX = 200;
constexpr int kAndroidItemY = 357;
// With no TV found, the main screen's "Can't find your TV?" (see the screenshot tour's
// main-no-tvs.png), and the card of the help it opens.
constexpr int kFindTVLinkX = 174;
constexpr int kFindTVLinkY = 337;
constexpr int kDetectionHelpHeight = 472;

// Bounds for a loaded machine and the sanitizer build, never reached when all is well.
template <class T>
std::optional<T> waitFor(const std::function<std::optional<T>()>& probe, std::chrono::seconds limit = 60s)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        if (auto found = probe()) {
            return found;
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = 30s)
{
    return waitFor<bool>([&]() -> std::optional<bool> { return condition() ? std::optional<bool>(true) : std::nullopt; },
                         limit)
        .has_value();
}

class TrayApplication : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!tavtest::privateNetworkAvailable()) {
            GTEST_SKIP() << "no private network namespace can be made here";
        }
        for (const auto& reason : {tavtest::XvfbServer::unavailableReason(), tavtest::DesktopSession::unavailableReason()}) {
            if (!reason.empty()) {
                GTEST_SKIP() << reason;
            }
        }
        display_.emplace(kScreenWidth, kScreenHeight);
        ASSERT_TRUE(display_->ok()) << display_->error();
        desktop_.emplace(*display_);
        ASSERT_TRUE(desktop_->ok()) << desktop_->error();
        probe_.emplace(display_->displayName());
        ASSERT_TRUE(probe_->ok());
    }

    pid_t start(std::vector<std::string> arguments = {})
    {
        arguments.insert(arguments.begin(), tavtest::besideExecutable(TAV_PROGRAM));
        return tavtest::startInPrivateNetwork(arguments, {{"DISPLAY", display_->displayName()}});
    }

    void click(const X11Probe::Rect& where, int button)
    {
        ASSERT_EQ(display_->run({"xdotool", "mousemove", std::to_string(where.x + where.width / 2),
                                 std::to_string(where.y + where.height / 2), "click", std::to_string(button)}),
                  0);
    }

    // The program's window inside the tray's (the embedded icon).
    std::optional<uint32_t> trayIcon() { return probe_->trayIconOf("tavrimo"); }

    // The program's window of the panel's size (on the main screen unless told).
    std::optional<uint32_t> panel(int height = kPanelHeight)
    {
        for (uint32_t window : probe_->windowsOfClass("tavrimo")) {
            const auto rect = probe_->geometry(window);
            if (rect && rect->width == kPanelWidth && rect->height == height) {
                return window;
            }
        }
        return std::nullopt;
    }

    // A pop-up of the program other than its icon (the icon's menu).
    std::optional<uint32_t> shownMenu(uint32_t icon)
    {
        for (uint32_t window : probe_->windowsOfClass("tavrimo")) {
            if (window != icon && probe_->isOverrideRedirect(window) && probe_->isViewable(window)) {
                return window;
            }
        }
        return std::nullopt;
    }

    std::optional<tavtest::XvfbServer> display_;
    std::optional<tavtest::DesktopSession> desktop_;
    std::optional<X11Probe> probe_;
};

} // namespace

TEST_F(TrayApplication, IconPanelClicksSecondStartAndQuit)
{
    const auto log = tavtest::testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    const auto launched = std::chrono::steady_clock::now();
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    tavtest::ProgramReaper reaper{pid};

    // The icon sits in the tray.
    const auto icon = waitFor<uint32_t>([&] { return trayIcon(); });
    ASSERT_TRUE(icon) << "no icon in the tray";
    ASSERT_TRUE(waitUntil([&] { return probe_->isViewable(*icon); }));
    // The tray places its icons as they come: where the icon is at each click.
    const auto clickIcon = [&](int button) {
        const auto where = probe_->geometry(*icon);
        ASSERT_TRUE(where);
        click(*where, button);
    };

    // The panel opens by itself a second after launch, hung under the icon (kept on the
    // screen), out of task bars and pagers.
    const auto shownPanel = waitFor<uint32_t>([&]() -> std::optional<uint32_t> {
        auto window = panel();
        return window && probe_->isViewable(*window) ? window : std::nullopt;
    });
    ASSERT_TRUE(shownPanel) << "the panel did not open";
    EXPECT_GE(std::chrono::steady_clock::now() - launched, 1s);
    const uint32_t panelWindow = *shownPanel;
    const auto panelRect = probe_->geometry(panelWindow);
    ASSERT_TRUE(panelRect);
    const auto iconRect = probe_->geometry(*icon);
    ASSERT_TRUE(iconRect);
    // The tray's strip lies outside the work area: the panel starts below it.
    EXPECT_EQ(panelRect->y, std::max(iconRect->y + iconRect->height, tavtest::DesktopSession::kTrayHeight));
    EXPECT_EQ(panelRect->x, std::min(iconRect->x + iconRect->width / 2 - kPanelWidth / 2, kScreenWidth - kPanelWidth));
    // The window manager writes the states it keeps once it has taken the mapped window in.
    for (const char* state : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"}) {
        EXPECT_TRUE(waitUntil([&] {
            const auto states = probe_->atomNames(panelWindow, "_NET_WM_STATE");
            return std::find(states.begin(), states.end(), state) != states.end();
        }, 5s)) << state;
    }

    // The panel's menu: "Do you have an Android?" refits the panel to that screen's card.
    // The menu opens inside the panel's window, where X cannot see it: on a loaded machine
    // the item may be clicked before it is drawn, so the two clicks are tried again, each
    // time leaving the menu longer to open.
    bool refitted = false;
    for (int attempt = 1; attempt <= 5 && !refitted; ++attempt) {
        click({panelRect->x + kMenuButtonX, panelRect->y + kMenuButtonY, 1, 1}, 1);
        std::this_thread::sleep_for(attempt * 300ms);
        click({panelRect->x + kAndroidItemX, panelRect->y + kAndroidItemY, 1, 1}, 1);
        refitted = waitUntil([&] { return panel(kAndroidPanelHeight) == panelWindow; }, 5s);
    }
    EXPECT_TRUE(refitted) << "the panel did not take the Android screen's size";

    // Left clicks on the icon hide and show the panel.
    clickIcon(1);
    EXPECT_TRUE(waitUntil([&] { return !probe_->isViewable(panelWindow); })) << "the panel did not hide";
    clickIcon(1);
    EXPECT_TRUE(waitUntil([&] { return probe_->isViewable(panelWindow); })) << "the panel did not show";

    // A right click shows the icon's menu and leaves the panel as it is.
    clickIcon(3);
    auto menu = waitFor<uint32_t>([&] { return shownMenu(*icon); });
    ASSERT_TRUE(menu) << "no menu";
    EXPECT_TRUE(probe_->isViewable(panelWindow));
    // A click elsewhere closes it.
    click({10, kScreenHeight - 10, 1, 1}, 1);
    EXPECT_TRUE(waitUntil([&] { return !shownMenu(*icon); })) << "the menu stayed";

    // With the panel hidden, a second start shows it and ends; mirroring from the command
    // line beside the running program is refused.
    clickIcon(1);
    ASSERT_TRUE(waitUntil([&] { return !probe_->isViewable(panelWindow); }));
    const pid_t second = start();
    EXPECT_EQ(tavtest::waitForExit(second, 60s), 0);
    EXPECT_TRUE(waitUntil([&] { return probe_->isViewable(panelWindow); })) << "the second start did not show the panel";
    const pid_t mirror = start({"--mirror=Living room"});
    EXPECT_EQ(tavtest::waitForExit(mirror, 60s), 1);

    // Choosing the menu's one item quits the program.
    clickIcon(3);
    menu = waitFor<uint32_t>([&] { return shownMenu(*icon); });
    ASSERT_TRUE(menu) << "no menu";
    const auto menuRect = probe_->geometry(*menu);
    ASSERT_TRUE(menuRect);
    click(*menuRect, 1);
    EXPECT_EQ(tavtest::waitForExit(pid, 30s), 0);
    reaper.pid = -1;
    EXPECT_TRUE(tavtest::waitForText(log, pid, "quit(_:) - User quits the app"));
    EXPECT_TRUE(tavtest::waitForText(log, pid, "] Tavrimo quit"));
}

// With no TV found, "Can't find your TV?" refits the panel to the detection help's card, and
// Return there ("Scan Again") brings the main screen's back.
TEST_F(TrayApplication, TheDetectionHelpOpensAndScanAgainReturns)
{
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    tavtest::ProgramReaper reaper{pid};
    const auto shownPanel = waitFor<uint32_t>([&]() -> std::optional<uint32_t> {
        auto window = panel();
        return window && probe_->isViewable(*window) ? window : std::nullopt;
    });
    ASSERT_TRUE(shownPanel) << "the panel did not open";
    const auto rect = probe_->geometry(*shownPanel);
    ASSERT_TRUE(rect);
    // The panel may take the click before its content is drawn: the click is tried again.
    bool opened = false;
    for (int attempt = 1; attempt <= 5 && !opened; ++attempt) {
        click({rect->x + kFindTVLinkX, rect->y + kFindTVLinkY, 1, 1}, 1);
        opened = waitUntil([&] { return panel(kDetectionHelpHeight) == *shownPanel; }, 5s);
    }
    ASSERT_TRUE(opened) << "the panel did not take the detection help's size";
    ASSERT_EQ(display_->run({"xdotool", "windowfocus", "--sync", std::to_string(*shownPanel)}), 0);
    ASSERT_EQ(display_->run({"xdotool", "key", "Return"}), 0);
    EXPECT_TRUE(waitUntil([&] { return panel() == *shownPanel; }, 10s)) << "Scan Again did not bring the main screen back";
}
