#include "platform/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <pthread.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::SerialQueue;

TEST(SerialQueue, RunsTasksInOrderOnOneNamedThread)
{
    SerialQueue queue("test.serial.queue");
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::string name;
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    }
    queue.sync([&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        EXPECT_TRUE(queue.isCurrent());
        EXPECT_EQ(SerialQueue::current(), &queue);
    });
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(name, "test.serial.que"); // thread names hold 15 characters
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, SyncFromInsideTheQueueRunsAtOnce)
{
    SerialQueue queue("nested");
    std::vector<std::string> steps;
    queue.sync([&] {
        steps.push_back("outer");
        EXPECT_TRUE(queue.sync([&] { steps.push_back("inner"); }));
        steps.push_back("after");
    });
    EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "after"}));
}

TEST(SerialQueue, DelayedTasksRunWhenDueAndCanBeCancelled)
{
    SerialQueue queue("delays");
    std::vector<std::string> order;
    std::vector<std::chrono::steady_clock::duration> delays;
    std::promise<void> done;
    // The queue is held busy while the tasks are timed and one is cancelled, so that
    // however late this thread runs, nothing falls due before the cancellation.
    std::promise<void> release;
    queue.async([gate = release.get_future().share()] { gate.wait(); });
    const auto start = std::chrono::steady_clock::now();
    const auto record = [&](const char* name) {
        order.push_back(name);
        delays.push_back(std::chrono::steady_clock::now() - start);
    };
    queue.after(40ms, [&] {
        record("late");
        done.set_value();
    });
    const auto cancelled = queue.after(10ms, [&] { record("cancelled"); });
    queue.after(20ms, [&] { record("early"); });
    queue.async([&] { record("now"); });
    queue.cancel(cancelled);
    release.set_value();
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    queue.sync([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));
    ASSERT_EQ(delays.size(), 3u);
    EXPECT_GE(delays[1], 20ms);
    EXPECT_GE(delays[2], 40ms);
}

TEST(SerialQueue, DestroyingWithPendingWorkDropsItCleanly)
{
    auto tracker = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    {
        SerialQueue queue("dropping");
        std::promise<void> started;
        std::promise<void> release;
        auto gate = release.get_future().share();
        queue.async([&, gate] {
            started.set_value();
            gate.wait();
            ++ran;
        });
        started.get_future().wait();
        for (int i = 0; i < 1000; ++i) {
            queue.async([tracker, &ran] { ++ran; });
        }
        queue.after(1h, [tracker] {});
        EXPECT_EQ(tracker.use_count(), 1002);
        // The running task is let go once the stop has dropped the waiting ones: released
        // earlier, it would let the queue run some of them first.
        std::thread releaser([&] {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (tracker.use_count() > 1 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(1ms);
            }
            release.set_value();
        });
        queue.stop(); // the running task finishes; the rest is dropped
        releaser.join();
    }
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(tracker.use_count(), 1); // every dropped task released its captures
}

// A task may drop the last reference to the object that owns the queue running it: the
// queue goes away under the running task, whose captures still live until it returns.
TEST(SerialQueue, ATaskMayDestroyItsOwnQueue)
{
    struct Owner {
        SerialQueue queue{"self-ending"};
    };
    auto owner = std::make_shared<Owner>();
    auto tracker = std::make_shared<int>(0);
    std::promise<void> done;
    owner->queue.after(1h, [tracker] {}); // dropped by the destruction
    owner->queue.async([&owner, &done, tracker] {
        owner.reset();
        EXPECT_EQ(tracker.use_count(), 2); // this task's copy and the test's
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    for (int i = 0; i < 500 && tracker.use_count() > 1; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(tracker.use_count(), 1);
}

TEST(SerialQueue, SyncOnAStoppedQueueReturnsFalse)
{
    SerialQueue queue("stopped");
    queue.stop();
    bool ran = false;
    EXPECT_FALSE(queue.sync([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(SerialQueue, WaitingSyncCallersReturnWhenTheirTaskIsDropped)
{
    SerialQueue queue("dropsync");
    std::promise<void> started;
    std::promise<void> release;
    queue.async([&] {
        started.set_value();
        release.get_future().wait();
    });
    started.get_future().wait();
    auto waiter = std::async(std::launch::async, [&] { return queue.sync([] {}); });
    std::this_thread::sleep_for(20ms);
    std::thread stopper([&] { queue.stop(); });
    // The waiter returns while the running task still holds the queue.
    const auto returned = waiter.wait_for(10s);
    release.set_value();
    stopper.join();
    ASSERT_EQ(returned, std::future_status::ready);
    EXPECT_FALSE(waiter.get());
}
