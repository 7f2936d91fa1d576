// The mirror screen's hold on the application's engine, over a real MirroringEngine on
// virtual time (a scripted capture, no encoder): what it reads, the capture calls with and
// without a session, the stream height, the restart and the stop.
#include "Tavrimo/MirrorScreen/MirroringEngineSession.h"

#include "KRVNModel/KRVNRendererDevice.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"
#include "tests/engine/SessionTestDoubles.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Runs MirroringEngineSession against a real MirroringEngine and DMRManager that point at each
// other, above a fake device layer and scripted captures. Every capture the engine asks for lands
// in captures, and the layer records plays and stops, so a test counts sessions and playbacks from
// outside the engine. Time is virtual: posted work and timers run when a test runs or advances the
// loop. One test makes the calls on an idle engine, the other takes a session through start,
// playback, restart and stop.
class MirroringEngineSessionTest : public ::testing::Test {
protected:
    MirroringEngineSessionTest()
    {
        platform::MainLoop::setMain(&loop);
        MirroringEngine::Environment environment;
        environment.deviceLayer = &layer;
        // Looked up at call time, because the engine is built first and the manager needs the
        // engine's pointer in its own constructor.
        environment.deviceManager = [this] { return manager.get(); };
        environment.makeCaptureEngine = [this](CaptureEngineSession& session) {
            auto capture =
                std::make_shared<enginetest::ScriptedCapture>(session, CaptureEngine::StartResult::Started, loop);
            // The shared copy keeps a capture countable after the engine has let go of it.
            captures.push_back(capture);
            return capture;
        };
        environment.makeSampleProcessor = [](MirroringEngine&) { return nullptr; };
        environment.makeTSDataProvider = [](MirroringEngine&) { return nullptr; };
        // Two different heights let a test tell which display the engine asked about: 720 for
        // display 2, 1080 for the others.
        environment.maxCaptureResolutionForDisplay = [](uint32_t display) { return display == 2 ? 720u : 1080u; };
        environment.isHardwareSuitableFor1080pStream = [] { return true; };
        environment.notificationCenter = &center;
        engine = std::make_unique<MirroringEngine>(environment);
        manager = std::make_unique<DMRManager>(
            DMRManager::Environment{&layer, engine.get(), engine.get(), [] { return false; }});
        auto tv = std::make_shared<KRVNRendererDevice>();
        tv->setFriendlyName(std::string("Living Room"));
        tv->setAlias(std::string("FireTV"));
        tv->setUuid(std::string("uuid-living-room"));
        tv->setHost(std::string("192.0.2.7"));
        manager->setCurrentDevice(tv);
    }
    ~MirroringEngineSessionTest() override
    {
        // Stopping posts work, so the loop runs once more while engine and manager both exist. The
        // manager holds raw pointers to the engine and goes before it.
        engine->stopStreamGeneration();
        loop.runPending();
        manager.reset();
        engine.reset();
        platform::MainLoop::setMain(nullptr);
    }

    platform::VirtualMainLoop loop;
    platform::NotificationCenter center;
    enginetest::FakeDeviceLayer layer{loop};
    std::vector<std::shared_ptr<enginetest::ScriptedCapture>> captures;
    std::unique_ptr<MirroringEngine> engine;
    std::unique_ptr<DMRManager> manager;
};

TEST_F(MirroringEngineSessionTest, WithoutASessionTheCaptureCallsReachNothing)
{
    MirroringEngineSession session(*engine);
    EXPECT_EQ(session.currentState(), MirroringEngineStateIdle);
    EXPECT_FALSE(session.isMirroring());
    session.stopScreenCapture();
    session.startScreenCapture();
    session.increaseAccelerationMarginBy(-3.0);
    EXPECT_FALSE(session.hasSampleProcessor());
    EXPECT_EQ(session.sessionVideoHeight(), std::nullopt);
    session.restartMirroringOrStartIfIdle(false);
    // A start that was merely posted would show up in this turn, so the checks below cover late
    // effects too.
    loop.runPending();
    EXPECT_EQ(session.currentState(), MirroringEngineStateIdle) << "an idle engine is not started";
    EXPECT_TRUE(captures.empty());
    EXPECT_TRUE(layer.plays.empty());
}

TEST_F(MirroringEngineSessionTest, TheSessionIsReadRestartedAndStoppedThroughTheEngine)
{
    MirroringEngineSession session(*engine);
    engine->setCapturedDisplayID(2);
    session.defineTargetStreamResolution();
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults().integerForKey("videoStreamHeight"), 720);
    // Going back to the other display must replace the stored 720, which a height computed once
    // would not do.
    engine->setCapturedDisplayID(1);
    session.defineTargetStreamResolution();
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults().integerForKey("videoStreamHeight"), 1080);
    EXPECT_EQ(session.capturedDisplayID(), 1u);

    engine->startMirroring();
    loop.runPending();
    // The test plays the TV's part here by reporting playback before it expects the engine to be
    // mirroring.
    layer.transportState().set(KRVNDeviceTransportStatePlaying);
    ASSERT_EQ(session.currentState(), MirroringEngineStateMirroring);
    EXPECT_TRUE(session.isMirroring());
    ASSERT_EQ(captures.size(), 1u);
    // The scripted capture has no display stream: the calls reach its engine and end there.
    session.stopScreenCapture();
    session.startScreenCapture();

    session.restartMirroringOrStartIfIdle(false);
    // Ten virtual seconds let the restart's delayed steps run without real waiting. The totals
    // include the first start: one play and one capture then, one more of each now.
    loop.advance(10s);
    EXPECT_EQ(layer.stops.size(), 1u) << "the restart stopped the TV's playback";
    EXPECT_EQ(captures.size(), 2u) << "and made a new session";
    EXPECT_EQ(layer.plays.size(), 2u);

    session.stopMirroring();
    loop.advance(10s);
    EXPECT_EQ(session.currentState(), MirroringEngineStateIdle);
}

} // namespace
