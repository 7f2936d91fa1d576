#pragma once

#include "platform/MainLoop.h"

#include <functional>
#include <memory>
#include <mutex>

// A one-shot timer on the process's main loop, re-armable and stoppable from any thread.
// Arming replaces a timer still pending; the action runs on the main loop and is not run
// once stop() has returned (unless it had already started). Without a main loop nothing
// is armed and the failure is logged.
class KRVNMainLoopTimer {
public:
    KRVNMainLoopTimer() = default;
    ~KRVNMainLoopTimer();
    KRVNMainLoopTimer(const KRVNMainLoopTimer&) = delete;
    KRVNMainLoopTimer& operator=(const KRVNMainLoopTimer&) = delete;

    // False when there is no main loop to arm it on.
    bool start(double seconds, std::function<void()> action);
    void stop();
    bool isArmed() const;

private:
    // Shared with the armed action, so that a firing never touches a released timer.
    struct State {
        std::mutex mutex;
        platform::MainLoop* loop = nullptr;
        platform::MainLoop::TimerId id = 0;
        uint64_t generation = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
