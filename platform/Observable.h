#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

// An observable value: subscribers are called synchronously on the writer's thread,
// after the value is stored and without any lock held (so a subscriber may read the
// value, set it again, or subscribe and unsubscribe). A subscription removed during a
// notification is not called afterwards. Subscriptions end when their handle goes away
// and may outlive the observable.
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
            entry->callback(current);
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
        explicit Entry(Callback cb) : callback(std::move(cb)) {}
        Callback callback;
        bool active = true; // guarded by the state's mutex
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
            entry->callback(value);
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

        // Ends the subscription; the callback is not called after this returns
        // (unless it is running on another thread at this moment).
        void reset()
        {
            auto state = state_.lock();
            auto entry = entry_.lock();
            state_.reset();
            entry_.reset();
            if (!state || !entry) {
                return;
            }
            std::lock_guard lock(state->mutex);
            entry->active = false;
            std::erase(state->entries, entry);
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
