#include "KRVNCommon/KRVNLogThrottle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1000 * kMs;

// Feeds messages to a throttle on a virtual clock and keeps what it lets through, notices
// included, in order.
struct Feed {
    explicit Feed(KRVNLogThrottle::Limits limits = {}) : throttle(limits) {}
    void log(const std::string& message, uint64_t at)
    {
        std::vector<std::string> notices;
        const bool written = throttle.admit(message, at, notices);
        out.insert(out.end(), notices.begin(), notices.end());
        if (written) out.push_back(message);
    }
    void tick(uint64_t at)
    {
        const auto notices = throttle.due(at);
        out.insert(out.end(), notices.begin(), notices.end());
    }
    size_t count(const std::string& line) const { return static_cast<size_t>(std::count(out.begin(), out.end(), line)); }

    KRVNLogThrottle throttle;
    std::vector<std::string> out;
};

} // namespace

TEST(KRVNLogThrottle, RepeatsWithinASecondBecomeOneLineWithTheirCount)
{
    Feed feed;
    for (int i = 0; i < 1000; ++i) {
        feed.log("WARNING: accepting a connection failed: Too many open files", i * 500'000ull);
        if (i % 100 == 0) feed.log("line " + std::to_string(i), i * 500'000ull);
    }
    EXPECT_EQ(feed.throttle.nextDueNanos(), kSecond);
    feed.tick(kSecond - 1);
    EXPECT_EQ(feed.out.size(), 20u) << "ten repeats and ten other lines";
    feed.tick(kSecond);
    ASSERT_EQ(feed.out.size(), 21u);
    EXPECT_EQ(feed.out.back(),
              "WARNING: accepting a connection failed: Too many open files [repeated 990 more times within one second]");
    for (int i = 0; i < 1000; i += 100) EXPECT_EQ(feed.count("line " + std::to_string(i)), 1u);

    // A flood that goes on costs one line a second: in the next second the message is held
    // from its first repeat.
    feed.out.clear();
    for (int i = 0; i < 3; ++i) feed.log("WARNING: accepting a connection failed: Too many open files", kSecond + i * kMs);
    feed.tick(2 * kSecond + kMs);
    EXPECT_EQ(feed.out, std::vector<std::string>{
                            "WARNING: accepting a connection failed: Too many open files [repeated 3 more times within "
                            "one second]"});

    // After a calm second it is written as it comes again.
    feed.out.clear();
    feed.log("WARNING: accepting a connection failed: Too many open files", 4 * kSecond);
    EXPECT_EQ(feed.out.size(), 1u);
    EXPECT_EQ(feed.throttle.nextDueNanos(), 0u);
}

TEST(KRVNLogThrottle, TheLogGrowsByTheBudgetAtMostAndSaysWhatItDropped)
{
    KRVNLogThrottle::Limits limits;
    limits.burstBytes = 100'000;
    limits.bytesPerMinute = 60'000;
    limits.lineOverhead = 0;
    Feed feed(limits);
    const std::string padding(996, 'x');
    // 1 MB of distinct lines at once: the burst goes out, the rest is dropped.
    for (int i = 0; i < 1000; ++i) feed.log(std::to_string(1000 + i) + padding, 0);
    EXPECT_EQ(feed.out.size(), 100u);
    EXPECT_EQ(feed.throttle.droppedLines(), 900u);

    // Nothing is written until an eighth of the burst is back (12.5 s at 1,000 bytes a
    // second); then the count, and what comes next.
    const uint64_t due = feed.throttle.nextDueNanos();
    EXPECT_NEAR(static_cast<double>(due), 12.5e9, 0.01e9);
    feed.log("too early", due - 100 * kMs);
    EXPECT_EQ(feed.out.size(), 100u);
    feed.tick(due);
    ASSERT_EQ(feed.out.size(), 101u);
    EXPECT_EQ(feed.out.back(),
              "WARNING: 901 log lines (900009 bytes) were dropped: the log takes at most 0.1 MB a minute");
    feed.log("on time", due + kMs);
    EXPECT_EQ(feed.out.back(), "on time");

    // Over any later minute no more than the budget regains is written.
    size_t written = 0;
    const size_t before = feed.out.size();
    for (uint64_t t = due + kSecond; t < due + 61 * kSecond; t += 10 * kMs) feed.log(std::to_string(t) + padding, t);
    for (size_t i = before; i < feed.out.size(); ++i) written += feed.out[i].size();
    EXPECT_LE(written, 60'000u + 12'500u + 2'000u);
}

TEST(KRVNLogThrottle, MessagesBeyondThoseTrackedAreWrittenAsTheyCome)
{
    KRVNLogThrottle::Limits limits;
    limits.messagesTracked = 2;
    limits.repeatsWritten = 5;
    Feed feed(limits);
    for (int i = 0; i < 10; ++i) {
        feed.log("a", i * kMs);
        feed.log("b", i * kMs);
        feed.log("c", i * kMs);
    }
    feed.tick(kSecond);
    EXPECT_EQ(feed.count("a"), 5u);
    EXPECT_EQ(feed.count("c"), 10u);
    EXPECT_EQ(feed.count("a [repeated 5 more times within one second]"), 1u);
    EXPECT_EQ(feed.count("b [repeated 5 more times within one second]"), 1u);
}
