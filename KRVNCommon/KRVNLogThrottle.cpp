#include "KRVNCommon/KRVNLogThrottle.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

constexpr double kNanosPerMinute = 60e9;

} // namespace

KRVNLogThrottle::KRVNLogThrottle() : KRVNLogThrottle(Limits{}) {}

KRVNLogThrottle::KRVNLogThrottle(Limits limits) : limits_(limits) {}

void KRVNLogThrottle::refill(uint64_t nowNanos)
{
    if (!budgetStarted_) {
        budgetStarted_ = true;
        budgetTime_ = nowNanos;
        budget_ = static_cast<double>(limits_.burstBytes);
        return;
    }
    if (nowNanos <= budgetTime_) return;
    const double regained =
        static_cast<double>(nowNanos - budgetTime_) * static_cast<double>(limits_.bytesPerMinute) / kNanosPerMinute;
    budget_ = std::min(static_cast<double>(limits_.burstBytes), budget_ + regained);
    budgetTime_ = nowNanos;
}

bool KRVNLogThrottle::spend(size_t bytes)
{
    const size_t cost = bytes + limits_.lineOverhead;
    // Once the budget ran out, nothing goes out until the drops can be told (noticeDrops).
    if (droppedLines_ > 0 || budget_ < static_cast<double>(cost)) {
        ++droppedLines_;
        ++droppedLinesTotal_;
        droppedBytes_ += cost;
        return false;
    }
    budget_ -= static_cast<double>(cost);
    return true;
}

void KRVNLogThrottle::noticeDrops(std::vector<std::string>& notices)
{
    // Told once the budget has regained an eighth of a burst, so that the notice and the
    // lines after it are not followed by the next drop at once.
    if (droppedLines_ == 0 || budget_ < static_cast<double>(limits_.burstBytes) / 8) return;
    notices.push_back(fmt::format("WARNING: {} log lines ({} bytes) were dropped: the log takes at most {:.1f} MB a "
                                  "minute",
                                  droppedLines_, droppedBytes_,
                                  static_cast<double>(limits_.bytesPerMinute) / (1024.0 * 1024.0)));
    droppedLines_ = 0;
    droppedBytes_ = 0;
}

void KRVNLogThrottle::closeWindow(std::vector<std::string>& notices)
{
    std::unordered_set<std::string> heldNow;
    for (const auto& message : heldOrder_) {
        const Tracked& tracked = window_[message];
        std::string line = fmt::format("{} [repeated {} more {} within one second]", message, tracked.held,
                                       tracked.held == 1 ? "time" : "times");
        if (spend(line.size())) notices.push_back(std::move(line));
        heldNow.insert(message);
    }
    heldBefore_ = std::move(heldNow);
    heldOrder_.clear();
    window_.clear();
    windowOpen_ = false;
    windowEnd_ = windowStart_ + limits_.windowNanos;
}

bool KRVNLogThrottle::admit(const std::string& message, uint64_t nowNanos, std::vector<std::string>& notices)
{
    refill(nowNanos);
    if (windowOpen_ && nowNanos >= windowStart_ + limits_.windowNanos) closeWindow(notices);
    noticeDrops(notices);
    if (!windowOpen_) {
        windowOpen_ = true;
        windowStart_ = nowNanos;
        // Only the window right before this one carries its held messages over.
        if (nowNanos >= windowEnd_ + limits_.windowNanos) heldBefore_.clear();
    }

    auto entry = window_.find(message);
    if (entry == window_.end() && window_.size() < limits_.messagesTracked)
        entry = window_.emplace(message, Tracked{}).first;
    if (entry != window_.end()) {
        Tracked& tracked = entry->second;
        ++tracked.seen;
        if (tracked.held > 0 || tracked.seen > limits_.repeatsWritten || heldBefore_.contains(message)) {
            if (tracked.held++ == 0) heldOrder_.push_back(message);
            return false;
        }
    }
    return spend(message.size());
}

std::vector<std::string> KRVNLogThrottle::due(uint64_t nowNanos)
{
    std::vector<std::string> notices;
    refill(nowNanos);
    if (windowOpen_ && nowNanos >= windowStart_ + limits_.windowNanos) closeWindow(notices);
    noticeDrops(notices);
    return notices;
}

uint64_t KRVNLogThrottle::nextDueNanos() const
{
    uint64_t next = 0;
    if (windowOpen_ && !heldOrder_.empty()) next = windowStart_ + limits_.windowNanos;
    if (droppedLines_ > 0) {
        const double missing = static_cast<double>(limits_.burstBytes) / 8 - budget_;
        const uint64_t refilled =
            budgetTime_ +
            (missing <= 0 ? 0
                          : static_cast<uint64_t>(missing * kNanosPerMinute / static_cast<double>(limits_.bytesPerMinute)) +
                                1);
        next = next == 0 ? refilled : std::min(next, refilled);
    }
    return next;
}
