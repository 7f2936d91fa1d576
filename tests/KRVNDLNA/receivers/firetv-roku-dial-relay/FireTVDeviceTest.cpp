// A Fire TV's receiver application over DIAL, against a fake DIAL server on loopback:
// the installed check, the launch and the readiness wait on the virtual clock.
#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVReceiverFixture.h"

#include <atomic>
#include <thread>

using namespace tavtest;
using namespace std::chrono_literals;

namespace {

TEST_F(FireTVReceiver, InstalledWhenTheServerKnowsTheApplication)
{
    EXPECT_TRUE(installed());
    EXPECT_EQ(server->countRequests("GET", server->appPath()), 1u);
    EXPECT_EQ(fireTV->fireTVDevices().size(), 1u);
    EXPECT_EQ(device->alias(), "FIRETVDIAL");
}

TEST_F(FireTVReceiver, NotInstalledAnswersResetTheDevice)
{
    struct Case {
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {200, "Error 404: Not Found"},
        {200, ""},
        {404, "<html><body>No such application</body></html>"},
        {404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        mergeRenderer();
        ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID("dmr-1", true));
        server->setAppState(FakeDialServer::AppState::NotInstalled);
        server->setNotInstalledAnswer(c.status, c.body);

        EXPECT_FALSE(installed());
        loop.runPending();
        EXPECT_EQ(device->alias(), "FIRETVDIAL");
        EXPECT_EQ(device->uuid(), server->identity().uuid);
        EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeNativeApp);
        EXPECT_FALSE(device->isActive());
        EXPECT_EQ(device->host(), FireTVDevice::kNoIPHost);
        EXPECT_FALSE(wrapper->currentDevice()) << "the device was the current one";
        EXPECT_EQ(fireTV->fireTVDevices().size(), 1u) << "a missing receiver keeps the stick";
        server->setAppState(FakeDialServer::AppState::Stopped);
    }
}

TEST_F(FireTVReceiver, ResetLeavesAnotherCurrentDeviceWithThePlaceholderHost)
{
    // Another device without an address shows the same placeholder host text.
    struct ReceiverAppDevice : KRVNRendererDevice {
        KRVNMediaRendererType mrType() const override { return KRVNMediaRendererTypeNativeApp; }
    };
    auto other = std::make_shared<ReceiverAppDevice>();
    other->setUuid(std::string("other"));
    other->setFriendlyName(std::string("Elsewhere"));
    other->setHost(std::string(FireTVDevice::kNoIPHost));
    wrapper->addMediaRenderer(other);
    loop.runPending();
    ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID("other", true));

    server->setAppState(FakeDialServer::AppState::NotInstalled);
    EXPECT_FALSE(installed());
    loop.runPending();
    EXPECT_EQ(device->host(), FireTVDevice::kNoIPHost);
    ASSERT_TRUE(wrapper->currentDevice());
    EXPECT_EQ(wrapper->currentDevice()->uuid(), "other");
}

TEST_F(FireTVReceiver, RefusedConnectionRemovesTheDevice)
{
    platform::UserDefaults::standardUserDefaults().setBool("AliasFireTV", true);
    ASSERT_EQ(listed().size(), 1u);
    server->stop();
    EXPECT_FALSE(installed());
    EXPECT_TRUE(fireTV->fireTVDevices().empty());
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(aliasFireTV());
}

TEST_F(FireTVReceiver, WithoutApplicationUrlTheRendererAnswers)
{
    const auto lone = FireTVDevice::initWithFireTVDMRDevice(sighting("dmr-7", "Lone", "http://127.0.0.1:9/d.xml",
                                                                     "Korvane", "KorvaneTV FireTV DLNA DMR"));
    Outcome installedCheck;
    lone->isNativePlayerInstalled(installedCheck.completion());
    EXPECT_EQ(installedCheck.calls, 1);
    EXPECT_TRUE(installedCheck.value);
    Outcome launch;
    lone->launchNativePlayerIfRequired(launch.completion());
    EXPECT_EQ(launch.calls, 1);
    EXPECT_TRUE(launch.value) << "nothing to launch; the renderer is there";

    const auto dialOnly = FireTVDevice::initFireTVDialDevice(dialSighting("d", "D", "10.0.0.5"), {});
    const auto noUrl = FireTVDevice::initFireTVDialDevice(sighting("d2", "D", "http://10.0.0.5:1/dd.xml", "Amazon", "AFTMM"), {});
    Outcome none;
    noUrl->isNativePlayerInstalled(none.completion());
    EXPECT_EQ(none.calls, 1);
    EXPECT_FALSE(none.value);
    EXPECT_EQ(dialOnly->isNativePlayerReady(), false) << "no renderer, no request";
}

TEST_F(FireTVReceiver, LaunchFromStoppedSendsExactlyOnePost)
{
    mergeRenderer();
    Outcome launch;
    EXPECT_TRUE(device->launchNativePlayerIfRequired(launch.completion()));
    ASSERT_TRUE(settle([&] { return launch.calls > 0; }));
    EXPECT_TRUE(launch.value);
    EXPECT_EQ(launch.calls, 1);
    EXPECT_EQ(server->countRequests("POST"), 1u);
    EXPECT_EQ(server->appState(), FakeDialServer::AppState::Running);
    EXPECT_EQ(device->isNativePlayerReady(), true) << "on the main loop: the newest answer, no waiting";
}

// A TV that answers the launch with an error has launched nothing: the launch reports it
// at once, with no wait for a receiver that is not coming.
TEST_F(FireTVReceiver, ARefusedLaunchReportsFailureAtOnce)
{
    mergeRenderer();
    for (const int status : {503, 404, 413}) {
        SCOPED_TRACE(status);
        server->setLaunchRefusal(status);
        const size_t posts = server->countRequests("POST");
        Outcome launch;
        device->launchNativePlayerIfRequired(launch.completion());
        ASSERT_TRUE(settle([&] { return launch.calls > 0; }));
        EXPECT_FALSE(launch.value);
        EXPECT_EQ(server->countRequests("POST"), posts + 1);
        loop.runPending();
        EXPECT_EQ(loop.pendingCount(), 0u) << "no readiness wait";
        EXPECT_EQ(server->appState(), FakeDialServer::AppState::Stopped);
    }
}

TEST_F(FireTVReceiver, AlreadyRunningSendsNoPost)
{
    server->setAppState(FakeDialServer::AppState::Running);
    for (const bool withRenderer : {false, true}) {
        SCOPED_TRACE(withRenderer ? "renderer known" : "DIAL only");
        if (withRenderer) mergeRenderer();
        Outcome launch;
        device->launchNativePlayerIfRequired(launch.completion());
        ASSERT_TRUE(settle([&] { return launch.calls > 0; }));
        EXPECT_EQ(launch.value, withRenderer);
        EXPECT_EQ(server->countRequests("POST"), 0u);
    }
    // Off the main loop the readiness test asks the device and waits for its answer.
    bool ready = false;
    std::thread([&] { ready = device->isNativePlayerReady().value_or(false); }).join();
    EXPECT_TRUE(ready);
}

// The readiness question asked where the installed check answers, on the HTTP client's
// completion queue, as the play-file model and the mirror's start decision ask it: the
// answer comes when the TV gives it, also when the TV takes a second, never after the
// request's time limit for want of the very thread that asks.
TEST_F(FireTVReceiver, ReadinessAskedInTheInstalledCheckAnswersWhenTheTVDoes)
{
    mergeRenderer();
    server->setAppState(FakeDialServer::AppState::Running);
    for (const auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(1000)}) {
        SCOPED_TRACE("answers after " + std::to_string(delay.count()) + " ms");
        server->setAnswerDelay(delay);
        const uint64_t before = server->countRequests("GET", server->appPath());
        std::atomic<bool> asked{false};
        std::atomic<bool> ready{false};
        std::atomic<int64_t> waitedMs{-1};
        device->isNativePlayerInstalled([&](bool installed) {
            EXPECT_TRUE(installed);
            const auto start = std::chrono::steady_clock::now();
            ready = device->isNativePlayerReady().value_or(false);
            waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            asked = true;
        });
        ASSERT_TRUE(settle([&] { return asked.load(); }, 20s));
        EXPECT_TRUE(ready);
        EXPECT_GE(waitedMs.load(), delay.count() - 50);
        EXPECT_LT(waitedMs.load(), std::chrono::duration_cast<std::chrono::milliseconds>(KRVNDialAppResource::kRequestTimeLimit).count())
            << "the answer waited for the time limit";
        EXPECT_EQ(server->countRequests("GET", server->appPath()), before + 2) << "the installed check and one status request";
        EXPECT_EQ(server->countRequests("POST"), 0u);
    }
    // Its answer is the newest one: the main loop's answer needs no request of its own.
    server->setAnswerDelay(std::chrono::milliseconds(0));
    EXPECT_EQ(device->isNativePlayerReady(), true);

    // A receiver that is not running answers NO there too, and marks the alias.
    server->setAppState(FakeDialServer::AppState::Stopped);
    std::atomic<bool> asked{false};
    std::atomic<bool> ready{true};
    device->isNativePlayerInstalled([&](bool) {
        ready = device->isNativePlayerReady().value_or(true);
        asked = true;
    });
    ASSERT_TRUE(settle([&] { return asked.load(); }, 20s));
    EXPECT_FALSE(ready);
    EXPECT_TRUE(aliasFireTV());
}

// Runs the wait tick by tick on the virtual clock, leaving the device's DIAL requests a
// little real time between ticks; answers the tick at which the completion came.
int runReadinessWait(platform::VirtualMainLoop& loop, Outcome& outcome, int maxTicks)
{
    for (int tick = 1; tick <= maxTicks; ++tick) {
        loop.advance(FireTVDevice::kReadinessTick);
        if (outcome.calls > 0) return tick;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return 0;
}

TEST_F(FireTVReceiver, NeverReadyGivesUpOnTheTwelveHundredthTick)
{
    mergeRenderer();
    server->setLaunchStartsApp(false);
    server->setAnswerDelay(5ms);
    Outcome launch;
    device->launchNativePlayerIfRequired(launch.completion());
    // The launch and the first readiness test run on the HTTP thread; then the wait starts.
    ASSERT_TRUE(settle([&] { return server->countRequests("POST") == 1 && loop.pendingCount() > 0; }));
    loop.runPending();
    ASSERT_EQ(loop.pendingCount(), 1u) << "the wait's timer";
    const uint64_t before = server->countRequests("GET");

    EXPECT_EQ(runReadinessWait(loop, launch, FireTVDevice::kReadinessTicks + 5), FireTVDevice::kReadinessTicks);
    EXPECT_EQ(launch.calls, 1);
    EXPECT_FALSE(launch.value);
    EXPECT_DOUBLE_EQ(device->progress(), 1.0);
    EXPECT_EQ(server->countRequests("POST"), 1u);
    EXPECT_GT(server->countRequests("GET"), before + 1) << "the wait keeps asking";
    EXPECT_LT(server->countRequests("GET"), before + FireTVDevice::kReadinessTicks) << "one request at a time";
    EXPECT_EQ(server->maxConcurrentAppRequests(), 1);
    EXPECT_TRUE(aliasFireTV()) << "renderer known, receiver not running";
    loop.advance(5s);
    EXPECT_EQ(launch.calls, 1) << "the timer is gone";
}

TEST_F(FireTVReceiver, WaitWithoutRendererAsksNothingAndEndsAtTheLimit)
{
    Outcome launch;
    device->launchNativePlayerIfRequired(launch.completion());
    ASSERT_TRUE(settle([&] { return server->countRequests("POST") == 1 && loop.pendingCount() > 0; }));
    loop.runPending();
    loop.advance(FireTVDevice::kReadinessTick * (FireTVDevice::kReadinessTicks - 1));
    EXPECT_EQ(launch.calls, 0);
    loop.advance(FireTVDevice::kReadinessTick);
    EXPECT_EQ(launch.calls, 1);
    EXPECT_FALSE(launch.value);
    EXPECT_EQ(server->countRequests("GET"), 1u) << "only the launch's status request";
}

TEST_F(FireTVReceiver, WaitEndsWhenTheRendererArrivesAndTheReceiverRuns)
{
    server->setLaunchStartsApp(false);
    Outcome launch;
    device->launchNativePlayerIfRequired(launch.completion());
    ASSERT_TRUE(settle([&] { return server->countRequests("POST") == 1 && loop.pendingCount() > 0; }));
    loop.runPending();
    EXPECT_EQ(runReadinessWait(loop, launch, 60), 0);

    // The receiver comes up: its renderer appears and DIAL reports it running.
    server->setAppState(FakeDialServer::AppState::Running);
    mergeRenderer();
    const int tick = runReadinessWait(loop, launch, 600);
    EXPECT_GT(tick, 0);
    EXPECT_TRUE(launch.value);
    EXPECT_EQ(launch.calls, 1);
}

} // namespace
