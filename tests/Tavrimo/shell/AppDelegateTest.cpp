#include "Tavrimo/shell/AppController.h"
#include "Tavrimo/shell/AppDelegate.h"
#include "tests/Tavrimo/shell/ShellTestSupport.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using shelltest::FakeEngine;

namespace {

const bool qtApplicationForAppDelegateTest = tavtest::makeQtApplicationBeforeTests(tavtest::QtKind::Widgets);

// A delegate over a fake engine, its own controller, settings and notification centre, on
// virtual time; it records what it asks of the application.
class AppDelegateTest : public ::testing::Test {
protected:
    AppDelegateTest()
        : defaults_(dir_ / "settings.json"),
          controller_(AppController::Environment{[this] { return &engine_; }, &center_})
    {
    }

    AppDelegate::Environment environment()
    {
        AppDelegate::Environment environment;
        environment.controller = &controller_;
        environment.userDefaults = &defaults_;
        environment.makeEngineSingletons = [this] { events_.push_back("engine singletons"); };
        environment.restorePreviousAudioOutput = [this] { events_.push_back("sound output restored"); };
        environment.stopStreamGeneration = [this] { events_.push_back("stream generation stopped"); };
        environment.stopDeviceLayer = [this] { events_.push_back("device layer stopped"); };
        environment.playFileWillTerminate = [this] { events_.push_back("play-file model terminated"); };
        environment.terminate = [this] {
            events_.push_back("terminate");
            terminatedAt_.push_back(elapsed());
        };
        environment.makeStatusItem = false;
        environment.timeSinceLaunch = [this] { return sinceLaunch_; };
        return environment;
    }

    std::chrono::milliseconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::nanoseconds(scope_.loop.clock().nowNanos() - start_));
    }

    shelltest::MainLoopScope scope_;
    // How long before the launch the program was started.
    std::chrono::nanoseconds sinceLaunch_{0};
    uint64_t start_ = scope_.loop.clock().nowNanos();
    tavtest::TempDir dir_;
    platform::UserDefaults defaults_;
    platform::NotificationCenter center_;
    FakeEngine engine_;
    AppController controller_;
    std::vector<std::string> events_;
    std::vector<std::chrono::milliseconds> terminatedAt_;
};

} // namespace

TEST_F(AppDelegateTest, RegistersTheDefaultsAtCreation)
{
    AppDelegate delegate(environment());
    const std::pair<const char*, nlohmann::json> registered[] = {
        {"appRunsCount", 0},
        {"videoStreamHeight", 1080},
        {"enableAudio", false},
        {"fillTvScreen", false},
        {"lastUsedMainWindowTab", 0},
        {"SuppressInstallNativePlayerRecommendation", false},
        {"AliasFireTV", false},
        {"deviceType", "MacOS"},
        {"orientation", "landscape"},
    };
    for (const auto& [key, value] : registered) {
        EXPECT_EQ(defaults_.objectForKey(key), value) << key;
    }
    EXPECT_EQ(AppDelegateProtocol::current(), &delegate);
}

// Launching makes the engine singletons first and restores the sound output last, counts
// the run, clears the update flag, and opens the panel one second later.
TEST_F(AppDelegateTest, LaunchCountsTheRunAndOpensThePanelOneSecondLater)
{
    AppDelegate delegate(environment());
    delegate.setUpdateAvailable(true);
    QSignalSpy updateFlag(&delegate, &AppDelegateProtocol::isUpdateAvailableChanged);
    delegate.applicationDidFinishLaunching();

    EXPECT_EQ(events_, (std::vector<std::string>{"engine singletons", "sound output restored"}));
    EXPECT_EQ(defaults_.integerForKey("appRunsCount"), 1);
    EXPECT_FALSE(delegate.isUpdateAvailable());
    EXPECT_EQ(updateFlag.count(), 1);
    EXPECT_EQ(controller_.appDelegate(), &delegate);

    // The panel is made on the loop's first turn, and shown at the second.
    EXPECT_EQ(controller_.widgetPanel(), nullptr);
    scope_.loop.runPending();
    ASSERT_NE(controller_.widgetPanel(), nullptr);
    EXPECT_FALSE(controller_.isWidgetShown());
    scope_.loop.advance(999ms);
    EXPECT_FALSE(controller_.isWidgetShown());
    scope_.loop.advance(1ms);
    EXPECT_TRUE(controller_.isWidgetShown());

    // The next launch counts on from the stored number.
    AppDelegate next(environment());
    next.applicationDidFinishLaunching();
    EXPECT_EQ(defaults_.integerForKey("appRunsCount"), 2);
}

// The second counts from the program's start: the time the start took is not waited again.
TEST_F(AppDelegateTest, ThePanelsSecondCountsFromTheProgramsStart)
{
    const struct {
        std::chrono::milliseconds startTook;
        std::chrono::milliseconds shownAfter;
    } cases[] = {{0ms, 1000ms}, {300ms, 700ms}, {999ms, 1ms}, {1500ms, 0ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startTook.count());
        controller_.destroyWidgetPanel();
        sinceLaunch_ = c.startTook;
        AppDelegate delegate(environment());
        delegate.applicationDidFinishLaunching();
        scope_.loop.runPending();
        if (c.shownAfter > 0ms) {
            EXPECT_FALSE(controller_.isWidgetShown());
            scope_.loop.advance(c.shownAfter - 1ms);
            EXPECT_FALSE(controller_.isWidgetShown());
            scope_.loop.advance(1ms);
        }
        EXPECT_TRUE(controller_.isWidgetShown());
    }
}

// Quitting stops the engine and terminates once it has stopped, on the next turn of the
// main loop; an engine that never stops is left after 3.0 s; quitting twice terminates once.
TEST_F(AppDelegateTest, QuitTerminatesWhenTheEngineStoppedOrAfterThreeSeconds)
{
    struct Case {
        const char* name;
        bool mirroring;
        std::optional<std::chrono::milliseconds> engineStopsAfter;
        int quits;
        std::chrono::milliseconds terminatedAt;
        int stopRequests;
    };
    const Case cases[] = {
        {"idle engine", false, std::nullopt, 1, 0ms, 0},
        {"engine stops after 1.5 s", true, 1500ms, 1, 1500ms, 1},
        {"engine never stops", true, std::nullopt, 1, 3000ms, 1},
        {"quit twice, engine never stops", true, std::nullopt, 2, 3000ms, 2},
        {"quit twice, engine stops after 1 s", true, 1000ms, 2, 1000ms, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        terminatedAt_.clear();
        engine_ = FakeEngine();
        engine_.state = c.mirroring ? MirroringEngineStateMirroring : MirroringEngineStateIdle;
        start_ = scope_.loop.clock().nowNanos();
        AppDelegate delegate(environment());

        for (int i = 0; i < c.quits; ++i) {
            delegate.quit();
        }
        EXPECT_TRUE(delegate.isQuitPending());
        EXPECT_TRUE(terminatedAt_.empty()) << "terminated inside quit()";
        if (c.engineStopsAfter) {
            scope_.loop.advance(*c.engineStopsAfter);
            engine_.finishStop();
        }
        scope_.loop.advance(10s); // every completion and watchdog has run
        EXPECT_EQ(terminatedAt_, (std::vector<std::chrono::milliseconds>{c.terminatedAt}));
        EXPECT_EQ(engine_.stopRequests, c.stopRequests);
    }
}

// Termination ends stream generation, then stops the device layer, then ends the play-file
// model, once, whatever ends the event loop.
TEST_F(AppDelegateTest, TerminationStopsTheSessionThenTheDeviceLayerThenThePlayFileModelOnce)
{
    AppDelegate delegate(environment());
    delegate.applicationWillTerminate();
    delegate.applicationWillTerminate();
    EXPECT_EQ(events_, (std::vector<std::string>{"stream generation stopped", "device layer stopped",
                                                 "play-file model terminated"}));
}

// Starting the program again shows the panel, also before the delegate's one-second show.
TEST_F(AppDelegateTest, ReopeningShowsThePanel)
{
    AppDelegate delegate(environment());
    delegate.applicationDidFinishLaunching();
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(false));
    EXPECT_TRUE(controller_.isWidgetShown());
    controller_.closeWidget();
    delegate.applicationShouldHandleReopen(false);
    EXPECT_TRUE(controller_.isWidgetShown());
}
