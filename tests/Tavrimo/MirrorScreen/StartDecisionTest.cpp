// The start decision over scripted TVs, the real device manager, device model and engine
// model (a fake engine behind it), on virtual time.
#include "Tavrimo/MirrorScreen/StartDecision.h"
#include "Tavrimo/models/DeviceManagerModel.h"
#include "Tavrimo/models/MirroringEngineModel.h"

#include "platform/UserDefaults.h"
#include "tests/Tavrimo/MirrorScreen/MirrorScreenTestDoubles.h"
#include "tests/Tavrimo/models/ModelTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using mirrorscreentest::ScriptedTV;
using mirrorscreentest::scriptedTV;

namespace {

// Follows a start request through StartDecision until the engine starts, an alert or help screen
// comes up, or the wait ends. Scripted TVs answer the decision's questions, some at once and some
// when the test delivers the held answer. The questions are worked on by a worker thread while the
// outcome takes effect on the virtual main loop, so tests let both run dry before they check.
// Signals, log lines and the fake engine's start count are gathered in the fixture, and a test
// clears them before each start it measures.
class StartDecisionTest : public modeltest::DeviceLayerTest {
protected:
    StartDecisionTest()
    {
        MirroringEngineModel::Environment engineEnvironment = engineModelEnvironment(drivers, defaults);
        // Empty lists keep the result independent of the screens and windows open on the machine
        // that runs the test.
        engineEnvironment.displays = [] { return std::vector<platform::DisplayInfo>{}; };
        engineEnvironment.windows = [] { return std::vector<platform::WindowInfo>{}; };
        engineModel = std::make_unique<MirroringEngineModel>(std::move(engineEnvironment));
        deviceModel = std::make_unique<DeviceManagerModel>(DeviceManagerModel::Environment{&loop, manager.get(), &layer});
        decision = makeDecision();
    }

    // Builds a decision wired to the fixture's records. Tests call it again to drop alerts and pin
    // state left by an earlier case; the records themselves are not cleared here, so callers do
    // that.
    std::unique_ptr<StartDecision> makeDecision()
    {
        StartDecision::Environment environment;
        environment.mainLoop = &loop;
        environment.deviceManager = manager.get();
        environment.deviceModel = deviceModel.get();
        // The decision gets no engine of its own. A start passes through the engine model to the
        // fake engine, where engine.starts counts it.
        environment.startMirroring = [this](const StartDecision::Device& device) { engineModel->startMirroring(device); };
        environment.log = [this](const std::string& line) {
            // Lines can arrive from the worker as well as from the main loop, so writing and
            // reading the list share this lock.
            std::lock_guard lock(logMutex);
            logLines.push_back(line);
        };
        auto made = std::make_unique<StartDecision>(std::move(environment), nullptr);
        QObject::connect(made.get(), &StartDecision::waitingForMirroringStartEnded, [this] { ++waitingEnded; });
        QObject::connect(made.get(), &StartDecision::receiverLaunchFailed,
                         [this](const QString& name) { launchFailures.push_back(name.toStdString()); });
        // The lambda holds the sender's own pointer because the decision member is not assigned
        // until this function has returned. Only the rise of the alert is timed: closing it leaves
        // the time in place, and a second rise overwrites it.
        QObject::connect(made.get(), &StartDecision::isShowingAllowConnectionAlertChanged, [this, d = made.get()] {
            if (d->isShowingAllowConnectionAlert()) {
                allowAlertAt = std::chrono::nanoseconds(loop.clock().nowNanos() - startNanos);
            }
        });
        return made;
    }

    // The TV is detected; the test starts from a clean record at time zero.
    void offer(const std::shared_ptr<ScriptedTV>& tv)
    {
        detect({tv});
        loop.runPending();
        // Alert times are measured from here, after the work that detection posted has run.
        startNanos = loop.clock().nowNanos();
    }
    // Runs the main loop for this long, millisecond by millisecond, letting the decisions'
    // worker answer whatever each turn asked of it before time moves on.
    void pass(std::chrono::milliseconds time)
    {
        // The end is included, so pass(0ms) still gives one full turn without moving the clock,
        // and pass(2000ms) also runs what falls due at exactly 2000 ms.
        for (auto passed = 0ms; passed <= time; passed += 1ms) {
            // An answer from the worker may post to the loop, and a turn of the loop may ask the
            // worker again. The round ends when the loop had nothing to run just after the worker
            // was done.
            do {
                StartDecision::waitForDeviceQuestions();
            } while (loop.runPending() > 0);
            // No step follows the last turn, so the clock moves by exactly the time asked for and
            // calls add up: 1000 ms and then 3000 ms end at 4000 ms.
            if (passed < time) {
                loop.advance(1ms);
            }
        }
    }
    std::vector<std::string> log()
    {
        // The caller gets a copy made under the lock, so the worker may go on appending while the
        // test compares.
        std::lock_guard lock(logMutex);
        return logLines;
    }

    // Must stay above defaults, whose file path is built from it.
    tavtest::TempDir folder;
    platform::UserDefaults defaults{folder / "defaults.json"};
    modeltest::FakeAudioDrivers drivers;
    std::unique_ptr<MirroringEngineModel> engineModel;
    std::unique_ptr<DeviceManagerModel> deviceModel;
    // Declared after the two models it uses, so it is destroyed before them.
    std::unique_ptr<StartDecision> decision;
    std::mutex logMutex;
    std::vector<std::string> logLines;
    int waitingEnded = 0;
    std::vector<std::string> launchFailures; // the TVs whose receiver did not start
    uint64_t startNanos = 0;
    // Empty as long as no alert came up, which is what rows without an alert time expect.
    std::optional<std::chrono::nanoseconds> allowAlertAt;
};

TEST_F(StartDecisionTest, EachKindOfTVTakesItsRoadToTheEngineOrToTheViewer)
{
    const std::string notReady = "Native player is installed but not ready, launch it";
    const std::string launched = "Native player has launched, start mirroring";
    struct Case {
        const char* name;
        std::string alias;
        std::optional<std::string> productCap;
        // The TV's answers before the start.
        std::function<void(ScriptedTV&)> script;
        // What changes on the TV one second after the start (may be empty).
        std::function<void(ScriptedTV&)> afterOneSecond;
        // The exact lines in order. An empty list is a check as well: that road must log nothing.
        std::vector<std::string> log;
        // How often the TV was asked whether its receiver is installed. Zero means the decision
        // was made without asking.
        int installedChecks;
        int launches;
        int starts;                                           // sessions the engine started
        std::optional<std::chrono::milliseconds> allowAlert; // when the alert came up
        bool installHelp = false;
        bool rokuHelp = false;
        bool waitingEnded = false;
        bool launchFailed = false; // the main screen is told (its start failure alert)
    };
    const std::vector<Case> cases = {
        {"Samsung that never accepts", "SamsungTV", "Y2019",
         [](ScriptedTV& tv) {
             tv.connected = false;
             tv.installed = false;
         },
         {}, {"SamsungTV device.productCap is Y2019", "SamsungTV Native player is [Not installed]"}, 1, 0, 0, 2000ms},
        {"Samsung that accepts within the wait", "SamsungTV", std::nullopt,
         [](ScriptedTV& tv) { tv.connected = false; },
         [](ScriptedTV& tv) {
             // With installed left unset the check is held, and this delivers its answer at 1000
             // ms. That is ahead of the 2000 ms at which the row above gets its alert, so the
             // engine starts and no alert appears.
             tv.connected = true;
             tv.deliverInstalled(true, false);
         },
         {"SamsungTV device.productCap is ", "SamsungTV Native player is [Installed]",
          "SamsungTV Native player is alias [SamsungTV] productCap []"},
         1, 0, 1, std::nullopt},
        {"2016 Samsung receiver that connects at once", "SamsungTVNative", "TV/Y2016/UHD",
         [](ScriptedTV& tv) {
             // The year is found inside a longer productCap: "TV/Y2016/UHD" leads to a launch just
             // as the bare "Y2016" of the next row does.
             tv.connected = true;
             tv.nativeAppConnected = false;
             tv.launched = true;
             tv.receiverExists = true;
             tv.installed = true;
             tv.ready = true;
         },
         [](ScriptedTV& tv) {
             // The receiver connects at 1000 ms, before the 1500 ms at which the next row's alert
             // comes up. The installed check then follows, which gives one launch, one check and
             // one start.
             tv.nativeAppConnected = true;
             tv.deliverLaunch(true, false);
         },
         {}, 1, 1, 1, std::nullopt},
        {"2016 Samsung receiver that does not connect", "SamsungTVNative", "Y2016",
         [](ScriptedTV& tv) {
             // Here nativeAppConnected stays false, so the road ends in the alert at 1500 ms. The
             // installed check is not reached, hence zero checks after one launch.
             tv.connected = true;
             tv.nativeAppConnected = false;
             tv.launched = true;
         },
         {}, {}, 0, 1, 0, 1500ms},
        {"2017 Samsung receiver: no launch", "SamsungTVNative", "Y2017",
         [](ScriptedTV& tv) {
             // The receiver is as unconnected as in the 2016 rows, but Y2017 goes straight to the
             // installed check without a launch.
             tv.connected = true;
             tv.nativeAppConnected = false;
             tv.receiverExists = true;
             tv.installed = true;
             tv.ready = true;
         },
         {}, {}, 1, 0, 1, std::nullopt},
        {"DLNA TV: no receiver to ask for", "SonyTV", std::nullopt, [](ScriptedTV&) {}, {}, {}, 0, 0, 1,
         std::nullopt},
        {"Fire TV, receiver running", "FireTV", std::nullopt,
         [](ScriptedTV& tv) {
             tv.receiverExists = true;
             tv.installed = true;
             tv.ready = true;
         },
         {}, {}, 1, 0, 1, std::nullopt},
        {"Fire TV, receiver launched", "FireTV", std::nullopt,
         [](ScriptedTV& tv) {
             tv.receiverExists = true;
             tv.installed = true;
             // Installed but not ready is what leads to a launch; the TV's good answer to it then
             // leads to the start.
             tv.ready = false;
             tv.launched = true;
         },
         {}, {notReady, launched}, 1, 1, 1, std::nullopt},
        {"Fire TV, launch failed", "FireTV", std::nullopt,
         [](ScriptedTV& tv) {
             tv.receiverExists = true;
             tv.installed = true;
             tv.ready = false;
             // A failed launch has two effects, set by the last two flags of the row: the wait
             // ends and the main screen gets the TV's name. No help screen is shown.
             tv.launched = false;
         },
         {}, {notReady, "ERROR: Native player is still not ready after launching it"}, 1, 1, 0, std::nullopt, false,
         false, true, true},
        {"Fire TV without the receiver", "FireTV", std::nullopt,
         [](ScriptedTV& tv) {
             tv.receiverExists = true;
             // A missing receiver brings up the install help. It is not launched, and the end of
             // the wait is not signalled.
             tv.installed = false;
         },
         {}, {}, 1, 0, 0, std::nullopt, true},
        {"Roku with limited access", "ROKU", std::nullopt, [](ScriptedTV& tv) { tv.installed = false; }, {}, {}, 1, 0,
         0, std::nullopt, false, true},
        {"Roku with full access", "ROKU", std::nullopt, [](ScriptedTV& tv) { tv.installed = false; }, {}, {}, 1, 0, 0,
         std::nullopt, true},
        {"refused pairing", "LGTVNative", std::nullopt,
         [](ScriptedTV& tv) {
             tv.receiverExists = true;
             tv.installed = false;
             // The installed answer is the same as for the Fire TV without its receiver, but the
             // permission state decides first: the wait ends and no install help appears.
             tv.setConnectionPermissionState(2);
         },
         {}, {}, 1, 0, 0, std::nullopt, false, false, true},
        {"wrong pin", "LGTVNative", std::nullopt,
         [](ScriptedTV& tv) {
             tv.receiverExists = true;
             tv.installed = false;
             // State 3 takes the same road here as state 2 above.
             tv.setConnectionPermissionState(3);
         },
         {}, {}, 1, 0, 0, std::nullopt, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tv = scriptedTV("Living Room", c.alias, c.productCap);
        c.script(*tv);
        offer(tv);
        // Both Roku rows have the same script, and only this list separates them. The row is
        // picked by its name, so renaming it in the table alone would turn it into the full access
        // case.
        if (std::string(c.name) == "Roku with limited access") {
            layer.limitedAccessRokus = {tv};
        }
        // A new decision for each row, since the help flags checked below would otherwise carry
        // over from the row before.
        decision = makeDecision();
        logLines.clear();
        waitingEnded = 0;
        launchFailures.clear();
        allowAlertAt.reset();
        // The fake engine is shared by all rows, so its count starts again here.
        engine.starts = 0;

        decision->startDecision(tv);
        // Time is split so that afterOneSecond changes the TV at exactly 1000 ms. The second part
        // runs to 4000 ms, past both alert times in the table.
        pass(1000ms);
        if (c.afterOneSecond) {
            c.afterOneSecond(*tv);
        }
        pass(3000ms);

        EXPECT_EQ(log(), c.log);
        EXPECT_EQ(tv->installedChecks, c.installedChecks);
        EXPECT_EQ(tv->launches, c.launches);
        EXPECT_EQ(engine.starts, c.starts);
        // Starting also makes the TV current. Rows without a start say nothing about the current
        // device.
        if (c.starts > 0) {
            EXPECT_EQ(manager->currentDevice(), tv);
        }
        // Exact equality works because the clock moves in whole milliseconds: 2000 ms in the table
        // must match 2,000,000,000 ns recorded. Two empty values match as well.
        EXPECT_EQ(allowAlertAt, c.allowAlert ? std::optional<std::chrono::nanoseconds>(*c.allowAlert) : std::nullopt);
        EXPECT_EQ(decision->showInstallNativePlayer(), c.installHelp);
        EXPECT_EQ(decision->showRokuLimitedInstructions(), c.rokuHelp);
        EXPECT_EQ(waitingEnded, c.waitingEnded ? 1 : 0);
        EXPECT_EQ(launchFailures, c.launchFailed ? std::vector<std::string>{"Living Room"} : std::vector<std::string>{});
        EXPECT_FALSE(decision->showingPinAlert());
        layer.limitedAccessRokus.clear();
        // Leaves no current device behind, so the next row's check cannot pass on an old one.
        manager->setCurrentDevice(nullptr);
    }
}

TEST_F(StartDecisionTest, TheAllowConnectionAlertsContinueStartsOverOnTheCurrentTV)
{
    auto tv = scriptedTV("Bedroom", "SamsungTV");
    tv->connected = false;
    tv->installed = true;
    offer(tv);
    manager->setCurrentDevice(tv);
    decision->startDecision(tv);
    // The alert is due at exactly this time, and the last turn of pass() still shows it.
    pass(2000ms);
    ASSERT_TRUE(decision->isShowingAllowConnectionAlert());

    // Accepted on the TV meanwhile: Continue closes the alert and the decision now passes.
    tv->connected = true;
    decision->continueAllowConnection();
    EXPECT_FALSE(decision->isShowingAllowConnectionAlert());
    pass(3000ms);
    EXPECT_FALSE(decision->isShowingAllowConnectionAlert());
    EXPECT_EQ(engine.starts, 1);
    // The count spans both starts: the single check belongs to the first one.
    EXPECT_EQ(tv->installedChecks, 1) << "a TV without a receiver application is not asked again";
}

TEST_F(StartDecisionTest, CompletionsOnAWorkerThreadChangeNothingBeforeTheMainLoop)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedTV&)> script;
        // Delivers the held completion on a worker thread.
        std::function<void(ScriptedTV&)> complete;
        // The lines already written before the main loop turns. Logging happens on the worker's
        // side, while everything else the test checks waits for the loop.
        std::vector<std::string> logOnWorker;
        bool starts = true; // else the receiver did not start
    };
    const std::vector<Case> cases = {
        {"installed check", [](ScriptedTV& tv) { tv.ready = true; },
         [](ScriptedTV& tv) { tv.deliverInstalled(true, true); }, {}},
        {"launch of the receiver",
         [](ScriptedTV& tv) {
             // The check is answered and leads to a launch; launched stays unset, so this time the
             // launch is held.
             tv.ready = false;
             tv.installed = true;
         },
         [](ScriptedTV& tv) { tv.deliverLaunch(true, true); },
         {"Native player is installed but not ready, launch it", "Native player has launched, start mirroring"}},
        {"failed launch of the receiver",
         [](ScriptedTV& tv) {
             tv.ready = false;
             tv.installed = true;
         },
         [](ScriptedTV& tv) { tv.deliverLaunch(false, true); },
         {"Native player is installed but not ready, launch it",
          "ERROR: Native player is still not ready after launching it"},
         false},
    };
    for (const Case& c : cases) {
        // Each completion runs twice: once with the decision alive to receive it and once with the
        // decision destroyed in between.
        for (const bool screenGone : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (screenGone ? ", screen gone" : ""));
            auto tv = scriptedTV("Living Room", "FireTV");
            tv->receiverExists = true;
            c.script(*tv);
            offer(tv);
            decision = makeDecision();
            logLines.clear();
            launchFailures.clear();
            waitingEnded = 0;
            engine.starts = 0;
            decision->startDecision(tv);
            // One turn without moving the clock is enough for the decision to ask and reach the
            // held answer.
            pass(0ms);

            c.complete(*tv);
            // Without this wait the log check would race with the worker, and the zeros below
            // could hold merely because nothing had been worked on yet.
            StartDecision::waitForDeviceQuestions();
            EXPECT_EQ(log(), c.logOnWorker);
            EXPECT_EQ(engine.starts, 0);
            EXPECT_TRUE(launchFailures.empty());
            EXPECT_EQ(waitingEnded, 0);
            EXPECT_EQ(manager->currentDevice(), nullptr);
            if (screenGone) {
                // Destroyed after the answer came in but before the loop has handed it over. The
                // posted result must then do nothing.
                decision.reset();
            }
            loop.runPending();
            const bool told = !screenGone;
            // A living decision yields one start, or one failure with one end of the wait; a
            // destroyed one yields zero for all three.
            EXPECT_EQ(engine.starts, told && c.starts ? 1 : 0);
            EXPECT_EQ(launchFailures.size(), told && !c.starts ? 1u : 0u);
            EXPECT_EQ(waitingEnded, told && !c.starts ? 1 : 0);
            manager->setCurrentDevice(nullptr);
        }
    }
}

TEST_F(StartDecisionTest, APairingTVAsksForItsPinWhichNeverReachesTheLog)
{
    auto tv = scriptedTV("Lounge", "LGTVNative");
    // A TV that is still connecting is what brings up the pin alert. The installed check stays
    // unanswered through the whole test, so nothing below depends on it.
    tv->connecting = true;
    tv->receiverExists = true;
    offer(tv);
    manager->setCurrentDevice(tv);

    decision->startDecision(tv);
    EXPECT_TRUE(decision->showingPinAlert()) << "at once, while the installed check runs";
    EXPECT_EQ(deviceModel->observedDevice(), tv);
    // Connect is unavailable while the input is empty.
    EXPECT_FALSE(decision->canConnectPin());

    decision->setPinInput("1234");
    EXPECT_TRUE(decision->canConnectPin());
    // Sends the pin, then empties the input and closes the alert. didTapPinConnect is what tells
    // this closing from a cancelled one, which would end the wait.
    decision->connectPin();
    EXPECT_EQ(tv->pins, std::vector<std::string>{"1234"});
    EXPECT_FALSE(decision->showingPinAlert());
    EXPECT_TRUE(decision->didTapPinConnect());
    EXPECT_EQ(decision->pinInput(), "");
    EXPECT_EQ(waitingEnded, 0) << "closing after Connect keeps waiting";
    // The log carries the length alone: "1234" appears as "4 characters".
    EXPECT_EQ(log(), (std::vector<std::string>{"SendPinToDevice pairingPin: 4 characters", "SendPinToDevice status: true"}));

    // The TV finds the pin wrong: the screen stops waiting; only a new start asks again.
    tv->setConnectionPermissionState(3);
    // The new permission state is handled on the main loop, so its effects are checked after this
    // turn.
    loop.runPending();
    EXPECT_TRUE(deviceModel->showInvalidPinAlert());
    EXPECT_EQ(waitingEnded, 1);
    EXPECT_FALSE(decision->didTapPinConnect());
    EXPECT_FALSE(decision->showingPinAlert());

    // Cancel, or the alert closed another way: the pin and the wait go, the observation ends.
    for (const bool cancel : {true, false}) {
        // Both ways of closing must end alike, because the alert can go away without the Cancel
        // button.
        SCOPED_TRACE(cancel ? "Cancel" : "Escape");
        waitingEnded = 0;
        decision->startDecision(tv);
        ASSERT_TRUE(decision->showingPinAlert());
        ASSERT_EQ(deviceModel->observedDevice(), tv);
        decision->setPinInput("98");
        if (cancel) {
            decision->cancelPin();
        } else {
            decision->setShowingPinAlert(false);
        }
        EXPECT_EQ(decision->pinInput(), "");
        // At least one signal is required; the exact number is left open for these two ways of
        // closing.
        EXPECT_GE(waitingEnded, 1);
        EXPECT_EQ(deviceModel->observedDevice(), nullptr);
        // Still just the "1234" sent earlier: the typed "98" was dropped.
        EXPECT_EQ(tv->pins.size(), 1u);
    }

    // Connect with nothing typed sends nothing and ends the pairing.
    decision->startDecision(tv);
    // Cleared after the start, so the count below belongs to sendPairingPin() alone.
    waitingEnded = 0;
    decision->sendPairingPin();
    EXPECT_EQ(tv->pins.size(), 1u);
    EXPECT_EQ(waitingEnded, 1);
    // Looks for both pins, the one sent and the one dropped, in everything logged since the test
    // began.
    for (const auto& line : log()) {
        EXPECT_EQ(line.find("98"), std::string::npos) << line;
        EXPECT_EQ(line.find("1234"), std::string::npos) << line;
    }
    tv->forgetHeld(); // the installed checks never answered
}

TEST_F(StartDecisionTest, TheSamsungPromptComesBackWithItsSecondMessageAfterContinue)
{
    auto tv = scriptedTV("Bedroom", "SamsungTV");
    offer(tv);
    manager->setCurrentDevice(tv);
    int messageChanges = 0;
    QObject::connect(decision.get(), &StartDecision::samsungTransitioningMessageChanged, [&] { ++messageChanges; });

    layer.transportState().set(DeviceManagerModel::kTransportStateTransitioning);
    // The prompt comes from the device model's timer on the main loop, so advancing the loop
    // suffices and no worker has to be waited for.
    loop.advance(DeviceManagerModel::kPromptDelayOther);
    ASSERT_TRUE(deviceModel->showSamsungTransitioningAlert());
    EXPECT_EQ(decision->samsungTransitioningMessage().toStdString(), StartDecision::kAllowConnectionMessage);

    // Closing and coming back are two steps: the prompt is down when this call returns and rises
    // again in the next loop turn, since the TV still reports transitioning.
    decision->continueSamsungTransitioning();
    EXPECT_FALSE(deviceModel->showSamsungTransitioningAlert()) << "Continue closes the prompt";
    EXPECT_EQ(decision->samsungTransitioningMessage().toStdString(), StartDecision::kStillNotAllowedMessage);
    EXPECT_EQ(messageChanges, 1);
    loop.runPending();
    EXPECT_TRUE(deviceModel->showSamsungTransitioningAlert()) << "back, still not allowed";
}

TEST_F(StartDecisionTest, WithoutADeviceManagerNothingIsDecided)
{
    // The deviceManager field is left out on purpose; loop, device model and start callback are
    // all there, so nothing else holds a start back.
    StartDecision::Environment environment;
    environment.mainLoop = &loop;
    environment.deviceModel = deviceModel.get();
    int starts = 0;
    environment.startMirroring = [&](const StartDecision::Device&) { ++starts; };
    environment.log = [this](const std::string& line) { logLines.push_back(line); };
    StartDecision lone(std::move(environment), nullptr);
    int ended = 0;
    QObject::connect(&lone, &StartDecision::waitingForMirroringStartEnded, [&] { ++ended; });
    // In the table above this alias starts the engine without a question to the TV, which makes it
    // the easiest start to let through by mistake.
    auto tv = scriptedTV("Den", "SonyTV");
    lone.startDecision(tv);
    lone.setPinInput("1234");
    // Even with a pin typed, nothing is sent and not even the pin's length is logged, yet the end
    // of the wait is signalled once.
    lone.sendPairingPin();
    // Runs past the 2000 ms of the longest alert delay in the table, so a start that was only
    // delayed would be counted.
    pass(5s);
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(ended, 1) << "the pairing is reset";
    EXPECT_TRUE(logLines.empty());
}

} // namespace
