// The local HTTP server against peers that hold its connections on loopback: the header
// and idle timeouts (short ones, as the server lets tests set them), a stream that is never
// cut by them, and accepts that find no descriptor left.
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHLSClientContext.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNCommon/KRVNLogger.h"

#include "ServerTestSupport.h"
#include "tests/support/LogReader.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>
#include <vector>

using namespace servertest;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeader = 300ms;
constexpr auto kIdle = 1200ms;

class HTTPServerPeersTest : public ::testing::Test {
protected:
    void start(bool withStreams = false)
    {
        KRVNHTTPServer::Options options;
        options.firstPort = 0;
        options.bindAddress = "127.0.0.1";
        options.documentRoot = root.path().string();
        options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        options.hlsClient = &client;
        options.delegate = withStreams ? &delegate : nullptr;
        options.headerTimeout = kHeader;
        options.idleTimeout = kIdle;
        server = std::make_unique<KRVNHTTPServer>(std::move(options));
        ASSERT_TRUE(server->start());
        port = server->port();
    }

    tavtest::LogReader log;
    TestDelegate delegate; // endless null packets; outlives the server
    tavtest::TempDir root{"peers-root"};
    KRVNHLSClient client;
    std::unique_ptr<KRVNHTTPServer> server;
    uint16_t port = 0;
};

} // namespace

TEST_F(HTTPServerPeersTest, AConnectionWithoutACompleteRequestHeadClosesAtTheHeaderTimeout)
{
    start();
    // Silent, a head cut short, and a head that trickles in a byte at a time: the bytes do
    // not buy it time.
    const std::string head = "GET /ping HTTP/1.1\r\nHost: tv\r\nUser-Agent: a slow one\r\n";
    const struct {
        const char* name;
        std::string sent;
        bool trickle;
    } cases[] = {{"silent", "", false}, {"cut short", head, false}, {"trickling", head, true}};
    for (const auto& c : cases) {
        HeldConnection connection(port);
        ASSERT_TRUE(connection.valid());
        const auto opened = std::chrono::steady_clock::now();
        std::optional<std::chrono::milliseconds> closed;
        if (c.trickle) {
            for (size_t i = 0; i < c.sent.size() && !closed; ++i) {
                connection.send(c.sent.substr(i, 1));
                closed = connection.closedWithin(40ms);
            }
        } else {
            connection.send(c.sent);
            closed = connection.closedWithin(3s);
        }
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
        ASSERT_TRUE(closed) << c.name << ": still open after " << after.count() << " ms";
        EXPECT_GE(after, kHeader - 20ms) << c.name;
        EXPECT_LT(after, kIdle - 200ms) << c.name;
    }
    EXPECT_EQ(log.count("WARNING: a connection from 127.0.0.1 sent no request within 0.3 s; closing it"), 1u);
    EXPECT_EQ(log.count("sent no complete request head within 0.3 s; closing it"), 2u);
    EXPECT_EQ(server->connectionCount(), 0u);
}

TEST_F(HTTPServerPeersTest, AKeptAliveConnectionWaitsTheIdleTimeoutForItsNextRequest)
{
    start();
    HeldConnection connection(port);
    ASSERT_TRUE(connection.send(get("/ping", {}, true)));
    ASSERT_TRUE(connection.readUntil("pong", 3s));
    // Longer than the header timeout, shorter than the idle one: the next request is answered.
    std::this_thread::sleep_for(kHeader * 2);
    ASSERT_TRUE(connection.send(get("/ping", {}, true)));
    ASSERT_TRUE(connection.readUntil("pong", 3s)) << "a kept-alive connection was closed before its idle timeout";
    const auto closed = connection.closedWithin(kIdle * 3);
    ASSERT_TRUE(closed) << "an idle connection was never closed";
    EXPECT_GE(*closed, kIdle - 20ms);
    EXPECT_EQ(log.count("was idle for 1.2 s; closing it"), 1u);
}

TEST_F(HTTPServerPeersTest, AStreamThatTheReaderPausesIsNeverCutByTheTimeouts)
{
    start(true);
    const auto context = client.createContextWithPlaylistURL("mirror://VovEduvir", nullptr);
    HeldConnection tv(port);
    ASSERT_TRUE(tv.send("GET /mirror/" + context->contextID() + " HTTP/1.1\r\nHost: tv\r\n\r\n"));
    ASSERT_TRUE(tv.readUntil("\r\n\r\n", 3s));
    EXPECT_EQ(tv.read(100'000, 3s), 100'000u);
    // The TV pauses longer than both timeouts; its stream waits for it.
    std::this_thread::sleep_for(kIdle + kHeader * 2);
    EXPECT_EQ(tv.read(1'000'000, 5s), 1'000'000u) << "the paused stream was cut";
    EXPECT_EQ(log.count("closing it"), 0u);
}

// The process runs out of descriptors while connections wait to be accepted: the server
// tries again every moment instead of at once, logs the run of failures twice, and takes
// the connections up when descriptors are free again.
TEST_F(HTTPServerPeersTest, AcceptsThatFindNoDescriptorWaitAndResume)
{
    start();
    // Every descriptor taken, but for the clients' three; given back however the test ends.
    struct Exhaustion {
        rlimit original{};
        std::vector<int> fillers;
        void end()
        {
            for (const int fd : fillers) ::close(fd);
            fillers.clear();
            if (original.rlim_max > 0) ::setrlimit(RLIMIT_NOFILE, &original);
        }
        ~Exhaustion() { end(); }
    } exhaustion;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &exhaustion.original), 0);
    rlimit lowered = exhaustion.original;
    lowered.rlim_cur = std::min<rlim_t>(lowered.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto& fillers = exhaustion.fillers;
    fillers.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fillers.front(), 0);
    for (int fd; (fd = ::fcntl(fillers.front(), F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
    ASSERT_GE(fillers.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    // The clients' sockets first: a connection the server could accept while a slot is
    // still free would be taken up at once.
    std::vector<HeldConnection> clients(3);
    for (auto& client : clients) {
        ASSERT_TRUE(client.valid());
    }
    for (auto& client : clients) {
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send(get("/ping")));
    }
    std::this_thread::sleep_for(650ms);
    const uint64_t failed = server->failedAccepts();
    exhaustion.end();

    // About one attempt in each 100 ms, not a loop as fast as accept fails.
    EXPECT_GE(failed, 3u);
    EXPECT_LE(failed, 12u);
    for (auto& client : clients) EXPECT_TRUE(client.readUntil("pong", 3s)) << "a waiting connection was never answered";
    EXPECT_EQ(log.count("WARNING: accepting connections failed: Too many open files; trying again every 100 ms"), 1u);
    EXPECT_EQ(log.count("Accepting connections again, after " + std::to_string(server->failedAccepts()) + " failed"), 1u);
    EXPECT_TRUE(server->isRunning());
}
