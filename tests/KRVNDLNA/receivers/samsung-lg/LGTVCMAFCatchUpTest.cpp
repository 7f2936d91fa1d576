/*
 * Checks how many nanoseconds of video a television that has fallen behind should skip. skipFor
 * builds a fresh object per call, feeds it release, buffer, acceptable delay and last position,
 * then asks for the skip, so the table's cases share no state. The second test keeps one object
 * and adds its inputs step by step, which shows what must be known before a skip is given.
 */
#include "KRVNDLNA/receivers/samsung-lg/LGTVCMAFCatchUp.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kStart = 500'000 * kMs; // host time of the stream's first frame

// The skip for a receiver whose position `lag` ms behind the stream arrived 60 s into the
// stream (10 s of it already skipped), with `buffer` ms buffered; 30 fps, key frame every 15.
uint64_t skipFor(double release, uint64_t bufferMs, int64_t lagMs, uint64_t acceptableMs = 2'000,
                 uint32_t interval = 15)
{
    LGTVCMAFCatchUp catchUp;
    catchUp.setDeviceOSReleaseVersion(release);
    catchUp.setBuffer(bufferMs * kMs);
    catchUp.setAcceptableDelay(acceptableMs * kMs);
    const uint64_t accumulated = 10'000 * kMs;
    const uint64_t arrival = kStart + 60'000 * kMs;
    const uint64_t streamTime = arrival - kStart - accumulated; // 50 s
    // The sum is done signed because lagMs may be negative: −3,000 gives a position of 53 s
    // against a stream time of 50 s.
    catchUp.setLastKnownPosition(static_cast<uint64_t>(static_cast<int64_t>(streamTime) - lagMs * static_cast<int64_t>(kMs)),
                                 arrival);
    return catchUp.durationToSkipFrameInNanoSec(kStart, accumulated, 30, interval);
}

TEST(LGTVCMAFCatchUp, SkipsTheLeastOfBufferLagKeyFrameSpanAndAQuarterSecond)
{
    // The key-frame span: 15 × 33,333,333 ns = 499,999,995 ns.
    constexpr uint64_t kSpan = 15 * 33'333'333ull;
    struct Case {
        const char* name;
        double release;
        uint64_t bufferMs;
        int64_t lagMs;
        uint64_t acceptableMs;
        uint32_t interval;
        uint64_t expected;
    };
    // The limits in numbers: 1,600 ms buffered less 499.999995 ms and 1 s leaves 100.000005 ms,
    // while 1,499 ms falls just short of span plus one second and gives 0. A lead of 3 s must give
    // 0 too, not a huge wrapped unsigned value.
    const std::vector<Case> cases = {
        {"webOS 3.49 and older are never skipped", 3.49, 5'000, 5'000, 2'000, 15, 0},
        {"unknown release", 0, 5'000, 5'000, 2'000, 15, 0},
        {"at most a quarter second", 4.0, 5'000, 5'000, 2'000, 15, 250 * kMs},
        {"buffer beyond span + 1 s", 4.0, 1'600, 5'000, 2'000, 15, 1'600 * kMs - kSpan - 1'000 * kMs},
        {"lag beyond the acceptable delay", 4.0, 5'000, 2'100, 2'000, 15, 100 * kMs},
        {"the key-frame span", 4.0, 5'000, 5'000, 2'000, 3, 3 * 33'333'333ull},
        {"too little buffered", 4.0, 1'499, 5'000, 2'000, 15, 0},
        {"lag below the acceptable delay", 4.0, 5'000, 1'999, 2'000, 15, 0},
        {"the receiver runs ahead of the stream", 4.0, 5'000, -3'000, 0, 15, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(skipFor(c.release, c.bufferMs, c.lagMs, c.acceptableMs, c.interval), c.expected);
    }
}

TEST(LGTVCMAFCatchUp, NoPositionOrFrameRateYetMeansNoSkip)
{
    LGTVCMAFCatchUp catchUp;
    catchUp.setDeviceOSReleaseVersion(5.0);
    catchUp.setBuffer(10'000 * kMs);
    EXPECT_EQ(catchUp.durationToSkipFrameInNanoSec(kStart, 0, 30, 15), 0u) << "no position reported";
    catchUp.setLastKnownPosition(1'000 * kMs, kStart + 10'000 * kMs);
    EXPECT_EQ(catchUp.durationToSkipFrameInNanoSec(kStart, 0, 0, 15), 0u) << "no frame rate";
    // The stream is 10 s in and the position 1 s, so the 9 s lag leaves the quarter second as the
    // limit.
    EXPECT_EQ(catchUp.durationToSkipFrameInNanoSec(kStart, 0, 30, 15), 250 * kMs);
    EXPECT_EQ(catchUp.lastKnownPosition(), 1'000 * kMs) << "asking changes nothing";
}

} // namespace
