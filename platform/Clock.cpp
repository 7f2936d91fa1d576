#include "platform/Clock.h"

#include <atomic>
#include <ctime>

namespace platform {
namespace {

class MonotonicClock final : public Clock {
public:
    uint64_t nowNanos() const override { return Clock::monotonicNanos(); }
};

const MonotonicClock& monotonicClock()
{
    static const MonotonicClock clock;
    return clock;
}

std::atomic<const Clock*> installedHost{nullptr};

} // namespace

uint64_t Clock::monotonicNanos()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

const Clock& Clock::host()
{
    const Clock* installed = installedHost.load(std::memory_order_acquire);
    return installed ? *installed : monotonicClock();
}

void Clock::setHost(const Clock* clock)
{
    installedHost.store(clock, std::memory_order_release);
}

} // namespace platform
