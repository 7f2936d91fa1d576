#include "platform/NotificationCenter.h"
#include "platform/VirtualMainLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using platform::MainLoop;
using platform::Notification;
using platform::NotificationCenter;
using platform::VirtualMainLoop;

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
    auto all = center.addObserver("", [&](const Notification& n) { seen.push_back("*" + n.name); });
    center.post("A", {{"k", "1"}});
    center.post("B");
    EXPECT_EQ(seen, (std::vector<std::string>{"A1", "*A", "*B"}));
    one.reset();
    center.post("A");
    EXPECT_EQ(seen.back(), "*A");
    EXPECT_EQ(seen.size(), 4u);
}

TEST_F(NotificationCenterTest, ObjectFilterMatchesBySender)
{
    auto mine = std::make_shared<int>(1);
    auto other = std::make_shared<int>(2);
    int hits = 0;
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
    center.enqueue(Notification{"State", std::make_shared<int>(2), {}}, NotificationCenter::PostingStyle::Now, true);
    EXPECT_EQ(objects, (std::vector<int>{2}));
    loop.runPending();
    EXPECT_EQ(objects, (std::vector<int>{2}));
}
