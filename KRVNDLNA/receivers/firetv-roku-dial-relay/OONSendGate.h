#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

// The relay client's send gate, one per connection: senders wait until the connection
// opens and then pass one at a time, in the order they came. A sender waits at most the
// time it is given; once the connection has failed or closed, every sender is turned
// away at once. Any thread.
class OONSendGate {
public:
    enum class Outcome { Sent, Closed, TimedOut };

    // The connection opened: waiting senders pass, in order.
    void open();
    // The connection failed or closed: waiting and later senders are turned away.
    void close();

    // Waits (at most `limit`) for its turn through the open gate and runs `send` there.
    Outcome pass(std::chrono::nanoseconds limit, const std::function<void()>& send);

    // Whether the connection has opened and not ended.
    bool isOpen() const;
    // Senders waiting now.
    size_t waiting() const;

private:
    // Under mutex_: moves the turn past tickets whose senders gave up.
    void skipAbandonedLocked();

    enum class State { Opening, Open, Closed };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Opening;
    uint64_t nextTicket_ = 0;
    uint64_t serving_ = 0;
    std::set<uint64_t> abandoned_;
    size_t waiting_ = 0;
};
