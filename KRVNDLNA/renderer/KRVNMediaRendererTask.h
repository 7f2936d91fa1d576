#pragma once

#include "KRVNDLNA/renderer/KRVNMainLoopTimer.h"
#include "KRVNDLNA/renderer/KRVNTaskType.h"
#include "KRVNDLNA/upnp/KRVNRendererActionTask.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class KRVNMediaRenderer;
class KRVNTaskManager;

// One request a media renderer carries out on its television: it sends one UPnP AV action
// at a time through the renderer's senders, hears each answer through a result hook, and
// tells its task manager when it has sent its actions, when it has ended and when it has
// failed. Subclasses override taskType, start (calling this class's start first) and the
// result hooks of the actions they send.
//
// A task holds its renderer and manager weakly: the renderer owns the manager, which owns
// the queued tasks. Answers arrive on the UPnP runtime's threads; a task has at most one
// action outstanding, so its hooks never run concurrently with each other.
class KRVNMediaRendererTask : public KRVNRendererActionTask,
                              public std::enable_shared_from_this<KRVNMediaRendererTask> {
public:
    explicit KRVNMediaRendererTask(const std::shared_ptr<KRVNMediaRenderer>& mediaRenderer);
    ~KRVNMediaRendererTask() override;
    KRVNMediaRendererTask(const KRVNMediaRendererTask&) = delete;
    KRVNMediaRendererTask& operator=(const KRVNMediaRendererTask&) = delete;

    // --- For the task manager ---
    // The base part of every start: actions not sent, the state counter one up.
    virtual void start();
    // Starts the task unless it is running; the check and the claim are one step, so
    // two threads never start one task twice. `clearFirst` clears it before (the polling
    // task between rounds).
    bool startIfNotRunning(bool clearFirst);
    // Stops the response timer; actions sent, valid again, counter 0.
    void clear();
    TaskType type() const { return static_cast<TaskType>(taskType().value_or(TaskTypeUnknown)); }
    std::string taskTypeString() const;
    bool isRunning() const { return taskState_.load() != 0; }
    bool isValid() const override { return isValid_.load(); }
    void setIsValid(bool value) { isValid_.store(value); }
    bool areActionsSent() const { return areActionsSent_.load(); }
    uint64_t taskState() const { return taskState_.load(); }
    void setTaskState(uint64_t value) { taskState_.store(value); }
    bool isTaskGotUnauthorizedError() const { return unauthorized_.load(); }
    void setIsTaskGotUnauthorizedError(bool value) { unauthorized_.store(value); }
    int actionFailureCount() const { return actionFailureCount_.load(); }
    void setActionFailureCount(int count) override { actionFailureCount_.store(count); }
    std::string lastActionSent() const;
    double actionResponseInterval() const;
    std::shared_ptr<KRVNMediaRenderer> renderer() const { return mediaRenderer_.lock(); }
    std::shared_ptr<KRVNControlledRenderer> mediaRenderer() const override;
    std::shared_ptr<KRVNTaskManager> taskManager() const { return taskManager_.lock(); }
    // "<KRVNSeekTask: 0x…, valid>" or "…, INVALID>".
    std::string description() const override;
    // Closes the streams the task opened on the local server for its television (a playback
    // task's stream contexts; other tasks open none): the remote HLS ones, and with
    // `mirrorToo` the live mirror stream's as well. Streams the task opens afterwards are
    // closed as soon as they are made.
    virtual void closeStreamContexts(bool mirrorToo) { (void)mirrorToo; }

    // --- For the renderer's senders, before every action ---
    // Names the action (with its info) and arms the response timer with the renderer's
    // timeout for it.
    void setNextAction(int action, const std::optional<std::string>& info);

    // --- For the UPnP action layer ---
    std::optional<int> taskType() const override { return TaskTypeUnknown; }
    void handleError(int code, const std::string& description) override;
    void handleActionResponseError(int code, const std::string& description) override;
    void handleTimeout() override;
    void handleTaskInvalid() override;

    // --- For the task itself and its subclasses ---
    void actionsSent();
    virtual void startActionResponseTimer(double seconds);
    void stopActionResponseTimer();
    virtual void actionResponseTimeout();
    // Adds one to the state counter (one per action sent).
    void countAction() { taskState_.fetch_add(1); }
    // Tells the task manager that this task has ended (handled later on the main loop).
    void taskDidFinish();
    // Reports an error to the task manager, which ends the task.
    void reportError(TaskErrorKind kind, int64_t code, const std::string& description);

protected:
    // The class name written by description().
    virtual const char* className() const { return "KRVNMediaRendererTask"; }

private:
    std::weak_ptr<KRVNMediaRenderer> mediaRenderer_;
    std::weak_ptr<KRVNTaskManager> taskManager_;
    mutable std::mutex mutex_;
    std::atomic<uint64_t> taskState_{0};
    std::atomic<bool> isValid_{true};
    std::atomic<bool> areActionsSent_{false};
    std::atomic<bool> unauthorized_{false};
    std::atomic<int> actionFailureCount_{0};
    bool claimed_ = false; // the counter already holds the start's step (guarded by mutex_)
    std::string lastActionSent_;
    double actionResponseInterval_ = 0;
    KRVNMainLoopTimer actionResponseTimer_;
};
