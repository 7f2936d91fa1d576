/*
 * Checks the rules that code running on a main loop relies on: order of tasks, timers, cancelling,
 * and the thread a task runs on. A VirtualMainLoop runs nothing until the test calls runPending()
 * or advance(), so the outcome does not hang on real time; AsioMainLoop goes through the shared
 * real-time cases. The static MainLoop functions pass tasks to whichever loop setMain()
 * registered, and the tests that register one unset it before it is destroyed.
 */
#include "platform/AsioMainLoop.h"
#include "platform/VirtualMainLoop.h"
#include "tests/platform/RealTimeMainLoopCases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::AsioMainLoop;
using platform::MainLoop;
using platform::VirtualMainLoop;

TEST(VirtualMainLoop, TimersFireInDueOrderWithoutRealWaiting)
{
    VirtualMainLoop loop;
    const uint64_t start = loop.clock().nowNanos();
    std::vector<std::string> fired;
    int ticks = 0;
    // The text carries the virtual seconds at the moment of the call. "30s@30" thus shows that the
    // clock stood at the due time, not already at the 60 s where advance() ends. The 40 s timer is
    // registered first so that due order differs from registration order.
    loop.postAfter(40s, [&] { fired.push_back("40s@" + std::to_string((loop.clock().nowNanos() - start) / 1'000'000'000)); });
    loop.postAfter(30s, [&] { fired.push_back("30s@" + std::to_string((loop.clock().nowNanos() - start) / 1'000'000'000)); });
    loop.addRepeatingTimer(1s, [&] {
        ++ticks;
        if (ticks == 30 || ticks == 40) {
            fired.push_back("tick" + std::to_string(ticks));
        }
    });

    const auto realStart = std::chrono::steady_clock::now();
    loop.advance(60s);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 1s);

    // The tick due at exactly 60 s counts too: advance() includes its end point.
    EXPECT_EQ(ticks, 60);
    // At 30 s and 40 s the one-shot timers were scheduled before the repeating one's
    // rescheduled occurrence, so they run first at equal times.
    EXPECT_EQ(fired, (std::vector<std::string>{"30s@30", "tick30", "40s@40", "tick40"}));
    EXPECT_EQ(loop.clock().nowNanos() - start, 60'000'000'000ull);
}

TEST(VirtualMainLoop, PostNeverRunsInsideTheCallAndKeepsOrder)
{
    VirtualMainLoop loop;
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        // Posted while the queue is being worked off, so it lines up behind task 2, yet still runs
        // within the same runPending() call, which therefore returns 3.
        loop.post([&] { order.push_back(3); });
    });
    loop.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(loop.runPending(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(VirtualMainLoop, CancellingStopsTimersAlsoFromInsideThemselves)
{
    VirtualMainLoop loop;
    int repeats = 0;
    int oneShot = 0;
    // Declared before the timer is added because the callback captures it by reference and reads
    // the id that is assigned afterwards.
    MainLoop::TimerId repeating = 0;
    repeating = loop.addRepeatingTimer(1s, [&] {
        if (++repeats == 3) {
            loop.cancelTimer(repeating);
        }
    });
    const auto shot = loop.postAfter(5s, [&] { ++oneShot; });
    loop.cancelTimer(shot);
    loop.cancelTimer(12345); // unknown ids are harmless
    // Ten seconds would hold ten ticks, so a count of 3 shows that the cancel inside the third
    // call also prevented the next occurrence.
    loop.advance(10s);
    EXPECT_EQ(repeats, 3);
    EXPECT_EQ(oneShot, 0);
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST(VirtualMainLoop, TasksPostedFromOtherThreadsRunOnTheLoopThread)
{
    VirtualMainLoop loop;
    std::thread::id ranOn;
    bool wasMain = false;
    std::thread poster([&] {
        EXPECT_FALSE(loop.isMainThread());
        loop.post([&] {
            ranOn = std::this_thread::get_id();
            wasMain = loop.isMainThread();
        });
    });
    // Joined first, so the task is surely queued before the loop is turned.
    poster.join();
    loop.runPending();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(wasMain);
}

INSTANTIATE_TYPED_TEST_SUITE_P(Asio, RealTimeMainLoop, ::testing::Types<AsioMainLoop>);

TEST(MainLoop, RunOnMainRunsInlineOnTheMainThreadAndPostsElsewhere)
{
    VirtualMainLoop loop;
    MainLoop::setMain(&loop);
    int ran = 0;
    MainLoop::runOnMain([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    // The join returns although nobody turns the loop, so runOnMain() does not wait for the task
    // it has posted.
    std::thread([&] { MainLoop::runOnMain([&] { ++ran; }); }).join();
    EXPECT_EQ(ran, 1);
    loop.runPending();
    EXPECT_EQ(ran, 2);
    MainLoop::setMain(nullptr);
}

namespace {

// A main loop whose post() takes a while, and which notes a post still under way when
// it is destroyed.
class SlowPostLoop final : public MainLoop {
public:
    ~SlowPostLoop() override { postingAtDestruction = posting.load(); }
    void post(Task task) override
    {
        // Set before the test is woken through entered, so that the flag is up for the whole time
        // in which the test may destroy the loop. As entered takes one value, a loop of this type
        // can be posted to once.
        posting = true;
        entered.set_value();
        std::this_thread::sleep_for(50ms);
        inner.post(std::move(task));
        posting = false;
    }
    TimerId postAfter(Duration delay, Task task) override { return inner.postAfter(delay, std::move(task)); }
    TimerId addRepeatingTimer(Duration interval, Task task) override
    {
        return inner.addRepeatingTimer(interval, std::move(task));
    }
    void cancelTimer(TimerId id) override { inner.cancelTimer(id); }
    bool isMainThread() const override { return inner.isMainThread(); }
    void run() override { inner.run(); }
    void stop() override { inner.stop(); }
    const platform::Clock& clock() const override { return inner.clock(); }

    std::promise<void> entered;
    std::atomic<bool> posting{false};
    // Static because it is read after the loop that wrote it is gone.
    static inline bool postingAtDestruction = false;

private:
    VirtualMainLoop inner;
};

} // namespace

// A thread that outlives the main loop's owner (a server's own thread reporting its stop)
// hands its last task over while the owner unsets the loop and destroys it: the loop is
// not destroyed under the post, and once unset, tasks run where they are handed over.
TEST(MainLoop, PostToMainNeverReachesALoopUnsetAndDestroyedMeanwhile)
{
    auto loop = std::make_unique<SlowPostLoop>();
    MainLoop::setMain(loop.get());
    auto entered = loop->entered.get_future();
    std::thread poster([] { MainLoop::postToMain([] {}); });
    // From here on the poster is inside post() and stays there for about 50 ms.
    entered.wait();
    // Has to wait for the post under way. If it returned at once, reset() would destroy the loop
    // during the sleep and the destructor would note posting as true.
    MainLoop::setMain(nullptr);
    loop.reset();
    poster.join();
    EXPECT_FALSE(SlowPostLoop::postingAtDestruction) << "the loop was destroyed while a task was being posted to it";

    bool ranHere = false;
    MainLoop::postToMain([&] { ranHere = true; });
    EXPECT_TRUE(ranHere) << "without a main loop the task runs on the calling thread";
}
