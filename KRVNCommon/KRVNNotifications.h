#pragma once

#include "KRVNCommon/KRVNNotificationObserver.h"
#include "platform/NotificationCenter.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

// The device layer's way to post and observe its own notifications. Every post goes to
// the main loop and through the default centre's queue there, coalesced by name, so
// observers registered here run on the main thread, never inside the posting call, and
// a burst of posts of one name reaches them once with the newest object. Every posted
// notification carries the user-info key "postingStyle": true for posted at once, false
// for posted as soon as possible. Registrations and removals happen on the main thread;
// the caller waits until they are done (bounded, see kMainThreadWaitLimit).
class KRVNNotifications {
public:
    using Handler = std::function<void(const platform::Notification&)>;

    static void Post(const std::string& name);
    static void Post(const std::string& name, std::shared_ptr<void> withObject);
    static void Post(const std::string& name, std::shared_ptr<void> withObject, bool postNow);
    // The same with user info of the poster's own (an object; "postingStyle" is added).
    static void Post(const std::string& name, std::shared_ptr<void> withObject, bool postNow, nlohmann::json userInfo);
    // Posts a copy whose user info has "postingStyle" set to false (as soon as possible).
    static void PostNotification(const platform::Notification& notification);

    // Registers the observer for notifications of that name from any sender; they reach
    // its didReceiveNotification. The observer must unregister before it goes away.
    static void RegisterObserver(KRVNNotificationObserver* observer, const std::string& forNotification);
    // The same with a handler of the caller's choice; `observer` identifies the
    // registration for the removals.
    static void RegisterObserver(const void* observer, const std::string& forNotification, Handler withSelector);
    // Removes every registration of the observer.
    static void UnregisterObserver(const void* observer);
    // Removes the observer's registrations for that name.
    static void UnregisterObserver(const void* observer, const std::string& forNotification);

    // How long a registration or removal waits for the main loop to serve it. When the
    // main loop does not turn in that time (it is blocked, or nobody runs it), the error
    // is logged and the change is made on the calling thread instead.
    static constexpr std::chrono::seconds kMainThreadWaitLimit{5};

private:
    static void runOnMainAndWait(const std::function<void()>& task, const char* what);
};
