/*
 * Delivers named notifications to matching observers, either directly or through the main loop.
 * post() picks the observers under the lock of the shared list and calls them after releasing it,
 * each through its gate, which a Registration closes when it ends. enqueue() gathers notifications
 * in a separate queue under its own lock, and a single posted flush sends them through post().
 */
#include "platform/NotificationCenter.h"

#include "platform/MainLoop.h"

#include <algorithm>

namespace platform {

NotificationCenter::NotificationCenter()
    : shared_(std::make_shared<Shared>()), alive_(std::make_shared<bool>(true))
{
}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Allocated once and not destroyed, so it stays usable while other static objects are torn
    // down at exit.
    static NotificationCenter* center = new NotificationCenter();
    return *center;
}

void NotificationCenter::Registration::reset()
{
    // Both handles are emptied before anything else, so a second reset() finds no observer and
    // returns. The gate is closed even if the centre has already gone.
    auto shared = shared_.lock();
    auto observer = observer_.lock();
    shared_.reset();
    observer_.reset();
    if (!observer) {
        return;
    }
    if (shared) {
        std::lock_guard lock(shared->mutex);
        std::erase(shared->observers, observer);
    }
    // Outside the centre's lock: a handler still running may post.
    observer->gate.close();
}

NotificationCenter::Registration NotificationCenter::addObserver(std::string name, Handler handler,
                                                                 Delivery delivery, const void* object)
{
    auto observer = std::make_shared<Observer>(std::move(name), object, std::move(handler), delivery);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->observers.push_back(observer);
    }
    return Registration(shared_, observer);
}

void NotificationCenter::post(const std::string& name, nlohmann::json userInfo)
{
    post(Notification{name, nullptr, std::move(userInfo)});
}

void NotificationCenter::post(const Notification& notification)
{
    // The snapshot holds shared ownership, so handlers may add or end registrations while it is
    // walked; an observer that ended meanwhile is stopped by its closed gate.
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(shared_->mutex);
        for (const auto& observer : shared_->observers) {
            if ((observer->name.empty() || observer->name == notification.name) &&
                (!observer->object || observer->object == notification.object.get())) {
                matching.push_back(observer);
            }
        }
    }
    std::shared_ptr<const Notification> copy;
    MainLoop* loop = MainLoop::main();
    for (const auto& observer : matching) {
        // Main-loop observers are deferred only when posting from another thread; on the main
        // thread, or without a loop, they run inside this call.
        if (observer->delivery == Delivery::MainLoop && loop && !loop->isMainThread()) {
            // One copy, made on first need, serves all deferred observers, since the caller's
            // notification may be gone when they run.
            if (!copy) {
                copy = std::make_shared<const Notification>(notification);
            }
            std::weak_ptr<Shared> shared = shared_;
            loop->post([shared, observer, copy] {
                if (shared.lock()) {
                    observer->gate.run([&] { observer->handler(*copy); });
                }
            });
            continue;
        }
        observer->gate.run([&] { observer->handler(notification); });
    }
}

void NotificationCenter::enqueue(Notification notification, PostingStyle style, bool coalesceByName)
{
    bool schedule = false;
    {
        std::lock_guard lock(queueMutex_);
        if (coalesceByName) {
            // With "a" and "b" waiting, a new "a" leaves "b", "a": the newcomer goes to the end
            // and does not take the old place.
            queue_.remove_if([&](const auto& waiting) { return waiting->name == notification.name; });
        }
        if (style == PostingStyle::AsSoonAsPossible) {
            queue_.push_back(std::make_shared<Notification>(std::move(notification)));
            // One flush empties the whole queue, so further notifications do not post another
            // while it is pending.
            if (!flushPosted_) {
                flushPosted_ = true;
                schedule = true;
            }
        }
    }
    // Runs after the queue lock is released, because handlers may call enqueue() themselves.
    if (style == PostingStyle::Now) {
        post(notification);
        return;
    }
    if (!schedule) {
        return;
    }
    MainLoop* loop = MainLoop::main();
    if (!loop) {
        flushQueue();
        return;
    }
    // The task holds a weak reference and does nothing if the centre was destroyed before its
    // turn.
    std::weak_ptr<bool> alive = alive_;
    loop->post([this, alive] {
        if (alive.lock()) {
            flushQueue();
        }
    });
}

void NotificationCenter::flushQueue()
{
    std::list<std::shared_ptr<Notification>> due;
    {
        std::lock_guard lock(queueMutex_);
        // Taking the queue and clearing the flag under one lock means that whatever a handler
        // enqueues during the loop below schedules a new flush instead of extending this one.
        due.swap(queue_);
        flushPosted_ = false;
    }
    for (const auto& notification : due) {
        post(*notification);
    }
}

size_t NotificationCenter::queuedCount() const
{
    std::lock_guard lock(queueMutex_);
    return queue_.size();
}

} // namespace platform
