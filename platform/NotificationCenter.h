#pragma once

#include "platform/CallGate.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct Notification {
    std::string name;
    // The sender, or an object the notification is about; compared by address only.
    std::shared_ptr<void> object;
    nlohmann::json userInfo = nlohmann::json::object();
};

// Named notifications with JSON user info.
// post() calls the observers registered for posting-thread delivery on the posting thread,
// before it returns, and hands the notification to the main loop for observers registered
// for main-loop delivery. enqueue() is the queue of the main loop: posts now, or as soon
// as the main loop finishes its current pass, optionally coalescing by name.
class NotificationCenter {
public:
    enum class Delivery { PostingThread, MainLoop };
    enum class PostingStyle { Now, AsSoonAsPossible };
    using Handler = std::function<void(const Notification&)>;

    class Registration;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    // Observes notifications of that name (every name when empty), from the given object
    // only when it is not null. The registration ends when the handle goes away: once
    // that returns, the handler is not running on another thread and is not called again
    // (the end waits for a call in progress elsewhere; a handler may end its own).
    [[nodiscard]] Registration addObserver(std::string name, Handler handler,
                                           Delivery delivery = Delivery::PostingThread,
                                           const void* object = nullptr);

    void post(const Notification& notification);
    void post(const std::string& name, nlohmann::json userInfo = nlohmann::json::object());

    // Queues the notification for the main loop. With coalescing, a waiting notification
    // of the same name is removed first. Now posts at once (the caller must be on the
    // main thread, or no main loop is set); AsSoonAsPossible posts at the main loop's next turn.
    void enqueue(Notification notification, PostingStyle style, bool coalesceByName);
    // Number of notifications waiting in the main-loop queue.
    size_t queuedCount() const;

private:
    struct Observer {
        Observer(std::string n, const void* o, Handler h, Delivery d)
            : name(std::move(n)), object(o), handler(std::move(h)), delivery(d), gate("observer of " + name)
        {
        }
        std::string name;
        const void* object;
        Handler handler;
        Delivery delivery;
        CallGate gate; // the handler runs only through it; closed when the registration ends
    };
    struct Shared {
        std::mutex mutex;
        std::vector<std::shared_ptr<Observer>> observers;
    };

    void flushQueue();

    std::shared_ptr<Shared> shared_;
    mutable std::mutex queueMutex_;
    std::list<std::shared_ptr<Notification>> queue_;
    bool flushPosted_ = false;
    std::shared_ptr<bool> alive_;

public:
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&& other) noexcept
        {
            if (this != &other) {
                reset();
                shared_ = std::move(other.shared_);
                observer_ = std::move(other.observer_);
            }
            return *this;
        }
        ~Registration() { reset(); }
        void reset();
        bool active() const { return !observer_.expired(); }

    private:
        friend class NotificationCenter;
        Registration(std::weak_ptr<Shared> shared, std::weak_ptr<Observer> observer)
            : shared_(std::move(shared)), observer_(std::move(observer))
        {
        }
        std::weak_ptr<Shared> shared_;
        std::weak_ptr<Observer> observer_;
    };
};

} // namespace platform
