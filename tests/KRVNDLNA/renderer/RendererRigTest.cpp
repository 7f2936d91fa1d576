// The renderer control against gmediarender in a network namespace of its own (root
// only): requests end with the television in the asked state, polling stays within its
// budget of requests, and a two-item playlist plays on by autoplay.
#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNDLNA/renderer/KRVNTaskManager.h"
#include "KRVNDLNA/upnp/KRVNMediaController.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/upnp/KRVNUPnPService.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_Action.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/UPnPCurlFetcher.h"
#include "KRVNModel/KRVNRendererDeviceState.h"

#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/renderer/RendererTestDoubles.h"
#include "tests/KRVNDLNA/renderer/TestMediaModel.h"
#include "tests/KRVNDLNA/upnp/AVTestDoubles.h"
#include "tests/KRVNDLNA/upnp/CtrlPointRecorder.h"
#include "tests/rig/NetnsRig.h"
#include "tests/rig/RealTimePump.h"
#include "tests/rig/RigFileServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using tavtest::NetnsRig;
using tavtest::TestMediaModel;

namespace {

// Given to gmediarender when it starts and used again to select it and to look up its device data,
// so each step addresses the same television.
const std::string kUuid = "5d1c2f36-5e2b-4d0a-9a5e-0a0b0c0d0e15";
// The file server listens here and url() builds its addresses with it; both must use the same
// port.
constexpr uint16_t kFilePort = 8097;



// SetUp installs only the namespace, the loop and the test hooks. The test body builds the
// services, wrapper and renderer but keeps them in members, so TearDown can release them even when
// an ASSERT ends the body early.
class RendererRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip leaves SetUp here, yet googletest still runs TearDown, which is why that checks
        // services and wrapper before using them.
        if (const auto why = NetnsRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        ::setenv("KRVNShowAllDevices", "1", 1); // gmediarender is in no family of the list
        rig = std::make_unique<NetnsRig>();
        ASSERT_TRUE(rig->ok()) << rig->error();
        platform::MainLoop::setMain(&loop);
        KRVNRendererMediaModel::install(model);
        KRVNTaskManager::setPlaybackTaskFactory([](const auto& renderer, const auto& item, uint32_t flags, const auto&) {
            return std::make_shared<tavtest::TestPlaybackTask>(renderer, item, flags);
        });
    }
    void TearDown() override
    {
        // Covers a body that left early; a full run has already stopped the services at its end.
        if (services) services->stop();
        renderer.reset();
        if (wrapper) {
            KRVNMediaControllerWrapper::setDefaultWrapper(nullptr);
            // The wrapper was built with plain pointers to the service wrapper and its controller,
            // so it is released before them.
            wrapper.reset();
        }
        services.reset();
        // Turns the loop once more for work still queued, while the factory, the model and the
        // main loop are in place.
        loop.runPending();
        KRVNTaskManager::setPlaybackTaskFactory(nullptr);
        KRVNRendererMediaModel::install(nullptr);
        platform::MainLoop::setMain(nullptr);
        ::unsetenv("KRVNShowAllDevices");
    }

    // Turns the virtual main loop in step with real time until done or the time is up.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        return tavtest::pumpInStepWithRealTime(loop, done, timeout);
    }
    void pumpFor(std::chrono::milliseconds span)
    {
        // The condition is never true, so the whole span passes; the false result is expected and
        // dropped.
        pumpUntil([] { return false; }, span);
    }
    std::string url(const std::string& file) const
    {
        return "http://" + std::string(NetnsRig::kAppAddress) + ":" + std::to_string(kFilePort) + "/" + file;
    }
    KRVNRendererMediaModel::Item item(const std::string& file)
    {
        auto made = std::make_shared<tavtest::TestItem>();
        made->title = file;
        made->uri = url(file);
        made->mediaType = 2; // audio
        items.push_back(made);
        return TestMediaModel::item(made);
    }
    KRVNRendererTransportState tvState() const { return renderer->state()->transportState(); }
    // Polling does not count here: the queue is empty while the renderer goes on polling, so this
    // tells only that the requested tasks have ended.
    bool idle() const { return renderer->taskManager()->taskQueue().empty(); }
    // A running total since the recorder was attached, so a rate needs the difference of two
    // calls. A complete round adds two, one for each action.
    size_t pollAnswers()
    {
        size_t count = 0;
        for (const auto& answer : recorder.answers()) {
            const std::string name = answer.action ? answer.action->GetActionDesc().GetName() : "";
            if (name == "GetTransportInfo" || name == "GetPositionInfo") ++count;
        }
        return count;
    }
    // Asks the TV directly through the action layer.
    std::string ask(const std::function<void(const std::shared_ptr<tavtest::RecordingTask>&)>& send)
    {
        auto task = std::make_shared<tavtest::RecordingTask>();
        send(task);
        // The answer arrives through the main loop, so the loop has to turn while waiting for the
        // task to log it.
        pumpUntil([&] { return !task->log.empty(); }, 6s);
        return task->log.last();
    }

    std::unique_ptr<NetnsRig> rig; // first: torn down last
    platform::VirtualMainLoop loop;
    tavtest::TempDir dir;
    // Must stay below dir, whose path it uses: members are initialised in the order of their
    // declaration.
    platform::UserDefaults defaults{dir / "defaults.json"};
    tavtest::CtrlPointRecorder recorder;
    std::shared_ptr<TestMediaModel> model = std::make_shared<TestMediaModel>();
    std::vector<std::shared_ptr<tavtest::TestItem>> items;
    std::unique_ptr<KRVNUPnPServiceWrapper> services;
    std::shared_ptr<KRVNMediaControllerWrapper> wrapper;
    std::shared_ptr<KRVNMediaRenderer> renderer;
};

// Each step makes a request, turns the loop until the queue is empty or the awaited state is
// polled, and then checks the result. The steps build on each other: the seek, for one, needs the
// item that the second pause request set playing again.
TEST_F(RendererRig, RequestsReachGmediarenderAndAPlaylistPlaysOn)
{
    const pid_t tv = rig->startGmediarender(kUuid, "Rig Renderer");
    ASSERT_GT(tv, 0) << "gmediarender did not start";
    std::filesystem::create_directories(dir / "media");
    // Long enough for all the steps up to the stop: after the seek to 30 s, half of it is still
    // left for the volume and mute checks.
    tavtest::writeSilentWav(dir / "media" / "long.wav", 60);
    tavtest::writeSilentWav(dir / "media" / "first.wav", 4); // long enough to be seen playing on a busy machine
    tavtest::writeSilentWav(dir / "media" / "second.wav", 2);
    tavtest::RigFileServer files((dir / "media").string(), NetnsRig::kAppAddress, kFilePort);
    ASSERT_TRUE(files.started()) << files.error();

    PLT_CtrlPoint::Options options;
    options.loop = &loop;
    options.fetcher = std::make_shared<UPnPCurlFetcher>(UPnPCurlFetcher::Limits{5s, 4 << 20});
    auto ctrlPoint = std::make_shared<PLT_CtrlPoint>(nullptr, options);
    ctrlPoint->AddListener(&recorder);
    services = std::make_unique<KRVNUPnPServiceWrapper>(std::make_unique<KRVNUPnPService>(ctrlPoint), defaults);
    KRVNMediaController* controller = services->mediaController();
    wrapper = KRVNMediaControllerWrapper::initWithMediaController(controller, &defaults, services.get());
    KRVNMediaControllerWrapper::setDefaultWrapper(wrapper);
    // Set before any device is selected, since the cast of the current renderer below succeeds
    // only if this factory made it.
    wrapper->setMediaRendererFactory(KRVNMediaRenderer::factory());
    services->start();
    ASSERT_TRUE(pumpUntil([&] { return wrapper->deviceCount() == 1; }, 8s)) << "renderer not listed";

    // Selecting the TV makes our renderer, which reads the volume and mute and polls.
    ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID(kUuid, false));
    renderer = std::dynamic_pointer_cast<KRVNMediaRenderer>(wrapper->currentMediaRenderer());
    ASSERT_TRUE(renderer);
    ASSERT_TRUE(renderer->isPolled());
    ASSERT_TRUE(pumpUntil([&] { return !renderer->initializing(); }, 5s));

    renderer->addPlaybackTask(item("long.wav"), 1, nullptr);
    // Both are needed: the state shows that the television plays, the empty queue that the
    // playback task has ended too.
    ASSERT_TRUE(pumpUntil([&] { return tvState() == KRVNRendererTransportStatePlaying && idle(); }, 8s))
        << renderer->state()->transportStateString();

    // While an item plays the renderer polls every 0.1 s: at most about 20 requests a second.
    const size_t before = pollAnswers();
    pumpFor(3000ms);
    const double perSecond = static_cast<double>(pollAnswers() - before) / 3.0;
    // Over 3 s this asks for more than 12 answers, a low bar that a slow machine can still pass.
    EXPECT_GT(perSecond, 4.0) << "polling stopped";
    // Two requests every 0.1 s make 20 a second, or 60 in the span; 21 allows 63, for answers that
    // fall on its edges.
    EXPECT_LE(perSecond, 21.0);

    renderer->addPauseTask();
    EXPECT_TRUE(pumpUntil([&] { return tvState() == KRVNRendererTransportStatePaused && idle(); }, 5s))
        << renderer->state()->transportStateString();
    // The same request toggles: sent to a paused television, it resumes play.
    renderer->addPauseTask();
    EXPECT_TRUE(pumpUntil([&] { return tvState() == KRVNRendererTransportStatePlaying && idle(); }, 5s))
        << renderer->state()->transportStateString();

    renderer->addSeekTask(30);
    // The waits since the start of play add up to 21 s at most (8 + 3 + 5 + 5), so play alone
    // cannot have reached 30.
    EXPECT_TRUE(pumpUntil([&] { return idle() && renderer->state()->trackPosition() >= 30; }, 5s))
        << renderer->state()->trackPosition();
    // Play goes on during the wait of up to 5 s, so the position may be somewhat past 30 but not
    // far.
    EXPECT_LT(renderer->state()->trackPosition(), 40);

    const auto data = controller->GetDeviceData(kUuid);
    renderer->setVolume(0.3f);
    EXPECT_TRUE(pumpUntil([&] { return idle(); }, 5s));
    // The renderer stores a volume as soon as it is requested, so its own value would prove
    // nothing; the television is asked.
    EXPECT_EQ(ask([&](auto task) { controller->GetVolume(data, task); }), "volume 0.3");
    // Read before the toggle, so the check holds whichever mute state gmediarender starts in.
    const bool wasMuted = renderer->mute();
    renderer->toggleMute();
    EXPECT_TRUE(pumpUntil([&] { return idle(); }, 5s));
    EXPECT_EQ(ask([&](auto task) { controller->GetMute(data, task); }), wasMuted ? "mute false" : "mute true");
    EXPECT_EQ(renderer->mute(), !wasMuted);

    // A stop ends without a polling round of its own: the TV itself is asked.
    renderer->addStopTask();
    EXPECT_TRUE(pumpUntil([&] { return idle(); }, 5s));
    EXPECT_TRUE(ask([&](auto task) { controller->GetTransportInfo(data, task); }).starts_with("transport STOPPED"));

    // Two short items with autoplay "next": the second follows the first by itself.
    auto list = std::make_shared<tavtest::TestList>();
    list->items = {std::make_shared<tavtest::TestItem>(), std::make_shared<tavtest::TestItem>()};
    for (size_t i = 0; i < 2; ++i) {
        list->items[i]->uri = url(i == 0 ? "first.wav" : "second.wav");
        list->items[i]->mediaType = 2;
    }
    // With mode 0 playback would end after the first item, and the wait for the second would time
    // out.
    wrapper->setAutoplay(2);
    renderer->setMediaItemList(TestMediaModel::list(list));
    renderer->playCurrent();
    EXPECT_TRUE(pumpUntil([&] { return renderer->state()->trackURI() == url("first.wav") &&
                                       tvState() == KRVNRendererTransportStatePlaying; }, 8s));
    // The state may still be PLAYING from the first item; only the URI tells the two apart. The
    // limit covers the rest of the 4 s item and the start of the next.
    EXPECT_TRUE(pumpUntil([&] { return renderer->state()->trackURI() == url("second.wav") &&
                                       tvState() == KRVNRendererTransportStatePlaying; }, 12s))
        << renderer->state()->trackURI() << " " << renderer->state()->transportStateString();
    // The request at the server shows that the television fetched the file and did not merely
    // report its URI.
    EXPECT_TRUE(files.wasAskedFor("/first.wav"));
    EXPECT_TRUE(files.wasAskedFor("/second.wav"));

    renderer->finish();
    pumpUntil([&] { return wrapper->deadMediaRenderers().size() == 1; }, 5s);
    EXPECT_EQ(wrapper->deadMediaRenderers().size(), 1u) << "the finished renderer was retired";
    // Stopped while the file server, a local of this body, still exists; TearDown runs only after
    // it is gone.
    services->stop();
}

} // namespace
