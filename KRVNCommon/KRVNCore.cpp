#include "KRVNCommon/KRVNCore.h"

#include "KRVNCommon/KRVNNotifications.h"

KRVNCore& KRVNCore::krvnCore()
{
    static KRVNCore* core = new KRVNCore();
    return *core;
}

int KRVNCore::didStartNetworkActivity()
{
    const int32_t now = networkActivityCounter_.fetch_add(1) + 1;
    if (now == 1) {
        KRVNNotifications::Post(kDidStartNetworkActivityNotification);
    }
    return networkActivityCounter_.load();
}

int KRVNCore::didStopNetworkActivity()
{
    // A stop never takes the count below zero, so a surplus stop cannot swallow the
    // start notification of the next operation.
    int32_t current = networkActivityCounter_.load();
    while (current > 0 && !networkActivityCounter_.compare_exchange_weak(current, current - 1)) {
    }
    if (current == 1) {
        KRVNNotifications::Post(kDidStopNetworkActivityNotification);
    }
    return networkActivityCounter_.load();
}
