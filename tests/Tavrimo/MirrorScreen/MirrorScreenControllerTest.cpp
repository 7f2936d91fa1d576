// The mirror screen's controller over the real engine and device models, a fake engine
// session and the real device manager, on virtual time.
#include "Tavrimo/MirrorScreen/MirrorScreenController.h"
#include "Tavrimo/MirrorScreen/WindowIconProvider.h"
#include "Tavrimo/models/AudioDriverLink.h"
#include "Tavrimo/models/DeviceManagerModel.h"
#include "Tavrimo/models/MirroringEngineModel.h"
#include "Tavrimo/runtime/UrlOpener.h"

#include "platform/UserDefaults.h"
#include "tests/Tavrimo/MirrorScreen/MirrorScreenTestDoubles.h"
#include "tests/Tavrimo/models/ModelTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaylandSession.h"
#include "platform/ScreenCastConsent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using modeltest::FakeAudioDrivers;
using modeltest::RecordingOpener;
using modeltest::tv;

namespace {

using mirrorscreentest::FakePermission;
using mirrorscreentest::FakeSession;

// Checks how the mirror screen's controller turns a user's choices into engine calls, log lines,
// menu entries and texts. The fixture wires real models to recording fakes, and each test makes
// its own controller from them, moves the TV or the engine state by hand and then compares what
// was recorded. Changes travel over the shared loop, so a test has to run it before reading
// results that arrive that way. The fake session records its calls and changes no engine state, so
// a test that needs a running or stopped session sets that state itself.
class MirrorScreenControllerTest : public modeltest::DeviceLayerTest {
protected:
    MirrorScreenControllerTest()
    {
        // The shared opener is a global pointer to a member of this fixture. The destructor's body
        // clears it before the members are destroyed, so it does not outlive the recorder it
        // points to.
        UrlOpener::setShared(&opener);
        drivers.installed = false;
        // The fake session writes videoStreamHeight when it is asked to define the resolution. It
        // must write to the same store that the controller and the tests read, or the new height
        // would go unseen.
        session.defaults = &defaults;
        MirroringEngineModel::Environment engineEnvironment = engineModelEnvironment(drivers, defaults);
        // Fixed lists replace the sources of displays and windows, so the expected menus and
        // counts do not depend on the desktop the test runs on.
        engineEnvironment.displays = [] {
            return std::vector<platform::DisplayInfo>{{1, "HDMI-1", "Big Screen"}, {2, "DP-1", "Small Screen"}};
        };
        engineEnvironment.windows = [] {
            platform::WindowInfo editor{4711, "notes.txt", 300, "gedit"};
            editor.width = editor.height = 400;
            // Red, green / blue, half-transparent white, 2 × 2.
            editor.icon = platform::WindowIcon{2, 2, {0xffff0000, 0xff00ff00, 0xff0000ff, 0x80ffffff}};
            // This window differs from the editor in its size and in having no icon. At 40 × 40 it
            // is left out of the available windows, while the 400 × 400 editor stays, so the tests
            // expect one window.
            platform::WindowInfo tooSmall{4712, "tip", 300, "gedit"};
            tooSmall.width = tooSmall.height = 40;
            return std::vector<platform::WindowInfo>{editor, tooSmall};
        };
        // The environment is moved into the model, so both lists have to be set before this line.
        engineModel = std::make_unique<MirroringEngineModel>(std::move(engineEnvironment));
        deviceModel = std::make_unique<DeviceManagerModel>(DeviceManagerModel::Environment{&loop, manager.get(), &layer});
    }
    ~MirrorScreenControllerTest() override { UrlOpener::setShared(nullptr); }

    // With systemPermission the controller gets no permission object and falls back on the
    // system's own, which the Wayland test needs. Otherwise the fake answers. The environment
    // holds plain pointers into the fixture, so a controller must be destroyed before it, as one
    // local to a test is.
    std::unique_ptr<MirrorScreenController> makeController(bool systemPermission = false)
    {
        MirrorScreenController::Environment environment;
        environment.mainLoop = &loop;
        environment.engineModel = engineModel.get();
        environment.deviceModel = deviceModel.get();
        environment.deviceManager = manager.get();
        environment.session = &session;
        environment.permission = systemPermission ? nullptr : &permission;
        environment.userDefaults = &defaults;
        // The decision is only recorded and starts nothing. After a start the engine stays idle
        // until the test calls engineState.
        environment.startDecision = [this](const MirrorScreenController::Device& device) { decisions.push_back(device); };
        environment.log = [this](const std::string& line) { logLines.push_back(line); };
        return std::make_unique<MirrorScreenController>(std::move(environment), nullptr);
    }

    // The current TV is one with this alias.
    void chooseTV(const std::string& alias)
    {
        // The alias selects the kind of TV, on which the expected calls depend: with LGTVNative a
        // changed margin also restarts the session, with FireTV it does not. The TV is detected
        // first and then made current, and the loop run lets the models hear of both.
        auto device = tv("Living Room", alias);
        detect({device});
        manager->setCurrentDevice(device);
        loop.runPending();
    }
    // The engine runs through the given state, as the model hears it.
    void engineState(MirroringEngineState state)
    {
        // The state is kept in two places: the session answers direct questions, and the engine's
        // observable value notifies the model. Both must agree, and the session is set first so
        // that whoever reacts to the notification already reads the new state there.
        session.state = state;
        engine.state.set(state);
        loop.runPending();
    }

    // The folder is declared before the defaults because their path is built from it. Members are
    // destroyed in reverse order, so the folder also outlasts the store that uses it.
    tavtest::TempDir folder;
    platform::UserDefaults defaults{folder / "defaults.json"};
    FakeSession session;
    FakePermission permission;
    FakeAudioDrivers drivers;
    RecordingOpener opener;
    // The models come after the session, drivers and defaults, so they are destroyed before the
    // objects they were given.
    std::unique_ptr<MirroringEngineModel> engineModel;
    std::unique_ptr<DeviceManagerModel> deviceModel;
    std::vector<MirrorScreenController::Device> decisions;
    std::vector<std::string> logLines;
};

TEST_F(MirrorScreenControllerTest, SourceChoiceSwitchesTheRunningCaptureAndItsMargin)
{
    // The margin changes only when the kind of source changes. Going from window to window or from
    // display to display logs nothing and leaves it alone.
    const std::string toDisplay =
        "Mirroring source changed from an app window to a display; decrease acceleration margin";
    const std::string toWindow =
        "Mirroring source changed from a display to an app window; increase acceleration margin";
    struct Case {
        const char* name;
        MirroringEngineState state;
        const char* alias;
        int64_t windowBefore; // -1: display 1 is captured
        bool pickDisplay;     // else window 4711
        std::vector<std::string> calls;
        std::vector<std::string> log;
    };
    // The fake keeps the first four characters of the printed number, so 3.000000 is recorded as
    // "3.00" and -3.000000 as "-3.0". In the first case window 4711 is captured and a display is
    // picked: capture stops and starts again, the margin drops by 3 seconds and the LG TV
    // restarts. Picking a window stops the display capture and starts no new one through this
    // call.
    const std::vector<Case> cases = {
        {"window to display, LG native", MirroringEngineStateMirroring, "LGTVNative", 4711, true,
         {"stopScreenCapture", "startScreenCapture", "margin -3.0", "restart"}, {toDisplay}},
        {"window to display, Fire TV", MirroringEngineStateMirroring, "FireTV", 4711, true,
         {"stopScreenCapture", "startScreenCapture", "margin -3.0"}, {toDisplay}},
        {"display already captured", MirroringEngineStateMirroring, "LGTVNative", -1, true,
         {"stopScreenCapture", "startScreenCapture"}, {}},
        {"display to window, LG native", MirroringEngineStateMirroring, "LGTVNative", -1, false,
         {"stopScreenCapture", "margin 3.00", "restart"}, {toWindow}},
        {"window to window", MirroringEngineStateMirroring, "LGTVNative", 4711, false, {"stopScreenCapture"}, {}},
        // Without a session the capture calls reach no capture engine: only the choice is stored.
        {"idle engine", MirroringEngineStateIdle, "LGTVNative", -1, false, {"stopScreenCapture"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chooseTV(c.alias);
        // The earlier source is set in the model directly, before the controller exists, so that
        // only the later pick goes through the controller.
        if (c.windowBefore == -1) {
            engineModel->setCapturedDisplayID(1);
        } else {
            engineModel->setCapturedWindowNumber(c.windowBefore);
        }
        engineState(c.state);
        auto controller = makeController();
        // Setting up the TV, source and state may have left entries of its own. Clearing here
        // leaves only the effects of the pick to compare.
        session.calls.clear();
        logLines.clear();
        if (c.pickDisplay) {
            controller->selectDisplay(1);
            EXPECT_EQ(engineModel->capturedDisplayID(), 1u);
            // A display and a window are never captured together: picking a display puts the
            // window number back to -1, which stands for no window.
            EXPECT_EQ(engineModel->capturedWindowNumber(), -1);
        } else {
            controller->selectWindow(4711);
            EXPECT_EQ(engineModel->capturedWindowNumber(), 4711);
        }
        EXPECT_EQ(session.calls, c.calls);
        EXPECT_EQ(logLines, c.log);
        // The fixture is shared by all cases, so the engine goes back to idle before the next one
        // changes the TV and the source.
        engineState(MirroringEngineStateIdle);
    }
}

TEST_F(MirrorScreenControllerTest, WithoutAnEngineAChoiceChangesNothing)
{
    // Session, device manager, defaults and start decision stay unset. Picking a window must then
    // leave the captured display as it was, and a start must end in the log line about the missing
    // device.
    MirrorScreenController::Environment environment;
    environment.mainLoop = &loop;
    environment.engineModel = engineModel.get();
    environment.deviceModel = deviceModel.get();
    environment.permission = &permission;
    environment.log = [this](const std::string& line) { logLines.push_back(line); };
    MirrorScreenController controller(std::move(environment), nullptr);
    engineModel->setCapturedDisplayID(1);
    controller.selectWindow(4711);
    controller.startOrStopMirroring();
    EXPECT_EQ(engineModel->capturedWindowNumber(), -1);
    EXPECT_EQ(logLines, std::vector<std::string>{"ERROR: startOrStopMirroring called without a device"});
}

TEST_F(MirrorScreenControllerTest, StartHandsTheCurrentTVToTheDecisionAndStopEndsTheSession)
{
    auto controller = makeController();
    controller->startOrStopMirroring(); // no TV yet
    EXPECT_FALSE(controller->canStartOrStop());
    EXPECT_EQ(logLines, std::vector<std::string>{"ERROR: startOrStopMirroring called without a device"});
    EXPECT_TRUE(decisions.empty());

    chooseTV("FireTV");
    EXPECT_TRUE(controller->canStartOrStop());
    // The flag is set to true beforehand so that reading false after the start proves that the
    // start itself reset it.
    defaults.setBool("fillTvScreen", true);
    // The captured window decides the wording of the log line below, which names an application
    // window and not a display.
    engineModel->setCapturedWindowNumber(4711);
    logLines.clear();
    controller->startOrStopMirroring();
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0], manager->currentDevice());
    EXPECT_TRUE(controller->isWaitingForMirroringStart());
    EXPECT_TRUE(controller->showsProgress());
    EXPECT_FALSE(defaults.boolForKey("fillTvScreen"));
    EXPECT_EQ(engineModel->availableDisplays().size(), 2u); // the lists were read again
    EXPECT_EQ(engineModel->availableWindows().size(), 1u);
    EXPECT_EQ(logLines, std::vector<std::string>{"User starts mirroring an application window to Living Room"});
    // Starting goes through the decision alone. The session is not called, and the wait lasts
    // until the engine reports a state.
    EXPECT_TRUE(session.calls.empty());

    // Any change of the engine's state ends the wait; the button follows the state.
    struct Step {
        MirroringEngineState state;
        bool progress;
        const char* title;
    };
    // The first step is the one that ends the wait. Progress still shows there because Starting
    // counts as progress by itself, as Stopping does. The title offers a stop only while the
    // engine is mirroring.
    for (const Step& step : {Step{MirroringEngineStateStarting, true, "Start Mirroring"},
                             Step{MirroringEngineStateMirroring, false, "Stop Mirroring"},
                             Step{MirroringEngineStateStopping, true, "Start Mirroring"},
                             Step{MirroringEngineStateIdle, false, "Start Mirroring"}}) {
        engineState(step.state);
        SCOPED_TRACE(step.state);
        EXPECT_FALSE(controller->isWaitingForMirroringStart());
        EXPECT_EQ(controller->showsProgress(), step.progress);
        EXPECT_EQ(controller->startStopTitle().toStdString(), step.title);
    }

    // The last step left the engine idle. Back in the mirroring state, the same method stops the
    // session, and the count of decisions stays at one.
    engineState(MirroringEngineStateMirroring);
    logLines.clear();
    controller->startOrStopMirroring();
    EXPECT_EQ(session.calls, std::vector<std::string>{"stopMirroring"});
    EXPECT_EQ(logLines, std::vector<std::string>{"User stops mirroring at Living Room"});
    EXPECT_EQ(decisions.size(), 1u);
}

TEST_F(MirrorScreenControllerTest, ASmallerDisplayRestartsTheSessionAndALargerOneDoesNot)
{
    chooseTV("FireTV");
    engineModel->setCapturedDisplayID(1);
    auto controller = makeController();
    engineState(MirroringEngineStateMirroring);
    // This is the height of the running stream, against which the new display's height is
    // compared.
    session.sessionHeight = 1080;

    // The fake derives the height from its own displayID and does not follow the model, so the
    // test has to set it along with the choice. Display 2 gives 720, which is below the running
    // 1080, so the stream restarts.
    session.displayID = 2;
    controller->selectDisplay(2);
    loop.runPending();
    EXPECT_EQ(defaults.integerForKey("videoStreamHeight"), 720);
    EXPECT_EQ(session.calls, (std::vector<std::string>{"stopScreenCapture", "startScreenCapture",
                                                       "defineTargetStreamResolution", "restart"}));
    EXPECT_EQ(logLines, std::vector<std::string>{
                            "Mirrored display has changed to a smaller one 2, restart stream with a lower resolution"});

    session.calls.clear();
    logLines.clear();
    // The fake's restart leaves sessionHeight at 1080, so display 1 is compared as 1080 against
    // 1080. An equal height is not a smaller one: the resolution is defined again, but nothing
    // restarts and nothing is logged.
    session.displayID = 1;
    controller->selectDisplay(1);
    loop.runPending();
    EXPECT_EQ(defaults.integerForKey("videoStreamHeight"), 1080);
    EXPECT_EQ(session.calls,
              (std::vector<std::string>{"stopScreenCapture", "startScreenCapture", "defineTargetStreamResolution"}));
    EXPECT_TRUE(logLines.empty());

    // While idle a display change is only stored.
    engineState(MirroringEngineStateIdle);
    session.calls.clear();
    // The choice is made on the model because the controller's own methods record a capture stop
    // even when idle. The empty list then shows that the change of display alone causes no call.
    engineModel->setCapturedDisplayID(2);
    loop.runPending();
    EXPECT_EQ(session.calls, std::vector<std::string>{});
}

// Without a sound server the switch springs back and a text under it says why; no page
// opens, for there is nothing to download or install. Once a server answers the text goes.
TEST_F(MirrorScreenControllerTest, SoundWithoutASoundServerSpringsBackAndSaysWhy)
{
    auto controller = makeController();
    loop.runPending();
    const std::string text = MirrorScreenController::kNoSoundServerText;
    EXPECT_EQ(controller->soundServerText().toStdString(), text);
    EXPECT_TRUE(controller->isSoundSwitchEnabled()); // idle: the switch can be tried
    // The fixture starts without a sound server, so the model refuses the switch. Both its value
    // and the stored setting have to read false afterwards, or the next start would take sound as
    // wanted.
    engineModel->setIsAudioEnabled(true);
    EXPECT_FALSE(engineModel->isAudioEnabled());
    EXPECT_FALSE(defaults.boolForKey(MirroringEngineModel::kEnableAudioKey));
    EXPECT_EQ(controller->soundServerText().toStdString(), text);
    EXPECT_EQ(opener.pages, std::vector<std::string>{});
    EXPECT_EQ(logLines, std::vector<std::string>{"No sound server answers: sound on TV stays off"});

    // Switch disabled only with no sound server and a non-idle engine.
    engineState(MirroringEngineStateMirroring);
    EXPECT_FALSE(controller->isSoundSwitchEnabled());
    // The switch is disabled at this point, so the test asks the model directly. This attempt
    // finds the server, which turns sound on, enables the switch again and clears the text.
    drivers.installed = true;
    engineModel->setIsAudioEnabled(true);
    EXPECT_TRUE(engineModel->isAudioEnabled());
    EXPECT_TRUE(controller->isSoundSwitchEnabled());
    EXPECT_EQ(controller->soundServerText(), QString());

    // A sound server that went away since: the next view made says so at once.
    engineState(MirroringEngineStateIdle);
    drivers.installed = false;
    auto next = makeController();
    loop.runPending();
    EXPECT_EQ(next->soundServerText().toStdString(), text);
    EXPECT_EQ(opener.pages, std::vector<std::string>{});
}

TEST_F(MirrorScreenControllerTest, PickerMenuListsDisplaysThenAppsWithTheCapturedOneChecked)
{
    auto controller = makeController();
    controller->pickerAppeared();
    // Writes each entry as kind, colon and name, with a tick on the checked one. A separator has
    // no name and becomes "separator:", while the header's own name ends in a colon and gives
    // "header:Apps:". The menu is fetched anew on each call, so a changed choice shows without a
    // new controller.
    auto kinds = [&] {
        std::vector<std::string> out;
        for (const QVariant& item : controller->sourceMenu()) {
            const QVariantMap entry = item.toMap();
            out.push_back(entry.value("kind").toString().toStdString() + ":" +
                          entry.value("name").toString().toStdString() +
                          (entry.value("checked").toBool() ? " ✓" : ""));
        }
        return out;
    };
    engineModel->setCapturedDisplayID(2);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"display:Big Screen", "display:Small Screen ✓", "separator:",
                                                 "header:Apps:", "window:gedit - notes.txt"}));
    EXPECT_EQ(controller->pickerSymbol(), "display");
    EXPECT_EQ(controller->capturedSourceName(), "Small Screen");

    // Choosing a window takes the tick away from the display, so one entry is checked at a time,
    // and the symbol and the name follow it.
    engineModel->setCapturedWindowNumber(4711);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"display:Big Screen", "display:Small Screen", "separator:",
                                                 "header:Apps:", "window:gedit - notes.txt ✓"}));
    EXPECT_EQ(controller->pickerSymbol(), "macwindow");
    EXPECT_EQ(controller->capturedSourceName(), "gedit - notes.txt");
}

TEST_F(MirrorScreenControllerTest, WindowIconsAreOfferedRedrawnAtTheMenusSize)
{
    auto controller = makeController();
    controller->pickerAppeared();
    // Windows come after the displays and only the editor passes the size limit, so the last entry
    // is the editor's.
    const QVariantMap window = controller->sourceMenu().last().toMap();
    ASSERT_EQ(window.value("id").toLongLong(), 4711);
    EXPECT_EQ(window.value("icon").toString(), "image://windowicons/4711");

    // The provider is given no controller. It finds the icon by the window number that ends the
    // image address.
    WindowIconProvider provider;
    QSize size;
    const QImage icon = provider.requestImage("4711", &size, QSize());
    ASSERT_EQ(icon.size(), QSize(16, 16));
    EXPECT_EQ(size, QSize(16, 16));
    // The whole icon fills the square: each source pixel becomes a quarter.
    struct Probe {
        QPoint at;
        QColor colour;
    };
    // Scaling 2 × 2 to 16 × 16 makes each source pixel an 8 × 8 block. The probes at 2 and 13 lie
    // well inside the blocks, away from the border at 8 where smoothing could mix colours. An
    // alpha of 0x80 reads as 128, and the tolerance of 2 allows for rounding.
    for (const Probe& probe : {Probe{{2, 2}, QColor(255, 0, 0)}, Probe{{13, 2}, QColor(0, 255, 0)},
                               Probe{{2, 13}, QColor(0, 0, 255)}, Probe{{13, 13}, QColor(255, 255, 255, 128)}}) {
        const QColor seen = icon.pixelColor(probe.at);
        EXPECT_NEAR(seen.red(), probe.colour.red(), 2) << probe.at.x() << "," << probe.at.y();
        EXPECT_NEAR(seen.green(), probe.colour.green(), 2) << probe.at.x() << "," << probe.at.y();
        EXPECT_NEAR(seen.blue(), probe.colour.blue(), 2) << probe.at.x() << "," << probe.at.y();
        EXPECT_NEAR(seen.alpha(), probe.colour.alpha(), 2) << probe.at.x() << "," << probe.at.y();
    }
    // Windows without an icon, or no longer listed, and malformed addresses give nothing.
    for (const char* id : {"4712", "99", "window", ""}) {
        EXPECT_TRUE(provider.requestImage(id, &size, QSize()).isNull()) << id;
    }
    // An icon whose pixels fall short of its size is drawn as nothing, not read past its end.
    EXPECT_EQ(WindowIconProvider::menuImage(platform::WindowIcon{64, 64, {0xffff0000}}).pixelColor(8, 8).alpha(), 0);
}

TEST_F(MirrorScreenControllerTest, UnreadableDisplayShowsTheRequestUntilARecheckFindsItReadable)
{
    permission.readable = false;
    auto controller = makeController();
    EXPECT_FALSE(controller->hasScreenRecordingPermission());
    controller->grantPermission();
    EXPECT_FALSE(controller->hasScreenRecordingPermission());
    // The first request changed nothing because the display was still unreadable. The controller
    // learns of the change only when asked again, so the flag is set before the second request.
    permission.readable = true;
    controller->grantPermission();
    EXPECT_TRUE(controller->hasScreenRecordingPermission());
}

// On a Wayland desktop the permission is the consent of its screen-cast portal (a private
// sway desktop here, whose dialog the test answers): the request shows until the user
// chooses a screen in the portal's dialog, a cancel leaves it, and with the consent kept the
// controls show at once, without the dialog.
TEST_F(MirrorScreenControllerTest, OnAWaylandDesktopThePortalsDialogGivesThePermission)
{
    // A machine that cannot run the private desktop skips the test instead of failing it.
    if (const auto reason = tavtest::WaylandSession::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    tavtest::WaylandSession desktop;
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    for (const auto& [name, value] : desktop.environment()) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // A destructor does the cleanup so that it also runs when a failed ASSERT returns early.
    // Declared after the desktop and before the controllers, it runs once they are gone and while
    // the desktop still exists.
    struct Restore {
        ~Restore()
        {
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            platform::UserDefaults::standardUserDefaults().removeObjectForKey(
                platform::ScreenCastConsent::kRestoreTokenKey);
        }
    } restore;
    // A consent kept from an earlier run would grant the permission without a dialog, so the token
    // is removed before the first controller is made.
    platform::UserDefaults::standardUserDefaults().removeObjectForKey(platform::ScreenCastConsent::kRestoreTokenKey);
    // Runs the loop until the condition holds (the portal answers on a thread of its own).
    const auto pumpUntil = [&](const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        // The limit uses real time because the portal is a real service, which the loop's virtual
        // clock cannot hurry along.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            loop.runPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Runs once more for work that was posted after the last pass, then the condition is read
        // again for the result.
        loop.runPending();
        return condition();
    };

    auto controller = makeController(true);
    EXPECT_FALSE(controller->hasScreenRecordingPermission());
    EXPECT_EQ(controller->permissionText().toStdString(), MirrorScreenController::kPortalPermissionText);

    // The answer has to be set before the request, since the dialog may open and be answered on
    // another thread straight away.
    desktop.setChooserAnswer(false);
    controller->grantPermission();
    ASSERT_TRUE(pumpUntil([&] { return desktop.chooserCalls() == 1; }, std::chrono::seconds(10)));
    // The condition is never true, so this waits the full 500 ms and gives a permission granted by
    // mistake time to show up.
    pumpUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_FALSE(controller->hasScreenRecordingPermission()) << "a cancelled dialog gives no permission";

    desktop.setChooserAnswer(true);
    controller->grantPermission();
    EXPECT_TRUE(pumpUntil([&] { return controller->hasScreenRecordingPermission(); }, std::chrono::seconds(10)));
    EXPECT_EQ(desktop.chooserCalls(), 2);

    // The next mirror screen shows the controls at once, from the kept consent.
    auto next = makeController(true);
    // Read without running the loop, so the permission must already be there when the controller
    // has been made. The chooser count staying at 2 shows that no third dialog opened.
    EXPECT_TRUE(next->hasScreenRecordingPermission());
    EXPECT_EQ(desktop.chooserCalls(), 2);
}

} // namespace
