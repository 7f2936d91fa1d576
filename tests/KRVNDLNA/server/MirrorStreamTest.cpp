// The "/mirror" transport-stream response against ffmpeg, ffprobe, curl and raw sockets,
// fed by in-test delegates as the engine feeds it; the stream contexts' byte side.
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPConnection.h"
#include "KRVNDLNA/server/KRVNHTTPDeviceDirectory.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNDLNA/server/KRVNScreenClientResponse.h"
#include "KRVNDLNA/server/KRVNScreenStreamReader.h"
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include "ServerTestSupport.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDir.h"
#include "platform/Clock.h"
#include "platform/VirtualClock.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace servertest;
using namespace std::chrono_literals;

namespace {

class AliasDevices : public KRVNHTTPDeviceDirectory {
public:
    explicit AliasDevices(const std::string& alias) : device_(std::make_shared<KRVNRendererDevice>())
    {
        device_->setAlias(alias);
    }
    std::shared_ptr<KRVNRendererDevice> currentRendererDevice() const override { return device_; }

private:
    std::shared_ptr<KRVNRendererDevice> device_;
};

// The number of decoded video frames ffmpeg reports for 20 s of the stream at the URL.
int framesDecoded(const std::string& url)
{
    // A stalled stream fails the read after 10 s instead of waiting for the time limit.
    const Outcome decoded = run({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-nostats", "-rw_timeout", "10000000",
                                 "-i", url, "-t", "20", "-f",
                             "null", "-", "-progress", "pipe:1"},
                            90);
    if (decoded.status != 0) {
        return -1;
    }
    const size_t at = decoded.output.rfind("frame=");
    return at == std::string::npos ? 0 : std::atoi(decoded.output.c_str() + at + 6);
}

class MirrorStreamTest : public ::testing::Test {
protected:
    void SetUp() override { KRVNLogger::instance().setStderrLoggingEnabled(false); }
    void TearDown() override
    {
        if (delegate) {
            delegate->cancel();
        }
        server.reset();
        context.reset();
        client.reset();
        delegate.reset();
    }
    void start(std::unique_ptr<TestDelegate> source, const std::string& alias = {})
    {
        delegate = std::move(source);
        client = std::make_unique<KRVNHLSClient>();
        KRVNHTTPServer::Options options;
        options.firstPort = 0;
        options.bindAddress = "127.0.0.1";
        options.documentRoot = files.path().string();
        options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        options.delegate = delegate.get();
        options.hlsClient = client.get();
        options.devices = std::make_shared<AliasDevices>(alias);
        server = std::make_unique<KRVNHTTPServer>(std::move(options));
        ASSERT_TRUE(server->start());
        port = server->port();
        context = client->createContextWithPlaylistURL("mirror://VovEduvir", nullptr);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string shortForm() const { return "/mirror/" + context->contextID(); }
    std::string longForm() const { return "/mirror/ws/" + context->contextID(); }

    tavtest::TempDir files{"mirror"};
    std::unique_ptr<TestDelegate> delegate;
    std::unique_ptr<KRVNHLSClient> client;
    std::unique_ptr<KRVNHTTPServer> server;
    std::shared_ptr<KRVNHLSClientContext> context;
    uint16_t port = 0;
};

} // namespace

TEST_F(MirrorStreamTest, TwoClientsAtOnceEachDecodeAWholeStream)
{
    start(std::make_unique<TestDelegate>(files / "growing.ts"));
    // Each connection starts at the oldest byte held, so each gets the whole stream
    // however late its client connects.
    context->setShouldResetForEachConnection(true);
    auto first = std::async(std::launch::async, [&] { return framesDecoded(url(shortForm())); });
    auto second = std::async(std::launch::async, [&] { return framesDecoded(url(shortForm())); });
    // 20 s at 25 frames per second, less the frames before the first key frame.
    EXPECT_GE(first.get(), 450);
    EXPECT_GE(second.get(), 450);
    EXPECT_EQ(delegate->resets.load(), 2);
}

TEST_F(MirrorStreamTest, ShortFormHeadersAndHeadWithoutReset)
{
    start(std::make_unique<TestDelegate>());
    const std::string head = rawExchange(port, "HEAD " + shortForm() + " HTTP/1.1\r\nHost: tv\r\n\r\n", 1000ms);
    EXPECT_EQ(statusOf(head), 200);
    EXPECT_EQ(bodyOf(head), "");
    EXPECT_EQ(delegate->resets.load(), 0);
    EXPECT_EQ(delegate->pulls.load(), 0);

    const std::string response = rawExchange(port, get(shortForm()), 1000ms, 40000);
    EXPECT_EQ(statusOf(response), 200);
    EXPECT_EQ(delegate->resets.load(), 1);
    EXPECT_EQ(headerOf(response, "Content-type"), "video/vnd.dlna.mpeg-tts");
    EXPECT_EQ(headerOf(response, "contentFeatures.dlna.org"), "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000");
    EXPECT_EQ(headerOf(response, "Cache-Control"), "no-store, no-cache, must-revalidate");
    EXPECT_EQ(headerOf(response, "transferMode.dlna.org"), "Streaming");
    EXPECT_EQ(headerOf(response, "Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(headerOf(response, "Content-Length").has_value());
    EXPECT_FALSE(headerOf(response, "Accept-Ranges").has_value());
    EXPECT_FALSE(headerOf(response, "Transfer-Encoding").has_value());
    const std::string body = bodyOf(response);
    ASSERT_GE(body.size(), 376u);
    EXPECT_EQ(body[0], 0x47);
    EXPECT_EQ(body[188], 0x47);
}

TEST_F(MirrorStreamTest, ToshibaGetsNoContentFeatures)
{
    start(std::make_unique<TestDelegate>(), "ToshibaTV");
    const std::string response = rawExchange(port, get(shortForm()), 500ms, 1000);
    EXPECT_EQ(statusOf(response), 200);
    EXPECT_FALSE(headerOf(response, "contentFeatures.dlna.org").has_value());
}

TEST_F(MirrorStreamTest, UnknownContextIs404BeforeAnythingIsPulled)
{
    start(std::make_unique<TestDelegate>());
    for (const std::string& path : {"/mirror/" + std::string(40, 'a'), std::string("/mirror/"),
                                   "/mirror/ws/" + std::string(40, '0'), std::string("/mirrorless")}) {
        EXPECT_EQ(statusOf(rawExchange(port, get(path))), 404) << path;
    }
    EXPECT_EQ(delegate->pulls.load(), 0);
    EXPECT_EQ(delegate->resets.load(), 0);
}

TEST_F(MirrorStreamTest, SonyGets192ByteUnitsThatFfprobeReads)
{
    start(std::make_unique<TestDelegate>(files / "growing.ts"));
    delegate->sony = true;
    const Outcome probe = run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                           url(shortForm())});
    ASSERT_EQ(probe.status, 0);
    EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;

    const std::string raw = rawExchange(port, get(shortForm()), 1000ms, 4096);
    const std::string body = bodyOf(raw);
    EXPECT_EQ(statusOf(raw), 200) << raw.size();
    ASSERT_GE(body.size(), 2 * 192u);
    EXPECT_EQ(body.substr(0, 4), std::string(4, '\0'));
    EXPECT_EQ(body[4], 0x47);
    EXPECT_EQ(body.substr(192, 4), std::string(4, '\0'));
    EXPECT_EQ(body[196], 0x47);
}

TEST_F(MirrorStreamTest, ChunkedAliasOnTheLongFormDecodesAndIgnoresRanges)
{
    start(std::make_unique<TestDelegate>(files / "growing.ts"), "LGDLNATV");
    const std::string response = rawExchange(port, get(longForm(), "Range: bytes=0-99\r\n"), 1500ms, 20000);
    EXPECT_EQ(statusOf(response), 200);
    EXPECT_EQ(headerOf(response, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(headerOf(response, "Content-Length"), "0");
    EXPECT_LT(response.find("Content-Length"), response.find("Transfer-Encoding"));
    // The body is chunk-framed: a hexadecimal size line, then packets.
    const std::string body = bodyOf(response);
    const size_t lineEnd = body.find("\r\n");
    ASSERT_NE(lineEnd, std::string::npos);
    const unsigned long size = std::stoul(body.substr(0, lineEnd), nullptr, 16);
    EXPECT_EQ(size % 188, 0u);
    EXPECT_EQ(body[lineEnd + 2], 0x47);

    // FFmpeg's HTTP reader takes the chunked body whole despite the zero length.
    TearDown();
    start(std::make_unique<TestDelegate>(files / "growing2.ts"), "HisenseTV");
    EXPECT_GE(framesDecoded(url(longForm())), 450);
}

TEST_F(MirrorStreamTest, TCLStreamEndsWithTheTerminatingChunkWhenTheEngineGoesIdle)
{
    start(std::make_unique<TestDelegate>(), "TCLTV");
    auto reading = std::async(std::launch::async, [&] { return curl({"--raw", url(shortForm())}); });
    std::this_thread::sleep_for(300ms);
    delegate->idle = true;
    const Outcome result = reading.get();
    EXPECT_EQ(result.status, 0);
    ASSERT_GE(result.output.size(), 5u);
    EXPECT_EQ(result.output.substr(result.output.size() - 5), "0\r\n\r\n");
}

TEST_F(MirrorStreamTest, SlowReaderHoldsTheServerToItsBackPressureBound)
{
    start(std::make_unique<TestDelegate>());
    [[maybe_unused]] const long rssBefore = residentKiB();
    const int fd = connectWithReceiveBuffer(port, 4096, get(shortForm()));
    ASSERT_GE(fd, 0);
    char buffer[1024];
    uint64_t storedAtTwoSeconds = 0;
    for (int second = 0; second < 4; ++second) {
        ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
        std::this_thread::sleep_for(1s);
        if (second == 1) {
            storedAtTwoSeconds = context->storedLength();
        }
    }
    // One piece at most waits here, the store holds only what the socket took, and the
    // pulls have stopped.
    EXPECT_LE(server->bufferedBytes(), 512u * 1024u);
    EXPECT_LT(context->storedLength() + server->bufferedBytes(), 1536u * 1024u);
    EXPECT_EQ(context->storedLength(), storedAtTwoSeconds);
#if !defined(TAV_ADDRESS_SANITIZER)
    EXPECT_LT(residentKiB() - rssBefore, 4 * 1024);
#endif
    ::close(fd);
}

TEST_F(MirrorStreamTest, ClosingOneContextEndsOnlyItsConnections)
{
    start(std::make_unique<TestDelegate>());
    auto other = client->createContextWithPlaylistURL("mirror://VovEduvir", nullptr);
    auto stream = [&](const std::string& id) {
        return std::async(std::launch::async, [&, id] {
            return rawExchange(port, get("/mirror/" + id), 2500ms, 1u << 30).size();
        });
    };
    const auto startedAt = std::chrono::steady_clock::now();
    auto closed = stream(context->contextID());
    auto open = stream(other->contextID());
    std::this_thread::sleep_for(500ms);
    client->closeContextWithID(context->contextID());
    closed.get();
    EXPECT_LT(std::chrono::steady_clock::now() - startedAt, 2s) << "the closed context's connection must end";
    EXPECT_GT(open.get(), 0u);
    EXPECT_EQ(client->contextIDs(), std::vector<std::string>{other->contextID()});
    EXPECT_EQ(statusOf(rawExchange(port, get(shortForm()))), 404);
}

// The session's end closes the mirror stream's contexts, whoever opened them: their
// connections end and their stores empty; a remote HLS context stays, and a pull that comes
// back after the close adds nothing.
TEST_F(MirrorStreamTest, TheSessionsEndClosesEveryMirrorContextAndNoOther)
{
    start(std::make_unique<TestDelegate>());
    auto second = client->createContextWithPlaylistURL("MIRROR://VovEduvir?noHWEncoder=true", nullptr);
    auto remote = client->createContextWithPlaylistURL("http://127.0.0.1:9/live/index.m3u8", nullptr);
    EXPECT_TRUE(context->isMirror());
    EXPECT_TRUE(second->isMirror());
    EXPECT_FALSE(remote->isMirror());
    const auto startedAt = std::chrono::steady_clock::now();
    auto reading = std::async(std::launch::async, [&] {
        return rawExchange(port, get(shortForm()), 5s, 1u << 30).size();
    });
    ASSERT_TRUE(tavtest::pollUntil([&] { return context->storedLength() > 0; }, 5s)) << "the stream was never pulled";

    EXPECT_EQ(client->closeMirrorContexts(), 2u);
    EXPECT_GT(reading.get(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - startedAt, 4s) << "the mirror connection must end with its session";
    EXPECT_EQ(client->contextIDs(), std::vector<std::string>{remote->contextID()});
    EXPECT_TRUE(context->isClosed());
    EXPECT_EQ(context->storedLength(), 0u);
    context->putData(KRVNHTTPResponse::Bytes(188 * 10, 0x47));
    EXPECT_EQ(context->storedLength(), 0u) << "a late pull is dropped";
    EXPECT_EQ(statusOf(rawExchange(port, get(shortForm()))), 404);
    EXPECT_EQ(client->closeMirrorContexts(), 0u);
}

// A pull that a mirror response asked for before its context closed (the session streams
// through a newer context) takes nothing from the stream source when its turn comes: the
// source's packets are the live context's.
TEST_F(MirrorStreamTest, APullOfAContextClosedMeanwhileTakesNothingFromTheSource)
{
    start(std::make_unique<TestDelegate>());
    const auto reader = KRVNScreenStreamReader::initwithContext(context);
    reader->setStreamSource(delegate.get());
    EXPECT_EQ(client->closeMirrorContexts(), 1u);
    std::promise<size_t> answered;
    ASSERT_TRUE(reader->readDataOfLength(1880, [&](KorvaneTVDelegate::Bytes data, bool) { answered.set_value(data.size()); }));
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 0u);
    EXPECT_EQ(delegate->pulls.load(), 0);
}

TEST(MirrorFraming, SonyUnitsAreFourZeroBytesAndThePacket)
{
    KRVNHTTPResponse::Bytes data(1880);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i % 188 == 0 ? 0x47 : i);
    }
    const auto units = KRVNScreenClientResponse::toSonyFraming(data);
    ASSERT_EQ(units.size(), 1920u);
    for (size_t packet = 0; packet < 10; ++packet) {
        EXPECT_EQ(units[packet * 192], 0);
        EXPECT_EQ(units[packet * 192 + 3], 0);
        EXPECT_TRUE(std::equal(units.begin() + static_cast<long>(packet * 192 + 4),
                               units.begin() + static_cast<long>(packet * 192 + 192),
                               data.begin() + static_cast<long>(packet * 188)));
    }
    EXPECT_EQ(KRVNScreenClientResponse::toSonyFraming(KRVNHTTPResponse::Bytes(200, 1)).size(), 192u);
}

// The byte side with connections that never touch a socket.
class ContextByteSide : public ::testing::Test {
protected:
    std::shared_ptr<KRVNHTTPConnection> connection(const std::string& id)
    {
        auto made = std::make_shared<KRVNHTTPConnection>(
            server, boost::asio::ip::tcp::socket(boost::asio::make_strand(*io)), io);
        made->setSequenceID(id);
        return made;
    }
    std::shared_ptr<boost::asio::io_context> io = std::make_shared<boost::asio::io_context>();
    KRVNHTTPServer server;
    KRVNHLSClient client;
};

// 188-byte packets of a live stream as the mirror's packer writes them: PAT and PMT (H.264
// on 0x100), the first packet of a video PES, null packets.
KRVNHTTPResponse::Bytes tsPacket(uint16_t pid, bool start, std::vector<uint8_t> payload)
{
    KRVNHTTPResponse::Bytes packet(188, 0xFF);
    packet[0] = 0x47;
    packet[1] = static_cast<uint8_t>((start ? 0x40 : 0) | (pid >> 8));
    packet[2] = static_cast<uint8_t>(pid);
    packet[3] = 0x10;
    std::copy(payload.begin(), payload.end(), packet.begin() + 4);
    return packet;
}
KRVNHTTPResponse::Bytes pat()
{
    return tsPacket(0, true, {0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00, 0, 0, 0, 0});
}
KRVNHTTPResponse::Bytes pmt()
{
    return tsPacket(0x1000, true, {0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00, 0x1B,
                                   0xE1, 0x00, 0xF0, 0x00, 0, 0, 0, 0});
}
// A video PES start whose access unit opens with AUD, SPS, PPS and an IDR slice (key) or
// with AUD and a non-IDR slice.
KRVNHTTPResponse::Bytes video(bool key)
{
    std::vector<uint8_t> payload{0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01,
                                 0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
    const std::vector<uint8_t> rest = key ? std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}
                                          : std::vector<uint8_t>{0, 0, 0, 1, 0x41, 0x9A};
    payload.insert(payload.end(), rest.begin(), rest.end());
    return tsPacket(0x100, true, payload);
}
KRVNHTTPResponse::Bytes join(std::initializer_list<KRVNHTTPResponse::Bytes> packets)
{
    KRVNHTTPResponse::Bytes all;
    for (const auto& packet : packets) {
        all.insert(all.end(), packet.begin(), packet.end());
    }
    return all;
}
const KRVNHTTPResponse::Bytes kNull = tsPacket(0x1FFF, false, {});

TEST_F(ContextByteSide, NewConnectionsStartAtTheStartOrWhereDecodingCanStart)
{
    platform::VirtualClock clock(1'000'000'000);
    platform::Clock::setHost(&clock);
    struct Case {
        const char* name;
        bool reset;
        bool keyFrameComes;
    };
    for (const Case& c : {Case{"every connection from the oldest byte", true, false},
                          Case{"joins at the next key frame", false, true},
                          Case{"joins at the live edge when no key frame comes", false, false}}) {
        SCOPED_TRACE(c.name);
        auto context = client.createContextWithPlaylistURL("mirror://VovEduvir", nullptr);
        context->setShouldResetForEachConnection(c.reset);
        auto a = connection("a");
        auto b = connection("b");
        context->addConnection(a);
        context->addConnection(b);
        bool joining = false;
        EXPECT_TRUE(context->availableDataForConnection(*a, 1000, &joining).empty()); // nothing yet, no position taken
        EXPECT_FALSE(joining);
        // The stream's start: the first reader reads it all.
        const auto start = join({pat(), pmt(), video(true), kNull, pat(), pmt(), video(false), kNull});
        context->putData(start);
        EXPECT_EQ(context->availableDataForConnection(*a, 1000), KRVNHTTPResponse::Bytes(start.begin(), start.begin() + 1000));
        if (c.reset) {
            EXPECT_EQ(context->availableDataForConnection(*b, 5000), start);
            continue;
        }
        // Joining at 1000: the tables before a frame that is no key frame are no place to start.
        EXPECT_TRUE(context->availableDataForConnection(*b, 5000, &joining).empty());
        EXPECT_TRUE(joining) << "the connection waits for a key frame";
        const auto later = join({kNull, pat(), pmt(), video(false), kNull});
        context->putData(later);
        joining = false;
        EXPECT_TRUE(context->availableDataForConnection(*b, 5000, &joining).empty());
        EXPECT_TRUE(joining);
        if (c.keyFrameComes) {
            const auto key = join({kNull, pat(), pmt(), video(true), kNull});
            context->putData(key);
            EXPECT_EQ(context->availableDataForConnection(*b, 5000),
                      KRVNHTTPResponse::Bytes(key.begin() + 188, key.end())) << "from the PAT in front of the key frame";
        } else {
            clock.advance(std::chrono::nanoseconds(KRVNHLSClientContext::kJoinWaitNanos));
            auto rest = KRVNHTTPResponse::Bytes(start.begin() + 1000, start.end());
            rest.insert(rest.end(), later.begin(), later.end());
            EXPECT_EQ(context->availableDataForConnection(*b, 5000), rest) << "from where it joined";
        }
        // The first reader reads on where it was.
        EXPECT_EQ(context->availableDataForConnection(*a, 1000).size(), 1000u);
    }
    platform::Clock::setHost(nullptr);
}

// A television whose only connection drops and which opens the stream again later comes
// back to where the picture is, not to what the store still holds from long ago: the live
// edge outlives the connections that reached it, also through a compaction meanwhile.
TEST_F(ContextByteSide, AConnectionThatComesBackAfterTheLastOneLeftJoinsAtTheLiveEdge)
{
    platform::VirtualClock clock(1'000'000'000);
    platform::Clock::setHost(&clock);
    struct Case {
        const char* name;
        bool compactedMeanwhile; // more than the threshold is stored while nobody reads
        bool reset;              // a family whose every connection starts at the oldest byte
    };
    for (const Case& c : {Case{"the television comes back", false, false},
                          Case{"a compaction while it is away", true, false},
                          Case{"every connection from the oldest byte", false, true}}) {
        SCOPED_TRACE(c.name);
        auto context = client.createContextWithPlaylistURL("mirror://VovEduvir", nullptr);
        context->setShouldResetForEachConnection(c.reset);
        auto first = connection("first-" + std::string(c.name));
        context->addConnection(first);
        const auto start = join({pat(), pmt(), video(true), kNull, kNull});
        context->putData(start);
        EXPECT_EQ(context->availableDataForConnection(*first, 5000), start);
        // The stream goes on; the television reads it all, then drops its connection.
        const auto played = join({kNull, pat(), pmt(), video(true), kNull, video(false)});
        context->putData(played);
        EXPECT_EQ(context->availableDataForConnection(*first, 5000), played);
        first->die();

        // A pull that was under way when it left fills the store past the threshold.
        if (c.compactedMeanwhile) {
            context->putData(KRVNHTTPResponse::Bytes(KRVNHLSClientContext::kCompactionThreshold + 1, 0x47));
        }
        auto again = connection("again-" + std::string(c.name));
        context->addConnection(again);
        if (c.compactedMeanwhile) {
            // The next append compacts: no live connection needs anything stored.
            context->putData(kNull);
            EXPECT_EQ(context->storedLength(), 188u);
        }
        if (c.reset) {
            const auto all = context->availableDataForConnection(*again, 5000);
            EXPECT_EQ(all.size(), start.size() + played.size()) << "from the oldest byte";
            continue;
        }
        bool joining = false;
        EXPECT_TRUE(context->availableDataForConnection(*again, 5000, &joining).empty())
            << "nothing before the live edge: the session's first picture is long past";
        EXPECT_TRUE(joining) << "it waits for a key frame after the edge";
        const auto live = join({kNull, pat(), pmt(), video(true), kNull});
        context->putData(live);
        EXPECT_EQ(context->availableDataForConnection(*again, 5000), KRVNHTTPResponse::Bytes(live.begin() + 188, live.end()))
            << "from the PAT in front of the key frame made after the edge";
        // A later connection with nothing new after the edge starts at the edge once its wait ends.
        again->die();
        auto late = connection("late-" + std::string(c.name));
        context->addConnection(late);
        EXPECT_TRUE(context->availableDataForConnection(*late, 5000, &joining).empty());
        context->putData(kNull);
        clock.advance(std::chrono::nanoseconds(KRVNHLSClientContext::kJoinWaitNanos));
        EXPECT_EQ(context->availableDataForConnection(*late, 5000), kNull);
    }
    platform::Clock::setHost(nullptr);
}

TEST_F(ContextByteSide, CompactionKeepsOnlyWhatLiveConnectionsStillNeed)
{
    auto context = client.createContextWithPlaylistURL("mirror://VovEduvir", nullptr);
    auto live = connection("live");
    auto dead = connection("dead");
    context->addConnection(live);
    context->addConnection(dead);
    context->setShouldResetForEachConnection(true);
    context->putData(KRVNHTTPResponse::Bytes(KRVNHLSClientContext::kCompactionThreshold + 1, 1));
    EXPECT_EQ(context->availableDataForConnection(*dead, 10).size(), 10u);
    EXPECT_EQ(context->availableDataForConnection(*live, 1000).size(), 1000u);
    dead->die();
    context->putData(KRVNHTTPResponse::Bytes(5, 2));
    EXPECT_EQ(context->storedLength(), KRVNHLSClientContext::kCompactionThreshold + 1 - 1000 + 5);
    const auto rest = context->availableDataForConnection(*live, UINT64_MAX);
    ASSERT_EQ(rest.size(), KRVNHLSClientContext::kCompactionThreshold + 1 - 1000 + 5);
    EXPECT_EQ(rest.back(), 2);

    // A television that reconnects: its first connection ends before the next one comes.
    // What the ended one had read pins nothing at the next compaction.
    auto again = connection("again");
    live->die();
    context->addConnection(again);
    context->putData(KRVNHTTPResponse::Bytes(KRVNHLSClientContext::kCompactionThreshold, 3));
    const uint64_t stored = context->storedLength();
    uint64_t read = 0;
    while (const uint64_t piece = context->availableDataForConnection(*again, 1 << 20).size()) read += piece;
    EXPECT_EQ(read, stored);
    context->putData(KRVNHTTPResponse::Bytes(5, 4));
    EXPECT_EQ(context->storedLength(), 5u) << "the ended connection still holds the store";
}

#if !defined(TAV_ADDRESS_SANITIZER)
// Over the stores of several sessions, each filled past the compaction threshold and then
// closed, the process keeps no more memory than one store's tail: compaction and closing
// give the store's memory back to the system.
TEST_F(ContextByteSide, CompactedAndClosedStoresGiveTheirMemoryBack)
{
    const KRVNHTTPResponse::Bytes piece(64 * 1024, 0x47);
    const long before = residentKiB();
    std::vector<long> afterCompaction;
    for (int session = 0; session < 3; ++session) {
        SCOPED_TRACE(session);
        auto context = client.createContextWithPlaylistURL("mirror://VovEduvir", nullptr);
        auto reader = connection("reader");
        context->addConnection(reader);
        // The reader keeps up, 64 KiB behind the live edge, until the store is compacted.
        uint64_t put = 0;
        while (put <= KRVNHLSClientContext::kCompactionThreshold + piece.size()) {
            context->putData(piece);
            put += piece.size();
            while (context->availableDataForConnection(*reader, 1 << 20).size() > 0) {
            }
        }
        ASSERT_LT(context->storedLength(), 2 * piece.size()) << "the store was compacted";
        afterCompaction.push_back(residentKiB());
        client.closeContextWithID(context->contextID());
    }
    // The store held about 100 MB before each compaction.
    for (const long rss : afterCompaction) {
        EXPECT_LT(rss - before, 16 * 1024) << "after a compaction (KiB)";
    }
    EXPECT_LT(residentKiB() - before, 8 * 1024) << "after the last close (KiB)";
}
#endif

TEST_F(ContextByteSide, IdsAreRandomHexAndClosingNamesOneContext)
{
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.insert(client.createContextWithPlaylistURL("mirror://VovEduvir", nullptr)->contextID());
    }
    ASSERT_EQ(ids.size(), 3u);
    for (const auto& id : ids) {
        EXPECT_EQ(id.size(), 40u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    client.closeContextWithID(*ids.begin());
    EXPECT_EQ(client.contextIDs().size(), 2u);
    EXPECT_EQ(client.contextWithID(*ids.begin()), nullptr);
    client.closeContextWithID("unknown");
    EXPECT_EQ(client.contextIDs().size(), 2u);
}

namespace {

// A live source at a still screen: each pull waits for the next frame, which comes when
// the test lets it; every frame is ten packets.
class FrameByFrameDelegate : public TestDelegate {
public:
    static constexpr size_t kFrameBytes = 10 * 188;

    bool readDataOfLength(uint64_t, TSDataBlock completionBlock) override
    {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ > served_ || stopped_; });
        --waiting_;
        std::vector<uint8_t> frame;
        if (!stopped_) {
            ++served_;
            for (size_t i = 0; i < kFrameBytes / 188; ++i) {
                const auto packet = tsPacket(0x100, i == 0, {});
                frame.insert(frame.end(), packet.begin(), packet.end());
            }
        }
        lock.unlock();
        completionBlock(std::move(frame), false);
        return true;
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    // Both connections' pulls are there: one waits for the frame, the other is queued
    // behind it on the context's strand.
    bool waitForPull(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
    }
    void stop()
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    int released_ = 0;
    int served_ = 0;
    bool stopped_ = false;
};

// A client that reads a stream in the background and counts the body bytes it got.
class StreamReader {
public:
    StreamReader(uint16_t port, const std::string& path)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            return;
        }
        const std::string request = get(path, {}, true);
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        thread_ = std::thread([this] {
            std::string head;
            char buffer[4096];
            for (ssize_t got; (got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) {
                if (body_.load() == 0 && head.find("\r\n\r\n") == std::string::npos) {
                    head.append(buffer, static_cast<size_t>(got));
                    const size_t end = head.find("\r\n\r\n");
                    if (end != std::string::npos) {
                        body_ += head.size() - end - 4;
                    }
                } else {
                    body_ += static_cast<uint64_t>(got);
                }
            }
        });
    }
    ~StreamReader()
    {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }
    uint64_t body() const { return body_.load(); }
    bool waitForBody(uint64_t bytes, std::chrono::milliseconds limit) const
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (body() < bytes && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        return body() >= bytes;
    }

private:
    int fd_ = -1;
    std::atomic<uint64_t> body_{0};
    std::thread thread_;
};

} // namespace

TEST_F(MirrorStreamTest, AFramePulledForOneConnectionReachesEveryConnectionAtTheLiveEdgeAtOnce)
{
    auto paced = std::make_unique<FrameByFrameDelegate>();
    FrameByFrameDelegate& source = *paced;
    start(std::move(paced));
    context->setShouldResetForEachConnection(true);
    {
        StreamReader first(port, shortForm());
        StreamReader second(port, shortForm());
        ASSERT_TRUE(source.waitForPull(5s));
        std::this_thread::sleep_for(200ms); // the second connection's pull queues behind the first
        for (uint64_t frame = 1; frame <= 3; ++frame) {
            // One pull takes the frame; both connections send it before the next one comes,
            // not one of them only when its own pull brings the frame after it.
            source.release();
            EXPECT_TRUE(first.waitForBody(frame * FrameByFrameDelegate::kFrameBytes, 2s))
                << "frame " << frame << ": " << first.body() << " bytes";
            EXPECT_TRUE(second.waitForBody(frame * FrameByFrameDelegate::kFrameBytes, 2s))
                << "frame " << frame << ": " << second.body() << " bytes";
        }
        source.stop();
    }
}
