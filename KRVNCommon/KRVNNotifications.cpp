/*
 * Carries posts, registrations and removals over to the main thread. Posts take one path: the
 * overloads fill in defaults, the user info gets its "postingStyle", and the notification is
 * handed to the main loop, which puts it on the default centre's queue without the poster waiting.
 * Registrations and removals take the other: the caller blocks until the change is made, so it can
 * rely on it on return. Both kinds of change share one registry, which owns the centre's
 * registrations and finds them by the observer's address.
 */
#include "KRVNCommon/KRVNNotifications.h"

#include "KRVNCommon/KRVNLog.h"
#include "platform/MainLoop.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

using platform::MainLoop;
using platform::Notification;
using platform::NotificationCenter;

namespace {

// The registrations made through the wrapper, by observer.
struct Registry {
    // Needed although changes normally run on the main thread: after a timeout, or without a main
    // loop, they run on the caller's thread.
    std::mutex mutex;
    // The key is only compared, never dereferenced. One observer may have many entries, even two
    // for the same name, and each holds its own registration.
    std::multimap<const void*, std::pair<std::string, NotificationCenter::Registration>> entries;
};

Registry& registry()
{
    // Never deleted, so objects that unregister while the process is shutting down still find it.
    static Registry* instance = new Registry();
    return *instance;
}

// Runs on the main thread: queues the notification on the default centre's queue.
void enqueueOnMain(Notification notification)
{
    // The key is read back from the user info, which must be a JSON object here because value()
    // throws on other types; the posting methods see to that.
    const bool now = notification.userInfo.value("postingStyle", false);
    NotificationCenter::defaultCenter().enqueue(
        std::move(notification),
        now ? NotificationCenter::PostingStyle::Now : NotificationCenter::PostingStyle::AsSoonAsPossible, true);
}

// Posts to the loop even when already on the main thread, which keeps handlers from running inside
// the poster's call.
void handToMain(Notification notification)
{
    MainLoop* loop = MainLoop::main();
    if (!loop) {
        // Nobody runs a main loop (a command-line tool or a test): deliver here.
        enqueueOnMain(std::move(notification));
        return;
    }
    // The lambda is mutable so that it can move its captured notification on instead of copying
    // it.
    loop->post([notification = std::move(notification)]() mutable { enqueueOnMain(std::move(notification)); });
}

} // namespace

void KRVNNotifications::Post(const std::string& name) { Post(name, nullptr, false); }

void KRVNNotifications::Post(const std::string& name, std::shared_ptr<void> withObject)
{
    Post(name, std::move(withObject), false);
}

void KRVNNotifications::Post(const std::string& name, std::shared_ptr<void> withObject, bool postNow)
{
    Post(name, std::move(withObject), postNow, nlohmann::json::object());
}

void KRVNNotifications::Post(const std::string& name, std::shared_ptr<void> withObject, bool postNow,
                             nlohmann::json userInfo)
{
    // An array or a plain value cannot take a string key, so it is replaced: [1, 2] arrives as
    // just {"postingStyle": false} when postNow is false.
    if (!userInfo.is_object()) {
        userInfo = nlohmann::json::object();
    }
    // Overwrites a "postingStyle" the caller may have put in; postNow decides.
    userInfo["postingStyle"] = postNow;
    handToMain(Notification{name, std::move(withObject), std::move(userInfo)});
}

void KRVNNotifications::PostNotification(const Notification& notification)
{
    nlohmann::json userInfo = notification.userInfo.is_object() ? notification.userInfo : nlohmann::json::object();
    userInfo["postingStyle"] = false;
    handToMain(Notification{notification.name, notification.object, std::move(userInfo)});
}

void KRVNNotifications::RegisterObserver(KRVNNotificationObserver* observer, const std::string& forNotification)
{
    if (!observer) {
        KRVNLog(KRVNLogClass<KRVNNotifications>(), "ERROR: No observer to register for {}", forNotification);
        return;
    }
    // The registry key is the address of the KRVNNotificationObserver part. Removal must pass that
    // same address, which can differ from the whole object's when the class has several bases.
    RegisterObserver(observer, forNotification,
                     [observer](const Notification& notification) { observer->didReceiveNotification(notification); });
}

void KRVNNotifications::RegisterObserver(const void* observer, const std::string& forNotification, Handler withSelector)
{
    if (!observer || !withSelector) {
        KRVNLog(KRVNLogClass<KRVNNotifications>(), "ERROR: No observer to register for {}", forNotification);
        return;
    }
    // Capturing by reference works because runOnMainAndWait does not return before the task has
    // finished.
    runOnMainAndWait(
        [&] {
            auto registration = NotificationCenter::defaultCenter().addObserver(
                forNotification, withSelector, NotificationCenter::Delivery::PostingThread);
            std::lock_guard lock(registry().mutex);
            registry().entries.emplace(observer, std::make_pair(forNotification, std::move(registration)));
        },
        "registration");
}

void KRVNNotifications::UnregisterObserver(const void* observer)
{
    runOnMainAndWait(
        [&] {
            // Declared outside the inner block so that it outlives the lock. An unknown observer
            // gives an empty range and nothing happens.
            std::vector<NotificationCenter::Registration> removed;
            {
                std::lock_guard lock(registry().mutex);
                auto [first, last] = registry().entries.equal_range(observer);
                for (auto it = first; it != last; ++it) {
                    removed.push_back(std::move(it->second.second));
                }
                registry().entries.erase(first, last);
            }
            // The registrations end here, outside the registry's lock.
        },
        "removal");
}

void KRVNNotifications::UnregisterObserver(const void* observer, const std::string& forNotification)
{
    runOnMainAndWait(
        [&] {
            std::vector<NotificationCenter::Registration> removed;
            {
                std::lock_guard lock(registry().mutex);
                auto [first, last] = registry().entries.equal_range(observer);
                for (auto it = first; it != last;) {
                    if (it->second.first == forNotification) {
                        removed.push_back(std::move(it->second.second));
                        // erase() returns the next entry; stepping on from the erased one would be
                        // undefined.
                        it = registry().entries.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        },
        "removal");
}

// Runs the task exactly once, on the main thread if that answers in time and otherwise here. Say
// the loop is busy for 7 s: the caller gives up at 5 s, claims the task and runs it, and at 7 s
// the posted lambda finds it claimed and leaves. If the main thread claims it at 4.9 s and needs
// 0.3 s, the caller waits on until 5.2 s.
void KRVNNotifications::runOnMainAndWait(const std::function<void()>& task, const char* what)
{
    MainLoop* loop = MainLoop::main();
    // Waiting on the main thread for the main thread would block until the limit ran out.
    if (!loop || loop->isMainThread()) {
        task();
        return;
    }
    struct Handoff {
        std::mutex mutex;
        std::condition_variable done;
        bool claimed = false;  // someone has started the task
        bool finished = false; // the main thread has finished it
    };
    // Shared, because the posted lambda may run after the caller has timed out and returned.
    auto handoff = std::make_shared<Handoff>();
    // The task lives on the caller's stack: the main thread only touches it after
    // claiming it, and the caller does not return while a claimed task is running.
    const std::function<void()>* pending = &task;
    loop->post([handoff, pending] {
        {
            std::lock_guard lock(handoff->mutex);
            // The caller's task may be gone by now, so the pointer must not be touched.
            if (handoff->claimed) {
                return;
            }
            handoff->claimed = true;
        }
        (*pending)();
        std::lock_guard lock(handoff->mutex);
        handoff->finished = true;
        handoff->done.notify_all();
    });
    std::unique_lock lock(handoff->mutex);
    if (handoff->done.wait_for(lock, kMainThreadWaitLimit, [&] { return handoff->finished; })) {
        return;
    }
    if (handoff->claimed) {
        // The main thread picked it up just now: the change itself is quick.
        handoff->done.wait(lock, [&] { return handoff->finished; });
        return;
    }
    // Still under the lock that the timed wait took again, so the main thread cannot claim the
    // task between the check and this line.
    handoff->claimed = true;
    lock.unlock();
    KRVNLog(KRVNLogClass<KRVNNotifications>(),
            "ERROR: The main loop did not serve a notification {} within {} s; making it on this thread", what,
            kMainThreadWaitLimit.count());
    task();
}
