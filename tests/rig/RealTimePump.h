#pragma once

#include "platform/VirtualMainLoop.h"

#include <chrono>
#include <functional>
#include <thread>

namespace tavtest {

// Turns a virtual main loop in step with real time until `done` answers true or the time
// is up; for tests whose peers (real TVs, servers) answer in real time. Unlike the control
// point tests' pumpUntil (fixed virtual steps), virtual time here equals real time, so
// cadences the tests measure (polling per second, 0.8 s between steps) hold.
inline bool pumpInStepWithRealTime(platform::VirtualMainLoop& loop, const std::function<bool()>& done,
                                   std::chrono::milliseconds timeout)
{
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    while (std::chrono::steady_clock::now() - start < timeout) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto now = std::chrono::steady_clock::now();
        loop.advance(std::chrono::duration_cast<platform::VirtualMainLoop::Duration>(now - last));
        last = now;
    }
    return done();
}

} // namespace tavtest
