#include "platform/Observable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using platform::Observable;

TEST(Observable, NotifiesSynchronouslyOnTheWritersThread)
{
    Observable<int> state(1);
    std::vector<std::pair<int, std::thread::id>> seen;
    auto subscription = state.subscribe([&](const int& value) { seen.emplace_back(value, std::this_thread::get_id()); });
    std::thread::id writer;
    std::thread([&] {
        writer = std::this_thread::get_id();
        state.set(2);
        EXPECT_EQ(seen.size(), 1u); // delivered before set() returned
    }).join();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 2);
    EXPECT_EQ(seen[0].second, writer);
}

TEST(Observable, SetIfChangedAnnouncesOnlyChanges)
{
    Observable<std::string> state("idle");
    int calls = 0;
    auto subscription = state.subscribe([&](const std::string&) { ++calls; });
    EXPECT_FALSE(state.setIfChanged("idle"));
    EXPECT_TRUE(state.setIfChanged("starting"));
    state.set("starting"); // plain set always announces
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(state.get(), "starting");
}

TEST(Observable, UnsubscribingDuringANotificationStopsLaterCalls)
{
    Observable<int> state(0);
    std::vector<std::string> calls;
    Observable<int>::Subscription second;
    auto first = state.subscribe([&](const int&) {
        calls.push_back("first");
        second.reset(); // removes a subscriber not yet called in this round
    });
    second = state.subscribe([&](const int&) { calls.push_back("second"); });
    Observable<int>::Subscription self;
    self = state.subscribe([&](const int&) {
        calls.push_back("self");
        self.reset(); // a subscriber removing itself
    });
    state.set(1);
    state.set(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "self", "first"}));
    EXPECT_EQ(state.subscriberCount(), 1u);
}

TEST(Observable, SubscribersMayWriteAgainAndSubscriptionsMayOutliveTheValue)
{
    Observable<int>::Subscription survivor;
    {
        auto state = std::make_unique<Observable<int>>(0);
        std::vector<int> seen;
        auto clamp = state->subscribe([&](const int& value) {
            seen.push_back(value);
            if (value > 10) {
                state->set(10);
            }
        });
        state->set(42);
        EXPECT_EQ(seen, (std::vector<int>{42, 10}));
        EXPECT_EQ(state->get(), 10);
        int initial = -1;
        survivor = state->subscribe([&](const int& value) { initial = value; }, true);
        EXPECT_EQ(initial, 10);
    }
    EXPECT_FALSE(survivor.active());
    survivor.reset(); // harmless after the observable is gone
}

// A subscription that ends while its callback runs on the writer's thread: the end waits,
// and once it returned the callback is neither running nor called again.
TEST(Observable, EndingASubscriptionWaitsForItsCallbackRunningOnAnotherThread)
{
    using namespace std::chrono_literals;
    Observable<int> state(0);
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> running{false};
    std::atomic<int> calls{0};
    auto subscription = state.subscribe([&](const int&) {
        running = true;
        if (++calls == 1) {
            entered.set_value();
            released.wait_for(10s);
        }
        std::this_thread::sleep_for(20ms); // still inside when released
        running = false;
    });
    std::thread writer([&] { state.set(1); });
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

    std::atomic<bool> ended{false};
    bool runningWhenEnded = true;
    std::thread ender([&] {
        subscription.reset();
        runningWhenEnded = running.load();
        ended = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ended.load()) << "the subscription ended while its callback ran";
    release.set_value();
    ender.join();
    writer.join();
    EXPECT_FALSE(runningWhenEnded);
    state.set(2);
    EXPECT_EQ(calls.load(), 1);
}

// The stress case: subscriptions end while a writer on another thread announces as fast as
// it can, and what their callbacks use is destroyed right after. Clean under the
// sanitizers (a callback still running would touch freed memory).
TEST(Observable, NoCallbackRunsAfterItsSubscriptionEnded)
{
    Observable<int> state(0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int value = 0; !stop.load(); ++value) {
            state.set(value);
        }
    });
    std::atomic<int> late{0};
    // 300 rounds, or as many as fit in two seconds on a busy machine (at least 30).
    const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < 300 && (i < 30 || std::chrono::steady_clock::now() < budget); ++i) {
        std::atomic<int> calls{0};
        auto* alive = new std::atomic<bool>(true);
        auto subscription = state.subscribe([alive, &late, &calls](const int&) {
            late += alive->load() ? 0 : 1;
            std::this_thread::yield();
            late += alive->load() ? 0 : 1;
            ++calls;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        subscription.reset();
        alive->store(false);
        std::this_thread::yield();
        delete alive;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(late.load(), 0);
}
