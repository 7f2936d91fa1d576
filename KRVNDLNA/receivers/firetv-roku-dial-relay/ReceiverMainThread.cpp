/*
 * Runs work on the main loop, either queued and left to itself or with the caller blocked until it
 * is done. In the waiting form both threads share a small record, and whoever claims it first, the
 * loop or the caller at its limit, decides whether the task runs.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverMainThread.h"

#include "KRVNCommon/KRVNLog.h"
#include "platform/MainLoop.h"

#include <condition_variable>
#include <memory>
#include <mutex>

void ReceiverMainThread::post(std::function<void()> task)
{
    platform::MainLoop* loop = platform::MainLoop::main();
    if (!loop || loop->isMainThread()) {
        task();
        return;
    }
    loop->post(std::move(task));
}

bool ReceiverMainThread::runAndWait(const std::function<void()>& task, const char* what)
{
    platform::MainLoop* loop = platform::MainLoop::main();
    // Waiting on the main thread would block the very loop that has to run the task.
    if (!loop || loop->isMainThread()) {
        task();
        return true;
    }
    struct Handoff {
        std::mutex mutex;
        std::condition_variable done;
        bool claimed = false;
        bool finished = false;
        std::function<void()> task;
    };
    // Shared and with its own copy of the task, because the queued closure can outlive this call
    // after a timeout.
    auto handoff = std::make_shared<Handoff>();
    handoff->task = task;
    loop->post([handoff] {
        {
            std::lock_guard lock(handoff->mutex);
            if (handoff->claimed) return; // the caller gave up on it
            handoff->claimed = true;
        }
        // Run outside the lock, so that the caller can wake at its limit and see the claim.
        handoff->task();
        std::lock_guard lock(handoff->mutex);
        handoff->finished = true;
        handoff->done.notify_all();
    });
    std::unique_lock lock(handoff->mutex);
    if (handoff->done.wait_for(lock, kWaitLimit, [&] { return handoff->finished; })) return true;
    if (handoff->claimed) {
        // Started just now on the main loop: the change itself is short.
        handoff->done.wait(lock, [&] { return handoff->finished; });
        return true;
    }
    handoff->claimed = true;
    KRVNLog(KRVNLogClass<ReceiverMainThread>(), "ERROR: the main loop did not run {} within {} s; dropped", what,
            kWaitLimit.count());
    return false;
}
