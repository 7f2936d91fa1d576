// The event server's bounds in a network namespace of the test's own, with peers on
// addresses that are not loopback: strangers that hold every place they may have leave the
// television's notifications their way, and a handler that throws costs no place. Needs root.
#include "KRVNDLNA/upnp/PLT_HttpServer.h"
#include "KRVNCommon/KRVNLogger.h"

#include "tests/KRVNDLNA/server/ServerTestSupport.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/RealTimeWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace servertest;
using namespace std::chrono_literals;

namespace {

// Answers every NOTIFY 200, and throws for the path "/throwing".
class EventHandler : public NPT_HttpRequestHandler {
public:
    NPT_Result SetupResponse(const UPnPHttpMessage& request, const UPnPPacketContext&, UPnPHttpMessage&) override
    {
        if (request.target() == "/throwing") {
            throw std::runtime_error("the event cannot be read");
        }
        ++answered;
        return NPT_SUCCESS;
    }
    std::atomic<int> answered{0};
};

const std::string kNotify = "NOTIFY /uuid/service HTTP/1.1\r\nHost: 10.77.0.1\r\nNT: upnp:event\r\n"
                            "NTS: upnp:propchange\r\nSID: uuid:1\r\nSEQ: 1\r\nContent-Length: 0\r\n\r\n";

class EventServerNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto reason = tavtest::PrivateNetwork::unavailableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        KRVNLogger::instance().setStderrLoggingEnabled(false);
        // 10.77.0.1 is this computer, 10.77.0.2 the television, the others strangers.
        network = std::make_unique<tavtest::PrivateNetwork>("tavevent", 7);
        ASSERT_TRUE(network->ok()) << network->error();
    }
    void TearDown() override
    {
        server.reset();
        network.reset();
    }
    void start(PLT_HttpServer::Limits limits = {})
    {
        limits.isKnownHost = [](const std::string& host) { return host == "10.77.0.2"; };
        server = std::make_unique<PLT_HttpServer>(&handler, 20000, 29999, limits);
        ASSERT_EQ(server->Start(), NPT_SUCCESS);
    }
    std::string exchange(const std::string& request, const std::string& from)
    {
        return rawExchange(server->GetPort(), request, 3000ms, 4096, "10.77.0.1", from);
    }

    std::unique_ptr<tavtest::PrivateNetwork> network;
    EventHandler handler;
    std::unique_ptr<PLT_HttpServer> server;
};

} // namespace

// Four strangers hold 16 silent connections each, more than the 50 places of all peers:
// the television's notification is still answered, a fifth stranger's connection is not.
TEST_F(EventServerNamespaceTest, StrangersAtTheirBoundsDoNotStarveTheTelevisionsNotifications)
{
    start();
    const PLT_HttpServer::Limits limits;
    std::vector<HeldConnection> strangers;
    for (const char* from : {"10.77.0.3", "10.77.0.4", "10.77.0.5", "10.77.0.6"}) {
        for (size_t i = 0; i < limits.maxConnectionsPerPeer; ++i) {
            strangers.emplace_back(server->GetPort(), "10.77.0.1", from);
        }
    }
    ASSERT_TRUE(tavtest::pollUntil([&] { return server->ActiveConnections() == limits.maxConnections; }));
    EXPECT_EQ(statusOf(exchange(kNotify, "10.77.0.2")), 200);
    EXPECT_EQ(handler.answered.load(), 1);
    EXPECT_EQ(statusOf(exchange(kNotify, "10.77.0.7")), 0) << "a stranger got a place beyond the bound";
}

// The television's connections at its bound, their notifications on the way: its newer
// connections get in beyond the bound without closing any of them (each connection serves
// one request and never waits idle for another), and every notification is answered.
TEST_F(EventServerNamespaceTest, TelevisionsConnectionsAreNeverClosedForItsNewerOnes)
{
    start();
    const PLT_HttpServer::Limits limits;
    std::vector<HeldConnection> tv;
    for (size_t i = 0; i < limits.maxConnectionsPerPeer; ++i) {
        tv.emplace_back(server->GetPort(), "10.77.0.1", "10.77.0.2");
    }
    ASSERT_TRUE(tavtest::pollUntil([&] { return server->ActiveConnections() == limits.maxConnectionsPerPeer; }));
    EXPECT_EQ(statusOf(exchange(kNotify, "10.77.0.2")), 200);
    EXPECT_EQ(statusOf(exchange(kNotify, "10.77.0.2")), 200);
    size_t answered = 0;
    for (auto& connection : tv) {
        connection.send(kNotify);
        answered += connection.readUntil("HTTP/1.1 200", 5000ms) ? 1 : 0;
    }
    EXPECT_EQ(answered, limits.maxConnectionsPerPeer);
    EXPECT_EQ(handler.answered.load(), static_cast<int>(limits.maxConnectionsPerPeer) + 2);
}

// A handler that throws: the request is answered 500, and the connection's place is given
// back (a peer allowed one connection is answered again).
TEST_F(EventServerNamespaceTest, HandlerThatThrowsIsAnswered500AndGivesThePlaceBack)
{
    PLT_HttpServer::Limits limits;
    limits.maxConnectionsPerPeer = 1;
    start(limits);
    EXPECT_EQ(statusOf(exchange("NOTIFY /throwing HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "10.77.0.3")), 500);
    EXPECT_TRUE(tavtest::pollUntil([&] { return server->ActiveConnections() == 0; }));
    EXPECT_EQ(statusOf(exchange(kNotify, "10.77.0.3")), 200);
}
