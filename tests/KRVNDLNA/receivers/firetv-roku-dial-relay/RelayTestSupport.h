#pragma once

// Stand-ins for the relay road's neighbours: the relay client as the devices and streamers
// see it (recording what they send), and the engine as a stream source the test feeds.
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDeviceDelegate.h"
#include "KRVNModel/KorvaneTVDelegate.h"
#include "tests/support/RealTimeWait.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavtest {

class RecordingRelay : public OONDeviceDelegate {
public:
    bool sendMesageDict(const nlohmann::json& message) override
    {
        std::lock_guard lock(mutex_);
        sent_.push_back(message);
        return true;
    }
    std::vector<nlohmann::json> sent() const
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<nlohmann::json> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(sent_, {});
    }

private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> sent_;
};

// The engine's stream reads as the streamers use them. CMAF: a read gets the oldest
// published fragment at once, or waits for the next one. Transport stream: a read gets
// the oldest published block at once, or `idleBlock` when none waits (the engine's null
// packets). Every read is counted.
class ScriptedStreamSource : public KorvaneTVDelegate {
public:
    struct Fragment {
        Bytes data;
        int64_t startTime = 0, duration = 0, sequenceNumber = 0, flags = 0;
    };

    bool readCMAFFragmentsOfMaxLength(uint64_t, CMAFFragmentBlock block) override
    {
        std::unique_lock lock(mutex_);
        ++reads_;
        if (fragments_.empty()) {
            parked_ = std::move(block);
            changed_.notify_all();
            return true;
        }
        Fragment next = std::move(fragments_.front());
        fragments_.pop_front();
        lock.unlock();
        block(std::move(next.data), next.startTime, next.duration, next.sequenceNumber, next.flags);
        return true;
    }

    bool readDataOfLength(uint64_t, TSDataBlock block) override
    {
        std::unique_lock lock(mutex_);
        ++reads_;
        changed_.notify_all();
        Bytes data = idleBlock;
        if (!blocks_.empty()) {
            data = std::move(blocks_.front());
            blocks_.pop_front();
        }
        lock.unlock();
        block(std::move(data), false);
        return true;
    }

    // Hands the fragment to the read that waits, else keeps it for the next read.
    void publish(Fragment fragment)
    {
        std::unique_lock lock(mutex_);
        if (!parked_) {
            fragments_.push_back(std::move(fragment));
            return;
        }
        auto block = std::move(parked_);
        parked_ = nullptr;
        lock.unlock();
        block(std::move(fragment.data), fragment.startTime, fragment.duration, fragment.sequenceNumber,
              fragment.flags);
    }
    void publishBlock(Bytes block)
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    // Waits (real time) until a read waits for a fragment.
    bool waitForParkedRead(std::chrono::milliseconds limit = tavtest::kRealTimeWaitLimit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return parked_ != nullptr; });
    }
    uint64_t reads() const
    {
        std::lock_guard lock(mutex_);
        return reads_;
    }

    Bytes idleBlock;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Fragment> fragments_;
    std::deque<Bytes> blocks_;
    CMAFFragmentBlock parked_;
    uint64_t reads_ = 0;
};

// Waits (real time) until the condition holds, running `turn` between looks.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = tavtest::kRealTimeWaitLimit,
                       const std::function<void()>& turn = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (turn) turn();
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (turn) turn();
    return condition();
}

} // namespace tavtest
