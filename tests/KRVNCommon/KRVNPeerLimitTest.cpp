// The bounds on peers' connections: per address, for all peers together (where only known
// peers get further places), loopback unbounded, places given back, refusals logged once.
#include "KRVNCommon/KRVNPeerLimit.h"

#include "tests/support/LogReader.h"

#include <gtest/gtest.h>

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
