#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// What keeps a flood out of the log, whatever causes it. Repeats: of one message, the first
// few within a second are written as they come, the rest of that second are counted and
// written once, as one line with their count, when the second is over; a message that was
// counted so in one second is counted from its first repeat in the next, so that a lasting
// flood of it costs one line a second. Growth: every line written spends its size from a
// budget that refills at a steady rate; a line that finds the budget spent is dropped, and
// once the budget has room again one line says how many were dropped.
//
// Time comes from the caller (nanoseconds of a monotonic clock); the logger calls it under
// its own lock.
class KRVNLogThrottle {
public:
    struct Limits {
        uint64_t windowNanos = 1'000'000'000;
        // Of one message per window, written as they come.
        size_t repeatsWritten = 10;
        // Distinct messages counted per window; others are written as they come.
        size_t messagesTracked = 512;
        // The most written at once after a calm, and what the budget regains a minute.
        uint64_t burstBytes = 2u << 20;
        uint64_t bytesPerMinute = 2u << 20;
        // Counted for every line besides its message: time, process and thread.
        size_t lineOverhead = 48;
    };

    KRVNLogThrottle();
    explicit KRVNLogThrottle(Limits limits);

    // Whether the message is written now; `notices` gets the lines to write before it (the
    // counts of repeats and of dropped lines that are due).
    bool admit(const std::string& message, uint64_t nowNanos, std::vector<std::string>& notices);
    // The lines due by that time without a new message.
    std::vector<std::string> due(uint64_t nowNanos);
    // When a line falls due if no message comes before; 0 when none waits.
    uint64_t nextDueNanos() const;

    uint64_t droppedLines() const { return droppedLinesTotal_; }

private:
    struct Tracked {
        size_t seen = 0;
        size_t held = 0;
    };
    void closeWindow(std::vector<std::string>& notices);
    void refill(uint64_t nowNanos);
    bool spend(size_t bytes);
    void noticeDrops(std::vector<std::string>& notices);

    Limits limits_;
    bool windowOpen_ = false;
    uint64_t windowStart_ = 0;
    uint64_t windowEnd_ = 0; // of the last window closed
    std::unordered_map<std::string, Tracked> window_;
    // Messages held in this window, in the order they were first held.
    std::vector<std::string> heldOrder_;
    // Messages held in the window before this one.
    std::unordered_set<std::string> heldBefore_;

    bool budgetStarted_ = false;
    uint64_t budgetTime_ = 0;
    double budget_ = 0;
    uint64_t droppedLines_ = 0;
    uint64_t droppedBytes_ = 0;
    uint64_t droppedLinesTotal_ = 0;
};
