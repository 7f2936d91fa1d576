/*
 * Senders draw numbered tickets under one mutex and sleep until the gate is open and serving_
 * reaches their ticket; opening, closing and each turn used or given up wake all of them to check
 * again.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONSendGate.h"

void OONSendGate::open()
{
    std::lock_guard lock(mutex_);
    // Only an opening gate opens. Once closed it stays closed, whatever is reported later.
    if (state_ == State::Opening) {
        state_ = State::Open;
    }
    changed_.notify_all();
}

void OONSendGate::close()
{
    std::lock_guard lock(mutex_);
    state_ = State::Closed;
    changed_.notify_all();
}

void OONSendGate::skipAbandonedLocked()
{
    while (abandoned_.erase(serving_) > 0) {
        ++serving_;
    }
}

// send runs with mutex_ held, so it must not call back into the gate.
OONSendGate::Outcome OONSendGate::pass(std::chrono::nanoseconds limit, const std::function<void()>& send)
{
    std::unique_lock lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    ++waiting_;
    const bool turn = changed_.wait_for(lock, limit, [&] {
        skipAbandonedLocked();
        return state_ == State::Closed || (state_ == State::Open && serving_ == ticket);
    });
    --waiting_;
    if (!turn || state_ == State::Closed) {
        if (serving_ == ticket) {
            ++serving_;
        } else {
            // With serving_ at 3, ticket 5 giving up is noted here, and the turn later goes from 4
            // to 6.
            abandoned_.insert(ticket);
        }
        skipAbandonedLocked();
        changed_.notify_all();
        return turn ? Outcome::Closed : Outcome::TimedOut;
    }
    // Our turn: the next sender waits until this one has handed its message over.
    send();
    ++serving_;
    skipAbandonedLocked();
    changed_.notify_all();
    return Outcome::Sent;
}

bool OONSendGate::isOpen() const
{
    std::lock_guard lock(mutex_);
    return state_ == State::Open;
}

size_t OONSendGate::waiting() const
{
    std::lock_guard lock(mutex_);
    return waiting_;
}
