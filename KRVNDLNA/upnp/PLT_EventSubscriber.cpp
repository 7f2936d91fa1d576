/*
 * Holds a subscription's expiry as an absolute time on the clock of the caller's nowNanos.
 */
#include "KRVNDLNA/upnp/PLT_EventSubscriber.h"

PLT_EventSubscriber::PLT_EventSubscriber(std::shared_ptr<PLT_Service> service, std::string sid, int timeoutSeconds,
                                         uint64_t nowNanos)
    : service_(std::move(service)), sid_(std::move(sid))
{
    SetTimeout(timeoutSeconds, nowNanos);
}

void PLT_EventSubscriber::SetTimeout(int seconds, uint64_t nowNanos)
{
    // Widened to 64 bits before multiplying: 1800 s is 1.8e12 ns, beyond 32 bits.
    const uint64_t effective = seconds < 0 ? 300 : static_cast<uint64_t>(seconds);
    expirationNanos_ = nowNanos + effective * 1'000'000'000ull;
}
