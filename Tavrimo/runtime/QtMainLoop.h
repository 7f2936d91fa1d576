#pragma once

#include "platform/MainLoop.h"

#include <QPointer>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

class QObject;
class QTimer;

// The application's main loop over Qt's event loop: posted tasks and timers run among the
// application's events, on the thread of the QCoreApplication, which must exist before
// the loop is made. run() serves the application's event loop until stop().
//
// Timers follow the real monotonic clock: a repeating timer's fire times are each the
// previous one plus the interval (a late tick does not move the later ones; ticks that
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
    struct Timer {
        TimerId id = 0;
        Duration interval{0}; // zero for one-shot timers
        uint64_t due = 0;     // monotonic nanoseconds
        Task task;
        QTimer* qtimer = nullptr; // made and used on the main thread only
        bool cancelled = false;   // guarded by mutex_
    };

    TimerId startTimer(Duration first, Duration interval, Task task);
    // On the main thread: waits for the timer's due time.
    void arm(const std::shared_ptr<Timer>& timer);
    void fire(const std::shared_ptr<Timer>& timer);
    bool isCancelled(const std::shared_ptr<Timer>& timer);
    void forget(const std::shared_ptr<Timer>& timer);

    // Receives the posted tasks and owns the Qt timers; lives on the main thread.
    std::unique_ptr<QObject> context_;
    std::mutex mutex_;
    std::unordered_map<TimerId, std::shared_ptr<Timer>> timers_;
    std::atomic<TimerId> nextId_{1};
};
