// The servers in a network namespace of the test's own: the port search past ports taken
// by other listeners, the stream routes' refusal of peers that are neither loopback nor
// known televisions, and the bounds on the connections of peers, which hold strangers back
// but never the television: in the HTTP server and in the media proxy. Needs root.
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPConnection.h"
#include "KRVNDLNA/server/KRVNHTTPDeviceDirectory.h"
#include "KRVNDLNA/server/KRVNHTTPResponse.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNDLNA/server/KRVNProxyContext.h"
#include "KRVNDLNA/server/KRVNProxyService.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include "ServerTestSupport.h"
#include "tests/support/LogReader.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace servertest;
using namespace std::chrono_literals;

namespace {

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
        if (const auto reason = tavtest::PrivateNetwork::unavailableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        KRVNLogger::instance().setStderrLoggingEnabled(false);
        // 10.77.0.1 is this computer's LAN address, 10.77.0.2 the television, the others strangers.
        network = std::make_unique<tavtest::PrivateNetwork>("tavhttp", 6);
        ASSERT_TRUE(network->ok()) << network->error();
    }
    void TearDown() override
    {
        server.reset();
        proxy.reset();
        network.reset();
    }
    // A server on all addresses with 10.77.0.1 as its LAN address and 10.77.0.2 as the known
    // television, and a stream context; `request` asks for its stream.
    void startStreamServer(size_t connectionsInAll = 0,
                           const std::function<void(KRVNHTTPServer::Options&)>& adjust = {})
    {
        KRVNHTTPServer::Options options;
        options.firstPort = 0;
        options.lanAddress = [] { return std::optional<std::string>("10.77.0.1"); };
        options.hlsClient = &client;
        options.delegate = &delegate;
        options.devices = std::make_shared<KnownHost>("10.77.0.2");
        options.connectionsInAll = connectionsInAll;
        if (adjust) {
            adjust(options);
        }
        server = std::make_unique<KRVNHTTPServer>(std::move(options));
        ASSERT_TRUE(server->start());
        const auto context = client.createContextWithPlaylistURL("mirror://VovEduvir", nullptr);
        request = "GET /mirror/" + context->contextID() + " HTTP/1.1\r\nHost: tv\r\n\r\n";
    }
    // A media proxy on all addresses with 10.77.0.1 as its LAN address and a context made
    // for the television 10.77.0.2, whose remote URL is the stream server's "/ping" (start
    // that first); `proxyRequest` asks for it.
    void startProxy(const std::function<void(KRVNProxyService::Options&)>& adjust = {})
    {
        KRVNProxyService::Options options;
        options.firstPort = 0;
        options.lanAddress = [] { return std::optional<std::string>("10.77.0.1"); };
        if (adjust) {
            adjust(options);
        }
        proxy = std::make_unique<KRVNProxyService>(std::move(options));
        ASSERT_TRUE(proxy->start());
        const auto origin = "http://127.0.0.1:" + std::to_string(server->port()) + "/ping";
        proxyContext = proxy->createContextForMediaItem(KRVNMediaItem::initWithUri(origin, std::string("title")));
        auto tvDevice = std::make_shared<KRVNRendererDevice>();
        tvDevice->setHost(std::string("10.77.0.2"));
        proxyContext->setRequestingRendererDevice(tvDevice);
        const std::string path = proxyContext->proxyURL()->substr(proxyContext->proxyURL()->find("/proxy/"));
        proxyRequest = "GET " + path + " HTTP/1.1\r\nHost: proxy\r\n\r\n";
    }

    std::unique_ptr<tavtest::PrivateNetwork> network;
    TestDelegate delegate;
    std::unique_ptr<TestDelegate> pacedDelegate; // a test's own, in place of `delegate`
    KRVNHLSClient client;
    std::unique_ptr<KRVNHTTPServer> server;
    std::unique_ptr<KRVNProxyService> proxy;
    std::shared_ptr<KRVNProxyContext> proxyContext;
    std::string request;
    std::string proxyRequest;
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

namespace {

// Waits (up to the limit) for the condition; whether it came.
size_t connectionsFrom(const KRVNHTTPServer& server, const std::string& address)
{
    return server.peerLimit()->connectionsFrom(boost::asio::ip::make_address(address));
}

} // namespace

// The television opens a kept-alive connection for each request and leaves the old ones
// idle, more of them than one address may hold: each new one takes the place of the one
// idle longest, so every request is answered. A stranger at its bound is still refused.
TEST_F(HTTPServerNamespaceTest, TelevisionIsNeverRefusedForItsOwnIdleConnections)
{
    startStreamServer();
    const auto bound = KRVNHTTPServer::kConnectionsPerPeer;

    std::vector<HeldConnection> television;
    size_t answered = 0;
    for (size_t i = 0; i < bound + 8; ++i) {
        television.emplace_back(server->port(), "10.77.0.1", "10.77.0.2");
        television.back().send(get("/ping", {}, true));
        answered += television.back().readUntil("pong", 3000ms) ? 1 : 0;
    }
    EXPECT_EQ(answered, bound + 8);
    // The next request, on a new connection, is answered too.
    HeldConnection next(server->port(), "10.77.0.1", "10.77.0.2");
    next.send(get("/ping", {}, true));
    EXPECT_TRUE(next.readUntil("pong", 3000ms));
    // The oldest ones made room; the television holds its bound.
    EXPECT_TRUE(television.front().closedWithin(3000ms));
    EXPECT_TRUE(tavtest::pollUntil([&] { return connectionsFrom(*server, "10.77.0.2") == bound; }));
    EXPECT_FALSE(television.back().closedWithin(20ms));

    auto stranger = silentConnections(server->port(), "10.77.0.3", bound + 1);
    EXPECT_EQ(heldOf(stranger), bound);
}

// A stranger that stops reading its download loses the connection once its response has
// made no progress for the stall timeout; the television's paused stream keeps its own.
TEST_F(HTTPServerNamespaceTest, StrangersStalledDownloadIsClosedWhileTheTelevisionsPausedStreamStays)
{
    EXPECT_EQ(KRVNHTTPServer::Options().stalledResponseTimeout, 30s);
    constexpr auto kStall = 2s;
    tavtest::TempDir root("stalled-download");
    {
        // Far more than the kernels' buffers on both sides hold.
        std::ofstream file(root.path() / "large.bin", std::ios::binary);
        file.seekp((64 << 20) - 1);
        file.put('\0');
    }
    startStreamServer(0, [&](KRVNHTTPServer::Options& options) {
        options.documentRoot = root.path().string();
        options.stalledResponseTimeout = kStall;
    });
    tavtest::LogReader log;
    // Its response cannot stall before the connection is made.
    const auto started = std::chrono::steady_clock::now();
    const int stranger = connectWithReceiveBuffer(server->port(), 4096, get("/large.bin", {}, true), "10.77.0.1",
                                                  "10.77.0.3");
    const int tv = connectWithReceiveBuffer(server->port(), 4096, request, "10.77.0.1", "10.77.0.2");
    ASSERT_GE(stranger, 0);
    ASSERT_GE(tv, 0);
    // The connections are the server's once it has taken them (a connect ends before that).
    ASSERT_TRUE(tavtest::pollUntil([&] { return connectionsFrom(*server, "10.77.0.3") == 1; }));
    ASSERT_TRUE(tavtest::pollUntil([&] { return connectionsFrom(*server, "10.77.0.2") == 1; }));
    ASSERT_TRUE(tavtest::pollUntil([&] { return connectionsFrom(*server, "10.77.0.3") == 0; }, 20s))
        << "the stranger's stalled download stayed open";
    EXPECT_GE(std::chrono::steady_clock::now() - started, kStall);
    EXPECT_EQ(log.count("from 10.77.0.3 took no bytes of its response for 2 s; closing it"), 1u);
    // Another stall period and more: the television's stream is still there.
    EXPECT_FALSE(tavtest::pollUntil([&] { return connectionsFrom(*server, "10.77.0.2") == 0; }, 2 * kStall));
    EXPECT_EQ(server->connectionCount(), 1u);
    ::close(stranger);
    ::close(tv);
}

// Whether the television is heard is what its kernel acknowledged, not what ours took: it is
// heard while it reads its stream; once it is gone without a word (its power lost, its
// address with it: no FIN, no reset), it is heard no more within a moment, though its
// connection stays open and our socket still takes bytes for it. Nobody else is heard in its
// name.
TEST_F(HTTPServerNamespaceTest, ATelevisionIsHeardWhileItAcknowledgesItsStreamAndNotOnceItIsGone)
{
    // A stream at its own pace, as the engine gives it: the socket takes its bytes as they
    // come, long after the television stopped acknowledging them.
    tavtest::TempDir files("paced");
    pacedDelegate = std::make_unique<TestDelegate>(files.path() / "growing.ts");
    startStreamServer(0, [&](KRVNHTTPServer::Options& options) { options.delegate = pacedDelegate.get(); });
    const int tv = connectWithReceiveBuffer(server->port(), 65536, request, "10.77.0.1", "10.77.0.2");
    ASSERT_GE(tv, 0);
    const timeval limit{0, 200'000};
    ::setsockopt(tv, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        std::vector<char> buffer(65536);
        while (reading) ::recv(tv, buffer.data(), buffer.size(), 0);
    });
    EXPECT_TRUE(tavtest::pollUntil([&] { return server->peerHeardWithin("10.77.0.2", 200ms); }))
        << "a television that reads its stream is not heard";
    EXPECT_FALSE(server->peerHeardWithin("10.77.0.3", 3s));

    EXPECT_TRUE(network->removeAddress(2));
    const auto gone = std::chrono::steady_clock::now();
    EXPECT_TRUE(tavtest::pollUntil([&] { return !server->peerHeardWithin("10.77.0.2", 500ms); }, 10s))
        << "a television gone without a word is still heard";
    // Heard last as it went: no longer within the window, once the window has passed.
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 1s) << "heard after it was gone";
    EXPECT_EQ(connectionsFrom(*server, "10.77.0.2"), 1u) << "its stream was closed meanwhile";
    reading = false;
    reader.join();
    ::close(tv);
    server.reset();
    pacedDelegate.reset();
}

namespace {

// A body whose reading throws.
class ThrowingResponse : public KRVNHTTPResponse {
public:
    uint64_t contentLength() const override { return 1000; }
    uint64_t offset() const override { return 0; }
    void setOffset(uint64_t) override {}
    Bytes readDataOfLength(size_t) override { throw std::runtime_error("the body cannot be read"); }
    bool isDone() const override { return false; }
};

} // namespace

// A connection whose answer throws is closed and gives its place back.
TEST_F(HTTPServerNamespaceTest, ConnectionWhoseAnswerThrowsIsClosedAndGivesItsPlaceBack)
{
    startStreamServer();
    server->routes().setHandler("/throwing", [](const std::shared_ptr<KRVNHTTPConnection>&, const std::string&,
                                                const std::string&) -> std::shared_ptr<KRVNHTTPResponse> {
        return std::make_shared<ThrowingResponse>();
    });
    tavtest::LogReader log;
    // A route of its own is a stream route: the television asks.
    HeldConnection connection(server->port(), "10.77.0.1", "10.77.0.2");
    ASSERT_TRUE(connection.send(get("/throwing", {}, true)));
    EXPECT_TRUE(connection.closedWithin(5000ms)) << "the connection stayed open";
    EXPECT_TRUE(tavtest::pollUntil([&] { return server->connectionCount() == 0; }));
    EXPECT_EQ(connectionsFrom(*server, "10.77.0.2"), 0u);
    EXPECT_EQ(log.count("failed: the body cannot be read; closing it"), 1u);
}

// Strangers hold every place of the media proxy; the television that a context was made
// for still has its request answered.
TEST_F(HTTPServerNamespaceTest, StrangersFillingTheProxyDoNotStarveTheTelevision)
{
    startStreamServer();
    // Silent connections keep their places for as long as the strangers like.
    startProxy([](KRVNProxyService::Options& options) { options.connection.requestReadTimeout = 20s; });

    std::vector<HeldConnection> strangers;
    for (const char* from : {"10.77.0.3", "10.77.0.4", "10.77.0.5"}) {
        for (size_t i = 0; i < KRVNProxyService::kConnectionsPerPeer; ++i) {
            strangers.emplace_back(proxy->portNumber(), "10.77.0.1", from);
        }
    }
    ASSERT_TRUE(tavtest::pollUntil([&] { return proxy->connectionCount() == KRVNProxyService::kMaxConnections; }));
    HeldConnection tv(proxy->portNumber(), "10.77.0.1", "10.77.0.2");
    ASSERT_TRUE(tv.send(proxyRequest));
    EXPECT_TRUE(tv.readUntil("pong", 5000ms)) << "the television's request was not answered";
    // A further stranger is still answered 503.
    EXPECT_EQ(statusOf(rawExchange(proxy->portNumber(), "GET /proxy/x.mp4 HTTP/1.1\r\n\r\n", 3000ms, 4096,
                                   "10.77.0.1", "10.77.0.6")),
              503);
}

// The television holds its bound of connections: streams being sent, and new connections
// whose requests are on their way. The connections it opens beyond the bound get in without
// closing any of those (a new connection may carry a request the television has just sent),
// and every request is answered.
TEST_F(HTTPServerNamespaceTest, TelevisionsNewConnectionsAreNeverClosedForItsNewerOnes)
{
    startStreamServer();
    const auto bound = KRVNHTTPServer::kConnectionsPerPeer;
    const size_t streams = bound / 4;
    constexpr size_t kBeyond = 4;

    std::vector<HeldConnection> busy;
    for (size_t i = 0; i < streams; ++i) {
        busy.emplace_back(server->port(), "10.77.0.1", "10.77.0.2");
        ASSERT_TRUE(busy.back().send(request));
        ASSERT_GT(busy.back().read(1, 5000ms), 0u) << "stream " << i << " did not begin";
    }
    std::vector<HeldConnection> fresh;
    for (size_t i = streams; i < bound; ++i) {
        fresh.emplace_back(server->port(), "10.77.0.1", "10.77.0.2");
    }
    ASSERT_TRUE(tavtest::pollUntil([&] { return connectionsFrom(*server, "10.77.0.2") == bound; }));

    // Beyond the bound: each new connection's request is answered (and, kept alive, the
    // connection then waits idle: the next one may take its place).
    std::vector<HeldConnection> beyond;
    for (size_t i = 0; i < kBeyond; ++i) {
        beyond.emplace_back(server->port(), "10.77.0.1", "10.77.0.2");
        ASSERT_TRUE(beyond.back().send(get("/ping", {}, true)));
        EXPECT_TRUE(beyond.back().readUntil("pong", 5000ms)) << "connection " << i << " beyond the bound";
    }
    // The requests of the connections opened before them come now, and are answered too.
    size_t answered = 0;
    for (auto& connection : fresh) {
        connection.send(get("/ping", {}, true));
        answered += connection.readUntil("pong", 5000ms) ? 1 : 0;
    }
    EXPECT_EQ(answered, fresh.size());
    for (auto& stream : busy) {
        EXPECT_FALSE(stream.closedWithin(20ms)) << "a stream was cut";
    }
}

// The media proxy serves one request a connection, so none of the television's connections
// ever waits idle for another: at its bound the television's new connections get in beyond
// it, up to twice it, without closing those whose requests are still on their way; every
// request is answered.
TEST_F(HTTPServerNamespaceTest, ProxyNeverClosesTheTelevisionsNewConnectionsForItsNewerOnes)
{
    startStreamServer();
    // The product's bounds; the requests of the first connections wait while the test opens
    // the others, however long a loaded machine takes for that.
    startProxy([](KRVNProxyService::Options& options) { options.connection.requestReadTimeout = 20s; });
    const size_t ceiling = 2 * KRVNProxyService::kConnectionsPerPeer;

    std::vector<HeldConnection> tv;
    for (size_t i = 0; i < ceiling; ++i) {
        tv.emplace_back(proxy->portNumber(), "10.77.0.1", "10.77.0.2");
        if (i + 1 == KRVNProxyService::kConnectionsPerPeer) {
            // The bound is reached before the next one comes.
            ASSERT_TRUE(tavtest::pollUntil([&] { return proxy->connectionCount() == i + 1; }));
        }
    }
    ASSERT_TRUE(tavtest::pollUntil([&] { return proxy->connectionCount() == ceiling; }));
    HeldConnection overCeiling(proxy->portNumber(), "10.77.0.1", "10.77.0.2");
    EXPECT_TRUE(overCeiling.closedWithin(5000ms)) << "the television got more than twice its bound";

    size_t answered = 0;
    for (auto& connection : tv) {
        connection.send(proxyRequest);
        answered += connection.readUntil("pong", 5000ms) ? 1 : 0;
    }
    EXPECT_EQ(answered, ceiling);
}

// A stop that reaches a connection as soon as it is in the server's list (before it has
// begun to read) closes it and gives its place back: the connection was set up for that
// before it was listed. Run more often than the television's ceiling of places.
TEST_F(HTTPServerNamespaceTest, ConnectionStoppedAsSoonAsItIsListedGivesItsPlaceBack)
{
    std::atomic<bool> stopOnArrival{true};
    startStreamServer(0, [&](KRVNHTTPServer::Options& options) {
        options.connectionPublished = [&](const std::shared_ptr<KRVNHTTPConnection>& connection) {
            if (stopOnArrival.load()) {
                // What the server's stop does to each connection it lists; this thread goes
                // on once the other I/O thread has begun to close it.
                connection->stop();
                tavtest::pollUntil([&] { return connection->isDead(); });
            }
        };
    });
    const size_t rounds = 2 * KRVNHTTPServer::kConnectionsPerPeer + 4;
    for (size_t i = 0; i < rounds; ++i) {
        HeldConnection tv(server->port(), "10.77.0.1", "10.77.0.2");
        ASSERT_TRUE(tv.closedWithin(5000ms)) << "round " << i;
    }
    EXPECT_TRUE(tavtest::pollUntil([&] { return server->connectionCount() == 0; }));
    EXPECT_TRUE(tavtest::pollUntil([&] { return connectionsFrom(*server, "10.77.0.2") == 0; }));
    stopOnArrival = false;
    EXPECT_EQ(statusOf(rawExchange(server->port(), request, 1000ms, 4096, "10.77.0.1", "10.77.0.2")), 200);
}

// The same in the media proxy, for the close of all connections from the television (after
// a failed action).
TEST_F(HTTPServerNamespaceTest, ProxyConnectionClosedAsSoonAsItIsListedGivesItsPlaceBack)
{
    startStreamServer();
    std::atomic<bool> closeOnArrival{true};
    startProxy([&](KRVNProxyService::Options& options) {
        options.connectionPublished = [&](const std::shared_ptr<KRVNProxyConnection>& connection) {
            if (closeOnArrival.load()) {
                proxy->closeAllConnectionsFromHost("10.77.0.2");
                tavtest::pollUntil([&] { return connection->isClosed(); });
            }
        };
    });
    const size_t rounds = 2 * KRVNProxyService::kConnectionsPerPeer + 4;
    for (size_t i = 0; i < rounds; ++i) {
        HeldConnection tv(proxy->portNumber(), "10.77.0.1", "10.77.0.2");
        ASSERT_TRUE(tv.closedWithin(5000ms)) << "round " << i;
    }
    EXPECT_TRUE(tavtest::pollUntil([&] { return proxy->connectionCount() == 0; }));
    closeOnArrival = false;
    HeldConnection tv(proxy->portNumber(), "10.77.0.1", "10.77.0.2");
    ASSERT_TRUE(tv.send(proxyRequest));
    EXPECT_TRUE(tv.readUntil("pong", 5000ms)) << "the television's places were not given back";
}
