// The bounds on peers' connections: per address, for all peers together (where only known
// peers get further places), loopback unbounded, places given back, refusals logged once.
#include "KRVNCommon/KRVNPeerLimit.h"

#include "tests/support/LogReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace {

boost::asio::ip::address at(const char* text)
{
    return boost::asio::ip::make_address(text);
}

} // namespace

TEST(KRVNPeerLimit, OneAddressHoldsItsBoundUntilAPlaceIsFreed)
{
    tavtest::LogReader log;
    KRVNPeerLimit limit("the test server", {2, 0});
    std::vector<KRVNPeerLimit::Ticket> held;
    for (int i = 0; i < 2; ++i) {
        auto place = limit.admit(at("10.0.0.5"));
        ASSERT_TRUE(place);
        held.push_back(std::move(*place));
    }
    // The same peer over IPv6 (a dual-stack socket's mapped address) is the same peer.
    EXPECT_FALSE(limit.admit(at("10.0.0.5")));
    EXPECT_FALSE(limit.admit(at("::ffff:10.0.0.5")));
    EXPECT_TRUE(limit.admit(at("10.0.0.6")));
    // This computer's own programs are not bounded, nor counted.
    std::vector<KRVNPeerLimit::Ticket> local;
    for (const char* loopback : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "127.0.0.1"}) {
        auto place = limit.admit(at(loopback));
        ASSERT_TRUE(place) << loopback;
        local.push_back(std::move(*place));
    }
    EXPECT_EQ(limit.connectionsFrom(at("10.0.0.5")), 2u);
    EXPECT_EQ(limit.connectionsInAll(), 2u);

    held.front().release();
    EXPECT_EQ(limit.connectionsFrom(at("10.0.0.5")), 1u);
    auto again = limit.admit(at("10.0.0.5"));
    EXPECT_TRUE(again);
    EXPECT_EQ(log.count("WARNING: the test server: 10.0.0.5 holds 2 connections, its bound"), 1u);
    EXPECT_EQ(log.count("the test server: 2 connections from 10.0.0.5 were refused while it held its bound"), 1u);

    // A place outlives the limit that gave it.
    auto late = limit.admit(at("10.0.0.7"));
    ASSERT_TRUE(late);
    {
        KRVNPeerLimit gone("a server that goes", {1, 0});
        *late = std::move(*gone.admit(at("10.0.0.8")));
    }
    late->release();
}

TEST(KRVNPeerLimit, BeyondTheBoundInAllOnlyKnownPeersGetIn)
{
    tavtest::LogReader log;
    KRVNPeerLimit limit("the test server", {0, 3});
    int asked = 0;
    const auto stranger = [&] {
        ++asked;
        return false;
    };
    const auto television = [&] {
        ++asked;
        return true;
    };
    std::vector<KRVNPeerLimit::Ticket> held;
    for (const char* peer : {"10.0.0.11", "10.0.0.12", "10.0.0.12"}) {
        auto place = limit.admit(at(peer), stranger);
        ASSERT_TRUE(place) << peer;
        held.push_back(std::move(*place));
    }
    EXPECT_EQ(asked, 0) << "asked whether a peer is known below the bound";
    EXPECT_FALSE(limit.admit(at("10.0.0.13"), stranger));
    EXPECT_FALSE(limit.admit(at("10.0.0.11"), stranger));
    auto tv = limit.admit(at("10.0.0.2"), television);
    ASSERT_TRUE(tv);
    EXPECT_EQ(limit.connectionsInAll(), 4u);
    EXPECT_EQ(limit.connectionsFrom(at("10.0.0.13")), 0u);

    held.clear();
    tv->release();
    EXPECT_TRUE(limit.admit(at("10.0.0.13"), stranger));
    EXPECT_EQ(log.count("WARNING: the test server: 3 connections are open, the bound for all peers"), 1u);
    EXPECT_EQ(log.count("the test server: 2 connections of unknown peers were refused while all peers held their bound"),
              1u);
}

// A known peer at its bound: its connection idle longest gives its place to the new one
// (and is told to close); with none idle it gets places beyond the bound, up to twice it. A
// stranger at its bound is refused, whatever its connections do.
TEST(KRVNPeerLimit, KnownPeerAtItsBoundTakesThePlaceOfItsConnectionIdleLongest)
{
    tavtest::LogReader log;
    KRVNPeerLimit limit("the test server", {3, 0});
    const auto television = [] { return true; };
    const auto stranger = [] { return false; };
    std::vector<KRVNPeerLimit::Ticket> tv;
    std::vector<int> closed;
    for (int i = 0; i < 3; ++i) {
        auto place = limit.admit(at("10.0.0.2"), television);
        ASSERT_TRUE(place);
        place->onReclaim([&closed, i] { closed.push_back(i); });
        tv.push_back(std::move(*place));
    }
    // Idle in the order 2, 0; 1 answers a request.
    ASSERT_TRUE(tv[2].setIdle(true));
    ASSERT_TRUE(tv[0].setIdle(true));
    ASSERT_TRUE(tv[1].setIdle(false));
    auto fourth = limit.admit(at("10.0.0.2"), television);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(closed, std::vector<int>{2});
    EXPECT_TRUE(tv[2].reclaimed());
    EXPECT_FALSE(tv[2].setIdle(false)) << "a connection whose place was taken must close";
    EXPECT_EQ(limit.connectionsFrom(at("10.0.0.2")), 3u);
    tv[2].release(); // the closed connection goes: its place is not given back twice
    EXPECT_EQ(limit.connectionsFrom(at("10.0.0.2")), 3u);
    EXPECT_EQ(limit.connectionsInAll(), 3u);

    // A connection that became busy again is not taken; idle again, it is the newest idle.
    ASSERT_TRUE(tv[0].setIdle(false));
    ASSERT_TRUE(tv[1].setIdle(true));
    ASSERT_TRUE(tv[0].setIdle(true));
    auto fifth = limit.admit(at("10.0.0.2"), television);
    ASSERT_TRUE(fifth);
    EXPECT_EQ(closed, (std::vector<int>{2, 1}));

    // None idle: beyond the bound up to twice it, then refused.
    ASSERT_TRUE(tv[0].setIdle(false));
    std::vector<KRVNPeerLimit::Ticket> beyond;
    for (int i = 0; i < 3; ++i) {
        auto place = limit.admit(at("10.0.0.2"), television);
        ASSERT_TRUE(place) << i;
        beyond.push_back(std::move(*place));
    }
    EXPECT_EQ(limit.connectionsFrom(at("10.0.0.2")), limit.knownCeiling());
    EXPECT_FALSE(limit.admit(at("10.0.0.2"), television));
    EXPECT_EQ(log.count("10.0.0.2, a known device, holds 6 connections, none of them idle"), 1u);

    // A stranger's idle connections keep their places; its new one is refused.
    std::vector<KRVNPeerLimit::Ticket> other;
    for (int i = 0; i < 3; ++i) {
        auto place = limit.admit(at("10.0.0.9"), stranger);
        ASSERT_TRUE(place);
        place->onReclaim([&closed] { closed.push_back(-1); });
        ASSERT_TRUE(place->setIdle(true));
        other.push_back(std::move(*place));
    }
    EXPECT_FALSE(limit.admit(at("10.0.0.9"), stranger));
    EXPECT_EQ(closed, (std::vector<int>{2, 1}));
    EXPECT_EQ(limit.connectionsFrom(at("10.0.0.9")), 3u);
}

// The answer whether a peer is known is awaited outside the lock; the places taken
// meanwhile count when the bounds are looked at again.
TEST(KRVNPeerLimit, BoundsAreLookedAtAgainAfterAskingWhetherAPeerIsKnown)
{
    KRVNPeerLimit limit("the test server", {1, 1});
    auto strangerPlace = limit.admit(at("10.0.0.9"));
    ASSERT_TRUE(strangerPlace);
    // While the television's first connection is being asked about, two more of its
    // connections come in and take the places a known device may have (none idle).
    std::vector<KRVNPeerLimit::Ticket> meanwhile;
    bool nested = false;
    const std::function<bool()> television = [&]() -> bool {
        if (!nested) {
            nested = true;
            for (int i = 0; i < 2; ++i) {
                auto place = limit.admit(at("10.0.0.2"), [] { return true; });
                EXPECT_TRUE(place);
                if (place) meanwhile.push_back(std::move(*place));
            }
        }
        return true;
    };
    EXPECT_FALSE(limit.admit(at("10.0.0.2"), television));
    EXPECT_EQ(limit.connectionsFrom(at("10.0.0.2")), limit.knownCeiling());

    // A place freed while a stranger is asked about is one it gets.
    KRVNPeerLimit other("the test server", {1, 0});
    auto held = other.admit(at("10.0.0.9"));
    ASSERT_TRUE(held);
    EXPECT_TRUE(other.admit(at("10.0.0.9"), [&] {
        held->release();
        return false;
    }));
}

// A connection's place is set up on the thread that accepted it while a stop closes the
// connection, and gives the place back, on another: each place is given back once, a
// callback set on a place given back is never called, and later connections find the
// count right.
TEST(KRVNPeerLimit, PlaceGivenBackOnOneThreadWhileAnotherSetsItUp)
{
    KRVNPeerLimit limit("the test server", {2, 0});
    const auto television = [] { return true; };
    std::atomic<int> reclaimedCalls{0};
    constexpr int kRounds = 20000;
    std::vector<std::optional<KRVNPeerLimit::Ticket>> places(kRounds);
    // Both threads take up each round at once: the closer waits until it is given the
    // round, the test until the closer is done with it; each waits for the other thread's
    // next step, never for a time.
    std::atomic<int> given{-1};
    std::atomic<int> released{-1};
    std::atomic<bool> stop{false};
    // Keeps the processor a moment (the other thread is on its way), then lets others run.
    const auto awaitRound = [&stop](const std::atomic<int>& counter, int round) {
        for (int turns = 0; counter.load() < round; ++turns) {
            if (stop.load()) {
                return false;
            }
            if (turns > 1000) {
                std::this_thread::yield();
            }
        }
        return true;
    };
    std::thread closer([&] {
        for (int round = 0; round < kRounds; ++round) {
            if (!awaitRound(given, round)) {
                return;
            }
            places[round]->release();
            released.store(round);
        }
    });
    int rounds = 0;
    for (; rounds < kRounds; ++rounds) {
        places[rounds] = limit.admit(at("10.0.0.2"), television);
        if (!places[rounds]) {
            break;
        }
        given.store(rounds);
        places[rounds]->onReclaim([&reclaimedCalls] { ++reclaimedCalls; });
        places[rounds]->setIdle(true);
        EXPECT_FALSE(places[rounds]->reclaimed());
        awaitRound(released, rounds);
        if (limit.connectionsFrom(at("10.0.0.2")) != 0) {
            break;
        }
    }
    stop = true;
    closer.join();
    ASSERT_EQ(rounds, kRounds) << "a place was refused, or not given back";
    // At the bound with two idle places of its own, a newer connection takes one of them;
    // none of the places given back is taken a second time.
    std::vector<KRVNPeerLimit::Ticket> held;
    for (int i = 0; i < 2; ++i) {
        auto place = limit.admit(at("10.0.0.2"), television);
        ASSERT_TRUE(place);
        place->onReclaim([&reclaimedCalls] { ++reclaimedCalls; });
        ASSERT_TRUE(place->setIdle(true));
        held.push_back(std::move(*place));
    }
    EXPECT_TRUE(limit.admit(at("10.0.0.2"), television));
    EXPECT_EQ(reclaimedCalls.load(), 1);
    EXPECT_EQ(limit.connectionsInAll(), 1u) << "the newer place went when its ticket did";
}
