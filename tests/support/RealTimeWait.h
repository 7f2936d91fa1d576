#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavtest {

// The bound of a test's real-time wait for something another thread, process or peer does
// (a frame on a socket, a request to a fake, a window being managed). Such a wait ends as
// soon as its condition holds, so the bound costs nothing while all is well; it is this long
// because CI runs the sanitizer build on two loaded cores, where a test's threads can be
// starved for several seconds. Waits that are meant to run out (nothing may happen) give
// their own short span instead.
inline constexpr std::chrono::seconds kRealTimeWaitLimit{30};

// Checks the condition every 20 ms until it holds (true) or the limit has passed (false).
inline bool pollUntil(const std::function<bool()>& condition, std::chrono::seconds limit = kRealTimeWaitLimit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

} // namespace tavtest
