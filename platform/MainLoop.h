#pragma once

#include "platform/Clock.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace platform {

// The main thread's run loop: user interface, timers and notifications run here.
// post() never runs the task inside the call, also when called on the main thread.
// Every member may be called from any thread.
class MainLoop {
public:
    using Task = std::function<void()>;
    using Duration = std::chrono::nanoseconds;
    using TimerId = uint64_t; // 0 is never a valid id

    virtual ~MainLoop() = default;

    virtual void post(Task task) = 0;
    // One-shot task run after the delay; cancellable until it has started.
    virtual TimerId postAfter(Duration delay, Task task) = 0;
    // Task run every interval, the first time one interval from now, until cancelled.
    // Fire times do not drift: each is the previous one plus the interval.
    virtual TimerId addRepeatingTimer(Duration interval, Task task) = 0;
    // Cancels a pending or repeating timer; harmless for unknown or finished ids, and
    // safe from inside the timer's own task.
    virtual void cancelTimer(TimerId id) = 0;

    virtual bool isMainThread() const = 0;
    // Runs tasks and timers on the calling thread until stop().
    virtual void run() = 0;
    virtual void stop() = 0;
    // The clock the loop's timers follow.
    virtual const Clock& clock() const = 0;

    // The process's main loop (set by whoever runs it: the application or a test).
    // A loop is unset before it goes; once setMain() has returned, no thread is still
    // handing a task to the loop it replaced through postToMain() or runOnMain().
    static MainLoop* main();
    static void setMain(MainLoop* loop);
    // True on the main loop's thread; false when no main loop is set.
    static bool onMainThread();
    // Runs the task on the main loop: at once when already there, else posted.
    // Without a main loop the task runs on the calling thread.
    static void runOnMain(Task task);
    // Posts the task to the main loop, also from its own thread; without a main loop the
    // task runs on the calling thread. For threads that may outlive the loop (a server's
    // own thread stopping after its owner has gone), where main() and then post() could
    // reach a loop already destroyed.
    static void postToMain(Task task);
};

} // namespace platform
