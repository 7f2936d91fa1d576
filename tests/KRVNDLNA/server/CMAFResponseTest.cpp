// The framed CMAF stream "/spiegel": frames are un-scrambled and parsed by a decoder of the
// test's own, the fragments come from a real mirroring muxer (x264 video and AAC silence
// through FFmpegMuxer) and are checked with ffprobe and ffmpeg; the frame hand-over in
// pieces is checked on the response itself.
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNDLNA/server/KRVNCMAFResponse.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "engine/AudioManager.h"
#include "engine/FFmpegMuxer.h"
#include "engine/H264EncoderX264.h"
#include "platform/UserDefaults.h"

#include "CMAFTestSupport.h"
#include "ServerTestSupport.h"
#include "tests/engine/FakeH264EncoderContext.h"
#include "tests/engine/SyntheticNV12Source.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>

using namespace servertest;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Fragments of the sizes given, one per read, handed out on a thread of its own.
class SizedFragments : public KorvaneTVDelegate {
public:
    explicit SizedFragments(std::vector<size_t> sizes) : sizes_(std::move(sizes)) {}
    ~SizedFragments() override
    {
        // Waits for every hand-out thread, since each still has to run its block. No further read
        // may arrive by then, as the list is walked without the lock.
        for (auto& t : threads_) {
            t.join();
        }
    }
    bool readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFFragmentBlock block) override
    {
        // Returns true before the fragment is delivered. The block runs on the new thread without
        // this lock, so it may itself ask for another read.
        std::lock_guard lock(mutex_);
        lengths.push_back(maxLength);
        const size_t index = next_++;
        // Once the sizes are used up, an empty fragment marks the end of the stream. next_ goes on
        // counting, which is what isIdle() looks at.
        if (index >= sizes_.size()) {
            threads_.emplace_back([block] { block({}, 0, 0, 0, 0); });
            return true;
        }
        Bytes fragment(sizes_[index]);
        for (size_t i = 0; i < fragment.size(); ++i) {
            // A byte depends on its place and on its fragment, modulo 256, so a test can work out
            // any byte without keeping a copy: byte 2 of fragment 1 is 2 * 31 + 1 = 63.
            fragment[i] = static_cast<uint8_t>(i * 31 + index);
        }
        threads_.emplace_back([block, fragment = std::move(fragment), index] {
            // Fragment 2, for example, goes out with 2000, 3000, number 2 and flags 1. Only the
            // first fragment has flags 4.
            block(fragment, static_cast<int64_t>(index) * 1000, static_cast<int64_t>(index + 1) * 1000,
                  static_cast<int64_t>(index), index == 0 ? 4 : 1);
        });
        return true;
    }
    std::optional<bool> isIdle() override
    {
        std::lock_guard lock(mutex_);
        // True only after a read past the last fragment: with two sizes, from the third read on.
        return next_ > sizes_.size();
    }
    size_t readCount()
    {
        std::lock_guard lock(mutex_);
        return lengths.size();
    }
    // The maximum length asked for by each read, in order. It is only recorded; fragments keep
    // their scripted size even when that is larger.
    std::vector<uint64_t> lengths;

private:
    std::mutex mutex_;
    std::vector<size_t> sizes_;
    size_t next_ = 0;
    std::vector<std::thread> threads_;
};

// Runs a real server on the loopback address for each test. The server holds a plain pointer to
// the delegate given to start(), usually a local of the test body, and TearDown runs after those
// locals are gone. A test therefore resets the server itself before it returns.
class CMAFResponseTest : public ::testing::Test {
protected:
    void SetUp() override { KRVNLogger::instance().setStderrLoggingEnabled(false); }
    void TearDown() override { server.reset(); }
    void start(KorvaneTVDelegate* delegate)
    {
        KRVNHTTPServer::Options options;
        options.firstPort = 0;
        options.bindAddress = "127.0.0.1";
        options.documentRoot = files.path().string();
        options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        options.delegate = delegate;
        options.hlsClient = &client;
        server = std::make_unique<KRVNHTTPServer>(std::move(options));
        ASSERT_TRUE(server->start());
        // Port 0 was asked for, so the real number is known only once the server has started;
        // url() depends on it.
        port = server->port();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    tavtest::TempDir files{"spiegel"};
    KRVNHLSClient client;
    // Declared after files and client so that it is destroyed before them, as its options point at
    // both.
    std::unique_ptr<KRVNHTTPServer> server;
    uint16_t port = 0;
};

} // namespace

TEST(CMAFFrame, HeaderLayoutAndScrambling)
{
    KRVNLogger::instance().setStderrLoggingEnabled(false);
    const Bytes fragment(1000, 0x11);
    const Bytes frame = KRVNCMAFResponse::frameForFragment(fragment, -2, 0x0102030405060708, 7, 5);
    // A 40-byte header and 1000 bytes of fragment. The length field below is little-endian: 1000
    // is 0x03E8, so E8 comes before 03.
    ASSERT_EQ(frame.size(), 1040u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), (Bytes{'K', 'O', 'R', 'V', 0xE8, 0x03, 0x00, 0x00}));
    // The 64-bit value -2 in two's complement, lowest byte first.
    EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 16), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(frame.begin() + 16, frame.begin() + 24), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(frame[24], 7);
    EXPECT_EQ(frame[32], 5);
    EXPECT_EQ(frame[40], 0x11);

    const Bytes scrambled = KRVNCMAFResponse::DataToXOR(frame, 0x5C);
    ASSERT_EQ(scrambled.size(), frame.size());
    // 'K' is 0x4B, and 0x4B ^ 0x5C is 0x17. Applying the same byte twice restores the frame, so
    // one function serves both directions.
    EXPECT_EQ(scrambled[0], 'K' ^ 0x5C);
    EXPECT_EQ(KRVNCMAFResponse::DataToXOR(scrambled, 0x5C), frame);

    // The byte is a setting; the default stands when the setting holds no byte value.
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    EXPECT_EQ(KRVNCMAFResponse::scramblingByte(), KRVNCMAFResponse::kDefaultScramblingByte);
    defaults.setObject(KRVNCMAFResponse::kScramblingByteKey, 0x3C);
    EXPECT_EQ(KRVNCMAFResponse::scramblingByte(), 0x3C);
    // Without a second argument the byte comes from the setting, and 0x3C ^ 0x3C is 0.
    EXPECT_EQ(KRVNCMAFResponse::DataToXOR(Bytes{0x3C}), Bytes{0});
    // One value above the byte range, one below it and one that is no number.
    for (const auto& bad : {nlohmann::json(300), nlohmann::json(-1), nlohmann::json("x")}) {
        defaults.setObject(KRVNCMAFResponse::kScramblingByteKey, bad);
        EXPECT_EQ(KRVNCMAFResponse::scramblingByte(), KRVNCMAFResponse::kDefaultScramblingByte) << bad;
    }
    // The defaults are shared by the whole process, so the setting is cleared for tests that run
    // later.
    defaults.setObject(KRVNCMAFResponse::kScramblingByteKey, nullptr);
}

TEST(CMAFFrame, ABigFrameGoesOutInPiecesBeforeTheNextFragmentIsAskedFor)
{
    KRVNLogger::instance().setStderrLoggingEnabled(false);
    constexpr size_t kPiece = 512 * 1024;
    SizedFragments source({2 * 1024 * 1024, 10});
    // There is no connection, so the test plays the reader and pulls the pieces itself. The source
    // comes first because the response keeps a pointer to it.
    auto response = KRVNCMAFResponse::initForConnection(nullptr, true, &source);
    EXPECT_EQ(response->contentLength(), KRVNHTTPResponse::kUnknownLength);
    EXPECT_FALSE(response->isChunked());

    // Reads the next piece, waiting while the response has nothing.
    const auto nextPiece = [&] {
        // An empty piece means the fragment is still on its way from the source's thread. The wait
        // gives up after 2000 tries of 5 ms, about 10 seconds, and the empty result then fails the
        // caller's assertion.
        for (int i = 0; i < 2000; ++i) {
            auto piece = response->readDataOfLength(kPiece);
            if (!piece.empty()) {
                return piece;
            }
            std::this_thread::sleep_for(5ms);
        }
        return Bytes();
    };
    Bytes body;
    std::vector<size_t> pieces;
    while (body.size() < 2 * 1024 * 1024 + 40) {
        auto piece = nextPiece();
        ASSERT_FALSE(piece.empty());
        pieces.push_back(piece.size());
        body.insert(body.end(), piece.begin(), piece.end());
        // The last piece is left out of this check, since the response may ask for more once the
        // frame is complete.
        if (body.size() < 2 * 1024 * 1024 + 40) {
            EXPECT_EQ(source.readCount(), 1u) << "the next fragment was asked for before the frame went out";
        }
    }
    // 2 MiB is four pieces of 512 KiB, and the 40 header bytes push the same number of bytes into
    // a fifth.
    EXPECT_EQ(pieces, (std::vector<size_t>{kPiece, kPiece, kPiece, kPiece, 40}));
    EXPECT_FALSE(response->isDone()); // continuous
    EXPECT_EQ(source.lengths.front(), kPiece);
    // Only now is the next fragment asked for.
    const Bytes next = nextPiece();
    // The second fragment's 10 bytes and its 40-byte header fit in one piece.
    EXPECT_EQ(next.size(), 50u);
    EXPECT_EQ(source.readCount(), 2u);
    const auto frames = parseFrames(std::string(body.begin(), body.end()));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].length, 2u * 1024 * 1024);
    EXPECT_EQ(frames[0].flags, 4);
    EXPECT_EQ(frames[0].fragment[12345], static_cast<uint8_t>(12345 * 31));
}

TEST_F(CMAFResponseTest, OneFramePerRequestThenTheConnectionCloses)
{
    MuxerSession session;
    session.feed();
    start(&session);
    // Each request is answered with one frame, and the next request goes on in the stream.
    std::vector<Frame> frames;
    for (int i = 0; i < 4; ++i) {
        const auto begun = std::chrono::steady_clock::now();
        const std::string response = rawExchange(port, get("/spiegel", {}, true), 10000ms, 8 << 20);
        // The exchange may take up to 10 seconds, so finishing within 8 shows that the server
        // closed the connection and the time limit did not end it.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 8s) << "the server closes after the frame";
        ASSERT_EQ(statusOf(response), 200) << response.substr(0, 300);
        // With neither header, only the closing of the connection tells the receiver where the
        // body ends.
        EXPECT_FALSE(headerOf(response, "Content-Length").has_value());
        EXPECT_FALSE(headerOf(response, "Transfer-Encoding").has_value());
        EXPECT_EQ(headerOf(response, "Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(headerOf(response, "Accept-Ranges"), "bytes");
        EXPECT_EQ(headerOf(response, "transferMode.dlna.org"), "Streaming");
        const auto parsed = parseFrames(bodyOf(response));
        ASSERT_EQ(parsed.size(), 1u) << "exactly one frame, and the server closed the connection";
        frames.push_back(parsed[0]);
    }
    EXPECT_EQ(frames[0].flags, 4);
    EXPECT_EQ(frames[0].sequenceNumber, 0);
    // The whole clip was muxed before the first request: the reader starts at its newest
    // key frame (within a second of its end), then goes on fragment by fragment.
    EXPECT_EQ(frames[1].flags, 1) << "the first fragment starts with a key frame";
    for (size_t i = 1; i < frames.size(); ++i) {
        // Counted from frame 1 because its number depends on where the newest key frame lies: if
        // it is n, the next two must be n + 1 and n + 2.
        EXPECT_EQ(frames[i].sequenceNumber, frames[1].sequenceNumber + static_cast<int64_t>(i - 1));
        EXPECT_EQ(frames[i].flags & 4, 0);
    }
    // A HEAD asks the engine for nothing.
    const int reads = session.reads.load();
    EXPECT_EQ(statusOf(rawExchange(port, "HEAD /spiegel HTTP/1.1\r\nHost: tv\r\n\r\n", 1000ms)), 200);
    EXPECT_EQ(session.reads.load(), reads);
    server.reset(); // before the session goes
}

TEST_F(CMAFResponseTest, ContinuousStreamDecodesWhole)
{
    MuxerSession session;
    start(&session);
    // The receiver connects first; the session produces while it reads, then ends.
    auto body = std::async(std::launch::async, [&] {
        return curl({"-o", "-", url("/spiegel?chunked=true")}).output;
    });
    // Gives curl time to connect before anything is muxed, so that the stream is followed from its
    // first fragment. The loop below relies on this when it expects frame 1 to have number 1.
    std::this_thread::sleep_for(300ms);
    session.feed();
    std::this_thread::sleep_for(500ms);
    session.end();
    // Waits for curl to exit, which it does only when the server ends the response after
    // session.end().
    const auto frames = parseFrames(body.get());
    ASSERT_GT(frames.size(), 10u);
    EXPECT_EQ(frames[0].flags, 4);
    int64_t before = 0;
    // Each number must be exactly one more than the last, so a lost, repeated or reordered
    // fragment fails here.
    for (size_t i = 1; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].sequenceNumber, before + 1);
        EXPECT_EQ(frames[i].flags & 4, 0);
        EXPECT_GT(frames[i].duration, frames[i].startTime);
        before = frames[i].sequenceNumber;
    }
    EXPECT_EQ(frames[1].flags & 1, 1);
    expectPlayable(frames, files / "continuous.mp4");
    server.reset();
}

TEST_F(CMAFResponseTest, ABigFragmentArrivesWhole)
{
    // The odd 3 bytes make the large frame end off a piece boundary: with its header it is four
    // full pieces and 43 bytes. The small neighbours show whether the frames around it keep their
    // limits.
    SizedFragments source({100, 2 * 1024 * 1024 + 3, 50});
    start(&source);
    const auto frames = parseFrames(curl({"-o", "-", url("/spiegel/live?chunked=true")}).output);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].length, 2u * 1024 * 1024 + 3);
    // Samples the pattern of fragment 1. The step is no multiple of 256, so the expected byte
    // changes from sample to sample: 1 at offset 0, then 94 at 4099.
    for (size_t i = 0; i < frames[1].fragment.size(); i += 4099) {
        ASSERT_EQ(frames[1].fragment[i], static_cast<uint8_t>(i * 31 + 1)) << i;
    }
    for (uint64_t length : source.lengths) {
        // The length asked for stays within one piece, however large the fragments are.
        EXPECT_LE(length, 512u * 1024);
    }
    server.reset();
}

TEST_F(CMAFResponseTest, AHostWithoutCMAFSendsTheHeadAndNoBody)
{
    TestDelegate transportStreamOnly; // answers transport-stream reads only
    start(&transportStreamOnly);
    // No frame will come, so the wait is kept short. The status is still 200.
    const std::string response = rawExchange(port, get("/spiegel", {}, true), 800ms);
    EXPECT_EQ(statusOf(response), 200);
    EXPECT_EQ(bodyOf(response), "");
    server.reset();
}
