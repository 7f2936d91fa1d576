#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// What keeps a flood out of the log, whatever causes it. Repeats: of one message, the first
// few within a second are written as they come, the rest of that second are counted and
// written once, as one line with their count, when the second is over; a message that was
// counted so in one second is counted from its first repeat in the next, so that a lasting
// flood of it costs one line a second. A message is the same whichever object of a class
// sends it. Growth: every line written spends its size from a budget that refills at a
// steady rate. Ordinary lines leave a reserved share of it to warnings and errors, which a
// flood of ordinary lines can never spend; a line that finds its part of the budget spent
// is dropped and counted, and the count is written before the next line that goes out (at
// most once a second), or a second after the drop when no line goes out. Landmarks (the
// program's and a session's start and end) are never dropped.
//
// Time comes from the caller (nanoseconds of a monotonic clock); the logger calls it under
// its own lock.
class KRVNLogThrottle {
public:
    enum class Weight {
        Ordinary,
        // Warnings and errors: may spend the reserved share of the budget.
        Important,
        // The program's and a session's start and end: always written.
        Landmark,
    };

    struct Line {
        // The line as it is written.
        std::string text;
        // What its repeats are told by: the sender's class and the message, without the
        // sender's address (empty: the text). Also the text of the count line when the
        // repeats came from more than one sender.
        std::string key;
        Weight weight = Weight::Ordinary;
    };

    struct Limits {
        uint64_t windowNanos = 1'000'000'000;
        // Of one message per window, written as they come.
        size_t repeatsWritten = 10;
        // Distinct messages counted per window; others are written as they come.
        size_t messagesTracked = 512;
        // The most written at once after a calm, and what the budget regains a minute.
        uint64_t burstBytes = 2u << 20;
        uint64_t bytesPerMinute = 2u << 20;
        // Of the burst, what ordinary lines leave to warnings and errors.
        uint64_t reservedBytes = 512u << 10;
        // Counted for every line besides its message: time, process and thread.
        size_t lineOverhead = 48;
    };

    KRVNLogThrottle();
    explicit KRVNLogThrottle(Limits limits);

    // Important when the message starts with "WARNING" or "ERROR" (in any case).
    static Weight weightOf(std::string_view message);

    // Whether the line is written now; `notices` gets the lines to write before it (the
    // counts of repeats and of dropped lines that are due).
    bool admit(const Line& line, uint64_t nowNanos, std::vector<std::string>& notices);
    // A line that is its own key, weighed by weightOf.
    bool admit(const std::string& message, uint64_t nowNanos, std::vector<std::string>& notices);
    // The lines due by that time without a new message.
    std::vector<std::string> due(uint64_t nowNanos);
    // Everything held back, whatever the time: the counts of this second's repeats and of
    // the dropped lines (at exit).
    std::vector<std::string> release(uint64_t nowNanos);
    // When a line falls due if no message comes before; 0 when none waits.
    uint64_t nextDueNanos() const;

    uint64_t droppedLines() const { return droppedLinesTotal_; }

private:
    struct Tracked {
        size_t seen = 0;
        size_t held = 0;
        Weight weight = Weight::Ordinary;
        // The text of the count line: the first held line's, or the key once another
        // sender's line was held too.
        std::string countText;
    };
    void startWindow(uint64_t nowNanos);
    void closeWindow(std::vector<std::string>& notices, uint64_t nowNanos, bool force);
    void refill(uint64_t nowNanos);
    bool spend(size_t bytes, Weight weight, uint64_t nowNanos, bool force = false);
    void tellDrops(std::vector<std::string>& notices, uint64_t nowNanos);
    uint64_t dropsDueNanos() const;

    Limits limits_;
    bool windowOpen_ = false;
    uint64_t windowStart_ = 0;
    uint64_t windowEnd_ = 0; // of the last window closed
    std::unordered_map<std::string, Tracked> window_;
    // Keys held in this window, in the order they were first held.
    std::vector<std::string> heldOrder_;
    // Keys held in the window before this one.
    std::unordered_set<std::string> heldBefore_;

    bool budgetStarted_ = false;
    uint64_t budgetTime_ = 0;
    double budget_ = 0;
    uint64_t droppedLines_ = 0;
    uint64_t droppedBytes_ = 0;
    uint64_t firstDropNanos_ = 0; // of the drops not told yet
    bool toldBefore_ = false;
    uint64_t lastToldNanos_ = 0;
    uint64_t droppedLinesTotal_ = 0;
};
