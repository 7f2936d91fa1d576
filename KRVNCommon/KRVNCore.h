#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"

#include <atomic>
#include <cstdint>

// Counts the device layer's network operations in flight. The first start and the last
// end are announced through KRVNNotifications as "KRVNDidStartNetworkActivityNotification"
// and "KRVNDidStopNetworkActivityNotification" (posted as soon as possible).
class KRVNCore {
public:
    static KRVNCore& krvnCore();

    // Counts one more operation; answers the count afterwards.
    int didStartNetworkActivity();
    // Counts one operation less; a stop without a start leaves the count at 0 and
    // announces nothing. Answers the count afterwards.
    int didStopNetworkActivity();

    int networkActivityCounter() const { return networkActivityCounter_.load(); }

    static constexpr const char* kDidStartNetworkActivityNotification = KRVNNotificationNames::kKRVNDidStartNetworkActivityNotification;
    static constexpr const char* kDidStopNetworkActivityNotification = KRVNNotificationNames::kKRVNDidStopNetworkActivityNotification;

    KRVNCore(const KRVNCore&) = delete;
    KRVNCore& operator=(const KRVNCore&) = delete;

private:
    KRVNCore() = default;
    std::atomic<int32_t> networkActivityCounter_{0};
};
