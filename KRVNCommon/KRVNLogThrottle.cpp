/*
 * Decides for each log line whether it is written now, held as a repeat or dropped for lack of
 * budget. admit() first settles what has fallen due (the ended window, then the drops), then
 * counts the line in the current window, and only a line not held there spends budget. due() and
 * release() give out the same counts without a new line, and nextDueNanos() tells the caller when
 * to ask. Nothing here locks or reads a clock.
 */
#include "KRVNCommon/KRVNLogThrottle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

constexpr double kNanosPerMinute = 60e9;

// Whether the text starts with the word, in any case, followed by no further letter.
bool startsWithWord(std::string_view text, std::string_view word)
{
    if (text.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        // Only the text is raised to upper case, so the word has to be passed in capitals.
        if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
    }
    return text.size() == word.size() || !std::isalpha(static_cast<unsigned char>(text[word.size()]));
}

} // namespace

KRVNLogThrottle::KRVNLogThrottle() : KRVNLogThrottle(Limits{}) {}

KRVNLogThrottle::KRVNLogThrottle(Limits limits) : limits_(limits) {}

KRVNLogThrottle::Weight KRVNLogThrottle::weightOf(std::string_view message)
{
    return startsWithWord(message, "WARNING") || startsWithWord(message, "ERROR") ? Weight::Important
                                                                                  : Weight::Ordinary;
}

void KRVNLogThrottle::refill(uint64_t nowNanos)
{
    // The first call only sets the starting time and fills the budget to the full burst.
    if (!budgetStarted_) {
        budgetStarted_ = true;
        budgetTime_ = nowNanos;
        budget_ = static_cast<double>(limits_.burstBytes);
        return;
    }
    // A time that has not advanced regains nothing; the unsigned subtraction below would wrap if
    // it had gone back.
    if (nowNanos <= budgetTime_) return;
    // At the default 2 MiB a minute, one second regains about 34,950 bytes.
    const double regained =
        static_cast<double>(nowNanos - budgetTime_) * static_cast<double>(limits_.bytesPerMinute) / kNanosPerMinute;
    budget_ = std::min(static_cast<double>(limits_.burstBytes), budget_ + regained);
    budgetTime_ = nowNanos;
}

bool KRVNLogThrottle::spend(size_t bytes, Weight weight, uint64_t nowNanos, bool force)
{
    const double cost = static_cast<double>(bytes + limits_.lineOverhead);
    // Ordinary lines stop where the reserve begins; what the budget regains fills the
    // reserve again before ordinary lines get any of it.
    const double floor = weight == Weight::Ordinary ? static_cast<double>(limits_.reservedBytes) : 0.0;
    // By default an ordinary line of 100 bytes costs 148, so it needs a budget of at least 524,288
    // + 148 = 524,436; a warning of that size needs only 148.
    if (!force && weight != Weight::Landmark && budget_ - cost < floor) {
        if (droppedLines_ == 0) firstDropNanos_ = nowNanos;
        ++droppedLines_;
        ++droppedLinesTotal_;
        droppedBytes_ += bytes + limits_.lineOverhead;
        return false;
    }
    // Landmarks and forced lines can take the budget below zero; later refills pay that back
    // before other lines pass.
    budget_ -= cost;
    return true;
}

void KRVNLogThrottle::tellDrops(std::vector<std::string>& notices, uint64_t nowNanos)
{
    if (droppedLines_ == 0) return;
    std::string line = fmt::format("WARNING: {} log lines ({} bytes) were dropped: the log takes at most {:.1f} MB a "
                                   "minute",
                                   droppedLines_, droppedBytes_,
                                   static_cast<double>(limits_.bytesPerMinute) / (1024.0 * 1024.0));
    droppedLines_ = 0;
    droppedBytes_ = 0;
    // Told at most once a second, so the count is written whatever the budget holds.
    spend(line.size(), Weight::Important, nowNanos, true);
    notices.push_back(std::move(line));
    toldBefore_ = true;
    lastToldNanos_ = nowNanos;
}

uint64_t KRVNLogThrottle::dropsDueNanos() const
{
    if (droppedLines_ == 0) return 0;
    uint64_t due = firstDropNanos_ + limits_.windowNanos;
    // A second notice also waits a full window after the last one, however early the new drops
    // began.
    if (toldBefore_) due = std::max(due, lastToldNanos_ + limits_.windowNanos);
    return due;
}

void KRVNLogThrottle::startWindow(uint64_t nowNanos)
{
    windowOpen_ = true;
    windowStart_ = nowNanos;
    // Only the window right before this one carries its held messages over.
    if (nowNanos >= windowEnd_ + limits_.windowNanos) heldBefore_.clear();
}

void KRVNLogThrottle::closeWindow(std::vector<std::string>& notices, uint64_t nowNanos, bool force)
{
    std::unordered_set<std::string> heldNow;
    for (const auto& key : heldOrder_) {
        const Tracked& tracked = window_[key];
        std::string line = fmt::format("{} [repeated {} more {} within one second]", tracked.countText, tracked.held,
                                       tracked.held == 1 ? "time" : "times");
        // A count line the budget refuses is itself counted as a dropped line.
        if (spend(line.size(), tracked.weight, nowNanos, force)) notices.push_back(std::move(line));
        // The key is carried over even if its count line was dropped, so a lasting flood stays
        // held in the next window.
        heldNow.insert(key);
    }
    heldBefore_ = std::move(heldNow);
    heldOrder_.clear();
    window_.clear();
    windowOpen_ = false;
    // A window closed late still ends at its nominal end, so the quiet time after it counts. One
    // opened at 0 s ends at 1 s: a line at 1.5 s keeps the held keys, one at 2 s clears them.
    windowEnd_ = std::min(nowNanos, windowStart_ + limits_.windowNanos);
}

bool KRVNLogThrottle::admit(const Line& line, uint64_t nowNanos, std::vector<std::string>& notices)
{
    refill(nowNanos);
    if (windowOpen_ && nowNanos >= windowStart_ + limits_.windowNanos) closeWindow(notices, nowNanos, false);
    if (droppedLines_ > 0 && nowNanos >= dropsDueNanos()) tellDrops(notices, nowNanos);
    if (!windowOpen_) startWindow(nowNanos);

    const std::string& key = line.key.empty() ? line.text : line.key;
    auto entry = window_.find(key);
    // When the table is full a new message gets no entry: its repeats are not counted, but it
    // still has to pass the budget.
    if (entry == window_.end() && window_.size() < limits_.messagesTracked)
        entry = window_.emplace(key, Tracked{}).first;
    if (entry != window_.end()) {
        Tracked& tracked = entry->second;
        ++tracked.seen;
        // With the default of 10 the eleventh line is the first held. A key held in the previous
        // window is held from its first line here.
        if (tracked.held > 0 || tracked.seen > limits_.repeatsWritten || heldBefore_.contains(key)) {
            if (tracked.held++ == 0) {
                heldOrder_.push_back(key);
                tracked.weight = line.weight;
                tracked.countText = line.text;
            } else if (tracked.countText != line.text) {
                tracked.countText = key; // several senders: the class alone
            }
            return false;
        }
    }
    // Drops are told with the next line that goes out, at most once a second.
    const bool tell = droppedLines_ > 0 && (!toldBefore_ || nowNanos >= lastToldNanos_ + limits_.windowNanos);
    if (!spend(line.text.size(), line.weight, nowNanos)) return false;
    // This brings the count out before it is due above, but only when a line gets through to
    // follow it.
    if (tell) tellDrops(notices, nowNanos);
    return true;
}

bool KRVNLogThrottle::admit(const std::string& message, uint64_t nowNanos, std::vector<std::string>& notices)
{
    return admit(Line{message, {}, weightOf(message)}, nowNanos, notices);
}

std::vector<std::string> KRVNLogThrottle::due(uint64_t nowNanos)
{
    std::vector<std::string> notices;
    refill(nowNanos);
    if (windowOpen_ && nowNanos >= windowStart_ + limits_.windowNanos) closeWindow(notices, nowNanos, false);
    if (droppedLines_ > 0 && nowNanos >= dropsDueNanos()) tellDrops(notices, nowNanos);
    return notices;
}

std::vector<std::string> KRVNLogThrottle::release(uint64_t nowNanos)
{
    std::vector<std::string> notices;
    refill(nowNanos);
    // Forced, so that the last counts are written even with the budget spent.
    if (windowOpen_) closeWindow(notices, nowNanos, true);
    tellDrops(notices, nowNanos);
    return notices;
}

uint64_t KRVNLogThrottle::nextDueNanos() const
{
    uint64_t next = 0;
    // An open window with nothing held needs no wake-up; the next admit() closes it.
    if (windowOpen_ && !heldOrder_.empty()) next = windowStart_ + limits_.windowNanos;
    if (const uint64_t drops = dropsDueNanos(); drops != 0) next = next == 0 ? drops : std::min(next, drops);
    return next;
}
