#include "KRVNCommon/KRVNLogThrottle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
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
    limits.reservedBytes = 25'000;
    Feed feed(limits);
    const std::string padding(996, 'x');
    // 1 MB of distinct lines at once: the burst but its reserve goes out, the rest is dropped.
    for (int i = 0; i < 1000; ++i) feed.log(std::to_string(1000 + i) + padding, 0);
    EXPECT_EQ(feed.out.size(), 75u);
    EXPECT_EQ(feed.throttle.droppedLines(), 925u);

    // When no line goes out, the count is written a second after the first drop; and what
    // comes next goes out as the budget allows.
    const uint64_t due = feed.throttle.nextDueNanos();
    EXPECT_EQ(due, kSecond);
    feed.tick(due - 1);
    EXPECT_EQ(feed.out.size(), 75u);
    feed.tick(due);
    ASSERT_EQ(feed.out.size(), 76u);
    EXPECT_EQ(feed.out.back(),
              "WARNING: 925 log lines (925000 bytes) were dropped: the log takes at most 0.1 MB a minute");
    EXPECT_EQ(feed.throttle.nextDueNanos(), 0u);
    feed.log("on time", due + kMs);
    EXPECT_EQ(feed.out.back(), "on time");

    // Over any later minute no more than the budget regains is written.
    size_t written = 0;
    const size_t before = feed.out.size();
    for (uint64_t t = due + kSecond; t < due + 61 * kSecond; t += 10 * kMs) feed.log(std::to_string(t) + padding, t);
    for (size_t i = before; i < feed.out.size(); ++i) written += feed.out[i].size();
    EXPECT_LE(written, 60'000u + 12'500u + 2'000u);
}

// With the default budget: the drops of a flood are told with the next line that goes out,
// an ordinary line as soon as the budget has room for it again; and a flood of ordinary
// lines leaves a share of the budget that warnings and errors may spend.
TEST(KRVNLogThrottle, DropsAreToldWithTheNextLineAndWarningsOutliveTheFlood)
{
    Feed feed;
    const std::string padding(1000, '.');
    size_t logged = 0;
    const auto flood = [&](uint64_t at) {
        for (int i = 0; i < 3000; ++i) feed.log("device " + std::to_string(logged++) + padding, at);
    };
    const std::regex told(R"(^WARNING: (\d+) log lines \(\d+ bytes\) were dropped: the log takes at most 2\.0 MB a minute$)");
    std::smatch match;

    flood(0);
    uint64_t dropped = feed.throttle.droppedLines();
    ASSERT_GT(dropped, 0u);
    feed.out.clear();
    feed.log("after the flood", kSecond);
    ASSERT_EQ(feed.out.size(), 2u);
    ASSERT_TRUE(std::regex_match(feed.out[0], match, told)) << feed.out[0];
    EXPECT_EQ(std::stoull(match[1]), dropped);
    EXPECT_EQ(feed.out[1], "after the flood");

    // Another flood, and at once 300 kB of distinct errors and warnings: all of them go out,
    // the first after the count of the lines dropped since.
    flood(2 * kSecond);
    dropped = feed.throttle.droppedLines() - dropped;
    ASSERT_GT(dropped, 0u);
    feed.out.clear();
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        const std::string line = (i % 2 ? "WARNING: " : "ERROR: ") + std::to_string(i) + padding;
        feed.log(line, 2 * kSecond + kMs);
        expected.push_back(line);
    }
    ASSERT_EQ(feed.out.size(), 301u);
    ASSERT_TRUE(std::regex_match(feed.out[0], match, told)) << feed.out[0];
    EXPECT_EQ(std::stoull(match[1]), dropped);
    EXPECT_EQ(std::vector<std::string>(feed.out.begin() + 1, feed.out.end()), expected);
}

// A flood of distinct warnings may spend the whole budget, reserve and all; the lines that
// mark the program's and a session's start and end still go out, and so does the count of
// what was dropped before them.
TEST(KRVNLogThrottle, LandmarksGoOutWhenTheWholeBudgetIsSpent)
{
    Feed feed;
    const std::string padding(1000, '.');
    for (int i = 0; i < 3000; ++i) feed.log("WARNING: " + std::to_string(i) + padding, 0);
    const uint64_t dropped = feed.throttle.droppedLines();
    ASSERT_GT(dropped, 0u);
    feed.out.clear();
    std::vector<std::string> notices;
    EXPECT_FALSE(feed.throttle.admit("ERROR: one more" + padding, kMs, notices));
    EXPECT_TRUE(feed.throttle.admit(KRVNLogThrottle::Line{"Session 7 starts", {}, KRVNLogThrottle::Weight::Landmark},
                                    2 * kMs, notices));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].find("WARNING: " + std::to_string(dropped + 1) + " log lines ("), 0u) << notices[0];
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
