#include "Tavrimo/runtime/QtMainLoop.h"
#include "tests/Tavrimo/QtTestApplication.h"
#include "tests/platform/RealTimeMainLoopCases.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QTimer>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {
const bool qtApplicationForQtMainLoopTest = tavtest::makeQtApplicationBeforeTests(tavtest::QtKind::Core);
}

INSTANTIATE_TYPED_TEST_SUITE_P(Qt, RealTimeMainLoop, ::testing::Types<QtMainLoop>);

// Tasks, timers and the application's own events share one queue and one order; a stop
// from another thread lets what was posted before it run first.
TEST(QtMainLoop, SharesTheApplicationsEventQueueAndStopsFromAnyThread)
{
    QtMainLoop loop;
    std::vector<std::string> events;
    QObject receiver;
    loop.post([&] { events.push_back("task 1"); });
    QTimer::singleShot(0, &receiver, [&] { events.push_back("qt event"); });
    loop.post([&] { events.push_back("task 2"); });

    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) {
            loop.post([&events, i] {
                if (i == 99) {
                    events.push_back("last from worker");
                }
            });
        }
        const auto id = loop.postAfter(1ms, [&] { events.push_back("cancelled from worker"); });
        loop.cancelTimer(id);
        loop.stop();
    });
    worker.join();
    loop.run();

    EXPECT_EQ(events, (std::vector<std::string>{"task 1", "qt event", "task 2", "last from worker"}));
}

// A timer cancelled before it started, or a one-shot timer cancelled by another timer at the
// same time, leaves nothing behind; a loop made again starts clean.
TEST(QtMainLoop, CancelledTimersNeverRunAndTheLoopRunsAgain)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QtMainLoop loop;
        int ran = 0;
        platform::MainLoop::TimerId later = loop.postAfter(20ms, [&] { ran += 100; });
        loop.postAfter(5ms, [&] {
            ++ran;
            loop.cancelTimer(later);
        });
        loop.cancelTimer(loop.addRepeatingTimer(1ms, [&] { ran += 1000; }));
        loop.postAfter(40ms, [&] { loop.stop(); });
        loop.run();
        EXPECT_EQ(ran, 1);
    }
}

// Timers that are all overdue when the loop starts turning run in the order of their due
// times, not of their making; one cancelled by an earlier one never runs.
TEST(QtMainLoop, OverdueTimersRunInTheOrderOfTheirDueTimes)
{
    QtMainLoop loop;
    std::vector<std::string> order;
    loop.postAfter(30ms, [&] { order.push_back("30 ms"); });
    const auto cancelled = loop.postAfter(25ms, [&] { order.push_back("cancelled"); });
    loop.postAfter(10ms, [&] {
        order.push_back("10 ms");
        loop.cancelTimer(cancelled);
    });
    loop.postAfter(20ms, [&] { order.push_back("20 ms"); });
    loop.postAfter(20ms, [&] { order.push_back("20 ms, made later"); });
    loop.postAfter(60ms, [&] { loop.stop(); });
    std::this_thread::sleep_for(70ms);
    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"10 ms", "20 ms", "20 ms, made later", "30 ms"}));
}
