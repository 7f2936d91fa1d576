// The media proxy against real peers on loopback: a private nginx as origin, curl and raw
// sockets as televisions, and scripted origins for what nginx does not do on demand
// (stalling, silence, Shoutcast).
#include "KRVNDLNA/server/KRVNProxyConnection.h"
#include "KRVNDLNA/server/KRVNProxyContext.h"
#include "KRVNDLNA/server/KRVNProxyRemoteRequest.h"
#include "KRVNDLNA/server/KRVNProxyService.h"
#include "KRVNDLNA/server/KRVNProxyTokenTable.h"
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNCommon/KRVNSecurityUtils.h"
#include "KRVNModel/MediaItems/KRVNAppType.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "platform/NotificationCenter.h"

#include "NginxOrigin.h"
#include "ScriptedOrigin.h"
#include "ServerTestSupport.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace servertest;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<KRVNMediaItem> itemFor(const std::string& url, int32_t appType = KRVNAppTypeGeneric)
{
    auto item = KRVNMediaItem::initWithUri(url, std::string("title"));
    if (appType != KRVNAppTypeGeneric) {
        auto typed = KRVNMediaItem::initWithID(std::string("id"), appType, 0);
        typed->setUri(url);
        return typed;
    }
    return item;
}

std::string proxyRequest(const std::string& path, const std::string& extra = {}, const std::string& method = "GET")
{
    return method + " " + path + " HTTP/1.1\r\nHost: proxy\r\n" + extra + "\r\n";
}

std::string pathOf(const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); }

// The resident set of this process in bytes.
uint64_t residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override { KRVNLogger::instance().setStderrLoggingEnabled(std::getenv("PROXY_TEST_LOG") != nullptr); }
    void TearDown() override
    {
        if (service) {
            service->stop();
        }
    }
    void start(KRVNProxyConnection::Settings settings = {})
    {
        KRVNProxyService::Options options;
        options.firstPort = 0;
        options.bindAddress = "127.0.0.1";
        options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        options.connection = settings;
        service = std::make_unique<KRVNProxyService>(std::move(options));
        ASSERT_TRUE(service->start());
        port = service->portNumber();
    }
    // Short ticks and time-outs so that stalls show within a second.
    static KRVNProxyConnection::Settings quick()
    {
        KRVNProxyConnection::Settings settings;
        settings.firstTick = 300ms;
        settings.tick = 200ms;
        settings.remoteTimeout = 1500ms;
        return settings;
    }
    std::string exchange(const std::string& request, std::chrono::milliseconds timeout = 5000ms,
                         const std::string& source = {})
    {
        return rawExchange(port, request, timeout, 64 << 20, "127.0.0.1", source);
    }
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::unique_ptr<KRVNProxyService> service;
    uint16_t port = 0;
};

} // namespace

// --- Pieces of the connection that need no network ---

TEST(ProxyPieces, RangeFieldsAreReadAsTheTelevisionMeantThem)
{
    struct Case {
        const char* field;
        bool taken;
        uint64_t position;
        uint64_t to;
    };
    const Case cases[] = {
        {"bytes=1000-", true, 1000, 0},
        {"bytes=1000-1999", true, 1000, 1999},
        {" Bytes = 5 - 9 ", true, 5, 9},
        {"bytes=100-199,300-399", true, 100, 199}, // only the first range counts
        {"bytes=-500", true, 7, 500},              // a side that is no number keeps its value
        {"items=1-2", false, 7, 0},
        {"garbage", false, 7, 0},
    };
    for (const auto& c : cases) {
        uint64_t position = 7;
        uint64_t to = 0;
        EXPECT_EQ(KRVNProxyConnection::parseRange(c.field, position, to), c.taken) << c.field;
        EXPECT_EQ(position, c.position) << c.field;
        EXPECT_EQ(to, c.to) << c.field;
    }
}

TEST(ProxyPieces, ShoutcastHeadIsSplitFromTheAudio)
{
    auto bytes = [](const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    auto split = KRVNProxyConnection::tryExtractShoutcastResponseFromChunk(bytes("ICY 200 OK\r\na: b\r\n\r\nAUDIO"));
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, bytes("ICY 200 OK\r\na: b\r\n\r\n"));
    EXPECT_EQ(split->second, bytes("AUDIO"));
    // Exactly a head: nothing remains.
    split = KRVNProxyConnection::tryExtractShoutcastResponseFromChunk(bytes("ICY 200 OK\r\n\r\n"));
    ASSERT_TRUE(split);
    EXPECT_TRUE(split->second.empty());
    // A head that does not end in the chunk is all head.
    split = KRVNProxyConnection::tryExtractShoutcastResponseFromChunk(bytes("ICY 200 OK\r\nicy-na"));
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first.size(), 18u);
    EXPECT_FALSE(KRVNProxyConnection::tryExtractShoutcastResponseFromChunk(bytes("ICY")));
    EXPECT_FALSE(KRVNProxyConnection::tryExtractShoutcastResponseFromChunk(bytes("HTTP/1.1 200 OK\r\n\r\n")));
    EXPECT_EQ(KRVNProxyConnection::dummyID3v2Header(),
              (std::vector<uint8_t>{0x49, 0x44, 0x33, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
    EXPECT_TRUE(KRVNProxyConnection::isShoutcastURL("http://radio.example:8000/;shoutcast.mp3"));
    EXPECT_FALSE(KRVNProxyConnection::isShoutcastURL("http://radio.example:8000/shoutcast.mp3"));
}

TEST(ProxyPieces, SchemePathsMapOnlyToHttpAndHttpsURLs)
{
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/http/example.com:8080/a/b.mp4", "http://example.com:8080/a/b.mp4"},
        {"/https/example.com/a;type=x?q=1&r=2", "https://example.com/a;type=x?q=1&r=2"},
        {"/http//example.com//a", "http://example.com/a"},
        {"/file/etc/passwd", std::nullopt},
        {"/ftp/example.com/a", std::nullopt},
        {"/http", std::nullopt},
        {"/", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(KRVNProxyConnection::remoteURLForSchemePath(path), expected) << path;
    }
}

TEST(ProxyPieces, ContextsAreFoundByTokenWhileSomeoneHoldsThem)
{
    KRVNProxyService::Options options;
    options.lanAddress = [] { return std::optional<std::string>("192.168.7.9"); };
    KRVNProxyService service(options);
    service.setIP(std::string("192.168.7.9"));
    auto item = itemFor("http://media.example/movies/clip.mp4");
    auto first = service.createContextForMediaItem(item);
    ASSERT_TRUE(first);
    const std::string token = KRVNSecurityUtils::stringToMD5("http://media.example/movies/clip.mp4") + ".mp4";
    EXPECT_EQ(first->token(), token);
    EXPECT_EQ(first->proxyURL(), "http://192.168.7.9:8081/proxy/" + token);
    EXPECT_EQ(first->URL(), "http://media.example/movies/clip.mp4");

    // The same item again: the same token, and the table names the newer context.
    auto second = service.createContextForMediaItem(item);
    EXPECT_EQ(second->token(), token);
    EXPECT_EQ(service.contextForToken(token), second);
    // The older one going does not take the newer one's entry with it.
    first.reset();
    EXPECT_EQ(service.contextForToken(token), second);

    // The pool keeps the newest 20: after 20 more, a context nobody else holds is gone.
    const std::string secondToken = second->token();
    second.reset();
    for (int i = 0; i < 20; ++i) {
        service.createContextForMediaItem(itemFor("http://media.example/other" + std::to_string(i) + ".mp4"));
    }
    EXPECT_FALSE(service.contextForToken(secondToken));
    EXPECT_EQ(service.mappingDict()->count(), 20u);

    // A new address reaches contexts made afterwards only.
    auto before = service.createContextForMediaItem(itemFor("http://media.example/a.mp4"));
    service.setIP(std::string("10.1.2.3"));
    auto after = service.createContextForMediaItem(itemFor("http://media.example/b.mp4"));
    EXPECT_EQ(before->proxyURL()->rfind("http://192.168.7.9:8081/", 0), 0u);
    EXPECT_EQ(after->proxyURL()->rfind("http://10.1.2.3:8081/", 0), 0u);
}

// --- Against nginx ---

class ProxyOverNginx : public ProxyTest {
protected:
    NginxOrigin origin;
};

TEST_F(ProxyOverNginx, ByteRangeThroughTheProxyEqualsTheDirectAnswer)
{
    ASSERT_TRUE(origin.running());
    start();
    origin.makePatternFile("clip.mp4", 200000);
    auto context = service->createContextForMediaItem(itemFor(origin.url("/files/clip.mp4")));
    ASSERT_TRUE(context->proxyURL());

    const Outcome direct = curl({"-r", "1000-1999", origin.url("/files/clip.mp4")});
    const Outcome proxied = curl({"-r", "1000-1999", *context->proxyURL()});
    ASSERT_EQ(direct.status, 0);
    ASSERT_EQ(proxied.status, 0);
    EXPECT_EQ(direct.output.size(), 1000u);
    EXPECT_EQ(proxied.output, direct.output);

    // The head carries the remote status and length and the DLNA fields; no entity tag.
    const std::string answer = exchange(proxyRequest(pathOf(*context->proxyURL()), "Range: bytes=1000-1999\r\n"));
    EXPECT_EQ(statusOf(answer), 206);
    EXPECT_EQ(headerOf(answer, "Content-Range"), "bytes 1000-1999/200000");
    EXPECT_EQ(headerOf(answer, "Content-Length"), "1000");
    EXPECT_EQ(headerOf(answer, "Content-type"), "video/mp4");
    EXPECT_EQ(headerOf(answer, "transferMode.dlna.org"), "Streaming");
    EXPECT_TRUE(headerOf(answer, "contentFeatures.dlna.org"));
    EXPECT_EQ(headerOf(answer, "Accept-Ranges"), "bytes");
    EXPECT_FALSE(headerOf(answer, "ETag"));
    EXPECT_EQ(bodyOf(answer), direct.output);
    EXPECT_TRUE(waitFor([&] { return service->connectionCount() == 0; }));
}

TEST_F(ProxyOverNginx, OnlyRegisteredURLsAreFetched)
{
    ASSERT_TRUE(origin.running());
    start();
    auto context = service->createContextForMediaItem(itemFor(origin.url("/files/small.bin")));
    auto local = service->createContextForMediaItem(itemFor("file:///etc/passwd"));
    const std::string token = context->token();
    const std::string unregistered = "/http/127.0.0.1:" + std::to_string(origin.port()) + "/files/small.bin";
    const std::string cases[] = {
        "/proxy/0123456789abcdef0123456789abcdef.bin", // unknown token
        "/proxy",                                       // too few components
        "/proxy/" + token + "/more",                    // too many
        "/",
        unregistered,                                   // scheme form nobody handed out
        "/file/etc/passwd",
        "/proxy/" + local->token(),                     // a context whose URL is no http URL
    };
    for (const auto& path : cases) {
        const std::string answer = exchange(proxyRequest(path));
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 404 Not Found") << path;
    }
    // Handed out by the proxy: answered, with the origin's bytes.
    const auto mangled = service->mangledUrlForRealUrl(origin.url("/files/small.bin"));
    ASSERT_TRUE(mangled);
    EXPECT_EQ(pathOf(*mangled), unregistered);
    const Outcome viaScheme = curl({*mangled});
    const Outcome direct = curl({origin.url("/files/small.bin")});
    EXPECT_EQ(viaScheme.output.size(), 64u * 1024u);
    EXPECT_EQ(viaScheme.output, direct.output);
    EXPECT_FALSE(service->mangledUrlForRealUrl(std::nullopt));
    EXPECT_FALSE(service->mangledUrlForRealUrl(std::string("no scheme here")));
}

TEST_F(ProxyOverNginx, HeadRedirectsAndRemoteErrorsReachTheTelevision)
{
    ASSERT_TRUE(origin.running());
    start();
    // HEAD: the rewritten head alone, then the connection ends.
    auto file = service->createContextForMediaItem(itemFor(origin.url("/files/small.bin")));
    std::string answer = exchange(proxyRequest(pathOf(*file->proxyURL()), {}, "HEAD"));
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_EQ(headerOf(answer, "Content-Length"), "65536");
    EXPECT_EQ(headerOf(answer, "Connection"), "Keep-Alive");
    EXPECT_TRUE(bodyOf(answer).empty());

    // A redirect is followed; the television sees the final answer only.
    auto moved = service->createContextForMediaItem(itemFor(origin.url("/moved")));
    answer = exchange(proxyRequest(pathOf(*moved->proxyURL())));
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_EQ(bodyOf(answer), tavtest::readFile(origin.files() / "small.bin"));

    // A remote 404 is no failure of the proxy: it passes, DLNA fields added.
    auto missing = service->createContextForMediaItem(itemFor(origin.url("/files/missing.mp4")));
    answer = exchange(proxyRequest(pathOf(*missing->proxyURL())));
    EXPECT_EQ(statusOf(answer), 404);
    EXPECT_EQ(headerOf(answer, "transferMode.dlna.org"), "Streaming");
    EXPECT_NE(bodyOf(answer).find("404"), std::string::npos);
}

TEST_F(ProxyOverNginx, HttpsOriginsAreFetchedOnlyWithAVerifiedCertificate)
{
    ASSERT_TRUE(origin.running());
    ASSERT_TRUE(std::filesystem::exists(origin.caFile()));
    // Trusting the origin's certificate authority: fetched.
    KRVNProxyService::Options options;
    options.firstPort = 0;
    options.bindAddress = "127.0.0.1";
    options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
    options.caFile = origin.caFile().string();
    KRVNProxyService trusting(options);
    ASSERT_TRUE(trusting.start());
    auto context = trusting.createContextForMediaItem(itemFor(origin.tlsURL("/files/small.bin")));
    const Outcome fetched = curl({*context->proxyURL()});
    EXPECT_EQ(fetched.output, tavtest::readFile(origin.files() / "small.bin"));
    trusting.stop();

    // With the system's authorities only, the certificate does not verify: 500.
    start();
    context = service->createContextForMediaItem(itemFor(origin.tlsURL("/files/small.bin")));
    EXPECT_EQ(statusOf(exchange(proxyRequest(pathOf(*context->proxyURL())))), 500);
}

TEST_F(ProxyOverNginx, TelevisionsOpeningTheProxyURLAreAnnounced)
{
    ASSERT_TRUE(origin.running());
    start();
    auto context = service->createContextForMediaItem(itemFor(origin.url("/files/small.bin")));
    std::promise<std::string> announced;
    std::atomic<bool> once{false};
    auto registration = platform::NotificationCenter::defaultCenter().addObserver(
        KRVNProxyConnection::kConnectionStartedNotification, [&](const platform::Notification& notification) {
            auto connection = std::static_pointer_cast<KRVNProxyConnection>(notification.object);
            if (connection && !once.exchange(true)) {
                // What the renderer compares with the URI it handed the television: the
                // notification carries it as the proxy's base and the path asked for.
                const auto& info = notification.userInfo;
                EXPECT_EQ(info.value("proxyURL", ""), connection->proxyURL());
                EXPECT_EQ(info.value("reqURL", ""), connection->reqPath());
                announced.set_value(info.value("proxyURL", "") + info.value("reqURL", ""));
            }
        });
    exchange(proxyRequest(pathOf(*context->proxyURL())));
    auto future = announced.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), *context->proxyURL());
}

// The reader is held behind for certain: a television that reads nothing until the proxy's
// queue has passed the mark where the download stops, then takes a burst that empties it below
// the mark where the download resumes (so the download is running again, with a range), and
// holds back again. Its receive buffer is small and fixed: a loopback socket left to grow its
// buffers (here up to net.ipv4.tcp_rmem's maximum, tens of MiB) would take most of the file in,
// and whether the proxy's own queue ever filled would then depend on how fast each side ran. A
// burst ends at the resume mark, not after a count of bytes: a download that stopped in the
// middle of a burst waits, rightly, for the queue to go below that mark.
TEST_F(ProxyOverNginx, LargeFileToASlowReaderArrivesWholeWithBoundedMemory)
{
    ASSERT_TRUE(origin.running());
#ifdef TAV_ADDRESS_SANITIZER
    // The sanitizer keeps freed memory aside: a smaller file and no look at the resident set.
    constexpr uint64_t kSize = 24ull << 20;
    constexpr bool kCheckResident = false;
    constexpr int kMinimumHolds = 1;
#else
    constexpr uint64_t kSize = 64ull << 20;
    constexpr bool kCheckResident = true;
    constexpr int kMinimumHolds = 3;
#endif
    const auto source = origin.makePatternFile("large.bin", kSize);
    start();
    auto context = service->createContextForMediaItem(itemFor(origin.url("/files/large.bin")));
    const uint64_t limit = KRVNProxyConnection::Settings().throttleAbove;
    const uint64_t resume = KRVNProxyConnection::Settings().resumeBelow;
    // What the kernels may hold between the proxy's queue and the reader: the proxy's send
    // buffer (at most net.ipv4.tcp_wmem's maximum) and the reader's receive buffer.
    constexpr int kReceiveBuffer = 64 << 10;
    uint64_t sendBufferMax = 4u << 20;
    std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> sendBufferMax >> sendBufferMax >> sendBufferMax;
    const uint64_t inFlight = sendBufferMax + 4 * kReceiveBuffer;

    tavtest::TempDir out("proxy-large");
    const uint64_t baseline = residentBytes();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> peakResident{baseline};
    std::thread sampler([&] {
        while (!done.load()) {
            peakResident.store(std::max(peakResident.load(), residentBytes()));
            std::this_thread::sleep_for(20ms);
        }
    });

    const int fd = connectWithReceiveBuffer(port, kReceiveBuffer, proxyRequest(pathOf(*context->proxyURL())));
    ASSERT_GE(fd, 0);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    std::ofstream file(out / "large.bin", std::ios::binary);
    std::string head;
    uint64_t received = 0; // body bytes
    int holds = 0;
    // Reads until the proxy's queue is below the resume mark (or the file ended); false when
    // the connection ended.
    std::vector<char> buffer(256 << 10);
    const auto burst = [&] {
        do {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                return false;
            }
            size_t at = 0;
            if (head.find("\r\n\r\n") == std::string::npos) {
                head.append(buffer.data(), static_cast<size_t>(n));
                const size_t blank = head.find("\r\n\r\n");
                if (blank == std::string::npos) {
                    continue;
                }
                at = static_cast<size_t>(n) - (head.size() - blank - 4);
                head.resize(blank + 4);
            }
            file.write(buffer.data() + at, static_cast<std::streamsize>(static_cast<size_t>(n) - at));
            received += static_cast<size_t>(n) - at;
        } while (received < kSize && service->bufferedBytes() >= resume);
        return true;
    };
    const auto readAll = [&] {
        while (received < kSize) {
            // Hold back until the queue has stopped growing: past the mark (a proxy that did
            // not stop the download would queue the whole file meanwhile), or until what is
            // left of the file cannot fill it. A queue that stays below the mark for a second
            // is let go without counting a hold (a busy machine paused the download).
            uint64_t queued = service->bufferedBytes();
            for (auto unchanged = 0ms;;) {
                std::this_thread::sleep_for(50ms);
                const uint64_t before = std::exchange(queued, service->bufferedBytes());
                unchanged = queued == before ? unchanged + 50ms : 0ms;
                if (unchanged > 0ms && queued > limit) {
                    ++holds;
                    break;
                }
                if ((unchanged > 0ms && received + queued + inFlight >= kSize) || unchanged >= 1s) {
                    break;
                }
            }
            if (!burst()) {
                return;
            }
        }
    };
    readAll();
    ::close(fd);
    file.close();
    done.store(true);
    sampler.join();
    EXPECT_EQ(statusOf(head), 200) << head;
    EXPECT_EQ(received, kSize);
    EXPECT_TRUE(sameFileContents(source, out / "large.bin"));
    EXPECT_GE(holds, kMinimumHolds) << "the reader was held behind the mark fewer times than the file allows";
    EXPECT_LE(service->peakConnectionBufferedBytes(), limit + 2 * KRVNProxyRemoteRequest::kPieceSize);
    if (kCheckResident) {
        EXPECT_LT(peakResident.load() - baseline, 40ull << 20) << "resident set grew with the file";
    }
}

// --- Against scripted origins ---

TEST_F(ProxyTest, DownloadThatStallsMidBodyIsRestartedFromWhereItStopped)
{
    std::string body(3 * 300000, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>((i * 131) ^ (i >> 8));
    }
    // Each connection of the origin gives 300,000 bytes and then goes silent.
    ScriptedOrigin origin(ScriptedOrigin::Mode::Stalling, body, 300000);
    start(quick());
    auto context = service->createContextForMediaItem(itemFor(origin.url("/clip.mp4")));
    const std::string answer = exchange(proxyRequest(pathOf(*context->proxyURL())), 15000ms);
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_EQ(bodyOf(answer).size(), body.size());
    EXPECT_TRUE(bodyOf(answer) == body);
    const auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].find("Range:"), std::string::npos);
    EXPECT_NE(requests[1].find("Range: bytes=300000-\r\n"), std::string::npos);
    EXPECT_NE(requests[2].find("Range: bytes=600000-\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find(std::string("User-Agent: ") + KRVNProxyConnection::kUserAgent), std::string::npos);
}

TEST_F(ProxyTest, SilentOriginIsRestartedThreeTimesThenAnswered500)
{
    ScriptedOrigin origin(ScriptedOrigin::Mode::Silent, {});
    start(quick());
    auto context = service->createContextForMediaItem(itemFor(origin.url("/clip.mp4")));
    const auto started = std::chrono::steady_clock::now();
    const std::string answer = exchange(proxyRequest(pathOf(*context->proxyURL())), 15000ms);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer, "HTTP/1.1 500 Internal Server Error\r\n\r\n");
    // The first request and three restarts; then the last one's time-out ends it.
    EXPECT_EQ(origin.requests().size(), 4u);
    EXPECT_GE(took, 1500ms);
}

TEST_F(ProxyTest, ShoutcastStreamsGetTheirHeadAndTheDummyTag)
{
    const std::string audio(20000, 'a');
    ScriptedOrigin origin(ScriptedOrigin::Mode::Shoutcast, audio);
    start(quick());
    auto context = service->createContextForMediaItem(itemFor(origin.url("/;shoutcast.mp3"), KRVNAppTypeShoutcast));
    const std::string id3(reinterpret_cast<const char*>(KRVNProxyConnection::dummyID3v2Header().data()), 11);

    // A television that asks for ICY metadata gets the station's own head.
    std::string answer = exchange(proxyRequest(pathOf(*context->proxyURL()), "Range: bytes=100-\r\nicy-metadata: 1\r\n"));
    EXPECT_EQ(answer.rfind("ICY 200 OK\r\n", 0), 0u);
    EXPECT_EQ(bodyOf(answer), id3 + audio);
    // Any other gets an HTTP head with the DLNA fields; the audio follows the tag.
    answer = exchange(proxyRequest(pathOf(*context->proxyURL()), "Range: bytes=100-\r\n"));
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_EQ(headerOf(answer, "Content-type"), "audio/mpeg");
    EXPECT_EQ(bodyOf(answer), id3 + audio);
    // The range never reached the station.
    for (const auto& request : origin.requests()) {
        EXPECT_EQ(request.find("Range"), std::string::npos);
        EXPECT_EQ(request.rfind("GET ", 0), 0u);
    }
}

TEST_F(ProxyTest, ClosingOneTelevisionsConnectionsLeavesTheOthers)
{
    ScriptedOrigin origin(ScriptedOrigin::Mode::Silent, {});
    auto settings = quick();
    settings.remoteTimeout = 20s;
    start(settings);
    auto context = service->createContextForMediaItem(itemFor(origin.url("/clip.mp4")));
    const std::string request = proxyRequest(pathOf(*context->proxyURL()));
    auto first = std::async(std::launch::async, [&] { return exchange(request, 10000ms, "127.0.0.1"); });
    auto second = std::async(std::launch::async, [&] { return exchange(request, 10000ms, "127.0.0.2"); });
    ASSERT_TRUE(waitFor([&] { return service->connectionCount() == 2; }));
    service->closeAllConnectionsFromHost("127.0.0.2");
    ASSERT_EQ(second.wait_for(3s), std::future_status::ready) << "the second television's connection stayed open";
    EXPECT_EQ(second.get(), "");
    EXPECT_EQ(service->connectionCount(), 1u);
    EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
    service->closeAllConnections();
    EXPECT_EQ(first.get(), "");
}

TEST_F(ProxyTest, ConnectionsBeyondTheLimitAreRefused)
{
    auto settings = quick();
    settings.requestReadTimeout = 10s;
    start(settings);
    std::vector<int> idle;
    for (size_t i = 0; i < KRVNProxyService::kMaxConnections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        idle.push_back(fd);
    }
    ASSERT_TRUE(waitFor([&] { return service->connectionCount() == KRVNProxyService::kMaxConnections; }));
    const std::string answer = exchange(proxyRequest("/proxy/x.mp4"));
    EXPECT_EQ(statusOf(answer), 503);
    for (int fd : idle) {
        ::close(fd);
    }
    // Once they are gone, the proxy answers again.
    ASSERT_TRUE(waitFor([&] { return service->connectionCount() == 0; }));
    EXPECT_EQ(statusOf(exchange(proxyRequest("/proxy/x.mp4"))), 404);
}
