#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// One unit of work of the UPnP runtime, run on a thread of its own by PLT_TaskManager.
// Abort() asks it to end soon; the task checks IsAborting() and Wait() returns early.
class PLT_Task {
public:
    virtual ~PLT_Task() = default;

    void Run() { DoRun(); }
    void Abort();
    bool IsAborting() const { return aborting_.load(); }
    const std::atomic<bool>& AbortFlag() const { return aborting_; }
    // Whether it goes ahead of the waiting tasks that do not (PLT_TaskManager): started so, or
    // hastened while it waited.
    void MarkUrgent() { urgent_.store(true); }
    bool IsUrgent() const { return urgent_.load(); }

protected:
    virtual void DoRun() = 0;
    // Called once by Abort() on the aborting thread, to wake the task from a blocking wait.
    virtual void DoAbort() {}
    // Sleeps up to the duration; false when the task was aborted.
    bool Wait(std::chrono::nanoseconds duration);

private:
    std::atomic<bool> aborting_{false};
    std::atomic<bool> urgent_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};
