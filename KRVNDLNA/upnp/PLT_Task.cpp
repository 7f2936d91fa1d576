/*
 * Sets a task's abort flag once and wakes it from Wait() or, through DoAbort(), from its own
 * blocking call.
 */
#include "KRVNDLNA/upnp/PLT_Task.h"

void PLT_Task::Abort()
{
    if (aborting_.exchange(true)) return;
    {
        // Taking the lock keeps the notify from falling between a waiter's flag check and its
        // sleep, where it would be lost.
        std::lock_guard lock(mutex_);
    }
    wake_.notify_all();
    DoAbort();
}

bool PLT_Task::Wait(std::chrono::nanoseconds duration)
{
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, duration, [this] { return aborting_.load(); });
    return !aborting_.load();
}
