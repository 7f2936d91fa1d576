#include "platform/CallGate.h"

#include "platform/PlatformLog.h"

#include <algorithm>
#include <chrono>

namespace platform {

bool CallGate::enter()
{
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    running_.push_back(std::this_thread::get_id());
    return true;
}

void CallGate::leave()
{
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find(running_.begin(), running_.end(), std::this_thread::get_id());
        if (found != running_.end()) {
            running_.erase(found);
        }
    }
    left_.notify_all();
}

bool CallGate::onlyThisThreadRuns() const
{
    const auto self = std::this_thread::get_id();
    return std::all_of(running_.begin(), running_.end(), [self](const auto& id) { return id == self; });
}

void CallGate::close()
{
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex_);
    closed_ = true;
    // Returning early would let the callback run on with its owner gone, so the wait has no
    // deadline; a callback that blocks for long is reported while it does.
    while (!left_.wait_for(lock, 5s, [this] { return onlyThisThreadRuns(); })) {
        PlatformLog::write("WARNING: still waiting for a running callback" +
                           (name_.empty() ? std::string() : " of " + name_) + " to return before its end");
    }
}

bool CallGate::closed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

} // namespace platform
