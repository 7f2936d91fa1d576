/*
 * Plays the two ends of a renderer conversation for tests: a TV that answers actions from scripted
 * state, and a playback task that drives a renderer until it plays. Each TV action goes through
 * one helper, which records the call at once and posts the reply or fault to the main loop, so a
 * caller hears nothing before its call returns. State such as the URI, transport state and volume
 * changes only when a successful reply runs. The task chains its steps through result callbacks,
 * then waits for a device state notification to finish.
 */
#include "tests/KRVNDLNA/renderer/RendererTestDoubles.h"

#include "KRVNModel/KRVNRendererDeviceState.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "tests/KRVNDLNA/renderer/TestMediaModel.h"

#include "platform/MainLoop.h"

#include <fmt/format.h>

#include <algorithm>

namespace tavtest {

// Returns whether the action counts as sent, not whether it succeeded; success or failure reaches
// the task later. The answers capture the TV itself, so it must outlive replies still waiting for
// a live task.
bool ScriptedTV::act(const std::string& name, const std::string& written, const Task& task,
                     std::function<void(KRVNRendererActionTask&)> answer)
{
    std::optional<Fault> fault;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(written);
        const auto* loop = platform::MainLoop::main();
        // Taking the metadata out leaves the pending slot empty, so a later Play is not recorded
        // with the metadata of an earlier SetAVTransportURI. The time is 0 when there is no main
        // loop.
        sent_.push_back({written, std::exchange(pendingMetadata_, std::string()),
                         loop ? static_cast<int64_t>(loop->clock().nowNanos()) : 0});
        // A queued fault is used up by this call even if the action then turns out to be unsent or
        // unanswered.
        if (auto queued = queued_.find(name); queued != queued_.end() && !queued->second.empty()) {
            fault = queued->second.front();
            queued->second.erase(queued->second.begin());
        }
    }
    // The call is already recorded here, so a refused action still shows up in calls() and
    // count().
    if (notSent.count(name)) return false;
    if (unanswered.count(name)) {
        // The weak pointer keeps the timer from extending the task's life; a task released within
        // the 60 seconds gets no timeout.
        platform::MainLoop::main()->postAfter(std::chrono::seconds(60), [weak = std::weak_ptr(task)] {
            if (const auto held = weak.lock()) held->handleTimeout();
        });
        return true;
    }
    // Queued faults come before the standing one. With A and B queued for Play and C standing,
    // three Plays fail with A, B and C in turn.
    if (!fault) {
        if (const auto found = faults.find(name); found != faults.end()) fault = found->second;
    }
    // Like the action layer: a released task hears nothing, an invalid one hears that it is.
    platform::MainLoop::main()->post([weak = std::weak_ptr(task), fault, answer = std::move(answer)] {
        const auto held = weak.lock();
        if (!held) return;
        // The fault is tested before validity, so an invalid task with a scripted fault hears the
        // error instead.
        if (fault) {
            held->handleError(fault->code, fault->description);
        } else if (!held->isValid()) {
            held->handleTaskInvalid();
        } else {
            held->setActionFailureCount(0);
            answer(*held);
        }
    });
    return true;
}

bool ScriptedTV::SetAVTransportURI(const Device&, const Task& task, const std::string& uri, const std::string& metadata)
{
    {
        std::lock_guard lock(mutex_);
        // Kept aside because the recorded text holds only the URI; act() moves it into the sent
        // record.
        pendingMetadata_ = metadata;
    }
    return act("SetAVTransportURI", "SetAVTransportURI " + uri, task, [this, uri](KRVNRendererActionTask& t) {
        trackURI = uri;
        transportState = "STOPPED";
        t.onSetAVTransportURIResult();
    });
}

bool ScriptedTV::Play(const Device&, const Task& task)
{
    return act("Play", "Play", task, [this](KRVNRendererActionTask& t) {
        // The test chooses the state reached through playState, so a Play can succeed without the
        // TV reporting that it plays.
        transportState = playState;
        t.onPlayResult();
    });
}

bool ScriptedTV::Stop(const Device&, const Task& task)
{
    return act("Stop", "Stop", task, [this](KRVNRendererActionTask& t) {
        transportState = "STOPPED";
        t.onStopResult();
    });
}

bool ScriptedTV::Pause(const Device&, const Task& task)
{
    return act("Pause", "Pause", task, [this](KRVNRendererActionTask& t) {
        transportState = "PAUSED_PLAYBACK";
        t.onPauseResult();
    });
}

bool ScriptedTV::Seek(const Device&, const Task& task, float position)
{
    return act("Seek", fmt::format("Seek {}", position), task, [this, position](KRVNRendererActionTask& t) {
        trackPosition = position;
        t.onSeekResult();
    });
}

bool ScriptedTV::GetTransportInfo(const Device&, const Task& task)
{
    return act("GetTransportInfo", "GetTransportInfo", task, [this](KRVNRendererActionTask& t) {
        // Read when the reply runs, so changes made between the call and its reply are reported.
        t.onGetTransportInfoResult(transportState, transportStatus, 1);
    });
}

bool ScriptedTV::GetPositionInfo(const Device&, const Task& task)
{
    return act("GetPositionInfo", "GetPositionInfo", task, [this](KRVNRendererActionTask& t) {
        t.onGetPositionInfoResult(1, trackURI, trackMetadata, trackDuration, trackPosition);
    });
}

bool ScriptedTV::GetMediaInfo(const Device&, const Task& task)
{
    return act("GetMediaInfo", "GetMediaInfo", task,
               [this](KRVNRendererActionTask& t) { t.onGetMediaInfoResultCurrentURI(trackURI, trackMetadata); });
}

bool ScriptedTV::SetVolume(const Device&, const Task& task, float level)
{
    return act("SetVolume", fmt::format("SetVolume {}", level), task, [this, level](KRVNRendererActionTask& t) {
        volume = level;
        t.onSetVolumeResult();
    });
}

bool ScriptedTV::SetMute(const Device&, const Task& task, bool mute)
{
    return act("SetMute", fmt::format("SetMute {}", mute), task, [this, mute](KRVNRendererActionTask& t) {
        muted = mute;
        t.onSetMuteResult();
    });
}

bool ScriptedTV::GetVolume(const Device&, const Task& task)
{
    return act("GetVolume", "GetVolume", task, [this](KRVNRendererActionTask& t) { t.onGetVolumeResult(volume); });
}

bool ScriptedTV::GetMute(const Device&, const Task& task)
{
    return act("GetMute", "GetMute", task, [this](KRVNRendererActionTask& t) { t.onGetMuteResult(muted); });
}

bool ScriptedTV::GetProtocolInfo(const Device&, const Task& task)
{
    // A successful reply only resets the failure count and calls no result handler; scripted
    // faults still arrive.
    return act("GetProtocolInfo", "GetProtocolInfo", task, [](KRVNRendererActionTask&) {});
}

std::vector<std::string> ScriptedTV::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

size_t ScriptedTV::count(const std::string& action) const
{
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& call) {
        // The added space keeps whole action names apart: "Seek" matches "Seek 12.5", but "Set"
        // does not match "SetMute true".
        return call == action || call.starts_with(action + " ");
    }));
}

void ScriptedTV::clearCalls()
{
    std::lock_guard lock(mutex_);
    calls_.clear();
    sent_.clear();
}

std::vector<ScriptedTV::Sent> ScriptedTV::sent() const
{
    std::lock_guard lock(mutex_);
    return sent_;
}

void ScriptedTV::queueFaults(const std::string& action, std::vector<Fault> next)
{
    std::lock_guard lock(mutex_);
    auto& queue = queued_[action];
    // Appends, so repeated calls extend the script, and each later action of that name takes one
    // fault from the front.
    queue.insert(queue.end(), next.begin(), next.end());
}

size_t RecordingServices::count(const std::string& event) const
{
    std::lock_guard lock(mutex_);
    // Matches the whole event text, unlike the TV's count, which also accepts an action followed
    // by arguments.
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
}

TestPlaybackTask::TestPlaybackTask(const std::shared_ptr<KRVNMediaRenderer>& renderer, KRVNMediaRenderer::Item item,
                                   uint32_t flags)
    : KRVNMediaRendererTask(renderer), item_(std::move(item)), flags_(flags)
{
}

TestPlaybackTask::~TestPlaybackTask() = default;

void TestPlaybackTask::start()
{
    KRVNMediaRendererTask::start();
    const auto mediaRenderer = renderer();
    if (!mediaRenderer) return;
    // Test items behind the test model; real media items behind the program's own model.
    const bool testItem = dynamic_cast<TestMediaModel*>(KRVNRendererMediaModel::current().get()) != nullptr;
    const std::string uri = testItem ? TestMediaModel::of(item_)->uri : item_->uri().value_or("");
    mediaRenderer->setLastRequestedURI(uri);
    mediaRenderer->setLastRequestedMediaItem(item_);
    // Registered before the first action goes out, so no state change that follows it is missed.
    // The weak capture keeps the observer from holding the task alive.
    watch_ = platform::NotificationCenter::defaultCenter().addObserver(
        KRVNMediaRenderer::kDeviceStateChangedNotification,
        [weak = weak_from_this()](const platform::Notification&) {
            if (auto self = std::static_pointer_cast<TestPlaybackTask>(weak.lock())) self->stateChanged();
        },
        platform::NotificationCenter::Delivery::PostingThread);
    countAction();
    mediaRenderer->setAVTransportURI(shared_from_this(), uri, "");
}

void TestPlaybackTask::onSetAVTransportURIResult()
{
    if (const auto mediaRenderer = renderer()) {
        countAction();
        // Play is sent only once the URI is accepted, so a failed SetAVTransportURI never leads to
        // a Play from here.
        mediaRenderer->play(shared_from_this());
    }
}

void TestPlaybackTask::onPlayResult()
{
    // Marks the sequence complete but does not finish the task; that takes a later state
    // notification.
    actionsSent();
}

void TestPlaybackTask::stateChanged()
{
    const auto mediaRenderer = renderer();
    if (!mediaRenderer || ended_) return;
    const bool playing = mediaRenderer->state()->transportState() == KRVNRendererTransportStatePlaying;
    // Playing counts only after both actions are done, so a renderer still playing something
    // earlier does not end the task. An invalid task ends at the next notification whatever the
    // state.
    if ((playing && areActionsSent()) || !isValid()) {
        // Set before finishing, so a notification raised during taskDidFinish() returns early
        // instead of finishing twice.
        ended_ = true;
        taskDidFinish();
    }
}

} // namespace tavtest
