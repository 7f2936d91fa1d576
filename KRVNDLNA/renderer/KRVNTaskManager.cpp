/*
 * Decides when each queued request of a renderer may start and what follows its end. A request is
 * enqueued, and runQueue() sets things going if it is alone; for a polled renderer this begins a
 * polling round, whose end in handleUpdateFinish() starts the front task. Task ends come back
 * through _taskDidFinish(), which moves the queue on or arms the timer for another round. Where
 * both locks are needed, lock_ is taken before queueMutex_.
 */
#include "KRVNDLNA/renderer/KRVNTaskManager.h"

#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/renderer/KRVNChangeVolumeTask.h"
#include "KRVNDLNA/renderer/KRVNInitializationTask.h"
#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNDLNA/renderer/KRVNPollingTask.h"
#include "KRVNDLNA/renderer/KRVNRendererMediaModel.h"
#include "KRVNDLNA/renderer/KRVNRendererServices.h"
#include "KRVNDLNA/renderer/KRVNSeekTask.h"
#include "KRVNDLNA/renderer/KRVNStopTask.h"
#include "KRVNDLNA/renderer/KRVNToggleMuteTask.h"
#include "KRVNDLNA/renderer/KRVNTogglePauseTask.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNMediaType.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"

#include <fmt/format.h>

#include <tuple>

namespace {

// A function-local static is built at first use, so a factory can be registered even while other
// static objects are still being set up.
std::mutex& factoryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Empty until setPlaybackTaskFactory() is called; read and written under factoryMutex().
KRVNTaskManager::PlaybackTaskFactory& playbackTaskFactory()
{
    static KRVNTaskManager::PlaybackTaskFactory factory;
    return factory;
}

// Parts of a text split at every "|".
std::vector<std::string> splitAtBar(const std::string& text)
{
    // The result has at least one part: "a|b" gives "a" and "b", "a||b" has an empty part in the
    // middle, and an empty text gives one empty part.
    std::vector<std::string> parts;
    size_t begin = 0;
    while (true) {
        const size_t bar = text.find('|', begin);
        parts.push_back(text.substr(begin, bar == std::string::npos ? std::string::npos : bar - begin));
        if (bar == std::string::npos) break;
        begin = bar + 1;
    }
    return parts;
}

// Flag of a playback request whose item is a file of the local network.
constexpr uint32_t kLocalNetworkFileFlag = 0x10;

} // namespace

KRVNTaskManager::KRVNTaskManager(const std::shared_ptr<KRVNMediaRenderer>& mediaRenderer)
    : mediaRenderer_(mediaRenderer)
{
}

KRVNTaskManager::~KRVNTaskManager()
{
    // A posted task end can keep the polling task alive longer than the manager, so it is marked
    // invalid and not just released.
    if (pollingTask_) pollingTask_->setIsValid(false);
    pollingTimer_.stop();
}

void KRVNTaskManager::setPlaybackTaskFactory(PlaybackTaskFactory factory)
{
    std::lock_guard lock(factoryMutex());
    playbackTaskFactory() = std::move(factory);
}

std::pair<std::string, std::string> KRVNTaskManager::playbackStartFailureAlert(const std::string& friendlyName)
{
    return {"Error occurred",
            fmt::format("There was a problem starting playback on {}. You may have to restart it and try again.",
                        friendlyName)};
}

// For other device types pollingTask_ stays null, which makes isPolled() false, and queued tasks
// then start without a polling round.
void KRVNTaskManager::initPollingTask()
{
    const auto renderer = mediaRenderer_.lock();
    if (renderer && renderer->rendererDevice() && renderer->rendererDevice()->mrType() == KRVNMediaRendererTypeUPnP)
        pollingTask_ = std::make_shared<KRVNPollingTask>(renderer);
}

bool KRVNTaskManager::isPolled() const
{
    const auto renderer = mediaRenderer_.lock();
    return pollingTask_ && renderer && renderer->isPolled();
}

// ---------------------------------------------------------------------------------------
// Queue

KRVNTaskManager::Task KRVNTaskManager::currentTask() const
{
    std::lock_guard lock(queueMutex_);
    return taskQueue_.empty() ? nullptr : taskQueue_.front();
}

// Returns a copy, so the caller can walk it while other threads change the queue.
std::vector<KRVNTaskManager::Task> KRVNTaskManager::taskQueue() const
{
    std::lock_guard lock(queueMutex_);
    return {taskQueue_.begin(), taskQueue_.end()};
}

std::vector<KRVNTaskManager::Task> KRVNTaskManager::deadTasks() const
{
    std::lock_guard lock(queueMutex_);
    return {deadTasks_.begin(), deadTasks_.end()};
}

void KRVNTaskManager::enqueue(const Task& task)
{
    std::lock_guard lock(queueMutex_);
    taskQueue_.push_back(task);
}

void KRVNTaskManager::moveCurrentToDeadTasks()
{
    std::lock_guard lock(queueMutex_);
    if (taskQueue_.empty()) return;
    // Ended tasks stay referenced for a while; with kDeadTasksKept at 2, a third one pushes out
    // the oldest.
    deadTasks_.push_back(taskQueue_.front());
    taskQueue_.pop_front();
    while (deadTasks_.size() > kDeadTasksKept) deadTasks_.pop_front();
}

// Spares the front task, which may be running already. With a pause at the front, then a seek and
// another pause, removing pauses leaves the first pause and the seek.
void KRVNTaskManager::removeTaskOfType(TaskType type)
{
    std::lock_guard lock(queueMutex_);
    if (taskQueue_.size() < 2) return;
    std::erase_if(taskQueue_, [&, first = taskQueue_.front().get()](const Task& task) {
        return task.get() != first && task->type() == type;
    });
}

bool KRVNTaskManager::taskOfTypeExists(TaskType type) const
{
    std::lock_guard lock(queueMutex_);
    return std::any_of(taskQueue_.begin(), taskQueue_.end(), [&](const Task& task) { return task->type() == type; });
}

void KRVNTaskManager::removeAllTasksButCurrent()
{
    // The dropped tasks are collected first and cleared after queueMutex_ is released, because
    // that mutex is not recursive and a call back into the queue would deadlock.
    std::vector<Task> dropped;
    {
        std::lock_guard lock(queueMutex_);
        while (taskQueue_.size() > 1) {
            dropped.push_back(taskQueue_[1]);
            taskQueue_.erase(taskQueue_.begin() + 1);
        }
    }
    for (const auto& task : dropped) task->clear();
    // If the current task has sent its actions it leaves too, so the queue is empty and the next
    // enqueued task is alone for runQueue().
    const Task current = currentTask();
    // A current task still sending its actions stays, invalid, until its next answer ends it.
    if (current && current->areActionsSent()) moveCurrentToDeadTasks();
}

void KRVNTaskManager::invalidateCurrentTask()
{
    // The task is marked but not removed; it keeps its place at the front until its end is handled
    // or removeAllTasksButCurrent() moves it.
    if (const Task current = currentTask()) current->setIsValid(false);
}

// ---------------------------------------------------------------------------------------
// Running

void KRVNTaskManager::startUpdate()
{
    if (isPolled()) {
        // A round under way is left alone; the current task starts at the end of the round.
        pollingTask_->startIfNotRunning(true);
        return;
    }
    // Without polling there is no round to wait for, so the front task is asked to start right
    // here; an empty queue does nothing.
    if (const Task current = currentTask()) current->startIfNotRunning(false);
}

void KRVNTaskManager::runQueue()
{
    size_t size = 0;
    {
        std::lock_guard lock(queueMutex_);
        size = taskQueue_.size();
    }
    // Called after an enqueue, so a size of 1 means the new task is at the front. With 2 or more,
    // another task is ahead, and handleQueueTaskFinish() goes on to the next when that one ends.
    if (size == 1) startUpdate();
}

void KRVNTaskManager::actionsSent()
{
    // Set before polling starts, so the rounds that follow come every 0.1 seconds even if the idle
    // 5 seconds were in force.
    pollingInterval_.store(kActivePollingInterval);
    startUpdate();
}

void KRVNTaskManager::taskDidFinish(const Task& task)
{
    if (!task) return;
    // Always later on the main loop, never inside the caller; the closure keeps the task.
    auto end = [weak = weak_from_this(), task] {
        if (auto self = weak.lock()) self->_taskDidFinish(task);
    };
    if (platform::MainLoop* loop = platform::MainLoop::main()) {
        loop->post(std::move(end));
    } else {
        KRVNLog(this, "ERROR: no main loop; task end handled on the calling thread");
        end();
    }
}

void KRVNTaskManager::_taskDidFinish(const Task& task)
{
    // The lock has to be recursive: handleUpdateFinish() and checkFinished() take it again within
    // this call.
    std::lock_guard lock(lock_);
    if (task == pollingTask_) {
        handleUpdateFinish(task);
    } else {
        setPollingIntervalFromCurrentItem();
        handleQueueTaskFinish(task);
    }
    // Checked after the queue has moved on, so a task that is still waiting delays the finish.
    if (finishing()) checkFinished();
}

void KRVNTaskManager::handleQueueTaskFinish(const Task& task)
{
    // A task can end after removeAllTasksButCurrent() has already moved it out; without this
    // comparison its end would throw out the newer task now at the front.
    if (currentTask() == task) moveCurrentToDeadTasks();
    if (currentTask()) {
        startUpdate();
        return;
    }
    const auto renderer = mediaRenderer_.lock();
    // A logout waits for its stop: the renderer is finished here once the stop has ended and
    // nothing else is queued.
    if (task->type() == TaskTypeStop && renderer && renderer->loggingOut()) renderer->finish();
}

void KRVNTaskManager::handleUpdateFinish(const Task& pollingTask)
{
    std::lock_guard lock(lock_);
    pollingTask->clear();
    const Task current = currentTask();
    // With nothing queued, polling simply goes on, at the pace that suits the current media.
    if (!current) {
        setPollingIntervalFromCurrentItem();
        startPollingTimer();
        return;
    }
    // The front task has been waiting for this round to end. The timer is stopped before the task
    // starts, so that no round falls among its actions; actionsSent() sets polling going again.
    if (!current->isRunning()) {
        stopPollingTimer();
        if (const auto renderer = mediaRenderer_.lock()) renderer->setTaskToFinish(current->type());
        current->startIfNotRunning(false);
        return;
    }
    // The task has sent its actions and its effect is awaited, so another round is armed. If the
    // polling task was refused as unauthorized, the renderer is finished instead.
    if (current->areActionsSent()) {
        if (pollingTask_ && pollingTask_->isTaskGotUnauthorizedError()) {
            stopPollingTimer();
            if (const auto renderer = mediaRenderer_.lock()) renderer->finish();
        } else {
            startPollingTimer();
        }
    }
    // A running task that has not sent its actions yet: polling rests until it has.
}

// ---------------------------------------------------------------------------------------
// Requests

void KRVNTaskManager::addInitTask()
{
    std::lock_guard lock(lock_);
    // Init tasks exist for polled renderers; for others the request has no effect.
    if (!isPolled()) return;
    const auto renderer = mediaRenderer_.lock();
    enqueue(std::make_shared<KRVNInitializationTask>(renderer));
    runQueue();
}

void KRVNTaskManager::addPlaybackTask(const Item& item, uint32_t withFlags, const Options& andOptions)
{
    std::lock_guard lock(lock_);
    KRVNLog(this, "add playback task from taskManager");
    if (!item) {
        KRVNLog(this, "Attempt to add a playback task without a media item. Adding stop taks instead");
        addStopTaskLocked();
        return;
    }
    // The factory is copied under its mutex and called after the mutex is released, so it may run
    // long or even register another factory without a deadlock.
    PlaybackTaskFactory factory;
    {
        std::lock_guard factoryLock(factoryMutex());
        factory = playbackTaskFactory();
    }
    const auto renderer = mediaRenderer_.lock();
    // Tested before the queue is touched, so a request dropped here leaves the waiting and running
    // tasks as they were.
    if (!factory || !renderer) {
        KRVNLog(this, "ERROR: no playback task can be made; the playback request is dropped");
        return;
    }
    pollingInterval_.store(kActivePollingInterval);
    const Task current = currentTask();
    // Marked before the clear-out below, since a current task that has not sent its actions stays
    // in the queue. An init task is exempt and keeps its validity.
    if (current && current->type() != TaskTypeInit) current->setIsValid(false);
    removeAllTasksButCurrent();
    const auto model = KRVNRendererMediaModel::current();
    // Adds the flag without losing the caller's: 0x01 becomes 0x11 for a local network file.
    // Without a model the flags pass unchanged.
    const uint32_t flags = withFlags | (model && model->isLocalNetworkFile(item) ? kLocalNetworkFileFlag : 0u);
    const Task task = factory(renderer, item, flags, andOptions);
    if (!task) {
        KRVNLog(this, "ERROR: the playback task could not be made");
        return;
    }
    // The television is told to play something else: what the last play opened for it ends.
    if (const Task replaced = std::exchange(streamTask_, task)) replaced->closeStreamContexts(true);
    enqueue(task);
    runQueue();
}

void KRVNTaskManager::addStopTask()
{
    std::lock_guard lock(lock_);
    addStopTaskLocked();
}

// Expects lock_ to be held; serves addStopTask() and also a playback request that came without an
// item.
void KRVNTaskManager::addStopTaskLocked()
{
    const auto renderer = mediaRenderer_.lock();
    if (!renderer) return;
    invalidateCurrentTask();
    removeAllTasksButCurrent();
    // streamTask_ is kept, not reset, so that a later playback request can still close whatever
    // this call leaves open.
    if (streamTask_) streamTask_->closeStreamContexts(false);
    enqueue(std::make_shared<KRVNStopTask>(renderer));
    runQueue();
}

void KRVNTaskManager::addSeekTask(double seconds)
{
    std::lock_guard lock(lock_);
    const auto renderer = mediaRenderer_.lock();
    if (!renderer) return;
    auto task = std::make_shared<KRVNSeekTask>(renderer);
    // The position has to be in place before enqueue(), because from then on another thread may
    // start the task from the front of the queue. Seeks are not merged: two in a row both wait
    // their turn.
    task->setSeekPosition(seconds);
    enqueue(task);
    runQueue();
}

void KRVNTaskManager::addChangeVolumeTask(float volume)
{
    std::lock_guard lock(lock_);
    const auto renderer = mediaRenderer_.lock();
    if (!renderer) return;
    auto task = std::make_shared<KRVNChangeVolumeTask>(renderer);
    // As with a seek, the target is set before other threads can see the task, and volume requests
    // are not merged.
    task->setTargetVolume(volume);
    enqueue(task);
    runQueue();
}

// Example: with a seek running and a pause waiting, another pause request leaves just the seek.
// With the pause itself running, the request changes nothing.
void KRVNTaskManager::toggleTask(TaskType type, const std::function<Task()>& make, bool touchUpdateTime)
{
    std::lock_guard lock(lock_);
    // A second request cancels the waiting one; one that finds only the running task is dropped.
    if (taskOfTypeExists(type)) {
        removeTaskOfType(type);
        return;
    }
    // Held until the method returns, so that make(), which locks mediaRenderer_ again, still finds
    // the renderer.
    const auto renderer = mediaRenderer_.lock();
    if (!renderer) return;
    if (touchUpdateTime) renderer->setLastStateUpdateTimeToNow();
    enqueue(make());
    runQueue();
}

void KRVNTaskManager::addPauseTask()
{
    toggleTask(TaskTypePause, [this] { return std::make_shared<KRVNTogglePauseTask>(mediaRenderer_.lock()); }, true);
}

void KRVNTaskManager::addToggleMuteTask()
{
    toggleTask(TaskTypeMute, [this] { return std::make_shared<KRVNToggleMuteTask>(mediaRenderer_.lock()); }, false);
}

void KRVNTaskManager::addUpdateTask()
{
    // Queues nothing, despite the name: it asks for a polling round or, without polling, for the
    // front task to start.
    startUpdate();
}

// ---------------------------------------------------------------------------------------
// Errors

void KRVNTaskManager::handleErrorInTask(const Task& task, TaskErrorKind type, int64_t code,
                                        const std::string& description)
{
    (void)type;
    if (!task) return;
    KRVNLog(this, "task error (code: {}): {}", code, description);
    const auto renderer = mediaRenderer_.lock();
    const auto device = renderer ? renderer->rendererDevice() : nullptr;
    // Failures with code 0 are counted on the task. For a device with "Y2013" in its productCap,
    // counts 1 to 4 just add up; the fifth is treated as a refused connection and the count starts
    // again at 0.
    if (code == 0) {
        const int count = task->actionFailureCount() + 1;
        task->setActionFailureCount(count);
        const std::string productCap = device ? device->productCap().value_or("") : "";
        if (productCap.find("Y2013") != std::string::npos && count > 4) {
            task->setIsTaskGotUnauthorizedError(true);
            task->setActionFailureCount(0);
        }
    }
    if (code == 401 && description == "Unauthorized") task->setIsTaskGotUnauthorizedError(true);

    if (device && device->host()) KRVNRendererServices::current()->closeAllConnectionsFromHost(*device->host());
    // A play that failed leaves nothing to stream.
    task->closeStreamContexts(true);

    const std::vector<std::string> parts = splitAtBar(description);
    const bool playback = task->type() == TaskTypePlayback;
    std::string title;
    std::optional<std::string> message;
    // With a bar, the first part is the title and the last the message, so "A|B|C" shows A and C.
    // Without one, a failed playback gets the standard alert, and other tasks get no message and
    // hence no alert.
    if (parts.size() < 2) {
        title = "Error occurred";
        if (playback) {
            std::tie(title, message) = playbackStartFailureAlert(device ? device->friendlyName().value_or("") : "");
        }
    } else {
        title = parts.front();
        message = parts.back();
    }
    KRVNLog(this, "TASK ERROR, message shown to the user: {}", message.value_or("(null)"));

    // Holds the renderer weakly and the texts as copies, so a waiting alert neither keeps the
    // renderer alive nor depends on this call's variables.
    auto tell = [weakRenderer = std::weak_ptr(renderer), playback, title, message] {
        if (playback) {
            if (const auto owner = weakRenderer.lock()) owner->forwardErrorToEnclosingApp(6);
        }
        if (message) KRVNCommon::showAlertWithType(1, title, message);
    };
    if (platform::MainLoop* loop = platform::MainLoop::main()) {
        loop->post(std::move(tell));
    } else {
        tell();
    }
    // A failed task ends the same way as a successful one, so the queue moves on to the next
    // request.
    taskDidFinish(task);
}

// ---------------------------------------------------------------------------------------
// Polling timer

void KRVNTaskManager::setPollingTimeInteval(int32_t mediaType)
{
    // Unknown media and photos are polled every 5 seconds, everything else every 0.1 seconds.
    const bool idle = mediaType == KRVNMediaTypeUnknown || mediaType == KRVNMediaTypePhoto;
    pollingInterval_.store(idle ? kIdlePollingInterval : kActivePollingInterval);
}

void KRVNTaskManager::setPollingIntervalFromCurrentItem()
{
    const auto renderer = mediaRenderer_.lock();
    // A renderer that is gone counts as unknown media and so gives the idle interval.
    setPollingTimeInteval(renderer ? renderer->currentMediaType() : KRVNMediaTypeUnknown);
}

void KRVNTaskManager::startPollingTimer()
{
    // The pending timeout is stopped even when finishing() then prevents a new one, so no further
    // timed round comes during the finish.
    invalidateTimer();
    if (finishing()) return;
    // The interval is read when the timer is armed; a later change counts from the next arming.
    // The weak reference keeps the timer from holding the manager alive.
    pollingTimer_.start(pollingInterval_.load(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pollingTimerTimeOut();
    });
}

void KRVNTaskManager::stopPollingTimer()
{
    // This is what sets it apart from invalidateTimer(), which leaves the polling task valid and
    // therefore serves for re-arming.
    if (pollingTask_) pollingTask_->setIsValid(false);
    invalidateTimer();
}

void KRVNTaskManager::invalidateTimer()
{
    pollingTimer_.stop();
}

void KRVNTaskManager::pollingTimerTimeOut()
{
    startUpdate();
}

// ---------------------------------------------------------------------------------------
// Finishing

void KRVNTaskManager::checkFinished()
{
    std::lock_guard lock(lock_);
    const auto renderer = mediaRenderer_.lock();
    if (!renderer) return;
    if (pollingTask_ && pollingTask_->isTaskGotUnauthorizedError()) {
        const auto device = renderer->rendererDevice();
        std::string name = device ? device->friendlyName().value_or("") : "";
        // Used for a missing or empty friendly name, so the notification does not carry an empty
        // one.
        if (name.empty()) name = "Denied the permission on your TV by mistake!";
        const std::string productCap = device ? device->productCap().value_or("") : "";
        platform::NotificationCenter::defaultCenter().post(platform::Notification{
            kUnauthorizedDeviceNotification, shared_from_this(),
            nlohmann::json{{"ErrorCode", 401}, {"DeviceFriendlyName", name}, {"DeviceProductCap", productCap}}});
        KRVNLog(this, "Received 401 Unauthorized!! User denied the connection!!!");
        // Reset once announced, so that later checks during the same finish do not post the
        // notification again.
        pollingTask_->setIsTaskGotUnauthorizedError(false);
    }
    // Read in a scope of its own, so that queueMutex_ is free again before the renderer is called.
    bool empty = false;
    {
        std::lock_guard queueLock(queueMutex_);
        empty = taskQueue_.empty();
    }
    // Needs both an empty queue and no polling round under way. Otherwise nothing is lost: while
    // finishing, _taskDidFinish() checks again after each task end.
    if (empty && !(pollingTask_ && pollingTask_->isRunning())) renderer->finished();
}
