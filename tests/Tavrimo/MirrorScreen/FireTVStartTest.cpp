// The start decision on a real Fire TV whose receiver application a fake DIAL server on
// loopback serves: a stopped receiver is launched with one DIAL request and the session
// starts on that TV, a running one is taken as it is, a refused launch ends the wait at
// once, and a missing one asks for the installation help and launches nothing.
#include "Tavrimo/MirrorScreen/StartDecision.h"
#include "Tavrimo/models/DeviceManagerModel.h"

#include "engine/DMRManager.h"
#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVReceiverFixture.h"
#include "tests/Tavrimo/models/ModelTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace tavtest;

namespace {

class FireTVStartTest : public FireTVReceiver {
protected:
    void SetUp() override
    {
        FireTVReceiver::SetUp();
        mergeRenderer();
        layer.devices = {device};
        manager = std::make_unique<DMRManager>(
            DMRManager::Environment{&layer, &sessionControl, nullptr, [] { return false; }});
        deviceModel = std::make_unique<DeviceManagerModel>(DeviceManagerModel::Environment{&loop, manager.get(), &layer});
        StartDecision::Environment environment;
        environment.mainLoop = &loop;
        environment.deviceManager = manager.get();
        environment.deviceModel = deviceModel.get();
        environment.startMirroring = [this](const StartDecision::Device& tv) { starts.push_back(tv); };
        environment.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            logLines.push_back(line);
        };
        decision = std::make_unique<StartDecision>(std::move(environment), nullptr);
    }
    void TearDown() override
    {
        decision.reset();
        deviceModel.reset();
        manager.reset();
        FireTVReceiver::TearDown();
    }
    std::vector<std::string> log()
    {
        std::lock_guard lock(logMutex);
        return logLines;
    }

    enginetest::FakeDeviceLayer layer{loop};
    modeltest::FakeEngine engine;
    modeltest::FakeSessionControl sessionControl{engine};
    std::unique_ptr<DMRManager> manager;
    std::unique_ptr<DeviceManagerModel> deviceModel;
    std::unique_ptr<StartDecision> decision;
    std::vector<StartDecision::Device> starts;
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

TEST_F(FireTVStartTest, AStoppedReceiverIsLaunchedOnceARunningOneIsTakenAsItIs)
{
    struct Case {
        FakeDialServer::AppState state;
        size_t posts;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {FakeDialServer::AppState::Stopped, 1,
         {"Native player is installed but not ready, launch it", "Native player has launched, start mirroring"}},
        {FakeDialServer::AppState::Running, 0, {}},
    };
    ASSERT_EQ(device->alias(), "FireTV");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.posts);
        server->setAppState(c.state);
        const size_t postsBefore = server->countRequests("POST");
        starts.clear();
        logLines.clear();
        decision->startDecision(device);
        ASSERT_TRUE(settle([&] { return !starts.empty(); }));
        EXPECT_EQ(starts, std::vector<StartDecision::Device>{device});
        EXPECT_EQ(server->countRequests("POST") - postsBefore, c.posts);
        EXPECT_EQ(server->appState(), FakeDialServer::AppState::Running);
        // A running receiver is seen ready: its readiness is not asked on the thread that
        // would answer it (where the question could only time out as "not ready").
        EXPECT_EQ(log(), c.log);
        EXPECT_FALSE(decision->showInstallNativePlayer());
    }
}

// A TV that answers the launch with an error: the decision hears of it at once, without the
// readiness wait, and no session starts; the screen stops waiting and the failure is told.
TEST_F(FireTVStartTest, ARefusedLaunchEndsTheWaitAtOnce)
{
    server->setLaunchRefusal(503);
    int waitingEnded = 0;
    std::vector<std::string> failures;
    QObject::connect(decision.get(), &StartDecision::waitingForMirroringStartEnded, [&] { ++waitingEnded; });
    QObject::connect(decision.get(), &StartDecision::receiverLaunchFailed,
                     [&](const QString& name) { failures.push_back(name.toStdString()); });
    const uint64_t before = loop.clock().nowNanos();
    decision->startDecision(device);
    ASSERT_TRUE(settle([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<std::string>{server->identity().friendlyName});
    EXPECT_EQ(waitingEnded, 1);
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(server->countRequests("POST"), 1u);
    EXPECT_EQ(log(), (std::vector<std::string>{"Native player is installed but not ready, launch it",
                                               "ERROR: Native player is still not ready after launching it"}));
    EXPECT_EQ(loop.clock().nowNanos(), before) << "no virtual time passed: nothing waited";
    loop.runPending();
    EXPECT_EQ(loop.pendingCount(), 0u) << "no readiness wait";
}

TEST_F(FireTVStartTest, AMissingReceiverAsksForTheInstallationHelp)
{
    server->setAppState(FakeDialServer::AppState::NotInstalled);
    decision->startDecision(device);
    ASSERT_TRUE(settle([&] { return decision->showInstallNativePlayer(); }));
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(server->countRequests("POST"), 0u);
    EXPECT_EQ(manager->currentDevice(), device);
}

} // namespace
