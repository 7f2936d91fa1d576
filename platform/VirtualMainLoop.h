#pragma once

#include "platform/MainLoop.h"
#include "platform/VirtualClock.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform {

// A main loop on virtual time for unit tests: nothing runs until the test calls
// runPending() or advance(); a 30 s timer fires instantly when the test advances
// 30 s. Tasks run on the thread that calls runPending()/advance(), which counts as
// the main thread (the creating thread until then). Tasks may be posted from any thread.
class VirtualMainLoop final : public MainLoop {
public:
    explicit VirtualMainLoop(uint64_t startNanos = 1'000'000'000ull);
    ~VirtualMainLoop() override;

    void post(Task task) override;
    TimerId postAfter(Duration delay, Task task) override;
    TimerId addRepeatingTimer(Duration interval, Task task) override;
    void cancelTimer(TimerId id) override;
    bool isMainThread() const override;
    // Advances time event by event until stop() is called or nothing is left to run.
    void run() override;
    void stop() override;
    const Clock& clock() const override { return clock_; }

    VirtualClock& virtualClock() { return clock_; }
    // Runs every task due now, including tasks those tasks post for now. Returns how many ran.
    size_t runPending();
    // Moves time forward by the duration, running every task and timer that falls due,
    // in order of due time (then of posting), with the clock set to each one's due time.
    size_t advance(Duration by);
    // Number of tasks and timers waiting.
    size_t pendingCount() const;

private:
    struct Entry {
        TimerId id;
        Task task;
        Duration interval; // zero for one-shot entries
    };
    using Key = std::pair<uint64_t, uint64_t>; // due time, sequence

    TimerId schedule(uint64_t due, Task task, Duration interval);
    size_t runUntil(uint64_t limit);

    VirtualClock clock_;
    mutable std::mutex mutex_;
    std::map<Key, Entry> queue_;
    std::unordered_map<TimerId, Key> keys_;
    uint64_t sequence_ = 0;
    TimerId nextId_ = 1;
    TimerId running_ = 0;
    bool runningCancelled_ = false;
    std::atomic<bool> stopped_{false};
    std::atomic<std::thread::id> mainThread_;
};

} // namespace platform
