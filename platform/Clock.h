#pragma once

#include <cstdint>

namespace platform {

// Host-clock time in nanoseconds (CLOCK_MONOTONIC). Every media timestamp of the
// program is on this base. Tests install a virtual clock through setHost().
class Clock {
public:
    static constexpr uint64_t kNanosPerSecond = 1'000'000'000;

    virtual ~Clock() = default;
    virtual uint64_t nowNanos() const = 0;

    // The process's host clock: the real monotonic clock unless a test installed another.
    static const Clock& host();
    // Installs a clock as the host clock; nullptr restores the real one. The clock must
    // outlive its installation.
    static void setHost(const Clock* clock);
    // The real monotonic clock, whatever is installed.
    static uint64_t monotonicNanos();
};

} // namespace platform
