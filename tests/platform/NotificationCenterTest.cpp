/*
 * Checks who receives a notification, on which thread and when, and what ending a registration
 * guarantees. Posted notifications reach observers inside post() or later on the main loop,
 * depending on the delivery chosen at registration, while enqueue() can hold one back and merge it
 * with others of its name. Main-loop work runs when a test calls runPending(). The later tests set
 * handlers against registrations ending at the same time: reset() waits for a handler running on
 * another thread, but not for the one it is called from.
 */
#include "platform/NotificationCenter.h"
#include "platform/VirtualMainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using platform::MainLoop;
using platform::Notification;
using platform::NotificationCenter;
using platform::VirtualMainLoop;
using namespace std::chrono_literals;

// TearDown() unsets the loop while it still exists, as members are destroyed after it. The loop is
// declared before the center and so outlives it.
class NotificationCenterTest : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::setMain(&loop); }
    void TearDown() override { MainLoop::setMain(nullptr); }
    VirtualMainLoop loop;
    NotificationCenter center;
};

TEST_F(NotificationCenterTest, PostingThreadObserversRunBeforePostReturns)
{
    std::vector<std::string> seen;
    auto one = center.addObserver("A", [&](const Notification& n) { seen.push_back(n.name + n.userInfo.value("k", "")); });
    // An empty name subscribes to all names, so this observer sees "B" as well, which has no
    // observer of its own.
    auto all = center.addObserver("", [&](const Notification& n) { seen.push_back("*" + n.name); });
    center.post("A", {{"k", "1"}});
    center.post("B");
    EXPECT_EQ(seen, (std::vector<std::string>{"A1", "*A", "*B"}));
    one.reset();
    center.post("A");
    EXPECT_EQ(seen.back(), "*A");
    // Three entries from before plus "*A": the ended registration added nothing.
    EXPECT_EQ(seen.size(), 4u);
}

TEST_F(NotificationCenterTest, ObjectFilterMatchesBySender)
{
    auto mine = std::make_shared<int>(1);
    auto other = std::make_shared<int>(2);
    int hits = 0;
    // The filter compares the sender's address, which is why two separate objects are used.
    auto registration = center.addObserver("X", [&](const Notification&) { ++hits; },
                                           NotificationCenter::Delivery::PostingThread, mine.get());
    center.post(Notification{"X", other, {}});
    center.post(Notification{"X", mine, {}});
    EXPECT_EQ(hits, 1);
}

TEST_F(NotificationCenterTest, MainLoopObserversGetPostsFromOtherThreadsOnTheMainLoop)
{
    std::thread::id deliveredOn;
    int calls = 0;
    auto registration = center.addObserver("Changed", [&](const Notification&) {
        deliveredOn = std::this_thread::get_id();
        ++calls;
    }, NotificationCenter::Delivery::MainLoop);
    std::thread([&] { center.post("Changed"); }).join();
    // The posting thread has finished and still nothing was delivered: post() queues for such an
    // observer and does not wait for the main loop.
    EXPECT_EQ(calls, 0);
    loop.runPending();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(deliveredOn, std::this_thread::get_id());
}

TEST_F(NotificationCenterTest, AsSoonAsPossibleCoalescesByNameKeepingTheNewest)
{
    std::vector<int> objects;
    auto registration = center.addObserver("Burst", [&](const Notification& n) {
        objects.push_back(*std::static_pointer_cast<int>(n.object));
    });
    for (int i = 1; i <= 3; ++i) {
        // The last argument asks for merging by name. Objects 1 and 2 are replaced while they
        // wait, so one entry remains and delivers 3.
        center.enqueue(Notification{"Burst", std::make_shared<int>(i), {}},
                       NotificationCenter::PostingStyle::AsSoonAsPossible, true);
    }
    EXPECT_TRUE(objects.empty());
    EXPECT_EQ(center.queuedCount(), 1u);
    loop.runPending();
    EXPECT_EQ(objects, (std::vector<int>{3}));
}

TEST_F(NotificationCenterTest, PostingNowTakesThePlaceOfAWaitingOne)
{
    std::vector<int> objects;
    auto registration = center.addObserver("State", [&](const Notification& n) {
        objects.push_back(*std::static_pointer_cast<int>(n.object));
    });
    center.enqueue(Notification{"State", std::make_shared<int>(1), {}},
                   NotificationCenter::PostingStyle::AsSoonAsPossible, true);
    // Delivers 2 within the call and drops the waiting 1, so turning the loop afterwards adds
    // nothing.
    center.enqueue(Notification{"State", std::make_shared<int>(2), {}}, NotificationCenter::PostingStyle::Now, true);
    EXPECT_EQ(objects, (std::vector<int>{2}));
    loop.runPending();
    EXPECT_EQ(objects, (std::vector<int>{2}));
}

// A handler may run on another thread while its registration ends (a server thread posting
// while its observer goes away). The end must wait for it, and the handler may still post.
TEST_F(NotificationCenterTest, EndingARegistrationWaitsForItsHandlerRunningOnAnotherThread)
{
    for (const auto delivery : {NotificationCenter::Delivery::PostingThread, NotificationCenter::Delivery::MainLoop}) {
        SCOPED_TRACE(delivery == NotificationCenter::Delivery::MainLoop ? "main loop" : "posting thread");
        std::promise<void> entered;
        std::promise<void> release;
        // Shared so that the handler can wait on it through a const copy of the state. Its wait is
        // limited to 10 seconds, so a failed test ends instead of hanging.
        auto released = release.get_future().share();
        std::atomic<bool> running{false};
        std::atomic<int> calls{0};
        std::atomic<int> others{0};
        auto other = center.addObserver("Other", [&](const Notification&) { ++others; });
        auto registration = center.addObserver("Slow", [&](const Notification&) {
            running = true;
            // Just the first call signals and waits. A further call would throw on the used
            // promise, and is meant to show up in the count instead.
            if (++calls == 1) {
                entered.set_value();
                released.wait_for(10s);
            }
            std::this_thread::sleep_for(20ms); // still inside when released
            center.post("Other");
            running = false;
        }, delivery);

        // The handler runs on this thread in both modes, which leaves the test thread free to
        // watch and a third thread to end the registration.
        std::thread deliverer([&] {
            if (delivery == NotificationCenter::Delivery::PostingThread) {
                center.post("Slow");
            } else {
                std::thread([&] { center.post("Slow"); }).join(); // queued for the main loop
                loop.runPending(); // this thread turns the main loop
            }
        });
        ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

        std::atomic<bool> ended{false};
        // Starts as true, so the check at the end passes only if the ending thread really wrote
        // false.
        bool runningWhenEnded = true;
        std::thread ender([&] {
            registration.reset();
            // Read directly after reset(). The handler clears running as its last step, so an end
            // that came too early, for instance during the 20 ms sleep, would read true here.
            runningWhenEnded = running.load();
            ended = true;
        });
        // Time for the other thread to reach reset() and block there. The handler is still held by
        // the unreleased promise.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(ended.load()) << "the registration ended while its handler ran";
        release.set_value();
        ender.join();
        deliverer.join();
        EXPECT_FALSE(runningWhenEnded);
        // The handler's own post was delivered while another thread was waiting in reset(), so
        // that wait does not block posting.
        EXPECT_EQ(others.load(), 1);
        center.post("Slow");
        loop.runPending();
        EXPECT_EQ(calls.load(), 1);
    }
}

// Many posts from another thread against registrations that keep ending: no handler may
// start or still run once the end returned (the object it uses is freed right after).
TEST_F(NotificationCenterTest, NoHandlerRunsAfterItsRegistrationEnded)
{
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop.load()) {
            center.post("Tick");
        }
    });
    std::atomic<int> late{0};
    std::atomic<int> calls{0};
    for (int i = 0; i < 300; ++i) {
        // Zeroed before registering, so that the wait below sees a call from this round and not
        // from the one before.
        calls = 0;
        auto* alive = new std::atomic<bool>(true);
        auto registration = center.addObserver("Tick", [alive, &late, &calls](const Notification&) {
            // Looked at twice with a yield in between, which widens the window in which a
            // registration could end under a running handler.
            late += alive->load() ? 0 : 1;
            std::this_thread::yield();
            late += alive->load() ? 0 : 1;
            ++calls;
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Waits until the handler has run at least once, so that the end falls into steady
        // traffic. The deadline keeps a lost delivery from hanging the test.
        while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        // The order matters: end the registration, mark the object dead, then free it. A handler
        // still running after reset() would read false and be counted as late, or touch freed
        // memory.
        registration.reset();
        alive->store(false);
        std::this_thread::yield();
        delete alive;
    }
    stop = true;
    poster.join();
    EXPECT_EQ(late.load(), 0);
}

// Ending its own registration, or another one, from inside a handler must not wait for itself.
TEST_F(NotificationCenterTest, AHandlerMayEndRegistrationsAndPostFromInside)
{
    for (const bool onMainLoop : {false, true}) {
        SCOPED_TRACE(onMainLoop ? "main loop" : "posting thread");
        const auto delivery =
            onMainLoop ? NotificationCenter::Delivery::MainLoop : NotificationCenter::Delivery::PostingThread;
        NotificationCenter::Registration own;
        NotificationCenter::Registration second;
        int ownCalls = 0;
        int secondCalls = 0;
        // Registered before the second observer and therefore called first. It ends both
        // registrations while the round that should also reach the second one is still going on.
        own = center.addObserver("Once", [&](const Notification&) {
            ++ownCalls;
            own.reset();
            second.reset();
            center.post("Once"); // reaches neither any more
        }, delivery);
        second = center.addObserver("Once", [&](const Notification&) { ++secondCalls; }, delivery);
        // A separate thread posts and, for main-loop delivery, also turns the loop, so the
        // handlers run there. The join makes the plain counters readable afterwards.
        std::thread([&] {
            center.post("Once");
            if (onMainLoop) {
                loop.runPending();
            }
        }).join();
        EXPECT_EQ(ownCalls, 1);
        // The second observer was due in the same round but had not been called yet. Ending it
        // must take effect at once, not from the next post on.
        EXPECT_EQ(secondCalls, 0);
        EXPECT_FALSE(own.active());
    }
}
