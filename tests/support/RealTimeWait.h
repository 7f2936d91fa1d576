#pragma once

#include <chrono>

namespace tavtest {

// The bound of a test's real-time wait for something another thread, process or peer does
// (a frame on a socket, a request to a fake, a window being managed). Such a wait ends as
// soon as its condition holds, so the bound costs nothing while all is well; it is this long
// because CI runs the sanitizer build on two loaded cores, where a test's threads can be
// starved for several seconds. Waits that are meant to run out (nothing may happen) give
// their own short span instead.
inline constexpr std::chrono::seconds kRealTimeWaitLimit{30};

} // namespace tavtest
