#pragma once

#include "platform/NotificationCenter.h"

// An object that observes notifications registered through KRVNNotifications without
// naming a handler of its own.
class KRVNNotificationObserver {
public:
    virtual ~KRVNNotificationObserver() = default;
    virtual void didReceiveNotification(const platform::Notification& notification) = 0;
};
