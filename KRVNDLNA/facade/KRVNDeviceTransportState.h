#pragma once

#include <cstdint>
#include <initializer_list>

// What the selected television is doing, in one numbering for every kind of receiver.
// Scoped, so that a state is never compared with a bare number; the names below stay
// usable without the enumeration's name.
enum class KRVNDeviceTransportState : int32_t {
    KRVNDeviceTransportStateUndefined = 0,
    KRVNDeviceTransportStatePlaying = 1,
    KRVNDeviceTransportStatePaused = 2,
    KRVNDeviceTransportStateStopped = 3,
    KRVNDeviceTransportStateTransitioning = 4,
    KRVNDeviceTransportStateNoMediaPresent = 5,
    KRVNDeviceTransportStateBuffering = 6,
};
using enum KRVNDeviceTransportState;

// The state's number (1 Playing … 6 Buffering, 0 Undefined), as the screens read it.
constexpr int32_t KRVNDeviceTransportStateNumber(KRVNDeviceTransportState state)
{
    return static_cast<int32_t>(state);
}

// The state with that number; a number outside the list is Undefined.
constexpr KRVNDeviceTransportState KRVNDeviceTransportStateWithNumber(int32_t number)
{
    for (const KRVNDeviceTransportState state :
         {KRVNDeviceTransportStatePlaying, KRVNDeviceTransportStatePaused, KRVNDeviceTransportStateStopped,
          KRVNDeviceTransportStateTransitioning, KRVNDeviceTransportStateNoMediaPresent, KRVNDeviceTransportStateBuffering}) {
        if (KRVNDeviceTransportStateNumber(state) == number) {
            return state;
        }
    }
    return KRVNDeviceTransportStateUndefined;
}

// The state's name as the log writes it ("KRVNDeviceTransportStatePlaying"); a value
// outside the list is "KRVNDeviceTransportStateUndefined".
constexpr const char* KRVNDeviceTransportStateName(KRVNDeviceTransportState state)
{
    switch (state) {
    case KRVNDeviceTransportStatePlaying:
        return "KRVNDeviceTransportStatePlaying";
    case KRVNDeviceTransportStatePaused:
        return "KRVNDeviceTransportStatePaused";
    case KRVNDeviceTransportStateStopped:
        return "KRVNDeviceTransportStateStopped";
    case KRVNDeviceTransportStateTransitioning:
        return "KRVNDeviceTransportStateTransitioning";
    case KRVNDeviceTransportStateNoMediaPresent:
        return "KRVNDeviceTransportStateNoMediaPresent";
    case KRVNDeviceTransportStateBuffering:
        return "KRVNDeviceTransportStateBuffering";
    default:
        return "KRVNDeviceTransportStateUndefined";
    }
}
