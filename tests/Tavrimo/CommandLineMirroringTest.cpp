// The program's command-line session on virtual time: it waits for the TV, starts one
// session, and has the program quit when the session ends.

#include "Tavrimo/CommandLineMirroring.h"

#include "KRVNModel/KRVNRendererDevice.h"
#include "engine/MirroringEngine.h"
#include "platform/NotificationCenter.h"
#include "platform/VirtualMainLoop.h"

#include "tests/engine/SessionTestDoubles.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A TV that plays through a receiver application of ours (as a Fire TV does): the installed
// check and the launch complete when the test says, from another thread.
class ReceiverTV : public KRVNRendererDevice {
public:
    std::optional<bool> doesSupportNativePlayerForDevice() override { return true; }
    // Both steps only store their completion, so the session stays held between check and launch
    // until the test calls answer(). A filled `launch` therefore also shows that the program got
    // as far as asking for it.
    bool isNativePlayerInstalled(Completion completion) override
    {
        installedCheck = std::move(completion);
        return true;
    }
    bool launchNativePlayerIfRequired(Completion completion) override
    {
        launch = std::move(completion);
        return true;
    }
    // Completes the pending step on a thread of its own, as the device layer does.
    static void answer(Completion& step, bool value)
    {
        ASSERT_TRUE(step);
        // The join means the completion has fully run when answer() returns, yet off the main
        // thread. Whatever it hands to the main loop still waits for runPending(), which lets
        // tests look at the state in between.
        std::thread([step = std::move(step), value] { step(value); }).join();
        // A moved-from callable need not be empty, so it is cleared here to let later checks read
        // an empty step as "not asked".
        step = nullptr;
    }

    Completion installedCheck;
    Completion launch;
};

class CommandLineMirroringTest : public ::testing::Test {
protected:
    CommandLineMirroringTest()
    {
        // The virtual loop is installed before the engine and manager are built, and the
        // destructor removes it only after both are gone, so neither ever exists without it.
        platform::MainLoop::setMain(&loop);
        MirroringEngine::Environment environment;
        environment.deviceLayer = &layer;
        // Engine and manager refer to each other. The engine is built first and looks the manager
        // up through this lambda on each call, which gives null until the manager is made below.
        environment.deviceManager = [this] { return manager.get(); };
        // `captureResult` is read when a capture engine is made, not here, so a test can still
        // change it before its session starts.
        environment.makeCaptureEngine = [this](CaptureEngineSession& session) {
            return std::make_shared<enginetest::ScriptedCapture>(session, captureResult, loop);
        };
        environment.makeSampleProcessor = [](MirroringEngine&) { return nullptr; };
        environment.makeTSDataProvider = [](MirroringEngine&) { return nullptr; };
        environment.maxCaptureResolutionForDisplay = [](uint32_t) { return 1080u; };
        environment.isHardwareSuitableFor1080pStream = [] { return true; };
        environment.notificationCenter = &center;
        engine = std::make_unique<MirroringEngine>(environment);
        manager = std::make_unique<DMRManager>(
            DMRManager::Environment{&layer, engine.get(), engine.get(), [] { return false; }});
    }
    ~CommandLineMirroringTest() override
    {
        // The runner goes first because it was given references to the engine and manager. Work
        // left by the stop is run while both still exist, and the manager goes before the engine
        // whose raw pointer it holds.
        runner.reset();
        engine->stopStreamGeneration();
        loop.runPending();
        manager.reset();
        engine.reset();
        platform::MainLoop::setMain(nullptr);
    }

    void addDevice(const std::string& name, const std::string& alias)
    {
        addDevice(std::make_shared<KRVNRendererDevice>(), name, alias);
    }
    void addDevice(std::shared_ptr<KRVNRendererDevice> device, const std::string& name, const std::string& alias)
    {
        device->setFriendlyName(name);
        device->setAlias(alias);
        device->setUuid("uuid-" + name);
        // The size is taken before the push, so the first device's address ends in 10 and the
        // second's in 11.
        device->setHost("192.0.2." + std::to_string(layer.devices.size() + 10));
        layer.devices.push_back(device);
        // The list must change before the count is set: the manager reacts to the count at once,
        // without a loop turn, as the Cast test checks when its TV leaves.
        layer.deviceCount().set(static_cast<int32_t>(layer.devices.size()));
        loop.runPending();
    }

    void run(const std::string& target)
    {
        runner = std::make_unique<CommandLineMirroring>(
            *engine, *manager, target, [this](int status) { quitStatus = status; }, &center);
        runner->start();
        loop.runPending();
    }

    platform::VirtualMainLoop loop;
    platform::NotificationCenter center;
    enginetest::FakeDeviceLayer layer{loop};
    CaptureEngine::StartResult captureResult = CaptureEngine::StartResult::Started;
    std::unique_ptr<MirroringEngine> engine;
    std::unique_ptr<DMRManager> manager;
    std::unique_ptr<CommandLineMirroring> runner;
    // Empty until the program asks to quit. A stored 0 still counts as set, so
    // EXPECT_FALSE(quitStatus) means "has not quit", not "quit with 0".
    std::optional<int> quitStatus;
};

TEST(CommandLineMirroringArguments, TheMirrorOption)
{
    using Args = std::vector<std::string>;
    EXPECT_EQ(CommandLineMirroring::targetFromArguments(Args{"tavrimo"}), std::nullopt);
    // The bare option gives an empty string, distinct from no option at all. Tests that run with
    // an empty target take a TV whatever its name.
    EXPECT_EQ(CommandLineMirroring::targetFromArguments(Args{"tavrimo", "--mirror"}), std::string());
    EXPECT_EQ(CommandLineMirroring::targetFromArguments(Args{"tavrimo", "--mirror=Living room"}),
              std::string("Living room"));
    EXPECT_EQ(CommandLineMirroring::targetFromArguments(Args{"tavrimo", "--mirrors"}), std::nullopt);
}

TEST_F(CommandLineMirroringTest, WaitsForTheNamedTVThenMirrorsAndQuitsWhenTheTVStops)
{
    run("Kitchen");
    addDevice("Living room", "FireTV");
    EXPECT_FALSE(runner->hasStartedSession());
    EXPECT_TRUE(layer.plays.empty());

    addDevice("Kitchen", "FIRETVDIAL");
    ASSERT_TRUE(runner->hasStartedSession());
    ASSERT_EQ(layer.plays.size(), 1u);
    EXPECT_EQ(layer.plays[0].device->friendlyName(), "Kitchen");
    EXPECT_EQ(manager->currentDevice(), layer.plays[0].device);

    layer.transportState().set(KRVNDeviceTransportStatePlaying);
    engine->readDataOfLength(188, [](KorvaneTVDelegate::Bytes, bool) {});
    // Virtual time, so nothing really sleeps. Staying up for these 5 s shows that the stop below
    // is what ends the program.
    loop.advance(5s);
    EXPECT_FALSE(quitStatus);

    // The TV stops by itself: the session ends and the program quits with status 0.
    layer.transportState().set(KRVNDeviceTransportStateStopped);
    loop.runPending();
    EXPECT_EQ(quitStatus, 0);
}

// A Cast device is one of the other supported TVs, which the panel never makes current: from
// the command line it is, and it stays current while other TVs appear and leave.
TEST_F(CommandLineMirroringTest, ATVOfAnotherFamilyStaysCurrentWhileOtherTVsComeAndGo)
{
    run("Living room");
    addDevice("Living room", "CAST");
    ASSERT_TRUE(runner->hasStartedSession());
    const auto cast = manager->currentDevice();
    ASSERT_TRUE(cast);
    EXPECT_EQ(cast->alias(), "CAST");
    layer.transportState().set(KRVNDeviceTransportStatePlaying);
    engine->readDataOfLength(188, [](KorvaneTVDelegate::Bytes, bool) {});
    loop.runPending();
    ASSERT_EQ(engine->currentState(), MirroringEngineStateMirroring);

    addDevice("Bedroom", "ToshibaTV");
    addDevice("Hall", "FireTV");
    // Removes "Bedroom", the middle of three, so the count falls from 3 to 2 while the Cast device
    // keeps its place at the front.
    layer.devices.erase(layer.devices.begin() + 1);
    layer.deviceCount().set(static_cast<int32_t>(layer.devices.size()));
    loop.advance(2s);
    EXPECT_EQ(manager->currentDevice(), cast);
    EXPECT_EQ(engine->currentState(), MirroringEngineStateMirroring);
    EXPECT_TRUE(layer.stops.empty());
    EXPECT_FALSE(quitStatus);

    // The Cast device itself goes: the session ends and the program quits.
    layer.devices.erase(layer.devices.begin());
    layer.deviceCount().set(static_cast<int32_t>(layer.devices.size()));
    // Checked before the loop runs: the manager drops the device immediately, while the session's
    // end and the quit are given virtual time to follow.
    EXPECT_EQ(manager->currentDevice(), nullptr);
    loop.advance(10s);
    EXPECT_EQ(engine->currentState(), MirroringEngineStateIdle);
    EXPECT_EQ(quitStatus, 0);
}

TEST_F(CommandLineMirroringTest, AnErrorEndsTheProgramWithStatusOne)
{
    captureResult = CaptureEngine::StartResult::DisplayCaptureFailed;
    // Here the TV is listed before the program starts, unlike in the tests above, so the runner
    // must also pick up a device already there.
    addDevice("Living room", "FireTV");
    run("");
    // Stays true although the capture failed: it tells that a session was attempted, not that one
    // is running.
    EXPECT_TRUE(runner->hasStartedSession());
    EXPECT_EQ(quitStatus, 1);
}

TEST_F(CommandLineMirroringTest, ARestartDoesNotEndTheProgramAndQuittingStopsWithinTheBound)
{
    layer.stopReportDelay = 1s;
    addDevice("Living room", "PhilipsTV");
    // This target matches the alias, since the TV's friendly name is "Living room".
    run("PhilipsTV");
    layer.transportState().set(KRVNDeviceTransportStatePlaying);
    engine->restartMirroringOrStartIfIdle(false);
    // Two seconds cover the 1 s the TV takes to report its stop, after which the second play is
    // sent.
    loop.advance(2s);
    EXPECT_EQ(layer.plays.size(), 2u);
    EXPECT_FALSE(quitStatus) << "the restart passed through Idle";

    // Quitting: the TV never confirms the stop (it was told it is already stopped), the
    // program goes on after at most 3 s.
    layer.stopReportDelay.reset();
    bool done = false;
    CommandLineMirroring::stopEngineThen(*engine, [&] { done = true; });
    // 2900 ms and then 100 ms pin the bound from both sides: not done at 2.9 s, done at 3.0 s.
    loop.advance(2900ms);
    EXPECT_FALSE(done);
    loop.advance(100ms);
    EXPECT_TRUE(done);
    bool idleDone = false;
    loop.advance(10s);
    CommandLineMirroring::stopEngineThen(*engine, [&] { idleDone = true; });
    // No loop turn comes in between: with the engine already idle, the callback runs before
    // stopEngineThen() returns.
    EXPECT_TRUE(idleDone);
}

TEST_F(CommandLineMirroringTest, AReceiverTVIsMirroredOnlyOnceItsReceiverIsInstalledAndReady)
{
    struct Case {
        const char* what;
        std::optional<bool> installed; // none: the check never answers
        std::optional<bool> ready;     // none: no launch asked for
        bool mirrors;
    };
    for (const Case& c : {Case{"installed and ready", true, true, true},
                          Case{"not installed", false, std::nullopt, false},
                          Case{"launched but never ready", true, false, false}}) {
        SCOPED_TRACE(c.what);
        layer.devices.clear();
        layer.deviceCount().set(0);
        layer.plays.clear();
        // Without this, the status 1 left by the "not installed" case would let the next case pass
        // even if it never quit.
        quitStatus.reset();
        auto tv = std::make_shared<ReceiverTV>();
        run("");
        addDevice(tv, "Living room", "FireTV");
        EXPECT_TRUE(runner->hasChosenTV());
        EXPECT_EQ(manager->currentDevice(), tv);
        EXPECT_FALSE(runner->hasStartedSession()) << "started before the receiver was checked";
        EXPECT_FALSE(tv->launch);

        ReceiverTV::answer(tv->installedCheck, *c.installed);
        EXPECT_TRUE(layer.plays.empty()) << "the answer must be taken on the main loop";
        loop.runPending();
        // A launch is asked for only after a positive check, so the "not installed" case must
        // leave this empty.
        EXPECT_EQ(static_cast<bool>(tv->launch), c.ready.has_value());
        if (c.ready) {
            ReceiverTV::answer(tv->launch, *c.ready);
            loop.runPending();
        }
        EXPECT_EQ(runner->hasStartedSession(), c.mirrors);
        EXPECT_EQ(layer.plays.size(), c.mirrors ? 1u : 0u);
        EXPECT_EQ(quitStatus, c.mirrors ? std::nullopt : std::optional<int>(1));
        // The fixture is shared by the three cases, so each one stops its session and drains the
        // loop before the next runner is made.
        engine->stopStreamGeneration();
        loop.runPending();
        runner.reset();
    }
}

TEST_F(CommandLineMirroringTest, AReceiverAnswerAfterTheProgramEndedIsDropped)
{
    auto tv = std::make_shared<ReceiverTV>();
    run("Living room");
    addDevice(tv, "Living room", "FIRETVDIAL");
    ASSERT_TRUE(tv->installedCheck);
    // The device still holds the completion after the runner is destroyed, so calling it must
    // neither reach the runner nor go on to the launch.
    runner.reset();
    ReceiverTV::answer(tv->installedCheck, true);
    loop.runPending();
    EXPECT_FALSE(tv->launch);
    EXPECT_TRUE(layer.plays.empty());
}

} // namespace
