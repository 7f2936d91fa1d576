/*
 * Drives one television: requests become tasks in the task manager, tasks call back into the
 * senders here, and the senders use the actions object or, without a UPnP record, answer the task
 * themselves. Reported states enter through didUpdateRendererState(), which refreshes the current
 * item, judges buffering and lets checkTaskAccomplished() compare the state with the awaited
 * taskToFinish_. That comparison starts retries, alerts, takeovers and autoplay. lock_ guards the
 * playlist changes and the buffering clock, while fieldsMutex_ guards short reads and writes of
 * the item, URI and playlist fields. initRenderer() starts the work; finish() or handOver() ends
 * it.
 */
#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"

#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNNotifications.h"
#include "KRVNDLNA/renderer/KRVNMediaControllerActions.h"
#include "KRVNDLNA/renderer/KRVNMediaRendererTask.h"
#include "KRVNDLNA/renderer/KRVNRendererMediaModel.h"
#include "KRVNDLNA/renderer/KRVNRendererServices.h"
#include "KRVNDLNA/renderer/KRVNTaskManager.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNMediaType.h"
#include "KRVNModel/KRVNReceiverFamily.h"
#include "KRVNModel/KRVNRendererCapabilitiesManager.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/KRVNRendererDeviceState.h"
#include "KRVNModel/KRVNRendererResponseTimeouts.h"
#include "KRVNModel/KRVNRendererUPnPActions.h"
#include "KRVNModel/KRVNRendererWorkarounds.h"

#include "platform/JsonText.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"

#include <fmt/format.h>

#include <chrono>
#include <random>

namespace {

// In seconds. When the test host is in use, playback of a non-splash item is stopped this long
// after the television first reports playing.
constexpr double kTestHostStopDelay = 10.0;
// Wait between reaching the last second of a proxied HLS item and sending the stop. A playback
// requested meanwhile calls the stop off.
constexpr auto kHLSEndStopDelay = std::chrono::seconds(4);
// One second: a position that stands still this long while the television reports playing counts
// as buffering.
constexpr uint64_t kBufferingStallNanos = 1'000'000'000ull;

bool isVideoType(int32_t type)
{
    return type == KRVNMediaTypeVideo || type == KRVNMediaTypeVideoStream;
}

bool isAudioType(int32_t type)
{
    return type == KRVNMediaTypeAudio || type == KRVNMediaTypeAudioStream;
}

void postOnDefaultCenter(const std::string& name)
{
    platform::NotificationCenter::defaultCenter().post(platform::Notification{name, nullptr, nlohmann::json::object()});
}

// Runs the task later on the main loop (at once on the calling thread without one).
void onMainLater(platform::MainLoop::Task task)
{
    if (platform::MainLoop* loop = platform::MainLoop::main()) {
        loop->post(std::move(task));
    } else {
        task();
    }
}

uint32_t random32()
{
    // The generator is shared by the renderers and std::mt19937 is not thread-safe, hence the
    // mutex around each draw.
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    return static_cast<uint32_t>(generator());
}

} // namespace

// ---------------------------------------------------------------------------------------
// Creation

std::shared_ptr<KRVNMediaRenderer> KRVNMediaRenderer::initWithRendererDevice(const Device& device,
                                                                            KRVNMediaController* mediaController,
                                                                            const DeviceData& deviceData)
{
    // A null controller still gives an actions object, but one whose sends are refused.
    return initWithRendererDevice(device, std::make_shared<KRVNMediaControllerActions>(mediaController), deviceData);
}

std::shared_ptr<KRVNMediaRenderer> KRVNMediaRenderer::initWithRendererDevice(const Device& device,
                                                                            std::shared_ptr<KRVNRendererActions> actions,
                                                                            const DeviceData& deviceData)
{
    if (!device) {
        KRVNLog(KRVNLogClass<KRVNMediaRenderer>(), "ERROR: a renderer needs a device");
        return nullptr;
    }
    const auto alias = KRVNRendererCapabilitiesManager::defaultManager().aliasForRendererDevice(*device);
    KRVNLog(KRVNLogClass<KRVNMediaRenderer>(),
            "Renderer init. (friendlyname=\"{}\", modelname=\"{}\", host=\"{}\" alias=\"{}\")",
            device->friendlyName().value_or("(null)"), device->modelName().value_or("(null)"),
            device->host().value_or("(null)"), alias.value_or("(null)"));
    // Only a DLNA renderer that is not reached through the relay keeps its UPnP record.
    const bool polled =
        device->mrType() == KRVNMediaRendererTypeUPnP && !KRVNReceiverFamily::traitsOf(alias).noUPnPRecord;
    // A null record is what switches the senders below to answering locally: steps such as Play
    // are reported as done at once, while questions about the transport state fail.
    std::shared_ptr<KRVNMediaRenderer> renderer(
        new KRVNMediaRenderer(device, std::move(actions), polled ? deviceData : nullptr));
    // Must follow the construction: setUp() calls shared_from_this() and weak_from_this(), which
    // work only once a shared_ptr owns the object.
    renderer->setUp();
    return renderer;
}

KRVNMediaControllerWrapper::RendererFactory KRVNMediaRenderer::factory()
{
    // Captures nothing, so the factory can be kept and called for as long as needed. A null device
    // gives a null renderer.
    return [](const Device& device, KRVNMediaController* mediaController,
              const DeviceData& deviceData) -> KRVNMediaControllerWrapper::Renderer {
        return initWithRendererDevice(device, mediaController, deviceData);
    };
}

KRVNMediaRenderer::KRVNMediaRenderer(Device device, std::shared_ptr<KRVNRendererActions> actions,
                                     const DeviceData& deviceData)
    : rendererDevice_(std::move(device)), actions_(std::move(actions)), deviceData_(deviceData),
      state_(std::make_shared<KRVNRendererDeviceState>())
{
}

void KRVNMediaRenderer::setUp()
{
    // First, because the other methods use the task manager, most of them without a null check.
    taskManager_ = std::make_shared<KRVNTaskManager>(shared_from_this());
    taskManager_->initPollingTask();
    if (KRVNReceiverFamily::traitsOf(rendererDevice_->alias()).lgDLNASteps) {
        KRVNRendererServices::current()->lgInitStarted(rendererDevice_);
    }

    supportsNativeHLS_.store(rendererDevice_->supportsNativeHLS());
    maxDLNAURLLength_.store(rendererDevice_->maxDLNAURLLength());
    // Starts the stall clock at the present, so that the first position report is not measured
    // from an arbitrary time.
    lastStateUpdateNanos_ = nowNanos();

    auto& capabilities = KRVNRendererCapabilitiesManager::defaultManager();
    sequences_ = capabilities.getSequencesForDevice(*rendererDevice_);
    capabilities_ = capabilities.getCapabilitiesForDevice(*rendererDevice_);
    workarounds_ = capabilities.getWorkaroundsForDevice(*rendererDevice_);
    timeouts_ = capabilities.getResponseTimeoutsForDevice(*rendererDevice_);
    keyValueSettings_ = capabilities.keyValueSettingsForDevice(*rendererDevice_);

    // Buffering is judged from position reports, so a device that gets them wrong is never shown
    // as buffering. The answer is read once here, not at each update.
    neverBuffering_ = isWorkaroundEnabled("BrokenGetPositionInfo");
    KRVNLog(this, "Workarounds enabled: ({})",
            workarounds_ ? fmt::format("{}", fmt::join(workarounds_->workarounds(), ", ")) : "");
    KRVNLog(this, "Key/value settings: {}",
            keyValueSettings_.is_null() ? "(null)" : platform::JsonText::dump(keyValueSettings_));

    // The handlers hold the renderer weakly: a notification on its way never reaches a
    // released renderer.
    const auto weak = weak_from_this();
    for (const char* name :
         {KRVNMediaControllerWrapper::kSetRendererPlaylistNotification, kProxyConnectionStartedNotification}) {
        KRVNNotifications::RegisterObserver(this, name, [weak](const platform::Notification& notification) {
            if (auto self = weak.lock()) self->didReceiveNotification(notification);
        });
    }
    // Records that there is something to unregister. endWork() and the destructor both exchange
    // the flag to false, so whichever comes first unregisters and the other does nothing.
    observing_.store(true);
}

KRVNMediaRenderer::~KRVNMediaRenderer()
{
    if (observing_.exchange(false)) KRVNNotifications::UnregisterObserver(this);
    proxyResponseTimer_.stop();
    testAppTimer_.stop();
    takeOverTimer_.stop();
}

// ---------------------------------------------------------------------------------------
// Start and end

void KRVNMediaRenderer::initRenderer(bool silent)
{
    (void)silent;
    // Makes the next state report go through the first-contact branch of checkTaskAccomplished(),
    // which starts polling and picks up a stored playlist.
    initializing_.store(true);
    loggingOut_.store(false);
    lastError_.store(0);
    isRetryFlagSet_.store(false);
    isStopRetry_.store(false);
    if (const auto wrapper = controllerWrapper()) {
        const std::string uri = wrapper->lastRequestedURI();
        if (!uri.empty()) {
            // The request left in the wrapper is moved, not copied: it is cleared there so that
            // another renderer does not pick it up too. The URI is set before the item because
            // setting the item posts a notification, and its observers should find the matching
            // URI.
            setLastRequestedURI(uri);
            setLastRequestedMediaItem(wrapper->lastRequestedMediaItem());
            wrapper->setLastRequestedURI("");
            wrapper->setLastRequestedMediaItem(nullptr);
        }
    }
    taskManager_->addInitTask();
}

bool KRVNMediaRenderer::finishing() const
{
    // False while there is no task manager yet, that is, before setUp().
    return taskManager_ && taskManager_->finishing();
}

void KRVNMediaRenderer::finish()
{
    if (finishing()) return;
    KRVNLog(this, "Media Renderer finishing: {}", friendlyName().value_or("(null)"));
    // Raised before the work is wound down, so requests that arrive meanwhile are turned away by
    // the finishing() checks.
    taskManager_->setFinishing(true);
    KRVNRendererServices::current()->copyState(KRVNRendererTransportStateStopped);
    endWork();
}

std::shared_ptr<KRVNMediaPlayList> KRVNMediaRenderer::handOver()
{
    // A renderer already finishing has given up its playback, so there is nothing to hand over and
    // the caller gets null.
    if (finishing()) return nullptr;
    const PlayList current = playlist();
    const auto state = state_->transportState();
    // The playback also counts as in play when a play was requested but the television has not
    // confirmed it yet, which is what an awaited TaskTypePlayback means.
    const bool inPlay = current && (state == KRVNRendererTransportStatePlaying ||
                                    state == KRVNRendererTransportStatePaused ||
                                    state == KRVNRendererTransportStateTransitioning ||
                                    state == KRVNRendererTransportStateBuffering ||
                                    taskToFinish_.load() == TaskTypePlayback);
    KRVNLog(this, "Media Renderer handing over: {}{}", friendlyName().value_or("(null)"),
            inPlay ? ", its playback goes on with the renderer that takes over" : "");
    if (const auto model = KRVNRendererMediaModel::current(); model && inPlay) {
        // The playlist holds the position its television last reported: a file goes on from
        // there. A live item (the mirrored screen) has no play length and nothing to go back
        // to: it starts afresh, never sought.
        const Item item = model->currentMediaItem(current);
        // Both values must be positive. A 3600 s film last reported at 120 s resumes there; the
        // same film at 0, or an item of length 0 at 120 s, starts at the beginning. The false is
        // written too, so that an older seek flag does not survive.
        const bool resumable = model->mainResourceDuration(item) > 0 && model->currentTrackPosition(current) > 0;
        model->setSeekAtStart(current, resumable);
    }
    taskManager_->setFinishing(true);
    // Unlike finish(), no Stopped state is copied to the services here, since the playback may go
    // on elsewhere.
    endWork();
    return inPlay ? current : nullptr;
}

void KRVNMediaRenderer::endWork()
{
    // Sources of new work go first: the takeover limit, the notifications and the polling timer.
    // Then the current task is invalidated and the queued ones are removed. In the other order a
    // late notification or poll could add work behind the cleanup.
    endTakeOver();
    if (observing_.exchange(false)) KRVNNotifications::UnregisterObserver(this);
    taskManager_->stopPollingTimer();
    taskManager_->invalidateCurrentTask();
    const PlayList current = playlist();
    // The local copy keeps the playlist alive through finish(), and handOver() holds its own copy
    // to return.
    if (const auto model = KRVNRendererMediaModel::current(); model && current) model->finish(current);
    taskManager_->removeAllTasksButCurrent();
    taskManager_->checkFinished();
}

void KRVNMediaRenderer::finished()
{
    // The exchange lets the first caller through and turns later ones away, so the wrapper is
    // asked once to remove this renderer.
    if (finishedReported_.exchange(true)) return;
    KRVNLog(this, "Media Renderer finished: {}", friendlyName().value_or("(null)"));
    proxyResponseTimer_.stop();
    testAppTimer_.stop();
    takeOverTimer_.stop();
    if (const auto wrapper = controllerWrapper()) wrapper->removeMediaRendererWithUUID(uuid().value_or(""));
}

void KRVNMediaRenderer::clear()
{
    KRVNLog(this, "Renderer clear: {}", friendlyName().value_or("(null)"));
}

// ---------------------------------------------------------------------------------------
// Requests

void KRVNMediaRenderer::addPlaybackTask(Item item, int withFlags, std::shared_ptr<KRVNPlaybackOptions> andOptions)
{
    if (finishing()) return;
    // Calls off a stop still pending from endOfHLSProxyItem(). Without this, a new playback begun
    // within the four-second wait would be stopped.
    shouldStopHLSPlayback_.store(false);
    testApp_.store(KRVNRendererServices::current()->isRendererTestHost());
    KRVNLog(this, "addPlaybackTask mediarenderer");
    taskManager_->addPlaybackTask(item, static_cast<uint32_t>(withFlags), andOptions);
}

void KRVNMediaRenderer::addSeekTask(double seconds)
{
    if (finishing()) return;
    taskManager_->addSeekTask(seconds);
}

void KRVNMediaRenderer::addSeekTask()
{
    const auto model = KRVNRendererMediaModel::current();
    const PlayList current = playlist();
    // The playlist's position is read when the seek is requested, and is 0 when there is no model
    // or playlist.
    addSeekTask(model && current ? model->currentTrackPosition(current) : 0.0);
}

void KRVNMediaRenderer::addPauseTask()
{
    if (finishing()) return;
    taskManager_->addPauseTask();
}

void KRVNMediaRenderer::addStopTask()
{
    if (finishing()) return;
    // The takeover ends before the stop is queued; otherwise its time limit could later report a
    // failure for a playback the user had stopped.
    endTakeOverOfTheSession("stopped");
    taskManager_->addStopTask();
}

void KRVNMediaRenderer::setVolume(float volume)
{
    if (finishing()) return;
    // Stored before the television has answered, so a reader sees the requested volume at once;
    // updateVolumeState() can replace it later.
    volume_.store(volume);
    taskManager_->addChangeVolumeTask(volume);
}

void KRVNMediaRenderer::toggleMute()
{
    if (finishing()) return;
    mute_.set(!mute_.get());
    taskManager_->addToggleMuteTask();
}

void KRVNMediaRenderer::addUpdateTask()
{
    if (finishing()) return;
    taskManager_->addUpdateTask();
}

// ---------------------------------------------------------------------------------------
// UPnP senders

void KRVNMediaRenderer::sendOrFail(const Task& task, int action, const std::optional<std::string>& info, bool sent)
{
    (void)info;
    // The send is an argument of this call, so it has already been attempted here. True means that
    // the answer, or the timeout, will finish the task.
    if (sent) return;
    // Nothing left for the television: no answer will come, so the wait ends now.
    const std::string name = KRVNRendererUPnPActions::nameForAction(action, std::nullopt).value_or("ActionUnknown");
    KRVNLog(this, "ERROR: {} could not be sent to {}", name, friendlyName().value_or("(null)"));
    task->handleError(-1, fmt::format("{} could not be sent.", name));
}

void KRVNMediaRenderer::setAVTransportURI(const Task& task, const std::string& uri, const std::string& metadata)
{
    if (!task) return;
    // Without a UPnP record there is no one to send to, and the task is told that the step
    // succeeded so that its sequence moves on. The other commands below do the same.
    if (!deviceData_) {
        task->onSetAVTransportURIResult();
        return;
    }
    const std::string info = fmt::format("{} metadata:{}", uri, metadata);
    // The awaited action is noted before the send, so the task already knows what it is waiting
    // for when an answer or a timeout comes.
    task->setNextAction(KRVNUPnPActionSetAVTransportURI, info);
    KRVNLog(this, "SetAVTransportURI:{} metadata:{}", uri, metadata);
    sendOrFail(task, KRVNUPnPActionSetAVTransportURI, info, actions_->SetAVTransportURI(deviceData_, task, uri, metadata));
}

void KRVNMediaRenderer::play(const Task& task)
{
    if (!task) return;
    // A new Play permits a new proxy watch. The flag stays set after a watch has run out, and
    // without this reset startProxyResponseTimer() would refuse to arm another.
    proxyTimerStarted_.store(false);
    if (!deviceData_) {
        task->onPlayResult();
        return;
    }
    task->setNextAction(KRVNUPnPActionPlay, std::nullopt);
    sendOrFail(task, KRVNUPnPActionPlay, std::nullopt, actions_->Play(deviceData_, task));
}

void KRVNMediaRenderer::stop(const Task& task)
{
    if (!task) return;
    if (!deviceData_) {
        task->onStopResult();
        return;
    }
    task->setNextAction(KRVNUPnPActionStop, std::nullopt);
    sendOrFail(task, KRVNUPnPActionStop, std::nullopt, actions_->Stop(deviceData_, task));
}

void KRVNMediaRenderer::pause(const Task& task)
{
    if (!task) return;
    if (!deviceData_) {
        task->onPauseResult();
        return;
    }
    task->setNextAction(KRVNUPnPActionPause, std::nullopt);
    sendOrFail(task, KRVNUPnPActionPause, std::nullopt, actions_->Pause(deviceData_, task));
}

void KRVNMediaRenderer::seek(const Task& task, double position)
{
    if (!task) return;
    // The playlist's start position is sought now (or the television is sought elsewhere).
    if (const auto model = KRVNRendererMediaModel::current()) {
        if (const PlayList current = playlist(); current && model->seekAtStart(current)) {
            model->setSeekAtStart(current, false);
        }
    }
    if (!deviceData_) {
        task->onSeekResult();
        return;
    }
    task->setNextAction(KRVNUPnPActionSeek, std::nullopt);
    sendOrFail(task, KRVNUPnPActionSeek, std::nullopt,
               actions_->Seek(deviceData_, task, static_cast<float>(position)));
}

void KRVNMediaRenderer::getTransportInfo(const Task& task)
{
    if (!task) return;
    // A question differs from a command: there is no state to make up, so the task gets an error
    // instead of a success. The same holds for position, media and protocol info.
    if (!deviceData_) {
        task->handleError(-1, "No UPnP device to ask for its transport state.");
        return;
    }
    task->setNextAction(KRVNUPnPActionGetTransportInfo, std::nullopt);
    sendOrFail(task, KRVNUPnPActionGetTransportInfo, std::nullopt, actions_->GetTransportInfo(deviceData_, task));
}

void KRVNMediaRenderer::getPositionInfo(const Task& task)
{
    if (!task) return;
    if (!deviceData_) {
        task->handleError(-1, "No UPnP device to ask for its position.");
        return;
    }
    task->setNextAction(KRVNUPnPActionGetPositionInfo, std::nullopt);
    sendOrFail(task, KRVNUPnPActionGetPositionInfo, std::nullopt, actions_->GetPositionInfo(deviceData_, task));
}

void KRVNMediaRenderer::getMediaInfo(const Task& task)
{
    if (!task) return;
    if (!deviceData_) {
        task->handleError(-1, "No UPnP device to ask for its media.");
        return;
    }
    task->setNextAction(KRVNUPnPActionGetMediaInfo, std::nullopt);
    sendOrFail(task, KRVNUPnPActionGetMediaInfo, std::nullopt, actions_->GetMediaInfo(deviceData_, task));
}

void KRVNMediaRenderer::getProtocolInfo(const Task& task)
{
    if (!task) return;
    if (!deviceData_) {
        task->handleError(-1, "No UPnP device to ask for its protocols.");
        return;
    }
    task->setNextAction(KRVNUPnPActionGetProtocolInfo, std::nullopt);
    sendOrFail(task, KRVNUPnPActionGetProtocolInfo, std::nullopt, actions_->GetProtocolInfo(deviceData_, task));
}

void KRVNMediaRenderer::setVolume(const Task& task, float volume)
{
    if (!task) return;
    if (!deviceData_) {
        task->onSetVolumeResult();
        return;
    }
    task->setNextAction(KRVNUPnPActionSetVolume, fmt::format("{:f}", volume));
    // A refused volume is no failure of the task. The device is marked as unable to control volume
    // and the step counts as done, so a playback sequence containing it can go on.
    if (!actions_->SetVolume(deviceData_, task, volume)) {
        KRVNLog(this, "WARNING: the volume of {} cannot be set", friendlyName().value_or("(null)"));
        rendererDevice_->setCanControlVolume(false);
        task->onSetVolumeResult();
    }
}

void KRVNMediaRenderer::setMute(const Task& task, bool mute)
{
    if (!task) return;
    if (!deviceData_) {
        // The mute state is kept even without a device to send it to, so later toggles start from
        // the right value.
        mute_.set(mute);
        task->onSetMuteResult();
        return;
    }
    task->setNextAction(KRVNUPnPActionSetMute, std::string(mute ? "ON" : "OFF"));
    // Set before the send and not taken back when the send is refused; updateMuteState() is the
    // way a different value gets in later.
    mute_.set(mute);
    if (!actions_->SetMute(deviceData_, task, mute)) {
        KRVNLog(this, "WARNING: {} cannot be muted", friendlyName().value_or("(null)"));
        rendererDevice_->setCanMute(false);
        task->onSetMuteResult();
    }
}

void KRVNMediaRenderer::getVolume(const Task& task)
{
    if (!task) return;
    if (!deviceData_) {
        task->onGetVolumeResult(0);
        return;
    }
    task->setNextAction(KRVNUPnPActionGetVolume, std::nullopt);
    // A refusal is answered with volume 0 instead of an error, and the device is marked so that
    // volume control is known to be missing.
    if (!actions_->GetVolume(deviceData_, task)) {
        KRVNLog(this, "WARNING: the volume of {} cannot be read", friendlyName().value_or("(null)"));
        rendererDevice_->setCanControlVolume(false);
        task->onGetVolumeResult(0);
    }
}

void KRVNMediaRenderer::getMute(const Task& task)
{
    if (!task) return;
    if (!deviceData_) {
        task->onGetMuteResult(false);
        return;
    }
    task->setNextAction(KRVNUPnPActionGetMute, std::nullopt);
    if (!actions_->GetMute(deviceData_, task)) {
        KRVNLog(this, "WARNING: the mute state of {} cannot be read", friendlyName().value_or("(null)"));
        rendererDevice_->setCanMute(false);
        task->onGetMuteResult(false);
    }
}

// ---------------------------------------------------------------------------------------
// Called by the tasks and the task manager

double KRVNMediaRenderer::timeoutForAction(int action) const
{
    // Device-specific limits win; without them the general default for the action applies.
    return timeouts_ ? timeouts_->timeoutForAction(action) : KRVNRendererUPnPActions::defaultTimeoutForAction(action);
}

void KRVNMediaRenderer::timeoutError(const Task& task)
{
    if (!task) return;
    KRVNLog(this, "taskTimeoutError:lastActionSend: {}", task->lastActionSent());
    KRVNLog(this, "taskState {}: : taskType {}", task->taskState(), task->taskTypeString());
    if (const auto wrapper = controllerWrapper()) wrapper->handleActionResponseTimeout(deviceData_);
}

void KRVNMediaRenderer::updateVolumeState(float volume)
{
    volume_.store(volume);
}

void KRVNMediaRenderer::updateMuteState(bool mute)
{
    KRVNLog(this, "updated mute state: {}", mute ? "ON" : "OFF");
    mute_.set(mute);
}

void KRVNMediaRenderer::postRenderingControlUpdateNotification()
{
    KRVNNotifications::Post(kRenderingControlChangedNotification, shared_from_this());
}

void KRVNMediaRenderer::setLastStateUpdateTimeToNow()
{
    // Restarts the one-second stall measurement. It takes the same lock as checkBuffering(), which
    // reads and writes this time.
    std::lock_guard lock(lock_);
    lastStateUpdateNanos_ = nowNanos();
}

bool KRVNMediaRenderer::isWorkaroundEnabled(const std::string& name) const
{
    return workarounds_ && workarounds_->isWorkaroundEnabled(name);
}

nlohmann::json KRVNMediaRenderer::valueForKeyValueSetting(const std::string& key) const
{
    // JSON null is returned both when there are no settings and when the key is absent, so the
    // caller cannot tell these apart from a key whose value is null.
    if (!keyValueSettings_.is_object()) return nullptr;
    const auto found = keyValueSettings_.find(key);
    return found == keyValueSettings_.end() ? nlohmann::json() : nlohmann::json(*found);
}

void KRVNMediaRenderer::forwardErrorToEnclosingApp(int code)
{
    // A playback taken over that failed is over: the television's state counts again.
    endTakeOver();
    KRVNRendererServices::current()->playbackFailedWithError(code);
}

bool KRVNMediaRenderer::isPlaying() const
{
    const Item item = currentMediaItem();
    // A splash item does not count as playing, nor does a playing television whose current item is
    // unknown.
    return item && state_->transportState() == KRVNRendererTransportStatePlaying && !isSplashItem(item);
}

int32_t KRVNMediaRenderer::currentMediaType() const
{
    return mediaTypeOf(currentMediaItem());
}

// ---------------------------------------------------------------------------------------
// Following the television's state

void KRVNMediaRenderer::didUpdateRendererState()
{
    const auto services = KRVNRendererServices::current();
    services->updateTransportStatus(state_->transportStatus());

    if (state_->trackURIChanged()) {
        const std::string trackURI = state_->trackURI();
        KRVNLog(this, "[UPnP]: -- AVTransportService ({}) update - CurrentTrackURI: {}",
                friendlyName().value_or("(null)"), trackURI);
        // A new track address calls for finding the item again. With an unchanged address the item
        // stays, and only a missing length is filled in: an item of length 0 takes the reported
        // track duration, cut to whole seconds.
        if (trackURI != currentURI()) {
            // Called before fieldsMutex_ is taken, since it takes that mutex itself. currentURI_
            // is updated afterwards, so the next report of the same address skips the lookup.
            updateCurrentMediaItem();
            std::lock_guard lock(fieldsMutex_);
            currentURI_ = trackURI;
        } else if (const auto model = KRVNRendererMediaModel::current()) {
            const Item item = currentMediaItem();
            if (item && model->mainResourceDuration(item) == 0)
                model->setMainResourceDuration(item, static_cast<int64_t>(state_->trackDuration()));
        }
    }
    if (state_->transportStateChanged() || state_->transportStatusChanged()) {
        KRVNLog(this, "[UPnP]: -- AVTransportService ({}) update - TransportState: {}, TransportStatus: {}",
                friendlyName().value_or("(null)"), state_->transportStateString(),
                state_->transportStatusString().value_or("(null)"));
        const auto model = KRVNRendererMediaModel::current();
        const Item item = currentMediaItem();
        KRVNLog(this, "CurrentMediaItem is HLS Proxy {}", model && model->mainResourceIsHLSProxy(item) ? "YES" : "NO");
    }

    // Buffering is brought up to date first, so that the steps and notifications after it see the
    // flag for this report and not for the one before.
    checkBuffering();
    checkTaskAccomplished();

    const auto transportState = state_->transportState();
    if (transportState == KRVNRendererTransportStatePlaying || transportState == KRVNRendererTransportStateNoMediaPresent ||
        transportState == KRVNRendererTransportStateTransitioning)
        isRetryFlagSet_.store(false);
    // Observers are not told of the state while the television reports an error or a retry is
    // marked as under way, so a passing failure does not show up as a state change.
    if (state_->transportStatus() != KRVNRendererTransportStatusErrorOccurred && !isRetryFlagSet_.load()) {
        if (transportState == KRVNRendererTransportStateStopped) isStopRetry_.store(false);
        KRVNNotifications::Post(kDeviceStateChangedNotification, shared_from_this(), true);
    }
    if (const auto model = KRVNRendererMediaModel::current()) {
        // While it takes over, its television has not played the playlist yet: the playlist
        // keeps the position the television before it last reported, the one it goes on from.
        const PlayList current = playlist();
        if (current && !takingOver_.load()) model->setCurrentTrackPosition(current, state_->trackPosition());
    }
    // Last, because it may clear the current item, which the steps above still need.
    endOfHLSProxyItem();
}

void KRVNMediaRenderer::checkBuffering()
{
    std::lock_guard lock(lock_);
    const bool wasBuffering = state_->isBuffering();
    const auto transportState = state_->transportState();
    bool buffering = false;
    // A stopped television is not buffering, whatever its position says.
    if (transportState == KRVNRendererTransportStateStopped || neverBuffering_) {
        buffering = false;
    } else if (const int32_t type = currentMediaType(); type == KRVNMediaTypeUnknown || type == KRVNMediaTypePhoto) {
        // Photos and unknown items have no moving position to judge by, so the transport state
        // alone decides.
        buffering = transportState == KRVNRendererTransportStateTransitioning;
    } else {
        // Position 0 means nothing has been played yet and counts as buffering. A changed position
        // restarts the clock. If 42 s is first seen at clock time 10.0 s, a repeat at 10.5 s is
        // not yet a stall, while one at 11.0 s is, provided the television reports playing; a
        // paused one may stand still. The comparison with now before the subtraction keeps the
        // unsigned difference from wrapping round.
        const double position = state_->trackPosition();
        const uint64_t now = nowNanos();
        if (position == 0) {
            buffering = true;
        } else if (position != lastTrackPosition_) {
            lastTrackPosition_ = position;
            lastStateUpdateNanos_ = now;
        } else if (transportState == KRVNRendererTransportStatePlaying && now >= lastStateUpdateNanos_ &&
                   now - lastStateUpdateNanos_ >= kBufferingStallNanos) {
            buffering = true;
        }
    }
    state_->setIsBuffering(buffering);
    // Posted on a change only, not at each poll.
    if (buffering != wasBuffering) KRVNNotifications::Post(kBufferingChangedNotification, shared_from_this(), true);
}

int KRVNMediaRenderer::getErrorState() const
{
    const auto status = state_->transportStatus();
    // The codes steer checkTaskAccomplished(): 1 is an error of the device and is not retried, 2
    // concerns the URI and may be. With the picture workaround a reported device error reads as 0
    // and has no consequences.
    if (status == KRVNRendererTransportStatusErrorOccurred && !isWorkaroundEnabled("XBMCPictureDisplayBug")) return 1;
    if (status == KRVNRendererTransportStatusURI) return 2;
    return 0;
}

void KRVNMediaRenderer::checkTaskAccomplished()
{
    const auto wrapper = controllerWrapper();
    // First report after initRenderer(): it serves to start polling and to take over a stored
    // playlist, and is not judged as the outcome of a task.
    if (initializing()) {
        taskManager_->setPollingTimeInteval(currentMediaType());
        taskManager_->startPollingTimer();
        if (wrapper) {
            if (const PlayList stored = wrapper->storedPlaylistForMediaRenderer(shared_from_this())) {
                KRVNLog(this, "Media Renderer takes over the playback of {}", friendlyName().value_or("(null)"));
                // Set before the playlist is put in place, because this same update goes on to
                // write the track position into the playlist. The flag holds that write back and
                // so preserves the position to resume from.
                takingOver_.store(true);
                takeOverTimer_.start(takeOverPlayLimit(), [weak = weak_from_this()] {
                    if (auto self = weak.lock()) self->takeOverPlayLimitReached();
                });
                replacePlayList(stored);
                playCurrent();
                // Clears the stored playback once it is taken, so that it is not started a second
                // time and shouldDisplayLogo() no longer sees it waiting.
                wrapper->clearPlaybackInfoForRenderer(shared_from_this());
                taskToFinish_.store(TaskTypePlaybackFinished);
            }
        }
        initializing_.store(false);
        lastError_.store(0);
        return;
    }

    const int error = getErrorState();
    const auto transportState = state_->transportState();
    const int32_t toFinish = taskToFinish_.load();
    // Acts when an error appears, not while it lasts: a change from 0 to 2 is handled, further
    // reports of 2 are ignored, and after a 0 the next error counts again. lastError_ is updated
    // at the end of the method for this comparison.
    if (error != 0 && lastError_.load() == 0) {
        stopProxyResponseTimer();
        // Counts 0, 1 and 2 allow a replay, and the fourth attempt falls through to the alert.
        // proxyResponseTimeout() raises the same counter, so both kinds of retry share the limit.
        if (retryCount_.load() < 3 && transportState != KRVNRendererTransportStateStopped && error != 1) {
            KRVNLog(this, "RETRYING: {}", retryCount_.load());
            playlistItemReady(currentMediaItem(), true);
            retryCount_.fetch_add(1);
        } else {
            endTakeOver();
            if (toFinish == TaskTypePlaybackFinished) {
                // 7 is sent when playback had been under way and its end was awaited, 6 when the
                // play had been requested but never confirmed.
                forwardErrorToEnclosingApp(7);
            } else if (toFinish == TaskTypePlayback) {
                forwardErrorToEnclosingApp(6);
            }
            if (error == 1) {
                showAlert("Error occurred on device.", "Please try again or reset your play-out device.");
                retryCount_.store(0);
            } else {
                showAlert("Device cannot play the content.", "Please try again or choose another piece of content.");
            }
        }
    } else if (error == 0) {
        switch (transportState) {
        case KRVNRendererTransportStatePlaying:
            // The television plays, so a takeover has succeeded: its limit is lifted and reported
            // positions reach the playlist again.
            endTakeOver();
            stopProxyResponseTimer();
            // Playing is announced when it was awaited or found at the start, not at each report.
            // Setting taskToFinish_ to TaskTypePlaybackFinished below keeps the next Playing
            // report from announcing it again.
            if (toFinish == TaskTypePlayback || toFinish == TaskTypeInit) {
                KRVNLog(this, "KRVNMediaRenderer: PLAYING");
                postOnDefaultCenter(kKorvaneTVPlaybackStarted);
                if (testApp_.load() && !isSplashItem(currentMediaItem())) {
                    testAppTimer_.start(kTestHostStopDelay, [weak = weak_from_this()] {
                        if (auto self = weak.lock()) self->stopRenderer();
                    });
                }
                taskToFinish_.store(TaskTypePlaybackFinished);
            } else if (toFinish == TaskTypeSeek || toFinish == TaskTypePause || toFinish == TaskTypeVolume ||
                       toFinish == TaskTypeMute) {
                // A seek, pause, volume or mute change in the middle of playback is settled, and
                // the end of the playback is awaited again. Otherwise the later stop would not be
                // recognised as an end.
                taskToFinish_.store(TaskTypePlaybackFinished);
            }
            break;
        case KRVNRendererTransportStatePaused:
            if (toFinish == TaskTypePause || toFinish == TaskTypeInit) {
                KRVNLog(this, "KRVNMediaRenderer: PAUSED");
                // -1 means that nothing is awaited.
                taskToFinish_.store(-1);
            }
            break;
        case KRVNRendererTransportStateStopped:
        case KRVNRendererTransportStateNoMediaPresent:
            // A stop is the end of an item only if playing was seen before and the status is not
            // Prepare, in which case the television is between two steps.
            if (toFinish == TaskTypePlaybackFinished &&
                state_->transportStatus() != KRVNRendererTransportStatusPrepare) {
                KRVNLog(this, "KRVNMediaRenderer: STOPPED, NOT PREPARE");
                usingProxy_.store(false);
                postOnDefaultCenter(kKorvaneTVDidStopPlayingContent);
                // Must be reset before playOnAfterEnd(): a further Stopped report would otherwise
                // be taken for another end and move the playlist on once more.
                taskToFinish_.store(-1);
                playOnAfterEnd();
            } else if (toFinish == TaskTypeInit) {
                // A television found idle at the start has not finished anything, so no stop is
                // announced and no autoplay follows.
                taskToFinish_.store(-1);
            } else if (toFinish == TaskTypePlayback && isWorkaroundEnabled("XBMCPictureDisplayBug")) {
                KRVNLog(this, "KRVNMediaRenderer: XBMC workaround, taskToFinish: PLAYBACK");
                taskToFinish_.store(-1);
            }
            break;
        case KRVNRendererTransportStateTransitioning:
            // The television is loading the requested item; if it goes through the proxy, the time
            // until it asks for data is watched. Repeated reports do not extend the watch.
            if (toFinish == TaskTypePlayback) startProxyResponseTimer(kProxyResponseTimeout);
            KRVNLog(this, "TRANSITIONING");
            break;
        default:
            break;
        }
    }
    lastError_.store(error);
}

double KRVNMediaRenderer::takeOverPlayLimit() const
{
    // The limit depends on the receiver's alias and product capability, so slower families can be
    // given longer.
    return KRVNReceiverFamily::firstPlayLimitSec(rendererDevice_->alias(), rendererDevice_->productCap());
}

void KRVNMediaRenderer::endTakeOver()
{
    // Cleared before the timer is stopped: a firing that slips in between finds the flag down and
    // returns from takeOverPlayLimitReached(). Calling this without a takeover does no harm.
    takingOver_.store(false);
    takeOverTimer_.stop();
}

void KRVNMediaRenderer::endTakeOverOfTheSession(const char* how)
{
    // Keeps the log line below for a takeover that is really under way; the callers also come here
    // on ordinary stops and new plays.
    if (!takingOver_.load()) return;
    // The playback taken over is over: its limit no longer applies, and the television's
    // idle state counts again.
    KRVNLog(this, "The playback {} took over is {}: the takeover ends", friendlyName().value_or("(null)"), how);
    endTakeOver();
}

void KRVNMediaRenderer::takeOverPlayLimitReached()
{
    // A timer action that has already started cannot be recalled by stop(), so the flag is checked
    // again here.
    if (!takingOver_.load()) return;
    KRVNLog(this, "ERROR: {} has not played the playback it took over within {:.0f} s: the playback failed",
            friendlyName().value_or("(null)"), takeOverPlayLimit());
    // It ends as a first play that never started does: the failure of the playback the
    // renderer was to start goes to the application (it also ends the takeover), and the
    // user hears that the playback did not start on the television.
    forwardErrorToEnclosingApp(6);
    const auto [title, message] = KRVNTaskManager::playbackStartFailureAlert(friendlyName().value_or(""));
    showAlert(title, message);
}

void KRVNMediaRenderer::playOnAfterEnd()
{
    const auto model = KRVNRendererMediaModel::current();
    const PlayList current = playlist();
    // 1 repeats the current item, 2 moves to the next and 3 picks at random. Any other value, or a
    // missing playlist, ends the playback and posts the final stop notification.
    const int32_t autoplay = model && current ? model->autoplay(current) : 0;
    const int64_t count = model && current ? model->count(current) : 0;
    if (autoplay == 2) {
        KRVNLog(this, "KRVNMediaRenderer: PLAY NEXT");
        playNext();
    } else if (autoplay == 1) {
        KRVNLog(this, "KRVNMediaRenderer: PLAY AGAIN");
        playCurrent();
    } else if (autoplay == 3 && count > 0) {
        KRVNLog(this, "KRVNMediaRenderer: PLAY RANDOM");
        // The remainder keeps the index within the list: a draw of 12 with five items gives index
        // 2. The item just played can come up again. The count check above rules out a division by
        // zero, and an empty playlist ends in the stop branch.
        playAtIndex(static_cast<int64_t>(random32() % static_cast<uint64_t>(count)));
    } else {
        KRVNLog(this, "KRVNMediaRenderer: STOP WITH LOGO FORCED");
        postOnDefaultCenter(kDidStopPlayingContent);
    }
}

void KRVNMediaRenderer::endOfHLSProxyItem()
{
    const auto model = KRVNRendererMediaModel::current();
    const Item item = currentMediaItem();
    if (!model || !item) return;
    const int64_t duration = model->mainResourceDuration(item);
    // The last second counts as the end: for an item of 600 s this acts from position 599. An
    // unknown length, a position further from the end or an item not served through the HLS proxy
    // leaves the playback alone.
    if (duration <= 0 || state_->trackPosition() < static_cast<double>(duration - 1) ||
        !model->mainResourceIsHLSProxy(item))
        return;
    KRVNLog(this, "will stop HLS");
    {
        // With the item gone, the next reports return early at the top of this method, so the stop
        // is scheduled once and not at each poll of the last second.
        std::lock_guard lock(fieldsMutex_);
        currentMediaItem_ = nullptr;
    }
    shouldStopHLSPlayback_.store(true);
    platform::MainLoop* loop = platform::MainLoop::main();
    if (!loop) return;
    loop->postAfter(kHLSEndStopDelay, [weak = weak_from_this()] {
        const auto self = weak.lock();
        // The flag is read again after the wait, because addPlaybackTask() lowers it when a new
        // playback has been requested. The weak reference covers a renderer released meanwhile.
        if (!self || !self->shouldStopHLSPlayback_.load()) return;
        self->addStopTask();
        postOnDefaultCenter(kDidStopPlayingContent);
        self->shouldStopHLSPlayback_.store(false);
    });
}

void KRVNMediaRenderer::updateCurrentMediaItem()
{
    const std::string trackURI = state_->trackURI();
    const std::string metadata = state_->trackMetadata();
    Item item;
    // An address this program asked for leads back to the item it requested, which carries more
    // than the television's metadata need contain. For a foreign address the item is built from
    // the metadata; without any, it becomes null and its type counts as unknown.
    if (trackURI == lastRequestedURI()) {
        KRVNLog(this, "the current media item is the last requested media item");
        item = lastRequestedMediaItem();
    } else if (!metadata.empty()) {
        KRVNLog(this, "getting current media item from metadata");
        if (const auto model = KRVNRendererMediaModel::current()) item = model->itemWithMetadata(metadata);
    } else {
        KRVNLog(this, "empty metadata");
    }
    {
        std::lock_guard lock(fieldsMutex_);
        currentMediaItem_ = item;
    }
    const auto model = KRVNRendererMediaModel::current();
    KRVNLog(this, "mediaItem title: {}", model && item ? model->title(item).value_or("(null)") : "(null)");
}

// ---------------------------------------------------------------------------------------
// Proxy response watch

void KRVNMediaRenderer::startProxyResponseTimer(double seconds)
{
    // The watch waits for the television to fetch from the proxy, so it has no meaning for a
    // directly played address.
    if (!usingProxy_.load()) return;
    KRVNLog(this, "Start requested");
    // Still set after a watch has run out, so repeated Transitioning reports do not arm a second
    // one for the same Play. play() clears it.
    if (proxyTimerStarted_.load()) return;
    proxyResponseTimer_.stop();
    proxyResponseTimer_.start(seconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->proxyResponseTimeout();
    });
    proxyTimerStarted_.store(true);
    KRVNLog(this, "Start proxy response timer {:f}", seconds);
}

void KRVNMediaRenderer::stopProxyResponseTimer()
{
    if (!usingProxy_.load()) return;
    KRVNLog(this, "Stop requested");
    // A watch that has already fired is no longer armed, and the return here leaves
    // proxyTimerStarted_ set, as startProxyResponseTimer() relies on.
    if (!proxyResponseTimer_.isArmed()) return;
    proxyResponseTimer_.stop();
    proxyTimerStarted_.store(false);
    KRVNLog(this, "Stop proxy response timer");
}

void KRVNMediaRenderer::proxyResponseTimeout()
{
    KRVNLog(this, "TIMEOUT: NO REQUEST FROM RENDERER");
    // The watch counts as armed until the next Play is sent.
    if (retryCount_.load() > 2) {
        onMainLater([] {
            KRVNCommon::showAlertWithType(1, "Error occurred on device.",
                                          "Please try again or reset your play-out device.");
        });
        retryCount_.store(0);
    } else {
        KRVNLog(this, "RETRYING {}", retryCount_.load());
        // The replay passes the same checks as a freshly prepared item, so nothing happens if the
        // current item is no longer the playlist's current one.
        playlistItemReady(currentMediaItem(), true);
        retryCount_.fetch_add(1);
    }
}

// ---------------------------------------------------------------------------------------
// Notifications

void KRVNMediaRenderer::didReceiveNotification(const platform::Notification& notification)
{
    if (notification.name == KRVNMediaControllerWrapper::kSetRendererPlaylistNotification) {
        KRVNLog(this, "KRVNMediaRenderer: SetRendererPlaylistNotification");
        const auto wrapper = controllerWrapper();
        // The notification reaches each observing renderer, but the playlist is meant for the one
        // the wrapper holds as current.
        if (!wrapper || wrapper->currentMediaRenderer().get() != this || finishing()) return;
        KRVNLog(this, "KRVNMediaRenderer: SETTING PLAYLIST");
        // The cast is unchecked: whoever posts this notification must put a KRVNMediaItemList in
        // it. A null object clears the playlist, and playCurrent() then just logs that there is
        // nothing to play.
        setMediaItemList(std::static_pointer_cast<KRVNMediaItemList>(notification.object));
        playCurrent();
        return;
    }
    if (notification.name == kProxyConnectionStartedNotification) {
        KRVNLog(this, "proxy passed by notification {}", notification.object.get());
        // A proxy connection matters only while the television is loading; once it plays or has
        // stopped there is no wait to extend.
        if (state_->transportState() != KRVNRendererTransportStateTransitioning) return;
        const auto& info = notification.userInfo;
        const auto text = [&](const char* key) {
            // A missing key or a value that is not a string gives an empty text, where a direct
            // conversion would throw.
            return info.is_object() && info.contains(key) && info[key].is_string() ? info[key].get<std::string>()
                                                                                  : std::string();
        };
        const std::string url = text("proxyURL") + text("reqURL");
        const std::string current = currentURI();
        KRVNLog(this, "proxyURL: {} | currentURI: {}", url, current);
        if (url == current) {
            KRVNLog(this, "URI is the same");
            // The television has begun to fetch its item, so the wait starts over from the full
            // time. The stop must come first, as it clears the flag that would make the start
            // return early. If the watch has already run out, neither call has an effect.
            stopProxyResponseTimer();
            startProxyResponseTimer(kProxyResponseTimeout);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Properties

std::optional<std::string> KRVNMediaRenderer::uuid() const
{
    return rendererDevice_->uuid();
}

std::optional<std::string> KRVNMediaRenderer::friendlyName() const
{
    return rendererDevice_->friendlyName();
}

KRVNMediaRenderer::Item KRVNMediaRenderer::currentMediaItem() const
{
    // Returned as a shared pointer copied under the mutex, so the caller's item stays alive even
    // if the field is replaced right afterwards.
    std::lock_guard lock(fieldsMutex_);
    return currentMediaItem_;
}

KRVNMediaRenderer::Item KRVNMediaRenderer::lastRequestedMediaItem() const
{
    std::lock_guard lock(fieldsMutex_);
    return lastRequestedMediaItem_;
}

void KRVNMediaRenderer::setLastRequestedMediaItem(Item item)
{
    {
        std::lock_guard lock(fieldsMutex_);
        // Setting the same item object again posts nothing.
        if (item == lastRequestedMediaItem_) return;
        lastRequestedMediaItem_ = std::move(item);
    }
    // Posted after the mutex is released, so observers can call the getters above without waiting
    // on a lock held here.
    KRVNNotifications::Post(kPlaybackStartedNotification, shared_from_this(), true);
}

std::string KRVNMediaRenderer::currentURI() const
{
    std::lock_guard lock(fieldsMutex_);
    return currentURI_;
}

std::string KRVNMediaRenderer::lastRequestedURI() const
{
    std::lock_guard lock(fieldsMutex_);
    return lastRequestedURI_;
}

void KRVNMediaRenderer::setLastRequestedURI(std::string uri)
{
    std::lock_guard lock(fieldsMutex_);
    lastRequestedURI_ = std::move(uri);
}

// ---------------------------------------------------------------------------------------
// Helpers

std::shared_ptr<KRVNMediaControllerWrapper> KRVNMediaRenderer::controllerWrapper() const
{
    return KRVNMediaControllerWrapper::defaultWrapper();
}

int32_t KRVNMediaRenderer::mediaTypeOf(const Item& item) const
{
    const auto model = KRVNRendererMediaModel::current();
    // A missing model or item counts as unknown, which checkBuffering() then treats like a photo.
    return model && item ? model->mediaType(item) : KRVNMediaTypeUnknown;
}

bool KRVNMediaRenderer::isSplashItem(const Item& item) const
{
    const auto model = KRVNRendererMediaModel::current();
    return model && item && model->isSplash(item);
}

void KRVNMediaRenderer::showAlert(const std::string& title, const std::string& message)
{
    KRVNCommon::showAlertWithType(1, title, message);
}

uint64_t KRVNMediaRenderer::nowNanos() const
{
    // Uses the main loop's own clock where there is one, so that time is measured on the same
    // clock as its timers; otherwise the host clock serves.
    if (platform::MainLoop* loop = platform::MainLoop::main()) return loop->clock().nowNanos();
    return platform::Clock::host().nowNanos();
}

// ---------------------------------------------------------------------------------------
// Playlist, autoplay, logo and stop operations

KRVNMediaRenderer::PlayList KRVNMediaRenderer::playlist() const
{
    std::lock_guard lock(fieldsMutex_);
    return playlist_;
}

void KRVNMediaRenderer::setPlaylist(PlayList playlist)
{
    std::lock_guard lock(fieldsMutex_);
    playlist_ = std::move(playlist);
}

void KRVNMediaRenderer::dropPlayList()
{
    // replacePlayList() and setMediaItemList() call this with lock_ already held, so lock_ has to
    // be recursive. fieldsMutex_ is taken inside it, never the other way round.
    std::lock_guard lock(lock_);
    taskManager_->stopPollingTimer();
    const auto model = KRVNRendererMediaModel::current();
    if (const PlayList old = playlist()) {
        // The old playlist is finished before it is let go, while this renderer still holds it.
        if (model) model->finish(old);
        setPlaylist(nullptr);
    }
}

void KRVNMediaRenderer::replacePlayList(const PlayList& given)
{
    std::lock_guard lock(lock_);
    // Leaves a takeover running, unlike setMediaItemList(): the caller has just begun one and
    // installs its playlist this way.
    dropPlayList();
    adoptPlayList(given);
}

void KRVNMediaRenderer::setMediaItemList(const std::shared_ptr<KRVNMediaItemList>& list)
{
    std::lock_guard lock(lock_);
    // A new list or a null one both end a takeover; the text only tells the log which of the two
    // it was.
    endTakeOverOfTheSession(list ? "replaced by a new play" : "stopped");
    dropPlayList();
    const auto model = KRVNRendererMediaModel::current();
    // A null list is a request to clear: the old playlist is already gone and nothing replaces it.
    if (!list) return;
    if (!model) {
        KRVNLog(this, "ERROR: no media model; the list cannot be played");
        return;
    }
    // A list that is already a playlist is adopted with its own position and seek flag; only a
    // plain list gets a new playlist built around it.
    if (const PlayList given = model->asPlayList(list)) {
        adoptPlayList(given);
        return;
    }
    const int32_t type = mediaTypeOf(model->currentItemOfList(list));
    // The list's current item alone decides: video gives 3, audio 1 and anything else 2. An empty
    // list has no current item, its type is unknown and it ends up as 2.
    const int32_t playlistType = isVideoType(type) ? 3 : isAudioType(type) ? 1 : 2;
    const PlayList made = model->makePlayList(playlistType, rendererDevice_, weak_from_this());
    if (!made) {
        KRVNLog(this, "ERROR: no playlist could be made of the list");
        return;
    }
    // A fresh playlist starts at 0, so playlistItemReady() queues no seek for it.
    model->setCurrentTrackPosition(made, 0);
    model->setMediaPlaylist(made, list);
    adoptPlayList(made);
}

void KRVNMediaRenderer::adoptPlayList(const PlayList& given)
{
    std::lock_guard lock(lock_);
    const auto model = KRVNRendererMediaModel::current();
    if (!model || !given) return;
    // The delegate is set before the playlist becomes visible through playlist(), so that no
    // preparation is started whose result has nowhere to go. It is weak, so the playlist does not
    // keep the renderer alive.
    model->setDelegate(given, weak_from_this());
    setPlaylist(given);
    if (const auto wrapper = controllerWrapper()) {
        // The mode chosen in the wrapper replaces the playlist's own, and playOnAfterEnd() later
        // reads it from the playlist.
        model->setAutoplay(given, wrapper->autoplay());
        wrapper->setCurrentMediaPlaylist(given);
    }
}

void KRVNMediaRenderer::playCurrent()
{
    const auto model = KRVNRendererMediaModel::current();
    const PlayList current = playlist();
    if (!model || !current) {
        KRVNLog(this, "WARNING: no playlist to play");
        return;
    }
    // Starts the preparation only. Playback is requested when playlistItemReady() is called with
    // the prepared item.
    model->prepareCurrentItem(current);
}

void KRVNMediaRenderer::playNext()
{
    const auto model = KRVNRendererMediaModel::current();
    const PlayList current = playlist();
    if (!model || !current) return;
    // The position must move before the preparation, which works on whichever item is then
    // current; playPrevious() and playAtIndex() follow the same order.
    model->setNext(current);
    model->prepareCurrentItem(current);
}

void KRVNMediaRenderer::playPrevious()
{
    const auto model = KRVNRendererMediaModel::current();
    const PlayList current = playlist();
    if (!model || !current) return;
    model->setPrevious(current);
    model->prepareCurrentItem(current);
}

void KRVNMediaRenderer::playAtIndex(int64_t index)
{
    const auto model = KRVNRendererMediaModel::current();
    const PlayList current = playlist();
    if (!model || !current) return;
    model->setAtIndex(current, index);
    model->prepareCurrentItem(current);
}

void KRVNMediaRenderer::playlistItemReady(const Item& item, bool ok)
{
    const auto model = KRVNRendererMediaModel::current();
    const PlayList current = playlist();
    // Only the playlist's current item, prepared well, is played.
    if (!ok || !item || !model || !current || model->currentMediaItem(current) != item) return;
    // The item and playlist are held firmly until the block runs, the renderer only weakly. The
    // playback is queued before the seek, so the television has the item before it is asked to
    // jump in it.
    onMainLater([weak = weak_from_this(), item, current] {
        const auto self = weak.lock();
        const auto model = KRVNRendererMediaModel::current();
        if (!self || !model) return;
        KRVNLog(self.get(), "add playback task from playCurrent");
        self->addPlaybackTask(item, 1, model->playbackOptions(item));
        // The seek to the playlist's start position stays due until it is sent: a replay of
        // the item before that (which drops the queued seek) queues it again.
        if (model->currentTrackPosition(current) > 0 && model->seekAtStart(current)) {
            self->addSeekTask();
        }
    });
    model->preparePrevious(current);
    // Preparing the previous item can lead to a different playlist being set. The next item is
    // prepared only if the playlist is still the one this call began with.
    if (playlist() == current) {
        model->prepareNext(current);
    } else {
        KRVNLog(this, "KRVNMediaRenderer: PLAYLIST CHANGED WHILE PREPARING PREVIOUS OR NEXT MEDIAITEM! THIS IS CAUSED BY "
                      "KRVNAsyncTask!");
    }
}

bool KRVNMediaRenderer::shouldDisplayLogo()
{
    const auto transportState = state_->transportState();
    // The logo is for an idle television only, so a playing, paused or loading one is left alone.
    if (transportState != KRVNRendererTransportStateStopped && transportState != KRVNRendererTransportStateNoMediaPresent)
        return false;
    const Item item = currentMediaItem();
    if (isSplashItem(item)) return false;
    if (mediaTypeOf(item) == KRVNMediaTypePhoto && isWorkaroundEnabled("XBMCPictureDisplayBug")) return false;
    const auto wrapper = controllerWrapper();
    // A stored playlist means that this renderer is about to take over a playback, and the logo
    // would get in its way.
    return !(wrapper && wrapper->storedPlaylistForMediaRenderer(shared_from_this()));
}

bool KRVNMediaRenderer::stopWithLogo()
{
    if (!shouldDisplayLogo()) return false;
    // The playlist goes first: without one, playOnAfterEnd() finds autoplay 0 and does not start
    // another item when the television stops.
    setMediaItemList(nullptr);
    const auto wrapper = controllerWrapper();
    // The logo item is empty in this program: the request becomes a stop.
    addPlaybackTask(wrapper ? wrapper->logoMediaItem() : nullptr, 4, nullptr);
    return true;
}

void KRVNMediaRenderer::resetRenderer()
{
    // Does not ask shouldDisplayLogo(), so a reset also goes ahead while the television is
    // playing.
    setMediaItemList(nullptr);
    const auto wrapper = controllerWrapper();
    addPlaybackTask(wrapper ? wrapper->logoMediaItem() : nullptr, 12, nullptr);
}

void KRVNMediaRenderer::stopRenderer()
{
    // Dropped before the stop is queued, so that the end of playback does not trigger repeat or
    // next.
    setMediaItemList(nullptr);
    addStopTask();
}

void KRVNMediaRenderer::haltPlayback()
{
    // A directly played item does not depend on the proxy and may run on. For a proxied one the
    // playback is replaced, but the playlist is kept, unlike in stopWithLogo().
    if (!isUsingProxy()) {
        KRVNLog(this, "NOT USING PROXY, NOT HALTING");
        return;
    }
    const auto wrapper = controllerWrapper();
    addPlaybackTask(wrapper ? wrapper->logoMediaItem() : nullptr, 4, nullptr);
}
