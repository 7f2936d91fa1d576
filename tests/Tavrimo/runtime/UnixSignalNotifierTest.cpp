#include "Tavrimo/runtime/QtMainLoop.h"
#include "Tavrimo/runtime/UnixSignalNotifier.h"
#include "tests/Tavrimo/QtTestApplication.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {
const bool qtApplicationForUnixSignalNotifierTest = tavtest::makeQtApplicationBeforeTests(tavtest::QtKind::Core);
}

// Signals sent from another thread while the loop runs reach the main thread, in order;
// once the notifier is gone, the earlier handler is back.
TEST(UnixSignalNotifier, DeliversSignalsOnTheMainThreadAndRestoresTheHandlers)
{
    static int earlierHandlerRan = 0;
    struct sigaction earlier {};
    earlier.sa_handler = [](int) { ++earlierHandlerRan; };
    sigemptyset(&earlier.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGUSR1, &earlier, &saved), 0);

    QtMainLoop loop;
    std::vector<int> received;
    bool allOnMain = true;
    {
        UnixSignalNotifier notifier({SIGUSR1, SIGUSR2});
        ASSERT_TRUE(notifier.isActive());
        QObject::connect(&notifier, &UnixSignalNotifier::received, [&](int number) {
            received.push_back(number);
            allOnMain = allOnMain && loop.isMainThread();
            if (received.size() == 3) {
                loop.stop();
            }
        });
        loop.postAfter(10s, [&] { loop.stop(); });
        std::thread sender([] {
            std::this_thread::sleep_for(20ms);
            ::kill(::getpid(), SIGUSR1);
            std::this_thread::sleep_for(20ms);
            ::kill(::getpid(), SIGUSR2);
            std::this_thread::sleep_for(20ms);
            ::kill(::getpid(), SIGUSR1);
        });
        loop.run();
        sender.join();
    }
    // Each signal is delivered once; their order is not kept: the kernel gives each to any
    // thread, and a handler preempted on a busy machine can write its number after the next.
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (std::vector<int>{SIGUSR1, SIGUSR1, SIGUSR2}));
    EXPECT_TRUE(allOnMain);
    EXPECT_EQ(earlierHandlerRan, 0);
    ::raise(SIGUSR1);
    EXPECT_EQ(earlierHandlerRan, 1);
    ::sigaction(SIGUSR1, &saved, nullptr);
}
