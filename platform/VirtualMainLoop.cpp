/*
 * Keeps waiting tasks in a map ordered by due time, then by sequence number, and runs them on the
 * caller's thread while moving the clock up to each due time. Immediate, delayed and repeating
 * work all enters through schedule(), and runPending(), advance() and run() all execute it through
 * runUntil(). keys_ leads from a timer id to its place in queue_, so the two are changed together
 * under mutex_. Tasks run with that mutex released, so they may post and cancel freely.
 */
#include "platform/VirtualMainLoop.h"

namespace platform {

VirtualMainLoop::VirtualMainLoop(uint64_t startNanos)
    : clock_(startNanos), mainThread_(std::this_thread::get_id())
{
}

VirtualMainLoop::~VirtualMainLoop()
{
    if (MainLoop::main() == this) {
        MainLoop::setMain(nullptr);
    }
}

MainLoop::TimerId VirtualMainLoop::schedule(uint64_t due, Task task, Duration interval)
{
    std::lock_guard lock(mutex_);
    const TimerId id = nextId_++;
    // The sequence number keeps keys unique: two tasks due at the same nanosecond both stay in the
    // map and run in posting order.
    const Key key{due, sequence_++};
    queue_.emplace(key, Entry{id, std::move(task), interval});
    keys_.emplace(id, key);
    return id;
}

void VirtualMainLoop::post(Task task)
{
    schedule(clock_.nowNanos(), std::move(task), Duration::zero());
}

MainLoop::TimerId VirtualMainLoop::postAfter(Duration delay, Task task)
{
    const auto offset = delay.count() > 0 ? static_cast<uint64_t>(delay.count()) : 0;
    return schedule(clock_.nowNanos() + offset, std::move(task), Duration::zero());
}

MainLoop::TimerId VirtualMainLoop::addRepeatingTimer(Duration interval, Task task)
{
    if (interval.count() <= 0) {
        // runUntil() takes a zero interval for a one-shot entry, so a repeating timer needs at
        // least 1.
        interval = Duration(1);
    }
    return schedule(clock_.nowNanos() + static_cast<uint64_t>(interval.count()), std::move(task), interval);
}

void VirtualMainLoop::cancelTimer(TimerId id)
{
    std::lock_guard lock(mutex_);
    // A timer cancelled while its own task runs is in neither container; this flag stops
    // runUntil() from queueing it again.
    if (id == running_) {
        runningCancelled_ = true;
    }
    auto found = keys_.find(id);
    if (found == keys_.end()) {
        return;
    }
    queue_.erase(found->second);
    keys_.erase(found);
}

bool VirtualMainLoop::isMainThread() const
{
    return mainThread_.load() == std::this_thread::get_id();
}

size_t VirtualMainLoop::runUntil(uint64_t limit)
{
    mainThread_.store(std::this_thread::get_id());
    size_t ran = 0;
    for (;;) {
        Entry entry;
        uint64_t due = 0;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || queue_.begin()->first.first > limit) {
                break;
            }
            auto first = queue_.begin();
            due = first->first.first;
            entry = std::move(first->second);
            keys_.erase(entry.id);
            queue_.erase(first);
            running_ = entry.id;
            runningCancelled_ = false;
        }
        if (due > clock_.nowNanos()) {
            clock_.setNanos(due);
        }
        entry.task();
        ++ran;
        std::lock_guard lock(mutex_);
        if (entry.interval.count() > 0 && !runningCancelled_) {
            // Counted from the previous due time, not from the clock: a timer of 10 due at 100 is
            // next due at 110, wherever its task moved the clock. It keeps its id, so
            // cancelTimer() still finds it.
            const Key key{due + static_cast<uint64_t>(entry.interval.count()), sequence_++};
            const TimerId id = entry.id;
            keys_.emplace(id, key);
            queue_.emplace(key, std::move(entry));
        }
        running_ = 0;
    }
    return ran;
}

size_t VirtualMainLoop::runPending()
{
    return runUntil(clock_.nowNanos());
}

size_t VirtualMainLoop::advance(Duration by)
{
    const uint64_t target = clock_.nowNanos() + static_cast<uint64_t>(by.count() > 0 ? by.count() : 0);
    const size_t ran = runUntil(target);
    if (clock_.nowNanos() < target) {
        clock_.setNanos(target);
    }
    return ran + runPending();
}

void VirtualMainLoop::run()
{
    stopped_ = false;
    while (!stopped_) {
        uint64_t next = 0;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                return;
            }
            next = queue_.begin()->first.first;
        }
        // The limit is the current time when the earliest entry is overdue. stopped_ is looked at
        // between these rounds, not between tasks.
        runUntil(std::max(next, clock_.nowNanos()));
    }
}

void VirtualMainLoop::stop()
{
    stopped_ = true;
}

size_t VirtualMainLoop::pendingCount() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

} // namespace platform
