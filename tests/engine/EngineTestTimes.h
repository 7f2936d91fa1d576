#pragma once

#include <cstdint>

namespace tavtest {

// Nanoseconds in a millisecond, and between two frames at 30 frames per second: the
// engine's clocks count nanoseconds.
inline constexpr uint64_t kMs = 1'000'000ull;
inline constexpr uint64_t kFrameNanos = 1'000'000'000ull / 30;

} // namespace tavtest
