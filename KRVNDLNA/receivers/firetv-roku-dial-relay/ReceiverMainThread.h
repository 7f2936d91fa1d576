#pragma once

#include <chrono>
#include <functional>

// How the receiver registries reach the main loop, where the renderer list is changed.
// post() hands work over without waiting; runAndWait() waits for it, with a bound: when
// the main loop does not serve the task in time the failure is logged and the task is
// dropped (it never runs later). On the main thread, or without a main loop, both run the
// task at once.
class ReceiverMainThread {
public:
    static constexpr std::chrono::seconds kWaitLimit{5};

    static void post(std::function<void()> task);
    // True when the task ran.
    static bool runAndWait(const std::function<void()>& task, const char* what);
};
