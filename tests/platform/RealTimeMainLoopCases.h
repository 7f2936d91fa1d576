#pragma once

// The cases every real-time main loop passes (AsioMainLoop, and the application's loop over
// Qt). A test program instantiates them for its loop type:
//     INSTANTIATE_TYPED_TEST_SUITE_P(Name, RealTimeMainLoop, ::testing::Types<TheLoop>);
// The loop type is default-constructible and runs on the thread that runs the test.
#include "platform/Clock.h"
#include "platform/MainLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

template <class Loop>
class RealTimeMainLoop : public ::testing::Test {};
TYPED_TEST_SUITE_P(RealTimeMainLoop);

TYPED_TEST_P(RealTimeMainLoop, RunsPostsTimersAndStops)
{
    using namespace std::chrono_literals;
    using platform::MainLoop;
    TypeParam loop;
    std::vector<std::string> events;
    int ticks = 0;
    bool mainInTask = false;
    bool delayedRan = false;
    const auto stopWhenDone = [&] {
        if (ticks == 3 && delayedRan) {
            loop.stop();
        }
    };
    loop.post([&] {
        events.push_back("post");
        mainInTask = loop.isMainThread();
    });
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration delayedAfter{};
    loop.postAfter(30ms, [&] {
        events.push_back("after30");
        delayedAfter = std::chrono::steady_clock::now() - started;
        delayedRan = true;
        stopWhenDone();
    });
    const auto cancelled = loop.postAfter(20ms, [&] { events.push_back("cancelled"); });
    loop.cancelTimer(cancelled);
    MainLoop::TimerId repeating = 0;
    repeating = loop.addRepeatingTimer(5ms, [&] {
        if (++ticks == 3) {
            loop.cancelTimer(repeating);
        }
        stopWhenDone();
    });
    // A bound for a loop that would never finish.
    loop.postAfter(10s, [&] {
        events.push_back("watchdog");
        loop.stop();
    });

    std::thread other([&] { loop.post([&] { events.push_back("fromThread"); }); });
    other.join();
    loop.run();

    EXPECT_TRUE(mainInTask);
    EXPECT_EQ(ticks, 3);
    EXPECT_GE(delayedAfter, 30ms);
    EXPECT_EQ(events, (std::vector<std::string>{"post", "fromThread", "after30"}));
}

// 100 ticks of 10 ms with the loop held up for 150 ms at the tenth: the ticks that fell due
// meanwhile follow at once, the last one comes at its time, none comes early.
TYPED_TEST_P(RealTimeMainLoop, RepeatingTimerDoesNotDrift)
{
    using namespace std::chrono_literals;
    constexpr uint64_t interval = 10'000'000;
    constexpr int count = 100;
    TypeParam loop;
    std::vector<uint64_t> times;
    uint64_t stallEnd = 0;
    const uint64_t start = platform::Clock::monotonicNanos();
    platform::MainLoop::TimerId timer = 0;
    timer = loop.addRepeatingTimer(10ms, [&] {
        times.push_back(platform::Clock::monotonicNanos());
        if (times.size() == 10) {
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + 150ms);
            stallEnd = platform::Clock::monotonicNanos();
        }
        if (times.size() == count) {
            loop.cancelTimer(timer);
            loop.stop();
        }
    });
    loop.postAfter(10s, [&] { loop.stop(); });
    loop.run();

    ASSERT_EQ(times.size(), static_cast<size_t>(count));
    for (int k = 1; k <= count; ++k) {
        EXPECT_GE(times[k - 1], start + k * interval) << "tick " << k << " came early";
    }
    // Ticks 11 to 25 were due by the end of the hold-up: they run back to back.
    EXPECT_LT(times[24] - stallEnd, 100'000'000u);
    // A loop that counted each interval from the tick before would be 150 ms late here.
    EXPECT_LT(times[count - 1] - (start + count * interval), 100'000'000u);
}

REGISTER_TYPED_TEST_SUITE_P(RealTimeMainLoop, RunsPostsTimersAndStops, RepeatingTimerDoesNotDrift);
