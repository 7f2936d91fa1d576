/*
 * Drives an AppController through its public calls with a FakeEngine, a private notification
 * centre and a main loop that the tests turn by hand. The calls show, hide, toggle, refit or stop,
 * and the tests then read the panel, the quit menu or the engine's counters. Work the controller
 * defers runs only when the loop is turned, so several tests check the state both before and after
 * runPending(). Without a tray icon the panel has one computable place, which the position checks
 * rely on.
 */
#include "Tavrimo/shell/AppController.h"
#include "Tavrimo/shell/AppDelegate.h"
#include "Tavrimo/shell/KeyablePanel.h"
#include "tests/Tavrimo/shell/ShellTestSupport.h"
#include "tests/support/BesideExecutable.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QQuickItem>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QUrl>

#include <thread>

using namespace std::chrono_literals;
using shelltest::FakeEngine;

namespace {

// Initialising a namespace-scope constant makes the call during static initialisation, ahead of
// the test bodies. The Widgets kind is needed because the controller shows a QMenu, which requires
// a QApplication.
const bool qtApplicationForAppControllerTest = tavtest::makeQtApplicationBeforeTests(tavtest::QtKind::Widgets);

class AppControllerTest : public ::testing::Test {
protected:
    // The lambda reads engine_ at each call and does not capture its value, so a test can set the
    // pointer to null later and the controller sees no engine from then on.
    AppControllerTest() : controller_(AppController::Environment{[this] { return engine_; }, &center_}) {}

    // Where a panel of that width goes without a tray icon: 8 pixels in from the right of
    // the screen's work area, at its top.
    static QPoint fallbackPlace(int width)
    {
        // The right edge is taken as x + width because QRect::right() is one less than that. On a
        // work area 1920 wide starting at 0, a 348 wide panel goes to 1920 - 348 - 8 = 1564.
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        return {area.x() + area.width() - width - 8, area.y()};
    }

    // The order matters: members are destroyed in reverse, so controller_ goes first, while the
    // loop, the notification centre and the engine it was given still exist.
    shelltest::MainLoopScope scope_;
    platform::NotificationCenter center_;
    FakeEngine fakeEngine_;
    MirroringSessionControl* engine_ = &fakeEngine_;
    AppController controller_;
};

} // namespace

TEST_F(AppControllerTest, ThePanelIsMadeOnceAsAFramelessToolWindowAboveOthers)
{
    controller_.closeWidget(); // before the first show: nothing at all
    EXPECT_EQ(controller_.widgetPanel(), nullptr);
    EXPECT_FALSE(controller_.isWidgetShown());

    controller_.showWidget();
    KeyablePanel* panel = controller_.widgetPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(controller_.isWidgetShown());
    EXPECT_EQ(panel->size(), QSize(348, 422));
    EXPECT_EQ(panel->position(), fallbackPlace(348));
    EXPECT_TRUE(panel->flags().testFlag(Qt::Tool));
    EXPECT_TRUE(panel->flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(panel->flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(panel->color(), QColor(Qt::transparent));
    EXPECT_EQ(panel->title(), QStringLiteral("Tavrimo"));
    ASSERT_NE(panel->rootObject(), nullptr);
    EXPECT_EQ(panel->rootObject()->objectName(), QStringLiteral("panelPlaceholder"));

    // Shown again: the same panel, back in its place without animation.
    panel->setPosition(10, 10);
    // The panel was moved to (10, 10) just before, so finding it in its place again proves that
    // showing repositions it even when it is already visible.
    controller_.showWidget();
    EXPECT_EQ(controller_.widgetPanel(), panel);
    EXPECT_EQ(panel->position(), fallbackPlace(348));
    EXPECT_FALSE(controller_.isMovingPanel());
}

TEST_F(AppControllerTest, LeftClicksToggleAndTheCloseNotificationHides)
{
    controller_.toggleWidget(AppController::Click::Left);
    EXPECT_TRUE(controller_.isWidgetShown());
    controller_.toggleWidget(AppController::Click::Left);
    EXPECT_FALSE(controller_.isWidgetShown());
    controller_.toggleWidget(AppController::Click::Left);
    EXPECT_TRUE(controller_.isWidgetShown());

    // Posted on the main thread, the notification has been handled by the time post() returns, so
    // no turn of the loop is needed before the check.
    center_.post(AppController::kCloseWidgetNotification);
    EXPECT_FALSE(controller_.isWidgetShown());

    // Posted from another thread, the panel closes on the main loop.
    controller_.showWidget();
    // join() guarantees that the post is complete before the next check. The panel is still shown
    // then because the closing waits for this thread's loop.
    std::thread([this] { center_.post(AppController::kCloseWidgetNotification); }).join();
    EXPECT_TRUE(controller_.isWidgetShown());
    scope_.loop.runPending();
    EXPECT_FALSE(controller_.isWidgetShown());
}

// A right click shows the one-item quit menu and leaves the panel as it was; its item
// quits through the delegate.
TEST_F(AppControllerTest, RightClickShowsTheQuitMenu)
{
    controller_.toggleWidget(AppController::Click::Right); // no delegate, no tray icon: nothing
    EXPECT_EQ(controller_.quitMenu(), nullptr);

    tavtest::TempDir dir;
    platform::UserDefaults defaults(dir / "settings.json");
    AppDelegate::Environment environment;
    environment.controller = &controller_;
    environment.userDefaults = &defaults;
    // The engine and audio hooks are stubbed out, as launching and quitting call into them.
    // makeStatusItem keeps its default here, unlike in the delegate's own tests, so that the tray
    // icon can be checked.
    environment.makeEngineSingletons = [] {};
    environment.restorePreviousAudioOutput = [] {};
    environment.stopStreamGeneration = [] {};
    environment.stopDeviceLayer = [] {};
    environment.playFileWillTerminate = [] {};
    int terminations = 0;
    environment.terminate = [&] { ++terminations; };
    AppDelegate delegate(environment);
    // Launching is what hands the delegate to the controller. From here on a right click has a
    // quit target, and the menu is made.
    delegate.applicationDidFinishLaunching();
    ASSERT_NE(delegate.statusItem(), nullptr);
    EXPECT_FALSE(delegate.statusItem()->icon().isNull()); // the tray image is found

    // Both states are tried, since a right click that toggled like a left one would flip
    // isWidgetShown() in either round.
    for (bool shown : {true, false}) {
        SCOPED_TRACE(shown);
        shown ? controller_.showWidget() : controller_.closeWidget();
        controller_.toggleWidget(AppController::Click::Right);
        QMenu* menu = controller_.quitMenu();
        ASSERT_NE(menu, nullptr);
        EXPECT_TRUE(menu->isVisible());
        ASSERT_EQ(menu->actions().size(), 1);
        EXPECT_EQ(menu->actions().front()->text(), QStringLiteral("Quit Tavrimo"));
        EXPECT_EQ(menu->actions().front()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
        EXPECT_EQ(controller_.isWidgetShown(), shown);
        menu->hide();
    }

    // Triggering the item calls the delegate's quit, which is pending at once. The terminate hook
    // is called only on the next turn, hence the count after runPending().
    controller_.quitMenu()->actions().front()->trigger();
    EXPECT_TRUE(delegate.isQuitPending());
    scope_.loop.runPending();
    EXPECT_EQ(terminations, 1);
}

TEST_F(AppControllerTest, StopActivitiesWaitsOnlyForARunningSession)
{
    int completions = 0;
    controller_.stopActivities([&] { ++completions; });
    EXPECT_EQ(completions, 1); // idle: before returning
    EXPECT_EQ(fakeEngine_.stopRequests, 0);

    // With a session running, the completion is held until the engine reports its stop. The ten
    // virtual seconds show that the controller sets no time limit itself; the three-second limit
    // on quitting belongs to the delegate.
    fakeEngine_.state = MirroringEngineStateMirroring;
    controller_.stopActivitiesWithCompletionBlock([&] { ++completions; });
    EXPECT_EQ(fakeEngine_.stopRequests, 1);
    scope_.loop.advance(10s);
    EXPECT_EQ(completions, 1);
    fakeEngine_.finishStop();
    scope_.loop.runPending();
    EXPECT_EQ(completions, 2);

    engine_ = nullptr; // no engine: at once
    controller_.stopActivities([&] { ++completions; });
    EXPECT_EQ(completions, 3);
}

// The root view's sizeChange() refits the panel on the next turn to its implicit size
// (within 2000 x 2000; a size of 0 keeps the panel's): a hidden panel goes to its place
// at once; a shown one keeps its top-left corner while resizing, then slides there.
TEST_F(AppControllerTest, RefitsToTheRootViewOnItsSizeChange)
{
    const auto rootView = tavtest::besideExecutable(TAV_SHELL_FIXTURES) + "/SizedRoot.qml";
    // The root view is set before the first show, because the panel is made then and loads it.
    controller_.setRootView(QUrl::fromLocalFile(QString::fromStdString(rootView)));
    controller_.showWidget();
    KeyablePanel* panel = controller_.widgetPanel();
    ASSERT_NE(panel, nullptr);
    QQuickItem* root = panel->rootObject();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->objectName(), QStringLiteral("sizedRoot"));
    // Both implicit sizes are set before the signal is raised, so the refit reads a complete pair.
    // sizeChange is invoked by name since the root is known here only as a QQuickItem.
    const auto askRefit = [&](QSize implicit) {
        root->setProperty("implicitWidth", implicit.width());
        root->setProperty("implicitHeight", implicit.height());
        QMetaObject::invokeMethod(root, "sizeChange");
    };

    struct Case {
        QSize implicit;
        QSize panel;
    };
    // The order of the cases matters, as each starts from the size the last one left. 2500 x 3000
    // is cut to 2000 x 2000, and 0 x 300 then leaves both dimensions alone, not just the width.
    // The last case returns to 348 wide for the position check after the loop.
    const Case hiddenCases[] = {
        {{498, 402}, {498, 402}},
        {{2500, 3000}, {2000, 2000}},
        {{0, 300}, {2000, 2000}}, // kept
        {{348, 452}, {348, 452}},
    };
    controller_.closeWidget();
    for (const auto& c : hiddenCases) {
        SCOPED_TRACE(c.implicit.width());
        const QSize before = panel->size();
        askRefit(c.implicit);
        EXPECT_EQ(panel->size(), before); // until the next turn
        scope_.loop.runPending();
        EXPECT_EQ(panel->size(), c.panel);
        EXPECT_FALSE(controller_.isMovingPanel());
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        EXPECT_EQ(panel->position().y(), area.y());
    }
    EXPECT_EQ(panel->position(), fallbackPlace(348));

    controller_.showWidget();
    const QPoint corner = panel->position();
    // The spy is connected before the refit is asked for, so the end of the slide cannot be
    // missed.
    QSignalSpy moved(&controller_, &AppController::panelMoved);
    askRefit({498, 402});
    scope_.loop.runPending();
    EXPECT_EQ(panel->size(), QSize(498, 402));
    // The refit has run but the slide has only begun. Growing from 348 to 498 wide with the corner
    // fixed moves the right edge out by 150 pixels, and the slide then takes the panel 150 pixels
    // left.
    EXPECT_EQ(panel->position(), corner);
    EXPECT_TRUE(controller_.isMovingPanel());
    // wait() runs a Qt event loop in real time until panelMoved arrives, and gives up after five
    // seconds.
    ASSERT_TRUE(moved.wait(5000));
    EXPECT_EQ(panel->position(), fallbackPlace(498));
}
