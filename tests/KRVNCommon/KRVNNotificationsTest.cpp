/*
 * Posts notifications under a main loop the tests control and checks what a recording observer
 * receives, how often, in what order and on which thread. Most tests use a virtual loop that runs
 * queued work only inside runPending, so each step is post, check that nothing has arrived, turn
 * the loop, check again. Two tests set up their own loop instead: one turning on a second thread,
 * one that stays still. The network activity test sends its start and stop announcements through
 * the same route.
 */
#include "KRVNCommon/KRVNCore.h"
#include "KRVNCommon/KRVNNetworkIndicator.h"
#include "KRVNCommon/KRVNNotifications.h"
#include "platform/AsioMainLoop.h"
#include "platform/VirtualMainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using platform::MainLoop;
using platform::Notification;
using namespace std::chrono_literals;

namespace {

// One received notification. The object is kept as a shared pointer, so tests compare identity
// rather than the value pointed to, and it stays alive as long as the record does.
struct Delivery {
    std::string name;
    std::shared_ptr<void> object;
    bool postingStyle = false;
    std::thread::id thread;
};

// An observer that records what reaches it.
class Recorder : public KRVNNotificationObserver {
public:
    void didReceiveNotification(const Notification& notification) override
    {
        // Deliveries can come from a loop thread while the test thread polls taken(), so both
        // sides hold the mutex.
        std::lock_guard lock(mutex);
        // A missing postingStyle key is recorded as false, so a false here does not prove that the
        // key was sent.
        deliveries.push_back({notification.name, notification.object, notification.userInfo.value("postingStyle", false),
                              std::this_thread::get_id()});
    }
    // Returns a copy and clears nothing: sizes and indexes in a test count from its first
    // delivery.
    std::vector<Delivery> taken()
    {
        std::lock_guard lock(mutex);
        return deliveries;
    }
    std::mutex mutex;
    std::vector<Delivery> deliveries;
};

class KRVNNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::setMain(&loop); }
    void TearDown() override
    {
        // Registrations are made through static calls and outlast the fixture, so the recorder has
        // to be taken out before it is destroyed, and while the loop is still the main one.
        KRVNNotifications::UnregisterObserver(&recorder);
        MainLoop::setMain(nullptr);
    }
    platform::VirtualMainLoop loop;
    Recorder recorder;
};

} // namespace

TEST_F(KRVNNotificationsTest, BurstOfAsSoonAsPossiblePostsArrivesOnceWithTheNewestObjectOnTheMainThread)
{
    KRVNNotifications::RegisterObserver(&recorder, "KRVN_DEVICE_CHANGED");
    std::vector<std::shared_ptr<int>> objects = {std::make_shared<int>(1), std::make_shared<int>(2),
                                                 std::make_shared<int>(3)};
    // Joining before the checks means all three posts are complete, and their thread is gone,
    // before the loop turns.
    std::thread([&] {
        for (const auto& object : objects) {
            KRVNNotifications::Post("KRVN_DEVICE_CHANGED", object);
        }
    }).join();
    EXPECT_TRUE(recorder.taken().empty());
    loop.runPending();
    const auto got = recorder.taken();
    ASSERT_EQ(got.size(), 1u);
    // The posts carrying objects 1 and 2 are dropped; the one delivery holds the third pointer.
    EXPECT_EQ(got[0].object, objects[2]);
    EXPECT_FALSE(got[0].postingStyle);
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());
}

TEST_F(KRVNNotificationsTest, PostsNeverArriveInsideThePostingCallWhateverTheirStyle)
{
    KRVNNotifications::RegisterObserver(&recorder, "KRVN_DEVICE_STATE_CHANGED");
    auto renderer = std::make_shared<int>(7);
    KRVNNotifications::Post("KRVN_DEVICE_STATE_CHANGED", renderer, true); // on the main thread
    EXPECT_TRUE(recorder.taken().empty());
    std::thread([&] { KRVNNotifications::Post("KRVN_DEVICE_STATE_CHANGED", renderer, true); }).join();
    EXPECT_TRUE(recorder.taken().empty());
    loop.runPending();
    // Posted at once: never merged with one another.
    const auto got = recorder.taken();
    // Same name and same object, yet both arrive, whereas three posts without the flag collapsed
    // into one in the test above.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].postingStyle);
    EXPECT_EQ(got[1].object, renderer);
    EXPECT_EQ(got[1].thread, std::this_thread::get_id());

    // A post at once takes the place of a waiting one of the same name.
    KRVNNotifications::Post("KRVN_DEVICE_STATE_CHANGED", std::make_shared<int>(1), false);
    // The count goes from 2 to 3, not 4, because the waiting post with the false flag is replaced.
    KRVNNotifications::Post("KRVN_DEVICE_STATE_CHANGED", renderer, true);
    loop.runPending();
    ASSERT_EQ(recorder.taken().size(), 3u);
    EXPECT_TRUE(recorder.taken()[2].postingStyle);

    // PostNotification keeps further keys and posts as soon as possible.
    KRVNNotifications::RegisterObserver(&recorder, "Other", [&](const Notification& n) {
        // This registration has its own callback, so the recorder hears of the notification only
        // because the callback passes it on. If it were not called, the count below would stay at
        // 3.
        EXPECT_EQ(n.userInfo.value("extra", 0), 5);
        recorder.didReceiveNotification(n);
    });
    // The true passed in here is overridden: the delivery is expected to carry false, while extra
    // keeps its 5.
    KRVNNotifications::PostNotification(Notification{"Other", nullptr, {{"extra", 5}, {"postingStyle", true}}});
    loop.runPending();
    ASSERT_EQ(recorder.taken().size(), 4u);
    EXPECT_FALSE(recorder.taken()[3].postingStyle);
}

TEST_F(KRVNNotificationsTest, UnregisteringStopsDeliveryByNameOrEntirely)
{
    KRVNNotifications::RegisterObserver(&recorder, "A");
    KRVNNotifications::RegisterObserver(&recorder, "B");
    // Removes the pair of observer and name only; B stays registered until the call without a
    // name.
    KRVNNotifications::UnregisterObserver(&recorder, "A");
    KRVNNotifications::Post("A");
    KRVNNotifications::Post("B");
    loop.runPending();
    ASSERT_EQ(recorder.taken().size(), 1u);
    EXPECT_EQ(recorder.taken()[0].name, "B");
    KRVNNotifications::UnregisterObserver(&recorder);
    KRVNNotifications::Post("B");
    loop.runPending();
    EXPECT_EQ(recorder.taken().size(), 1u);
}

TEST(KRVNNotificationsMainLoop, RegistrationFromAnotherThreadIsInEffectWhenTheCallReturns)
{
    platform::AsioMainLoop loop;
    MainLoop::setMain(&loop);
    std::promise<std::thread::id> mainThread;
    // Queued before the loop runs, so waiting on the future below proves the loop is turning and
    // yields its thread id.
    loop.post([&] { mainThread.set_value(std::this_thread::get_id()); });
    std::thread runner([&] { loop.run(); });
    const auto mainId = mainThread.get_future().get();

    Recorder recorder;
    KRVNNotifications::RegisterObserver(&recorder, "KRVN_RENDERER_DEVICES_CHANGED");
    // Posted straight on the centre from this thread: arrives here only when the
    // registration is already made.
    platform::NotificationCenter::defaultCenter().post("KRVN_RENDERER_DEVICES_CHANGED");
    ASSERT_EQ(recorder.taken().size(), 1u);
    EXPECT_EQ(recorder.taken()[0].thread, std::this_thread::get_id());

    KRVNNotifications::Post("KRVN_RENDERER_DEVICES_CHANGED");
    // Polls for at most 200 x 10 ms, about 2 s, and leaves as soon as the second delivery is
    // there.
    for (int i = 0; i < 200 && recorder.taken().size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(recorder.taken().size(), 2u);
    EXPECT_EQ(recorder.taken()[1].thread, mainId);

    // Removal is also in effect on return: the direct post that follows adds nothing.
    KRVNNotifications::UnregisterObserver(&recorder);
    platform::NotificationCenter::defaultCenter().post("KRVN_RENDERER_DEVICES_CHANGED");
    EXPECT_EQ(recorder.taken().size(), 2u);
    // The loop must be told to stop before the join, and its thread must be finished before the
    // main loop is cleared and destroyed.
    loop.stop();
    runner.join();
    MainLoop::setMain(nullptr);
}

TEST(KRVNNotificationsMainLoop, RegistrationDoesNotHangWhenTheMainLoopNeverTurns)
{
    platform::VirtualMainLoop stalled; // set as main, never run
    MainLoop::setMain(&stalled);
    Recorder recorder;
    const auto started = std::chrono::steady_clock::now();
    std::thread([&] { KRVNNotifications::RegisterObserver(&recorder, "Stalled"); }).join();
    const auto waited = std::chrono::steady_clock::now() - started;
    // The caller waits for the whole limit before it registers by itself; 100 ms below and 3 s
    // above allow for timing noise.
    EXPECT_GE(waited, KRVNNotifications::kMainThreadWaitLimit - 100ms);
    EXPECT_LT(waited, KRVNNotifications::kMainThreadWaitLimit + 3s);
    platform::NotificationCenter::defaultCenter().post("Stalled");
    EXPECT_EQ(recorder.taken().size(), 1u); // registered on the caller's thread instead
    stalled.runPending(); // the late main-thread task must not register it twice
    platform::NotificationCenter::defaultCenter().post("Stalled");
    // One registration gives 1 + 1 = 2 deliveries; a second one made by the late task would give
    // 3.
    EXPECT_EQ(recorder.taken().size(), 2u);
    KRVNNotifications::UnregisterObserver(&recorder);
    MainLoop::setMain(nullptr);
}

TEST_F(KRVNNotificationsTest, NetworkActivityAnnouncesOnlyTheFirstStartAndTheLastStop)
{
    KRVNNotifications::RegisterObserver(&recorder, KRVNCore::kDidStartNetworkActivityNotification);
    KRVNNotifications::RegisterObserver(&recorder, KRVNCore::kDidStopNetworkActivityNotification);
    auto names = [&] {
        std::vector<std::string> result;
        for (const auto& delivery : recorder.taken()) {
            result.push_back(delivery.name);
        }
        return result;
    };

    KRVNNetworkIndicator::Show();
    KRVNNetworkIndicator::Show();
    loop.runPending();
    KRVNNetworkIndicator::Hide();
    loop.runPending();
    // Two shows and one hide leave 1, so no stop has been announced yet.
    EXPECT_EQ(KRVNCore::krvnCore().networkActivityCounter(), 1);
    KRVNNetworkIndicator::Hide();
    loop.runPending();
    EXPECT_EQ(names(), (std::vector<std::string>{"KRVNDidStartNetworkActivityNotification",
                                                 "KRVNDidStopNetworkActivityNotification"}));

    // A stop at zero stays at zero. If it went to -1, the next start would only reach 0 and not
    // count as the first.
    EXPECT_EQ(KRVNCore::krvnCore().didStopNetworkActivity(), 0); // a lone stop
    loop.runPending();
    EXPECT_EQ(names().size(), 2u);
    EXPECT_EQ(KRVNCore::krvnCore().didStartNetworkActivity(), 1); // and the next start still counts
    loop.runPending();
    EXPECT_EQ(names().size(), 3u);
    // Brings the shared counter back to 0, which the threaded part below starts from.
    KRVNNetworkIndicator::Hide();
    loop.runPending();

    // Many threads at once: balanced, one start and one stop at most per busy period.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] {
            for (int k = 0; k < 1000; ++k) {
                KRVNNetworkIndicator::Show();
                KRVNNetworkIndicator::Hide();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Each thread hides only after its own show, so the 8000 pairs never meet the floor at zero,
    // and a lost update would leave a remainder.
    EXPECT_EQ(KRVNCore::krvnCore().networkActivityCounter(), 0);
}
