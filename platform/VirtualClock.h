#pragma once

#include "platform/Clock.h"

#include <atomic>
#include <chrono>

namespace platform {

// A clock that only moves when told to; used by the virtual-time main loop and by tests.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(uint64_t startNanos = 1'000'000'000ull) : now_(startNanos) {}

    uint64_t nowNanos() const override { return now_.load(std::memory_order_acquire); }
    void setNanos(uint64_t nanos) { now_.store(nanos, std::memory_order_release); }
    void advance(std::chrono::nanoseconds by) { now_.fetch_add(static_cast<uint64_t>(by.count()), std::memory_order_acq_rel); }

private:
    std::atomic<uint64_t> now_;
};

} // namespace platform
