#include "platform/Observable.h"

#include <gtest/gtest.h>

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
