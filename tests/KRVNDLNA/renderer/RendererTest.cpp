// The renderer control against a scripted television on the virtual main loop: the task
// queue with its replacement and toggle rules, polling cadence, action timeouts, error
// reports with their alerts, the refused-connection rule, the state following and the
// playlist with its autoplay modes.
#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNNotifications.h"
#include "KRVNDLNA/renderer/KRVNChangeVolumeTask.h"
#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNDLNA/renderer/KRVNPollingTask.h"
#include "KRVNDLNA/renderer/KRVNTaskManager.h"
#include "KRVNDLNA/server/KRVNProxyContext.h"
#include "KRVNDLNA/server/KRVNProxyService.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNDLNA/upnp/KRVNUPnPService.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNRendererCapabilitiesManager.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/KRVNRendererDeviceState.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "KRVNModel/MediaItems/KRVNMediaItemList.h"
#include "KRVNModel/MediaItems/KRVNMediaPlayList.h"
#include "KRVNModel/KRVNMediaType.h"

#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/renderer/RendererTestDoubles.h"
#include "tests/KRVNDLNA/renderer/TestMediaModel.h"
#include "tests/fakes/FakeUPnPDevice.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogReader.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using tavtest::TestItem;
using tavtest::TestMediaModel;
using tavtest::TestPlayList;

namespace {

// A device of a family with a driver type of its own.
class FamilyDevice : public KRVNRendererDevice {
public:
    explicit FamilyDevice(KRVNMediaRendererType type) : type_(type) {}
    KRVNMediaRendererType mrType() const override { return type_; }

private:
    KRVNMediaRendererType type_;
};

class Renderer : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::MainLoop::setMain(&loop);
        KRVNRendererMediaModel::install(model);
        KRVNRendererServices::install(services);
        KRVNCommon::setAlertDelegate(&alerts);
        KRVNTaskManager::setPlaybackTaskFactory([this](const auto& renderer, const auto& item, uint32_t flags, const auto&) {
            playbackFlags.push_back(flags);
            return std::make_shared<tavtest::TestPlaybackTask>(renderer, item, flags);
        });
        wrapper = KRVNMediaControllerWrapper::initWithMediaController(nullptr, &defaults, &upnp);
        KRVNMediaControllerWrapper::setDefaultWrapper(wrapper);
        for (const char* name : {"KRVN_DEVICE_STATE_CHANGED", "KorvaneTVPlaybackStarted", "KorvaneTVDidStopPlayingContent",
                                 "KRVNDidStopPlayingContent", "KRVN_MEDIA_RENDERER_BUFFERING_CHANGED",
                                 "RendererUnauthorizedDeviceNotification"}) {
            watches.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                name, [this](const platform::Notification& n) {
                    posted.push_back(n.name);
                    if (n.name == "RendererUnauthorizedDeviceNotification") unauthorizedInfo = n.userInfo;
                },
                platform::NotificationCenter::Delivery::PostingThread));
        }
    }
    void TearDown() override
    {
        if (renderer) renderer->finish();
        loop.runPending();
        renderer.reset();
        watches.clear();
        KRVNMediaControllerWrapper::setDefaultWrapper(nullptr);
        wrapper.reset();
        loop.runPending();
        KRVNTaskManager::setPlaybackTaskFactory(nullptr);
        KRVNCommon::setAlertDelegate(nullptr);
        KRVNRendererServices::install(nullptr);
        KRVNRendererMediaModel::install(nullptr);
        KRVNRendererCapabilitiesManager::defaultManager().setRendererWorkaroundsLists({});
        KRVNRendererCapabilitiesManager::defaultManager().setActionResponseTimeouts({});
        platform::MainLoop::setMain(nullptr);
    }

    std::shared_ptr<KRVNRendererDevice> device(KRVNMediaRendererType mrType = KRVNMediaRendererTypeUPnP,
                                               const std::string& alias = "RigTV")
    {
        auto made = std::make_shared<FamilyDevice>(mrType);
        made->setFriendlyName("Living Room");
        made->setUuid("uuid-1");
        made->setHost("10.0.0.7");
        made->setModelName("Model " + alias);
        made->setAlias(alias);
        made->setMrType(mrType);
        made->setCanControlVolume(true);
        made->setCanMute(true);
        return made;
    }
    // A selected renderer, started; its initialisation has run to its end.
    std::shared_ptr<KRVNMediaRenderer> start(std::shared_ptr<KRVNRendererDevice> tvDevice = nullptr)
    {
        if (!tvDevice) tvDevice = device();
        renderer = KRVNMediaRenderer::initWithRendererDevice(tvDevice, tv, std::make_shared<PLT_DeviceData>());
        wrapper->addMediaRenderer(tvDevice);
        renderer->initRenderer(false);
        loop.runPending();
        return renderer;
    }
    std::vector<int> queueTypes() const
    {
        std::vector<int> types;
        for (const auto& task : renderer->taskManager()->taskQueue()) types.push_back(task->type());
        return types;
    }
    std::shared_ptr<TestItem> video(const std::string& name)
    {
        auto item = std::make_shared<TestItem>();
        item->title = name;
        item->uri = "http://10.0.0.1:8080/" + name + ".mp4";
        return item;
    }
    size_t countPosted(const std::string& name) const { return static_cast<size_t>(std::count(posted.begin(), posted.end(), name)); }
    // Virtual time passes in small steps, as the main loop would turn.
    void run(std::chrono::milliseconds span)
    {
        for (auto passed = 0ms; passed < span; passed += 10ms) loop.advance(10ms);
    }

    platform::VirtualMainLoop loop;
    tavtest::TempDir dir;
    platform::UserDefaults defaults{dir / "defaults.json"};
    KRVNUPnPServiceWrapper upnp{std::make_unique<KRVNUPnPService>(std::make_shared<PLT_CtrlPoint>()), defaults};
    std::shared_ptr<tavtest::ScriptedTV> tv = std::make_shared<tavtest::ScriptedTV>();
    std::shared_ptr<TestMediaModel> model = std::make_shared<TestMediaModel>();
    std::shared_ptr<tavtest::RecordingServices> services = std::make_shared<tavtest::RecordingServices>();
    tavtest::AlertLog alerts;
    std::shared_ptr<KRVNMediaControllerWrapper> wrapper;
    std::shared_ptr<KRVNMediaRenderer> renderer;
    std::vector<uint32_t> playbackFlags;
    std::vector<std::string> posted;
    nlohmann::json unauthorizedInfo;
    std::vector<platform::NotificationCenter::Registration> watches;
};

TEST_F(Renderer, StartReadsVolumeAndMuteThenPollsAtTheIdleInterval)
{
    tv->volume = 0.4f;
    tv->muted = true;
    start();
    EXPECT_FLOAT_EQ(renderer->volume(), 0.4f);
    EXPECT_TRUE(renderer->mute());
    EXPECT_FALSE(renderer->initializing()) << "the first round after the start ends the initialisation";
    // No item: one round every 5 s (a round, then the interval).
    tv->clearCalls();
    run(20s);
    EXPECT_EQ(tv->count("GetTransportInfo"), 4u);
    EXPECT_EQ(tv->count("GetPositionInfo"), 4u);
    EXPECT_EQ(tv->count("GetVolume"), 0u) << "rounds read no volume";
    EXPECT_FLOAT_EQ(renderer->volume(), 0.4f) << "polling leaves the stored volume alone";
}

TEST_F(Renderer, ActionsSentPollAtOnceThenEveryTenthOfASecondWhileAVideoPlays)
{
    start();
    renderer->addPlaybackTask(model->item(video("clip")), 1, nullptr);
    run(1000ms);
    EXPECT_EQ(tv->transportState, "PLAYING");
    EXPECT_EQ(renderer->taskToFinish(), TaskTypePlaybackFinished);
    EXPECT_EQ(countPosted("KorvaneTVPlaybackStarted"), 1u);
    EXPECT_TRUE(renderer->taskManager()->taskQueue().empty());
    // A current video item: the next round 0.1 s after the previous one ended; at most
    // about 10 rounds (20 requests) a second.
    tv->clearCalls();
    run(2000ms);
    const size_t rounds = tv->count("GetTransportInfo");
    EXPECT_GE(rounds, 15u);
    EXPECT_LE(rounds, 20u);
    EXPECT_LE(tv->calls().size(), 40u);
}

TEST_F(Renderer, QueueReplacementAndToggleRules)
{
    struct Case {
        const char* name;
        std::vector<std::function<void(KRVNMediaRenderer&)>> requests;
        std::vector<int> expected;
    };
    auto seek = [](KRVNMediaRenderer& r) { r.addSeekTask(30); };
    auto pause = [](KRVNMediaRenderer& r) { r.addPauseTask(); };
    auto volume = [](KRVNMediaRenderer& r) { r.setVolume(0.3f); };
    auto stop = [](KRVNMediaRenderer& r) { r.addStopTask(); };
    auto mute = [](KRVNMediaRenderer& r) { r.toggleMute(); };
    const std::vector<Case> cases = {
        {"a pause cancels the waiting pause", {seek, pause, volume, pause}, {2, 6}},
        {"a third pause waits again", {seek, pause, volume, pause, pause}, {2, 6, 3}},
        {"a pause that finds only the running one is dropped", {pause, pause}, {3}},
        {"two volume requests both wait", {seek, volume, volume}, {2, 6, 6}},
        {"a stop replaces what waits", {seek, pause, volume, stop}, {2, 9}},
        {"mute toggles cancel each other", {seek, mute, mute}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tv = std::make_shared<tavtest::ScriptedTV>();
        tv->unanswered = {"Seek", "Pause"}; // the first task keeps running
        start();
        for (const auto& request : c.requests) {
            request(*renderer);
            loop.runPending();
        }
        EXPECT_EQ(queueTypes(), c.expected);
        renderer->finish();
        loop.runPending();
        renderer.reset();
        run(20s); // a pending response timer of the released task finds nothing
    }
}

TEST_F(Renderer, PlaybackRequestReplacesAWaitingPlaybackButNotTheInitialisation)
{
    tv->unanswered = {"GetVolume"};
    renderer = KRVNMediaRenderer::initWithRendererDevice(device(), tv, std::make_shared<PLT_DeviceData>());
    renderer->initRenderer(false);
    loop.runPending();
    ASSERT_EQ(queueTypes(), (std::vector<int>{TaskTypeInit}));
    const auto init = renderer->taskManager()->currentTask();
    renderer->addPlaybackTask(model->item(video("a")), 1, nullptr);
    renderer->addPlaybackTask(model->item(video("b")), 1, nullptr);
    EXPECT_EQ(queueTypes(), (std::vector<int>{TaskTypeInit, TaskTypePlayback}));
    EXPECT_TRUE(init->isValid()) << "the initialisation runs to its end";
    // A playback request without an item becomes a stop request.
    renderer->addPlaybackTask(nullptr, 4, nullptr);
    EXPECT_EQ(queueTypes(), (std::vector<int>{TaskTypeInit, TaskTypeStop}));
}

TEST_F(Renderer, LocalNetworkFilesAreFlagged)
{
    start();
    auto item = video("local");
    item->localNetworkFile = true;
    renderer->addPlaybackTask(model->item(item), 1, nullptr);
    renderer->addPlaybackTask(model->item(video("remote")), 4, nullptr);
    EXPECT_EQ(playbackFlags, (std::vector<uint32_t>{0x11, 0x04}));
}

TEST_F(Renderer, FamilyTimeoutsReplaceTheDefaultsOfTheirActionsOnly)
{
    KRVNRendererCapabilitiesManager::defaultManager().setActionResponseTimeouts(
        {{"RigTV", std::make_shared<const KRVNRendererResponseTimeouts>(
                       KRVNRendererResponseTimeouts::Dictionary{{"ActionSetAVTransportURI", 30}})}});
    start();
    EXPECT_EQ(renderer->timeoutForAction(KRVNUPnPActionSetAVTransportURI), 30);
    EXPECT_EQ(renderer->timeoutForAction(KRVNUPnPActionSeek), 15);
    EXPECT_EQ(renderer->timeoutForAction(KRVNUPnPActionPlay), 10);

    // A seek without an answer is ended by its 15 s response timer; the queue moves on.
    tv->unanswered = {"Seek"};
    renderer->addSeekTask(12);
    renderer->setVolume(0.5f);
    run(14900ms);
    EXPECT_EQ(queueTypes().front(), TaskTypeSeek);
    run(200ms);
    EXPECT_EQ(tv->count("SetVolume"), 1u) << "the volume task ran after the timed-out seek";
    EXPECT_EQ(renderer->taskManager()->deadTasks().front()->lastActionSent(), "ActionSeek");
    EXPECT_TRUE(alerts.alerts().size() >= 1u) << "the controller wrapper warns of the silent TV";
}

TEST_F(Renderer, LastActionSentNamesTheActionWithItsInfo)
{
    start();
    renderer->setVolume(0.5f);
    run(500ms);
    EXPECT_EQ(renderer->taskManager()->deadTasks().back()->lastActionSent(), "ActionGetMute");
    tv->unanswered = {"SetVolume", "SetMute", "Play"};
    struct Case {
        std::function<void()> request;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {[&] { renderer->setVolume(0.5f); }, "ActionSetVolume:0.500000"},
        {[&] { renderer->toggleMute(); }, "ActionSetMute:ON"},
        {[&] { renderer->addPauseTask(); }, "ActionPlay"},
    };
    for (const auto& c : cases) {
        c.request();
        run(300ms);
        ASSERT_FALSE(renderer->taskManager()->taskQueue().empty());
        EXPECT_EQ(renderer->taskManager()->currentTask()->lastActionSent(), c.expected);
        renderer->addStopTask(); // the silent task leaves at the runtime's time-out
        run(61s);
        EXPECT_TRUE(renderer->taskManager()->taskQueue().empty());
    }
}

TEST_F(Renderer, ErrorDescriptionsBecomeAlertsSplitAtTheBar)
{
    struct Case {
        const char* action;
        std::string description;
        bool playback;
        std::vector<std::string> alerts;
    };
    const std::vector<Case> cases = {
        {"Seek", "Cannot seek|The TV refused the position", false, {"1 Cannot seek / The TV refused the position"}},
        {"Seek", "First|Middle|Last", false, {"1 First / Last"}},
        {"Seek", "Action Seek failed.", false, {}},
        {"SetAVTransportURI", "Action SetAVTransportURI failed.", true,
         {"1 Error occurred / There was a problem starting playback on Living Room. You may have to restart it and try "
          "again."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        tv = std::make_shared<tavtest::ScriptedTV>();
        tv->faults[c.action] = {718, c.description};
        services = std::make_shared<tavtest::RecordingServices>();
        KRVNRendererServices::install(services);
        tavtest::AlertLog fresh;
        KRVNCommon::setAlertDelegate(&fresh);
        start();
        if (c.playback) {
            renderer->addPlaybackTask(model->item(video("x")), 1, nullptr);
        } else {
            renderer->addSeekTask(5);
        }
        run(500ms);
        EXPECT_EQ(fresh.alerts(), c.alerts);
        EXPECT_TRUE(renderer->taskManager()->taskQueue().empty()) << "the error ended the task";
        EXPECT_EQ(services->count("closeProxy 10.0.0.7"), 1u);
        EXPECT_EQ(services->count("playbackFailed 6"), c.playback ? 1u : 0u);
        renderer->finish();
        loop.runPending();
        renderer.reset();
        KRVNCommon::setAlertDelegate(&alerts);
    }
}

TEST_F(Renderer, ActionsThatCannotBeSentEndTheirTaskOrRound)
{
    start();
    tv->notSent = {"Seek", "GetTransportInfo"};
    renderer->addSeekTask(10);
    renderer->setVolume(0.8f);
    run(1s);
    EXPECT_EQ(tv->count("SetVolume"), 1u) << "the unsent seek did not hold the queue";
    EXPECT_TRUE(renderer->taskManager()->taskQueue().empty());
    // Rounds whose first action is not sent end at once and polling goes on.
    tv->clearCalls();
    run(20s);
    EXPECT_GE(tv->count("GetTransportInfo"), 3u);
    EXPECT_FALSE(renderer->taskManager()->pollingTask()->isRunning());
}

TEST_F(Renderer, VolumeAndMuteFollowWhatTheTelevisionReports)
{
    start();
    tv->muted = true;
    renderer->setVolume(0.6f);
    EXPECT_FLOAT_EQ(renderer->volume(), 0.6f) << "stored when requested";
    run(1s);
    EXPECT_FLOAT_EQ(tv->volume, 0.6f);
    EXPECT_TRUE(renderer->mute()) << "the volume task keeps the mute state the TV reported";
    run(3s);
    EXPECT_FLOAT_EQ(renderer->volume(), 0.6f) << "rounds leave the stored volume alone";

    // A family that asks for it gets the mute state forced off.
    renderer->finish();
    loop.runPending();
    KRVNRendererCapabilitiesManager::defaultManager().setRendererWorkaroundsLists(
        {{"RigTV", std::make_shared<const KRVNRendererWorkarounds>(
                       std::vector<std::string>{KRVNChangeVolumeTask::kForceMuteOffWorkaround})}});
    start();
    renderer->setVolume(0.2f);
    run(1s);
    EXPECT_FALSE(renderer->mute());

    // Mute toggle: GetMute, then the opposite; a device that cannot mute gets nothing.
    tv->clearCalls();
    tv->muted = false;
    renderer->toggleMute();
    run(1s);
    EXPECT_EQ(tv->count("SetMute true"), 1u);
    EXPECT_TRUE(tv->muted);
    renderer->rendererDevice()->setCanMute(false);
    tv->clearCalls();
    renderer->toggleMute();
    run(1s);
    EXPECT_EQ(tv->count("GetMute") + tv->count("SetMute"), 0u);
    EXPECT_TRUE(renderer->taskManager()->taskQueue().empty());
}

TEST_F(Renderer, RefusedConnectionFinishesTheRendererAndIsAnnounced)
{
    auto tvDevice = device();
    tvDevice->setProductCap("Y2013,WebURIPlayable");
    start(tvDevice);
    // A playback that waits for PLAYING keeps a task running with its actions sent.
    tv->playState = "TRANSITIONING";
    renderer->addPlaybackTask(model->item(video("x")), 1, nullptr);
    run(300ms);
    // The TV refuses every poll now: five code-0 failures in a row mark the polling task.
    tv->faults["GetTransportInfo"] = {0, "Action GetTransportInfo failed."};
    run(350ms);
    EXPECT_FALSE(renderer->finishing()) << "four failures are not enough";
    run(2s);
    EXPECT_TRUE(renderer->finishing());
    EXPECT_EQ(countPosted("RendererUnauthorizedDeviceNotification"), 1u);
    EXPECT_EQ(unauthorizedInfo["ErrorCode"], 401);
    EXPECT_EQ(unauthorizedInfo["DeviceFriendlyName"], "Living Room");
    EXPECT_EQ(unauthorizedInfo["DeviceProductCap"], "Y2013,WebURIPlayable");
}

TEST_F(Renderer, UnauthorizedAnswerToAPollCountsAtOnce)
{
    start();
    tv->playState = "TRANSITIONING";
    renderer->addPlaybackTask(model->item(video("x")), 1, nullptr);
    run(300ms);
    tv->faults["GetTransportInfo"] = {401, "Unauthorized"};
    run(1s);
    EXPECT_EQ(countPosted("RendererUnauthorizedDeviceNotification"), 1u);
    EXPECT_TRUE(renderer->finishing());
}

TEST_F(Renderer, ItemEndPlaysOnByAutoplayMode)
{
    struct Case {
        int32_t autoplay;
        size_t items;
        std::vector<std::string> expectedURIs; // the items set on the TV, in order
        size_t stopPosts;
    };
    const std::vector<Case> cases = {
        {2, 3, {"a", "b"}, 0},
        {1, 3, {"a", "a"}, 0},
        {3, 1, {"a", "a"}, 0},
        {0, 3, {"a"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.autoplay);
        tv = std::make_shared<tavtest::ScriptedTV>();
        posted.clear();
        wrapper->setAutoplay(c.autoplay);
        start();
        auto list = std::make_shared<tavtest::TestList>();
        for (const char* name : {"a", "b", "c"}) {
            if (list->items.size() < c.items) list->items.push_back(video(name));
        }
        renderer->setMediaItemList(TestMediaModel::list(list));
        renderer->playCurrent();
        run(1s);
        ASSERT_EQ(tv->transportState, "PLAYING");
        tv->transportState = "STOPPED"; // the item ended
        run(1s);
        std::vector<std::string> set;
        for (const auto& call : tv->calls()) {
            if (call.starts_with("SetAVTransportURI ")) set.push_back(call.substr(call.rfind('/') + 1, 1));
        }
        EXPECT_EQ(set, c.expectedURIs);
        EXPECT_GE(countPosted("KorvaneTVDidStopPlayingContent"), 1u);
        EXPECT_EQ(countPosted("KRVNDidStopPlayingContent"), c.stopPosts);
        renderer->finish();
        loop.runPending();
        renderer.reset();
    }
}

// The same road over the program's own media model: a list of real media items becomes the
// renderer's playlist, which hands it each item in turn.
TEST_F(Renderer, RealMediaItemsPlayOnThroughTheirPlaylist)
{
    KRVNRendererMediaModel::install(nullptr);
    wrapper->setAutoplay(2);
    start();
    auto list = std::make_shared<KRVNMediaItemList>();
    for (const char* name : {"a", "b", "c"}) {
        auto item = KRVNMediaItem::initWithUri(std::string("http://10.0.0.1:8080/") + name + ".mp4", std::string(name));
        item->setMediaType(KRVNMediaTypeVideo);
        item->setObjectID(std::string(name)); // items without ids would all be alike
        list->addItem(item);
    }
    list->setCurrentMediaIndex(1);
    renderer->setMediaItemList(list);
    ASSERT_NE(renderer->playlist(), nullptr) << "the list became a playlist";
    EXPECT_EQ(renderer->playlist()->count(), 3);
    renderer->playCurrent();
    run(1s);
    ASSERT_EQ(tv->transportState, "PLAYING");
    tv->transportState = "STOPPED"; // "b" ended
    run(1s);
    std::vector<std::string> set;
    for (const auto& call : tv->calls()) {
        if (call.starts_with("SetAVTransportURI ")) set.push_back(call.substr(call.rfind('/') + 1, 1));
    }
    EXPECT_EQ(set, (std::vector<std::string>{"b", "c"}));
}

TEST_F(Renderer, PlaylistStartPositionIsSoughtOnceAtTheStart)
{
    start();
    auto playlist = std::make_shared<TestPlayList>();
    playlist->items = {video("a"), video("b")};
    playlist->currentTrackPosition = 42;
    playlist->seekAtStart = true;
    renderer->setMediaItemList(TestMediaModel::list(playlist));
    renderer->playCurrent();
    run(1s);
    EXPECT_EQ(tv->count("Seek 42"), 1u);
    EXPECT_FALSE(playlist->seekAtStart);
    EXPECT_EQ(tv->count("Seek"), 1u);
}

// A television that moved to another address: its renderer hands the playback over, and
// the wrapper keeps the playlist for the renderer made for the new address, which takes it
// over at its start.
class MovedTV : public Renderer {
protected:
    // The renderer at the old address plays a one-item playlist (seekAtStart set, as on
    // every playlist the program makes for a URL played from its start); its television
    // reports 95 s into the item. The autoplay mode is the one the program's facade sets.
    std::shared_ptr<TestPlayList> playAtTheOldAddress(int64_t duration)
    {
        wrapper->setAutoplay(0);
        start();
        auto playlist = std::make_shared<TestPlayList>();
        auto item = video("clip");
        item->duration = duration;
        playlist->items = {item};
        playlist->seekAtStart = true;
        renderer->setMediaItemList(TestMediaModel::list(playlist));
        renderer->playCurrent();
        run(1s);
        EXPECT_EQ(tv->transportState, "PLAYING");
        tv->trackPosition = 95;
        run(500ms);
        return playlist;
    }
    // The old renderer hands over what it plays, the wrapper stores it, and a renderer for
    // the television at its new address starts (the device as found there; the same device
    // by default).
    void moveTo(std::shared_ptr<tavtest::ScriptedTV> newAddress, std::shared_ptr<KRVNRendererDevice> found = nullptr)
    {
        oldRenderer = renderer;
        const auto handed = oldRenderer->handOver();
        ASSERT_NE(handed, nullptr);
        ASSERT_EQ(oldRenderer->playlist(), handed);
        wrapper->storePlaybackInfoForMediaRenderer(oldRenderer);
        tv = std::move(newAddress);
        start(std::move(found));
    }
    // A case of its own: fresh services and alerts, a file played at the old address, and
    // the television at the new one doing `playState` on Play (found there as `found`).
    void moveAFile(const std::string& playState, std::shared_ptr<KRVNRendererDevice> found = nullptr)
    {
        services = std::make_shared<tavtest::RecordingServices>();
        KRVNRendererServices::install(services);
        caseAlerts = std::make_unique<tavtest::AlertLog>();
        KRVNCommon::setAlertDelegate(caseAlerts.get());
        tv = std::make_shared<tavtest::ScriptedTV>();
        playAtTheOldAddress(600);
        auto newAddress = std::make_shared<tavtest::ScriptedTV>();
        newAddress->playState = playState;
        moveTo(newAddress, std::move(found));
    }
    // The end of such a case.
    void endTheCase()
    {
        renderer->finish();
        loop.runPending();
        renderer.reset();
        KRVNCommon::setAlertDelegate(&alerts);
    }
    // What the television was told to play, without polls and the start's questions.
    std::vector<std::string> playbackActions() const
    {
        std::vector<std::string> actions;
        for (const auto& call : tv->calls()) {
            if (call.starts_with("SetAVTransportURI") || call.starts_with("Play") || call.starts_with("Seek") ||
                call.starts_with("Stop"))
                actions.push_back(call);
        }
        return actions;
    }

    std::shared_ptr<KRVNMediaRenderer> oldRenderer;
    std::unique_ptr<tavtest::AlertLog> caseAlerts;
};

TEST_F(MovedTV, HandOverGivesThePlaylistInPlayWithItsPositionAndReportsNoStop)
{
    struct Case {
        const char* name;
        int64_t duration;
        bool endsFirst; // the item ends before the move: nothing is in play
        bool resumes;
    };
    const std::vector<Case> cases = {
        {"a file goes on from its position", 600, false, true},
        {"the mirrored screen, without a play length, is never sought", 0, false, false},
        {"nothing in play", 600, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tv = std::make_shared<tavtest::ScriptedTV>();
        const auto playlist = playAtTheOldAddress(c.duration);
        if (c.endsFirst) {
            tv->transportState = "STOPPED";
            run(500ms);
        }
        posted.clear();
        const size_t stopsCopied = services->count("copyState 2");
        const auto handed = renderer->handOver();
        run(2s);
        EXPECT_TRUE(renderer->finishing());
        EXPECT_EQ(TestMediaModel::of(handed), c.endsFirst ? nullptr : playlist.get());
        // Unlike finish(), no stop reaches the facade: the session goes on at the new address.
        EXPECT_EQ(services->count("copyState 2"), stopsCopied);
        EXPECT_EQ(countPosted("KRVNDidStopPlayingContent"), 0u);
        EXPECT_EQ(countPosted("KorvaneTVDidStopPlayingContent"), 0u);
        if (!c.endsFirst) {
            EXPECT_EQ(playlist->currentTrackPosition, 95) << "the position its television last reported";
            EXPECT_EQ(playlist->seekAtStart, c.resumes);
        }
        renderer.reset();
    }
}

TEST_F(MovedTV, TheRendererTakingOverPlaysAFileOnFromThePositionLastReportedAndTheMirrorAfresh)
{
    struct Case {
        const char* name;
        int64_t duration;
        // The television at the new address first reports that it cannot play the URI: the
        // renderer plays the item again.
        bool retried;
        std::vector<std::string> actions;
    };
    const std::string set = "SetAVTransportURI http://10.0.0.1:8080/clip.mp4";
    const std::vector<Case> cases = {
        {"a file", 600, false, {set, "Play", "Seek 95"}},
        {"a file whose play is retried", 600, true, {set, "Play", set, "Play", "Seek 95"}},
        {"the mirrored screen", 0, false, {set, "Play"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tv = std::make_shared<tavtest::ScriptedTV>();
        const auto playlist = playAtTheOldAddress(c.duration);
        auto newAddress = std::make_shared<tavtest::ScriptedTV>();
        if (c.retried) newAddress->playState = "TRANSITIONING";
        moveTo(newAddress);
        if (HasFatalFailure()) return;
        if (c.retried) {
            run(2s);
            ASSERT_EQ(tv->count("Play"), 1u);
            tv->transportStatus = "URI";
            tv->playState = "PLAYING";
            for (int waited = 0; tv->count("Play") < 2 && waited < 100; ++waited) run(100ms);
            tv->transportStatus = "OK";
        }
        run(2s);
        EXPECT_EQ(playbackActions(), c.actions);
        EXPECT_EQ(renderer->playlist(), TestMediaModel::playList(playlist));
        EXPECT_FALSE(renderer->takesOverPlayback()) << "its television plays";
        renderer->finish();
        loop.runPending();
        renderer.reset();
    }
}

TEST_F(MovedTV, ATakeOverNotPlayedWithinTheFirstPlayLimitFailsAsAFirstPlayDoes)
{
    struct Case {
        const char* name;
        std::string playState; // what the television at the new address does on Play
        bool fails;
        // The family and product capabilities the television is found with there, and the
        // time that family gives a first play.
        std::string alias;
        std::optional<std::string> productCap;
        int limitSeconds;
    };
    const std::vector<Case> cases = {
        {"it stays stopped", "STOPPED", true, "RigTV", std::nullopt, 40},
        {"it has no media", "NO_MEDIA_PRESENT", true, "RigTV", std::nullopt, 40},
        {"it plays", "PLAYING", false, "RigTV", std::nullopt, 40},
        {"a 2013 Samsung model stays stopped", "STOPPED", true, "SamsungTV", "Resolution,Y2013,WebURIPlayable", 60},
        {"a later Samsung model stays stopped", "STOPPED", true, "SamsungTV", "Resolution,Y2016", 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = device(KRVNMediaRendererTypeUPnP, c.alias);
        found->setProductCap(c.productCap);
        moveAFile(c.playState, found);
        if (HasFatalFailure()) return;
        tavtest::LogReader log;
        run(std::chrono::seconds(c.limitSeconds - 1));
        EXPECT_EQ(renderer->takesOverPlayback(), c.fails) << "still waiting for its television";
        EXPECT_EQ(services->count("playbackFailed 6"), 0u);
        run(2s);
        EXPECT_FALSE(renderer->takesOverPlayback());
        EXPECT_EQ(services->count("playbackFailed 6"), c.fails ? 1u : 0u);
        EXPECT_EQ(services->count("playbackFailed 7"), 0u);
        EXPECT_EQ(caseAlerts->alerts(), c.fails ? std::vector<std::string>{"1 Error occurred / There was a problem "
                                                                           "starting playback on Living Room. You may "
                                                                           "have to restart it and try again."}
                                                : std::vector<std::string>{});
        EXPECT_EQ(log.count("has not played the playback it took over within " + std::to_string(c.limitSeconds) + " s"),
                  c.fails ? 1u : 0u);
        endTheCase();
    }
}

// A takeover belongs to its session: a stop, or a new play that replaces the playback taken
// over, ends it and its limit with it; the new session runs on its own, and the television's
// idle state counts again.
TEST_F(MovedTV, AStopOrANewPlayEndsTheTakeOverAndItsLimit)
{
    struct Case {
        const char* name;
        bool stop;    // the user stops 5 s into the takeover
        bool newPlay; // and plays another file 5 s later (or at once without a stop)
    };
    const std::vector<Case> cases = {
        {"a stop", true, false},
        {"a stop, and a new play", true, true},
        {"a new play", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        moveAFile("STOPPED"); // slow to play whatever it is told
        if (HasFatalFailure()) return;
        tavtest::LogReader log;
        run(5s);
        ASSERT_TRUE(renderer->takesOverPlayback());
        if (c.stop) {
            renderer->stopRenderer();
            run(5s);
            EXPECT_FALSE(renderer->takesOverPlayback()) << "stopped";
            EXPECT_EQ(tv->count("Stop"), 1u);
        }
        if (c.newPlay) {
            auto next = std::make_shared<TestPlayList>();
            next->items = {video("next")};
            renderer->setMediaItemList(TestMediaModel::list(next));
            renderer->playCurrent();
            run(1s);
            EXPECT_FALSE(renderer->takesOverPlayback()) << "replaced by the new play";
            EXPECT_EQ(tv->count("SetAVTransportURI http://10.0.0.1:8080/next.mp4"), 1u) << "the new session runs";
        }
        run(35s); // past the takeover's limit
        EXPECT_EQ(services->count("playbackFailed 6"), 0u) << "no failure at the old limit";
        EXPECT_EQ(caseAlerts->alerts(), std::vector<std::string>{});
        EXPECT_EQ(log.count("has not played the playback it took over"), 0u);
        EXPECT_EQ(log.count("the takeover ends"), 1u);
        endTheCase();
    }
}

TEST_F(Renderer, PlaylistNotificationReachesOnlyTheCurrentRenderer)
{
    start();
    auto list = std::make_shared<tavtest::TestList>();
    list->items = {video("a")};
    KRVNNotifications::Post("KRVN_SET_RENDERER_PLAYLIST", TestMediaModel::list(list), true);
    run(500ms);
    EXPECT_EQ(tv->count("SetAVTransportURI"), 0u) << "not the controller wrapper's current renderer";
    EXPECT_EQ(renderer->playlist(), nullptr);
}

TEST_F(Renderer, ErrorsAreHandledOncePerEpisode)
{
    start();
    renderer->addPlaybackTask(model->item(video("a")), 1, nullptr);
    run(1s);
    ASSERT_EQ(renderer->taskToFinish(), TaskTypePlaybackFinished);
    const size_t announcements = countPosted("KRVN_DEVICE_STATE_CHANGED");
    tv->transportStatus = "ERROR_OCCURRED";
    run(2s);
    EXPECT_EQ(services->count("playbackFailed 7"), 1u) << "handled once over many rounds";
    EXPECT_EQ(alerts.alerts(), (std::vector<std::string>{
                                   "1 Error occurred on device. / Please try again or reset your play-out device."}));
    EXPECT_EQ(countPosted("KRVN_DEVICE_STATE_CHANGED"), announcements) << "held back while in error";
    EXPECT_EQ(tv->count("SetAVTransportURI"), 1u) << "ERROR_OCCURRED never replays";
    tv->transportStatus = "OK";
    run(500ms);
    EXPECT_GT(countPosted("KRVN_DEVICE_STATE_CHANGED"), announcements);
}

// A file played through the program's own media proxy (real service, real requests of a
// "television" on loopback): the renderer's 8 s watch for the television's request starts
// over when the proxy connection for the item opens, and only then.
class ProxiedRenderer : public Renderer {
protected:
    void SetUp() override
    {
        Renderer::SetUp();
        origin.serve("/clip.mp4", std::string(64 * 1024, 'v'), {{"Content-Type", "video/mp4"}});
        origin.serve("/other.mp4", std::string(1024, 'o'), {{"Content-Type", "video/mp4"}});
        KRVNProxyService::Options options;
        options.firstPort = 0;
        options.bindAddress = "127.0.0.1";
        options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        proxy = std::make_unique<KRVNProxyService>(std::move(options));
        ASSERT_TRUE(proxy->start());
    }
    void TearDown() override
    {
        if (proxy) proxy->stop();
        Renderer::TearDown();
    }
    // The proxy's URL of an origin file, as the playback task hands it to the television.
    std::string proxied(const std::string& path)
    {
        contexts.push_back(proxy->createContextForMediaItem(KRVNMediaItem::initWithUri(origin.baseUrl() + path,
                                                                                      std::string("clip"))));
        return contexts.back() && contexts.back()->proxyURL() ? *contexts.back()->proxyURL() : std::string();
    }
    // The television fetches the URL from the proxy (real time); its announcement then
    // reaches the renderer on the main loop.
    void televisionFetches(const std::string& url)
    {
        const auto fetched = runChild({"/usr/bin/curl", "-sf", "--max-time", "10", "-o", "/dev/null", url});
        EXPECT_EQ(fetched.status, 0) << url;
        // The post hops to the main loop from the proxy's threads.
        for (int turn = 0; turn < 50; ++turn) {
            loop.runPending();
            std::this_thread::sleep_for(2ms);
        }
    }
    void playThroughProxy(const std::string& url)
    {
        start();
        tv->playState = "TRANSITIONING";
        renderer->setUsingProxy(true);
        auto list = std::make_shared<tavtest::TestList>();
        auto item = video("clip");
        item->uri = url;
        list->items = {item};
        renderer->setMediaItemList(TestMediaModel::list(list));
        renderer->playCurrent();
        run(1s);
        ASSERT_EQ(tv->count("SetAVTransportURI"), 1u);
        ASSERT_TRUE(renderer->proxyTimerStarted()) << "armed at the first TRANSITIONING";
    }

    tavtest::FakeUPnPDevice origin;
    std::unique_ptr<KRVNProxyService> proxy;
    std::vector<std::shared_ptr<KRVNProxyContext>> contexts;
};

TEST_F(ProxiedRenderer, ATelevisionThatNeverFetchesTheItemGetsItAgain)
{
    const std::string url = proxied("/clip.mp4");
    ASSERT_FALSE(url.empty());
    playThroughProxy(url);
    if (HasFatalFailure()) return;
    // The proxy's other item is no sign of this one.
    run(4s);
    tavtest::LogReader log;
    televisionFetches(proxied("/other.mp4"));
    EXPECT_EQ(log.count("URI is the same"), 0u);
    run(4s);
    EXPECT_EQ(tv->count("SetAVTransportURI"), 2u) << "no request 8 s into TRANSITIONING: replayed";
    EXPECT_EQ(log.count("TIMEOUT: NO REQUEST FROM RENDERER"), 1u);
}

TEST_F(ProxiedRenderer, ATelevisionThatStartsReadingLateIsNotReplayedAndPlays)
{
    const std::string url = proxied("/clip.mp4");
    ASSERT_FALSE(url.empty());
    playThroughProxy(url);
    if (HasFatalFailure()) return;
    tavtest::LogReader log;
    // 5 s in, the television opens the item's proxy connection: the watch starts over.
    run(4s);
    televisionFetches(url);
    EXPECT_EQ(log.count("proxyURL: " + url + " | currentURI: " + url), 1u);
    EXPECT_EQ(log.count("URI is the same"), 1u);
    // It reads for 5 s more before it plays, 10 s after TRANSITIONING.
    run(5s);
    EXPECT_EQ(log.count("TIMEOUT: NO REQUEST FROM RENDERER"), 0u);
    tv->transportState = "PLAYING";
    run(500ms);
    EXPECT_EQ(renderer->state()->transportState(), KRVNRendererTransportStatePlaying);
    EXPECT_FALSE(renderer->proxyTimerStarted()) << "the watch stops on PLAYING";
    run(10s);
    EXPECT_EQ(tv->count("SetAVTransportURI"), 1u) << "never replayed";
    EXPECT_EQ(tv->count("Play"), 1u);
    EXPECT_EQ(countPosted("KorvaneTVPlaybackStarted"), 1u);
    EXPECT_EQ(log.count("TIMEOUT: NO REQUEST FROM RENDERER"), 0u);
    EXPECT_EQ(renderer->state()->transportState(), KRVNRendererTransportStatePlaying);
}

TEST_F(Renderer, StuckPositionIsBuffering)
{
    start();
    renderer->addPlaybackTask(model->item(video("a")), 1, nullptr);
    tv->trackPosition = 3;
    run(500ms);
    EXPECT_FALSE(renderer->state()->isBuffering());
    run(1500ms); // the position has not moved for more than 1 s while playing
    EXPECT_TRUE(renderer->state()->isBuffering());
    tv->trackPosition = 4;
    run(300ms);
    EXPECT_FALSE(renderer->state()->isBuffering());
    EXPECT_EQ(countPosted("KRVN_MEDIA_RENDERER_BUFFERING_CHANGED"), 2u);
}

TEST_F(Renderer, OtherFamiliesAreStoppedThroughTheirDriversAndNeverPolled)
{
    struct Case {
        KRVNMediaRendererType mrType;
        std::string alias;
        std::string driverCall;
    };
    const std::vector<Case> cases = {
        {KRVNMediaRendererTypeRoku, "ROKU", ""}, // the Roku switch is off: nothing is sent
        {KRVNMediaRendererTypeRelay, "OONTS", "oonStop"},
        {KRVNMediaRendererTypeNativeApp, "LGTVNative", "lgStop"},
        {KRVNMediaRendererTypeUPnP, "FireTVOON", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        services = std::make_shared<tavtest::RecordingServices>();
        KRVNRendererServices::install(services);
        tv = std::make_shared<tavtest::ScriptedTV>();
        start(device(c.mrType, c.alias));
        EXPECT_FALSE(renderer->isPolled());
        renderer->addStopTask();
        renderer->addPauseTask();
        loop.runPending();
        run(500ms);
        EXPECT_TRUE(tv->calls().empty()) << "no UPnP action for a renderer without a UPnP record";
        EXPECT_TRUE(renderer->taskManager()->taskQueue().empty()) << "each task ended at once";
        if (!c.driverCall.empty()) {
            EXPECT_EQ(services->count(c.driverCall), 1u);
        }
        // Finishing an idle renderer that is not polled ends at once.
        renderer->finish();
        loop.runPending();
        EXPECT_EQ(services->count("copyState 2"), c.alias == "LGTVNative" || c.alias == "ROKU" ? 1u : 2u);
        renderer.reset();
    }
}

TEST_F(Renderer, LogoOperationsAndRequestsAfterFinish)
{
    start();
    // Stopped, nothing stored for it: the logo request becomes a stop.
    EXPECT_TRUE(renderer->stopWithLogo());
    EXPECT_EQ(queueTypes(), (std::vector<int>{TaskTypeStop}));
    run(500ms);
    renderer->addPlaybackTask(model->item(video("a")), 1, nullptr);
    run(1s);
    EXPECT_FALSE(renderer->stopWithLogo()) << "a playing TV is left alone";
    renderer->haltPlayback();
    EXPECT_TRUE(renderer->taskManager()->taskQueue().empty()) << "no proxy in use: nothing is halted";

    const size_t stops = services->count("copyState 2");
    renderer->finish();
    loop.runPending();
    renderer->finish();
    renderer->addSeekTask(3);
    renderer->setVolume(1);
    EXPECT_TRUE(renderer->taskManager()->taskQueue().empty());
    EXPECT_EQ(services->count("copyState 2"), stops + 1) << "finish acts once";
}

} // namespace
