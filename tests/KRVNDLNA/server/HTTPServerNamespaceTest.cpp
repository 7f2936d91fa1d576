// The server in a network namespace of the test's own: the port search past ports taken
// by other listeners, the stream routes' refusal of peers that are neither loopback nor
// known televisions, and the bounds on the connections of peers. Needs root.
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPDeviceDirectory.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include "ServerTestSupport.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>
#include <vector>

using namespace servertest;
using namespace std::chrono_literals;

namespace {

const std::string ipTool = "/usr/sbin/ip";

class KnownHost : public KRVNHTTPDeviceDirectory {
public:
    explicit KnownHost(std::string host) : host_(std::move(host)) {}
    std::shared_ptr<KRVNRendererDevice> rendererDeviceWithHost(const std::string& host) const override
    {
        if (host != host_) {
            return nullptr;
        }
        auto device = std::make_shared<KRVNRendererDevice>();
        device->setHost(host);
        return device;
    }

private:
    std::string host_;
};

class HTTPServerNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        KRVNLogger::instance().setStderrLoggingEnabled(false);
        ns = "tavhttp" + std::to_string(::getpid());
        ASSERT_EQ(runChild({ipTool, "netns", "add", ns}).status, 0);
        created = true;
        for (const char* command : {"link set lo up", "link add tav0 type veth peer name tav1", "addr add 10.77.0.1/24 dev tav0",
                                    "addr add 10.77.0.2/24 dev tav0", "addr add 10.77.0.3/24 dev tav0",
                                    "addr add 10.77.0.4/24 dev tav0", "link set tav0 up", "link set tav1 up"}) {
            std::vector<std::string> args = {ipTool, "-n", ns};
            std::string text = command;
            size_t start = 0;
            while (start < text.size()) {
                const size_t end = text.find(' ', start);
                args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
                start = end == std::string::npos ? text.size() : end + 1;
            }
            ASSERT_EQ(runChild(args).status, 0) << command;
        }
        // This thread enters the namespace; the threads it starts live there too.
        previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(previous, 0);
        ASSERT_GE(target, 0);
        ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
        ::close(target);
        // Wait for the addresses to leave their tentative state.
        std::this_thread::sleep_for(200ms);
    }
    void TearDown() override
    {
        server.reset();
        if (previous >= 0) {
            EXPECT_EQ(::setns(previous, CLONE_NEWNET), 0);
            ::close(previous);
        }
        if (created) {
            runChild({ipTool, "netns", "del", ns});
        }
    }
    // A server on all addresses with 10.77.0.1 as its LAN address and 10.77.0.2 as the known
    // television, and a stream context; `request` asks for its stream.
    void startStreamServer(size_t connectionsInAll = 0)
    {
        KRVNHTTPServer::Options options;
        options.firstPort = 0;
        options.lanAddress = [] { return std::optional<std::string>("10.77.0.1"); };
        options.hlsClient = &client;
        options.delegate = &delegate;
        options.devices = std::make_shared<KnownHost>("10.77.0.2");
        options.connectionsInAll = connectionsInAll;
        server = std::make_unique<KRVNHTTPServer>(std::move(options));
        ASSERT_TRUE(server->start());
        const auto context = client.createContextWithPlaylistURL("mirror://VovEduvir", nullptr);
        request = "GET /mirror/" + context->contextID() + " HTTP/1.1\r\nHost: tv\r\n\r\n";
    }

    std::string ns;
    bool created = false;
    int previous = -1;
    TestDelegate delegate;
    KRVNHLSClient client;
    std::unique_ptr<KRVNHTTPServer> server;
    std::string request;
};

} // namespace

TEST_F(HTTPServerNamespaceTest, PortsTakenByOtherListenersAreSkipped)
{
    boost::asio::io_context io;
    using tcp = boost::asio::ip::tcp;
    tcp::acceptor first(io, tcp::endpoint(tcp::v4(), 8080));
    tcp::acceptor second(io, tcp::endpoint(boost::asio::ip::make_address("0.0.0.0"), 8081));
    KRVNHTTPServer::Options options;
    options.lanAddress = [] { return std::optional<std::string>("10.77.0.1"); };
    options.hlsClient = &client;
    KRVNHTTPServer plain(std::move(options));
    ASSERT_TRUE(plain.start());
    EXPECT_EQ(plain.port(), 8082);
    EXPECT_EQ(plain.serverURL(), "http://10.77.0.1:8082");
    const Outcome ping = curl({"http://10.77.0.1:8082/ping"});
    EXPECT_EQ(ping.output, "pong");
}

TEST_F(HTTPServerNamespaceTest, NoFreePortFails)
{
    boost::asio::io_context io;
    using tcp = boost::asio::ip::tcp;
    std::vector<std::unique_ptr<tcp::acceptor>> taken;
    for (uint16_t port = 8080; port <= 8090; ++port) {
        taken.push_back(std::make_unique<tcp::acceptor>(io, tcp::endpoint(tcp::v6(), port)));
    }
    KRVNHTTPServer::Options options;
    options.lanAddress = [] { return std::optional<std::string>("10.77.0.1"); };
    options.hlsClient = &client;
    KRVNHTTPServer plain(std::move(options));
    std::string error;
    EXPECT_FALSE(plain.start(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(plain.serverURL(), "http://10.77.0.1:8080");
}

TEST_F(HTTPServerNamespaceTest, StreamRoutesAnswerOnlyLoopbackAndKnownDevices)
{
    startStreamServer();

    // An unknown host: 404, and nothing pulled.
    EXPECT_EQ(statusOf(rawExchange(server->port(), request, 1000ms, 4096, "10.77.0.1", "10.77.0.1")), 404);
    EXPECT_EQ(delegate.pulls.load(), 0);
    // Files and "/ping" stay open to everyone.
    EXPECT_EQ(statusOf(rawExchange(server->port(), "GET /ping HTTP/1.1\r\n\r\n", 1000ms, 4096, "10.77.0.1",
                                   "10.77.0.1")),
              200);
    // A known television and loopback get the stream.
    EXPECT_EQ(statusOf(rawExchange(server->port(), request, 1000ms, 4096, "10.77.0.1", "10.77.0.2")), 200);
    EXPECT_EQ(statusOf(rawExchange(server->port(), request, 1000ms, 4096, "127.0.0.1")), 200);
    EXPECT_GT(delegate.pulls.load(), 0);
}

namespace {

// How many of the connections the server has neither closed nor reset.
size_t heldOf(std::vector<HeldConnection>& connections)
{
    size_t held = 0;
    for (auto& connection : connections) held += connection.closedWithin(20ms) ? 0 : 1;
    return held;
}

// Connections from the address that send nothing, a moment after they were made.
std::vector<HeldConnection> silentConnections(uint16_t port, const std::string& from, size_t count)
{
    std::vector<HeldConnection> connections;
    for (size_t i = 0; i < count; ++i) connections.emplace_back(port, from == "127.0.0.1" ? from : "10.77.0.1", from);
    std::this_thread::sleep_for(300ms);
    return connections;
}

} // namespace

// A stranger that opens more connections than one address may hold: the ones beyond the
// bound are refused at once, the television still gets its stream, this computer's own
// programs (loopback, its LAN address) are not bounded, and a place freed is a place the
// stranger gets again.
TEST_F(HTTPServerNamespaceTest, OneAddressHoldsAtMostItsBoundOfConnections)
{
    startStreamServer();
    const auto bound = KRVNHTTPServer::kConnectionsPerPeer;

    auto stranger = silentConnections(server->port(), "10.77.0.3", bound + 8);
    EXPECT_EQ(heldOf(stranger), bound);
    EXPECT_EQ(server->peerLimit()->connectionsFrom(boost::asio::ip::make_address("10.77.0.3")), bound);
    EXPECT_EQ(statusOf(rawExchange(server->port(), request, 1000ms, 4096, "10.77.0.1", "10.77.0.2")), 200);
    for (const char* own : {"127.0.0.1", "10.77.0.1"}) {
        auto local = silentConnections(server->port(), own, bound + 8);
        EXPECT_EQ(heldOf(local), bound + 8) << own << " was bounded";
    }

    stranger.erase(stranger.begin());
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (server->peerLimit()->connectionsFrom(boost::asio::ip::make_address("10.77.0.3")) == bound &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    auto more = silentConnections(server->port(), "10.77.0.3", 2);
    EXPECT_EQ(heldOf(more), 1u);
}

// Strangers on many addresses: beyond the bound for all peers only the television gets in.
TEST_F(HTTPServerNamespaceTest, BeyondTheBoundForAllPeersOnlyTheTelevisionGetsIn)
{
    startStreamServer(6);

    auto first = silentConnections(server->port(), "10.77.0.3", 4);
    auto second = silentConnections(server->port(), "10.77.0.4", 4);
    EXPECT_EQ(heldOf(first), 4u);
    EXPECT_EQ(heldOf(second), 2u);
    EXPECT_EQ(statusOf(rawExchange(server->port(), request, 1000ms, 4096, "10.77.0.1", "10.77.0.2")), 200);
}
