#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNDLNA/renderer/KRVNMainLoopTimer.h"
#include "KRVNDLNA/renderer/KRVNTaskType.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class KRVNMediaItem;
class KRVNMediaRenderer;
class KRVNMediaRendererTask;
class KRVNPlaybackOptions;
class KRVNPollingTask;

// Runs the requests of one media renderer one at a time. Requests arrive as tasks and wait
// in a first-in, first-out queue whose first element is the current task. For a polled
// renderer (a DLNA television) the manager also runs the polling task: a queued task
// starts only after a polling round has ended, and once a task has sent its actions the
// manager polls again at once and then every polling interval, so that the renderer sees
// the effect. Playback and stop requests replace what waits; pause and mute requests
// toggle (a second one cancels a waiting first). Every error a task reports is logged,
// may be shown to the user (a description "title|message" is split at "|"), closes the
// television's media-proxy connections and ends the task. A television that refuses the
// connection is finished and announced ("RendererUnauthorizedDeviceNotification").
//
// The manager keeps the last playback task after it has ended, as the holder of the streams
// it opened on the local server for the television: a new playback request closes them
// all, a stop request closes its remote HLS streams (the mirror stream ends with the
// mirroring session), and a playback task that fails closes its own.
//
// Locks: `lock_` (recursive) serialises requests and task ends, which run on the main
// loop; the queue itself is guarded by a small lock of its own that is never held while
// calling out, so the paths that run on UPnP threads (actionsSent, startUpdate, error
// reports) read the head of the queue without ever waiting for `lock_`.
class KRVNTaskManager : public std::enable_shared_from_this<KRVNTaskManager> {
public:
    using Task = std::shared_ptr<KRVNMediaRendererTask>;
    using Item = std::shared_ptr<KRVNMediaItem>;
    using Options = std::shared_ptr<KRVNPlaybackOptions>;
    // Makes the playback task of a request (the flags already carry 0x10 for an item that
    // is a file of the local network).
    using PlaybackTaskFactory = std::function<Task(const std::shared_ptr<KRVNMediaRenderer>& renderer,
                                                   const Item& item, uint32_t flags, const Options& options)>;

    static constexpr const char* kUnauthorizedDeviceNotification = KRVNNotificationNames::kRendererUnauthorizedDeviceNotification;
    static constexpr double kActivePollingInterval = 0.1;
    static constexpr double kIdlePollingInterval = 5.0;
    static constexpr size_t kDeadTasksKept = 2;

    explicit KRVNTaskManager(const std::shared_ptr<KRVNMediaRenderer>& mediaRenderer);
    ~KRVNTaskManager();
    KRVNTaskManager(const KRVNTaskManager&) = delete;
    KRVNTaskManager& operator=(const KRVNTaskManager&) = delete;

    // The maker of playback tasks for every renderer; without one, a playback request is
    // logged as an error and queues nothing.
    static void setPlaybackTaskFactory(PlaybackTaskFactory factory);
    // The alert (title, message) of a playback that did not start on the named television.
    static std::pair<std::string, std::string> playbackStartFailureAlert(const std::string& friendlyName);

    // Creates the polling task when the renderer's device is a DLNA renderer (mrType 1).
    void initPollingTask();

    // --- Requests ---
    void addInitTask();
    void addPlaybackTask(const Item& item, uint32_t withFlags, const Options& andOptions);
    void addStopTask();
    void addSeekTask(double seconds);
    void addChangeVolumeTask(float volume);
    void addPauseTask();
    void addToggleMuteTask();
    void addUpdateTask();

    // --- From the tasks (any thread) ---
    void actionsSent();
    void taskDidFinish(const Task& task);
    void handleErrorInTask(const Task& task, TaskErrorKind type, int64_t code, const std::string& description);

    // --- From the renderer ---
    bool finishing() const { return finishing_.load(); }
    void setFinishing(bool value) { finishing_.store(value); }
    void stopPollingTimer();
    void startPollingTimer();
    void setPollingTimeInteval(int32_t mediaType);
    void invalidateCurrentTask();
    void removeAllTasksButCurrent();
    void checkFinished();
    Task currentTask() const;

    // --- Inspection ---
    std::vector<Task> taskQueue() const;
    std::vector<Task> deadTasks() const;
    std::shared_ptr<KRVNPollingTask> pollingTask() const { return pollingTask_; }
    double pollingInterval() const { return pollingInterval_.load(); }
    bool isPollingTimerArmed() const { return pollingTimer_.isArmed(); }

    // --- Internal steps (named for the log) ---
    void startUpdate();
    void runQueue();
    void _taskDidFinish(const Task& task);
    void handleQueueTaskFinish(const Task& task);
    void handleUpdateFinish(const Task& pollingTask);
    void moveCurrentToDeadTasks();
    void removeTaskOfType(TaskType type);
    bool taskOfTypeExists(TaskType type) const;
    void invalidateTimer();
    void pollingTimerTimeOut();

private:
    bool isPolled() const;
    void enqueue(const Task& task);
    void addStopTaskLocked();
    void toggleTask(TaskType type, const std::function<Task()>& make, bool touchUpdateTime);
    void setPollingIntervalFromCurrentItem();

    std::weak_ptr<KRVNMediaRenderer> mediaRenderer_;
    mutable std::recursive_mutex lock_;
    mutable std::mutex queueMutex_;
    std::deque<Task> taskQueue_;
    std::deque<Task> deadTasks_;
    Task streamTask_; // guarded by lock_
    std::shared_ptr<KRVNPollingTask> pollingTask_;
    std::atomic<bool> finishing_{false};
    std::atomic<double> pollingInterval_{kActivePollingInterval};
    KRVNMainLoopTimer pollingTimer_;
};
