#pragma once

#include "platform/MainLoop.h"

#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

class QObject;
class QTimer;

// The application's main loop over Qt's event loop: posted tasks and timers run among the
// application's events, on the thread of the QCoreApplication, which must exist before
// the loop is made. run() serves the application's event loop until stop().
//
// Timers follow the real monotonic clock and run in the order of their due times (then of
// their making), one per turn of the event loop: a repeating timer's fire times are each
// the previous one plus the interval (a late tick does not move the later ones; ticks that
// fell due meanwhile follow at once), and no timer fires before its time.
class QtMainLoop final : public platform::MainLoop {
public:
    QtMainLoop();
    ~QtMainLoop() override;
    QtMainLoop(const QtMainLoop&) = delete;
    QtMainLoop& operator=(const QtMainLoop&) = delete;

    void post(Task task) override;
    TimerId postAfter(Duration delay, Task task) override;
    TimerId addRepeatingTimer(Duration interval, Task task) override;
    void cancelTimer(TimerId id) override;
    bool isMainThread() const override;
    void run() override;
    void stop() override;
    const platform::Clock& clock() const override { return platform::Clock::host(); }

private:
    struct Entry {
        TimerId id = 0;
        Duration interval{0}; // zero for one-shot timers
        Task task;
    };
    using Key = std::pair<uint64_t, uint64_t>; // due time (monotonic nanoseconds), sequence

    TimerId schedule(uint64_t due, Duration interval, Task task);
    // On the main thread: waits for the earliest timer's due time.
    void arm();
    // On the main thread: runs the earliest timer when it is due, then waits for the next.
    void dispatch();

    // Receives the posted tasks and owns the Qt timer; lives on the main thread.
    std::unique_ptr<QObject> context_;
    QTimer* dispatcher_ = nullptr;
    std::mutex mutex_;
    std::map<Key, Entry> queue_;
    std::unordered_map<TimerId, Key> keys_;
    uint64_t sequence_ = 0;
    TimerId nextId_ = 1;
    // Timers whose task runs now (more than one when a task runs a nested event loop), and
    // whether they were cancelled meanwhile.
    std::unordered_map<TimerId, bool> running_;
};
