#pragma once

#include <cstdint>

// What the selected television is doing, in one numbering for every kind of receiver.
enum KRVNDeviceTransportState : int32_t {
    KRVNDeviceTransportStateUndefined = 0,
    KRVNDeviceTransportStatePlaying = 1,
    KRVNDeviceTransportStatePaused = 2,
    KRVNDeviceTransportStateStopped = 3,
    KRVNDeviceTransportStateTransitioning = 4,
    KRVNDeviceTransportStateNoMediaPresent = 5,
    KRVNDeviceTransportStateBuffering = 6,
};

// The state's name as the log writes it ("KRVNDeviceTransportStatePlaying"); a number
// outside the list is "KRVNDeviceTransportStateUndefined".
constexpr const char* KRVNDeviceTransportStateName(int32_t state)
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
