#pragma once

#include "platform/CallGate.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

// An observable value: subscribers are called synchronously on the writer's thread,
// after the value is stored and without any lock of the observable held (so a subscriber
// may read the value, set it again, or subscribe and unsubscribe). Subscriptions end when
// their handle goes away (or is reset) and may outlive the observable. Once a subscription
// has ended, its callback is not running on any other thread and is never called again, so
// that it may use what its owner destroys next. A callback may end its own subscription.
//
// Ending a subscription waits for its callback running on another thread: do not end one
// while holding a lock that the callback takes (the writer may hold locks of its own
// around a write, as the mirroring engine does around its state).

template <class T>
class Observable {
public:
    using Callback = std::function<void(const T& value)>;

    class Subscription;

    explicit Observable(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    T get() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // Stores the value and notifies every subscriber, changed or not.
    void set(T value)
    {
        {
            std::lock_guard lock(state_->mutex);
            state_->value = value;
        }
        notify(value);
    }

    // Stores and notifies only when the value differs; returns whether it did.
    bool setIfChanged(T value)
    {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->value == value) {
                return false;
            }
            state_->value = value;
        }
        notify(value);
        return true;
    }

    // Subscribes; with callNow the callback also runs at once with the current value.
    [[nodiscard]] Subscription subscribe(Callback callback, bool callNow = false)
    {
        auto entry = std::make_shared<Entry>(std::move(callback));
        T current;
        {
            std::lock_guard lock(state_->mutex);
            state_->entries.push_back(entry);
            current = state_->value;
        }
        if (callNow) {
            entry->gate.run([&] { entry->callback(current); });
        }
        return Subscription(state_, entry);
    }

    size_t subscriberCount() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->entries.size();
    }

private:
    struct Entry {
        explicit Entry(Callback cb) : callback(std::move(cb)), gate("an observable's subscriber") {}
        Callback callback;
        bool active = true; // guarded by the state's mutex
        CallGate gate;      // the calls in flight; closed when the subscription ends
    };
    struct State {
        explicit State(T initial) : value(std::move(initial)) {}
        mutable std::mutex mutex;
        T value;
        std::vector<std::shared_ptr<Entry>> entries;
    };

    void notify(const T& value)
    {
        std::vector<std::shared_ptr<Entry>> entries;
        {
            std::lock_guard lock(state_->mutex);
            entries = state_->entries;
        }
        for (const auto& entry : entries) {
            {
                std::lock_guard lock(state_->mutex);
                if (!entry->active) {
                    continue;
                }
            }
            // Ended meanwhile: the gate is closed and the callback is not called.
            entry->gate.run([&] { entry->callback(value); });
        }
    }

    std::shared_ptr<State> state_;

public:
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept
        {
            if (this != &other) {
                reset();
                state_ = std::move(other.state_);
                entry_ = std::move(other.entry_);
            }
            return *this;
        }
        ~Subscription() { reset(); }

        // Ends the subscription. When this returns the callback is not running on another
        // thread and is never called again; a call of it on this thread (the callback ending
        // its own subscription) runs on to its end.
        void reset()
        {
            auto state = state_.lock();
            auto entry = entry_.lock();
            state_.reset();
            entry_.reset();
            if (!entry) {
                return;
            }
            if (state) {
                std::lock_guard lock(state->mutex);
                entry->active = false;
                std::erase(state->entries, entry);
            }
            entry->gate.close();
        }
        bool active() const { return !entry_.expired() && !state_.expired(); }

    private:
        friend class Observable;
        Subscription(std::weak_ptr<State> state, std::weak_ptr<Entry> entry)
            : state_(std::move(state)), entry_(std::move(entry))
        {
        }
        std::weak_ptr<State> state_;
        std::weak_ptr<Entry> entry_;
    };
};

} // namespace platform
