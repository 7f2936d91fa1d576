// Remote HLS re-served by the local server, against nginx serving what ffmpeg's HLS muxer
// writes (live in real time, and on demand), with ffmpeg, ffprobe and curl as clients:
// the playlist side of stream contexts, the segment reader, "/hls/", "/hls_native/" and
// "/hlswrapper/".
#include "KRVNDLNA/server/HLSm3u8Proxy.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHLSClientContext.h"
#include "KRVNDLNA/server/KRVNHLSStreamReader.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNCommon/KRVNBase64.h"
#include "KRVNCommon/KRVNLogger.h"
#include "platform/AsioMainLoop.h"
#include "platform/UserDefaults.h"

#include "HLSTestSupport.h"
#include "ServerTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

using namespace servertest;
using namespace hlstest;
using namespace std::chrono_literals;

namespace {

// A six-second on-demand HLS stream in one-second segments, with a master playlist,
// written once per test process.
const std::filesystem::path& onDemandFolder()
{
    // A function-local static keeps the folder until the process exits, so paths handed to one
    // test stay valid for the next. Tests that add files here have to use names of their own,
    // because the folder is shared.
    static tavtest::TempDir folder("hls-vod");
    // The result of the lambda initialises a static, so later calls skip ffmpeg. A failed run is
    // therefore reported in the test that called first and is not tried again.
    static const bool made = [] {
        std::filesystem::create_directories(folder / "vod");
        // A key frame interval of 25 at 25 frames a second gives a key frame each second, and the
        // HLS muxer can cut only at key frames, so "-hls_time 1" yields one-second segments. Six
        // seconds make 6 * 25 = 150 video frames, the number the on-demand test counts.
        const Outcome made = run({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                  "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=44100", "-t", "6", "-c:v", "libx264", "-preset",
                                  "ultrafast", "-g", "25", "-c:a", "aac", "-f", "hls", "-hls_time", "1",
                                  "-hls_playlist_type", "vod", "-master_pl_name", "master.m3u8",
                                  "-hls_segment_filename", (folder / "vod/seg%03d.ts").string(),
                                  (folder / "vod/index.m3u8").string()},
                                 120);
        EXPECT_EQ(made.status, 0) << "ffmpeg could not write the HLS stream";
        return made.status == 0;
    }();
    (void)made;
    return folder.path();
}

// Runs a main loop on a thread of its own, so that completions can arrive there while the test
// body blocks on futures. The local server is not started by SetUp: a test first prepares its
// origin, then calls startServer(), and then open(), which needs the client made there.
class HLSClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KRVNLogger::instance().setStderrLoggingEnabled(false);
        // The loop is registered before its thread starts, so code that runs on it already finds
        // it as the main loop.
        platform::MainLoop::setMain(&loop);
        loopThread = std::thread([this] { loop.run(); });
        // User defaults outlive a single test, and the variant test leaves this key set to 7.
        // Without the removal a later test could open another variant than the default one.
        platform::UserDefaults::standardUserDefaults().removeObjectForKey("HLSBandWidth_Setting");
    }
    void TearDown() override
    {
        // The server goes first because its options hold a bare pointer to the client. Both are
        // destroyed while the loop still runs; after that the loop is unregistered, stopped and
        // its thread joined, since destroying a joinable std::thread would end the process.
        server.reset();
        client.reset();
        platform::MainLoop::setMain(nullptr);
        loop.stop();
        loopThread.join();
    }
    void startServer()
    {
        client = std::make_unique<KRVNHLSClient>();
        KRVNHTTPServer::Options options;
        // Port 0 leaves the choice of a free port to the system, so parallel test runs do not
        // collide; the port in use is read back after the start.
        options.firstPort = 0;
        options.bindAddress = "127.0.0.1";
        options.documentRoot = files.path().string();
        // The same host as in url(), so that links the server builds from its own address can be
        // compared with links the tests build from url("").
        options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        // A bare pointer without ownership: the client has to outlive the server.
        options.hlsClient = client.get();
        server = std::make_unique<KRVNHTTPServer>(std::move(options));
        ASSERT_TRUE(server->start());
        port = server->port();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // Opens a context for the URL and waits for its completion (on the main loop).
    std::pair<std::shared_ptr<KRVNHLSClientContext>, KRVNHLSClientContext::Error> open(const std::string& playlistURL,
                                                                                      bool native = false)
    {
        auto context = client->createContextWithPlaylistURL(playlistURL, nullptr);
        // The promise is shared with the block, so a completion that comes after the time-out
        // below still finds a live promise instead of a dead stack variable.
        auto done = std::make_shared<std::promise<std::pair<bool, KRVNHLSClientContext::Error>>>();
        auto block = [done](KRVNHLSClientContext::Error error) {
            // The thread is checked inside the block, as the waiting thread could not tell later
            // where the completion ran.
            done->set_value({platform::MainLoop::onMainThread(), error});
        };
        if (native) {
            context->openNativeHLS(block);
        } else {
            context->openWithCompletionBlock(block);
        }
        auto future = done->get_future();
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "no open completion within 30 s";
            // The error made up here lets the caller's ASSERT_FALSE(error) end the test instead of
            // going on with a context that has not opened.
            return {context, KRVNHLSClientError{KRVNHLSClientError::kNoPlaylist, "no open completion"}};
        }
        // A future gives its value once, so both parts are taken out together.
        const auto [onMain, error] = future.get();
        EXPECT_TRUE(onMain) << "the open completion runs on the main loop";
        return {context, error};
    }

    // Declared before the thread that runs it, and so destroyed after it.
    platform::AsioMainLoop loop;
    std::thread loopThread;
    // New for each test, as gtest builds a fixture object per test: it holds the nginx folder, the
    // captures and the server's document root.
    tavtest::TempDir files{"hls-server"};
    std::unique_ptr<KRVNHLSClient> client;
    // Declared after the client, so the server would also go first if the members were destroyed
    // without TearDown.
    std::unique_ptr<KRVNHTTPServer> server;
    uint16_t port = 0;
};

// Reads a live "/hls/" body and notes, per tenth of a second since the start, how many
// null and other units arrived.
class StreamWatcher {
public:
    // The clock starts before the connection is made, so the times given to units() include
    // connecting and waiting for the response head.
    StreamWatcher(uint16_t port, const std::string& path) : start_(std::chrono::steady_clock::now())
    {
        // Started in the body and not in the initialiser list, because watch() uses the mutex and
        // the counters, which have to be constructed by then.
        thread_ = std::thread([this, port, path] { watch(port, path); });
    }
    ~StreamWatcher() { stop(); }
    void stop()
    {
        // The thread sees the flag at its next turn, at the latest after one receive time-out of
        // 200 ms when no data comes. The joinable() check makes a second call harmless, so a test
        // may stop the watcher before the destructor does.
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Units of the kind that arrived between the two times after the start.
    size_t units(bool null, std::chrono::milliseconds from, std::chrono::milliseconds to)
    {
        // The watching thread may be growing the vector at the same time.
        std::lock_guard lock(mutex_);
        size_t count = 0;
        // Both times are rounded down to whole tenths and the end is left out: from 0 ms to 8040
        // ms covers the tenths 0 to 79. The vector reaches only to the last tenth in which data
        // arrived, hence the std::min; tenths beyond it count as nothing.
        for (size_t tenth = static_cast<size_t>(from.count() / 100);
             tenth < std::min(counts_.size(), static_cast<size_t>(to.count() / 100)); ++tenth) {
            count += null ? counts_[tenth].first : counts_[tenth].second;
        }
        return count;
    }
    std::chrono::milliseconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    }
    size_t misaligned() const { return misaligned_.load(); }

private:
    // A plain socket client, so that arrival times are noted as the bytes come in. It reads until
    // the server closes or stop() is called, cuts the body into units of 192 bytes and adds each
    // aligned one to the counter of the current tenth.
    void watch(uint16_t port, const std::string& path)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Zero seconds and 200,000 microseconds. Without a time-out a silent stream would block
        // read() and stop() would hang in join().
        timeval timeout{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // Without a connection the counters stay empty, and the test notices through its minimum
        // numbers of units.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return;
        }
        const std::string request = get(path);
        (void)!::write(fd, request.data(), request.size());
        std::string pending;
        bool inBody = false;
        char buffer[65536];
        while (!stop_.load()) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n == 0) {
                break;
            }
            if (n < 0) {
                continue; // the receive time-out: look at the stop flag
            }
            // A read may end in the middle of the head or of a unit, so bytes gather here until
            // they make a whole.
            pending.append(buffer, static_cast<size_t>(n));
            if (!inBody) {
                // The search covers all gathered bytes, since the blank line that ends the head
                // may itself be split between two reads. What follows it in the same read is
                // already body and is kept.
                const size_t end = pending.find("\r\n\r\n");
                if (end == std::string::npos) {
                    continue;
                }
                pending.erase(0, end + 4);
                inBody = true;
            }
            // A unit counts for the tenth in which its last bytes were read, not the one in which
            // it began.
            const size_t tenth = static_cast<size_t>(elapsed().count() / 100);
            std::lock_guard lock(mutex_);
            // Growing the vector also fills the tenths without data with zeros: with five entries
            // and data in tenth 7 it grows to eight, and tenths 5 and 6 read as silence.
            if (counts_.size() <= tenth) {
                counts_.resize(tenth + 1);
            }
            size_t at = 0;
            for (; at + 192 <= pending.size(); at += 192) {
                const auto* unit = reinterpret_cast<const uint8_t*>(pending.data() + at);
                // A unit is a four-byte prefix followed by a 188-byte transport stream packet,
                // whose sync byte 0x47 therefore stands at index 4. A unit without it is counted
                // as misaligned and skipped at full length; the loop does not search for a new
                // start.
                if (unit[4] != 0x47) {
                    ++misaligned_;
                    continue;
                }
                // The packet identifier has 13 bits: the low five of the packet's second byte and
                // all of its third. Bytes 0x1F 0xFF, or 0x5F 0xFF with a flag bit set, give
                // 0x1FFF, the identifier of null packets.
                const bool null = ((unit[5] & 0x1F) << 8 | unit[6]) == 0x1FFF;
                ++(null ? counts_[tenth].first : counts_[tenth].second);
            }
            // Keeps the incomplete unit, at most 191 bytes, for the next read.
            pending.erase(0, at);
        }
        ::close(fd);
    }

    const std::chrono::steady_clock::time_point start_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> misaligned_{0};
    // Guards counts_, which is written by the watching thread and read by units(); the two atomics
    // do without it.
    std::mutex mutex_;
    std::vector<std::pair<size_t, size_t>> counts_; // per tenth: null, other
    std::thread thread_;
};

} // namespace

TEST_F(HLSClientTest, OnDemandStreamArrivesWholeRepairedAndEnds)
{
    const auto root = onDemandFolder();
    NginxServer nginx(root, files / "nginx");
    ASSERT_TRUE(nginx.start());
    startServer();
    auto [context, error] = open(nginx.url("/vod/index.m3u8"));
    ASSERT_FALSE(error);
    ASSERT_TRUE(context->playlist());
    // The encoder's audio frames and the cuts do not end exactly on whole seconds, hence the
    // tolerance.
    EXPECT_NEAR(context->playlist()->totalDuration(), 6.0, 0.2);
    EXPECT_EQ(context->didlContentType(), "video/vnd.dlna.mpeg-tts");

    // The body ends once the ended playlist has been sent: curl finishes on its own.
    const auto capture = files / "vod-capture.ts";
    const std::string path = "/hls/" + context->contextID();
    const Outcome fetched = curl({"-D", (files / "vod-head.txt").string(), "-o", capture.string(), url(path)});
    ASSERT_EQ(fetched.status, 0) << "the stream did not end";
    const std::string head = tavtest::readFile(files / "vod-head.txt");
    EXPECT_NE(head.find("Content-type: video/vnd.dlna.mpeg-tts"), std::string::npos) << head;
    EXPECT_NE(head.find("contentFeatures.dlna.org: DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000"),
              std::string::npos);

    const std::string body = tavtest::readFile(capture);
    // Checked before the summary: a remainder would mean that the body broke off inside a unit.
    ASSERT_EQ(body.size() % 192, 0u);
    const UnitStreamSummary summary = summarize(body);
    EXPECT_EQ(summary.badUnits, 0u);
    EXPECT_GT(summary.audioPESHeaders, 10u);
    EXPECT_EQ(summary.audioPESWithDTS, 0u);
    EXPECT_GT(summary.adtsHeaders, 10u);
    EXPECT_EQ(summary.adtsWithoutIDBit, 0u) << "every ADTS header is marked MPEG-2";

    // Every video frame of the six seconds arrived. The audio packets carry no decoding
    // time of their own: ffprobe reports each one's decoding time as its presentation time
    // (the demuxer's rule for a PES header without a DTS).
    const Outcome frames = run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-count_packets",
                                "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", capture.string()});
    // Six seconds at 25 frames a second, one packet a frame.
    EXPECT_EQ(std::atoi(frames.output.c_str()), 150) << frames.output;
    const Outcome audio = run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a", "-show_packets",
                               "-show_entries", "packet=pts,dts", "-of", "csv=p=0", capture.string()});
    std::istringstream lines(audio.output);
    std::string line;
    size_t packets = 0;
    while (std::getline(lines, line)) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) {
            continue;
        }
        ++packets;
        const std::string pts = line.substr(0, comma);
        // Takes the second field, whether or not another comma follows. For "10,10," the commas
        // are at 2 and 5, so the length is 5 - 2 - 1 = 2; without a second comma the length
        // becomes huge and substr() cuts it at the end of the line.
        const std::string dts = line.substr(comma + 1, line.find(',', comma + 1) - comma - 1);
        EXPECT_NE(pts, "N/A");
        EXPECT_EQ(dts, pts) << "audio packet with a decoding time of its own: " << line;
    }
    // An AAC frame holds 1024 samples, so six seconds at 44,100 Hz are about 258 packets; the
    // limit leaves room for the edges.
    EXPECT_GT(packets, 200u);

    // A HEAD answers the head alone and leaves the stream where it is.
    const std::string headOnly = rawExchange(port, "HEAD " + path + " HTTP/1.1\r\nHost: tv\r\n\r\n", 1000ms);
    EXPECT_EQ(statusOf(headOnly), 200);
    EXPECT_EQ(bodyOf(headOnly), "");
    EXPECT_EQ(statusOf(rawExchange(port, get("/hls/0123456789012345678901234567890123456789"))), 404);
}

TEST_F(HLSClientTest, MissingSegmentIsSkippedAndItsErrorPageNeverEntersTheStream)
{
    const auto root = onDemandFolder();
    // The file missing.ts does not exist, so nginx answers 404 with an HTML page in the middle of
    // an otherwise good playlist. The playlist has its own name because index.m3u8 in this shared
    // folder serves other tests.
    tavtest::writeFile(root / "vod/gap.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nseg000.ts\n"
                                              "#EXTINF:1.0,\nmissing.ts\n#EXTINF:1.0,\nseg001.ts\n#EXT-X-ENDLIST\n");
    NginxServer nginx(root, files / "nginx");
    ASSERT_TRUE(nginx.start());
    startServer();
    auto [context, error] = open(nginx.url("/vod/gap.m3u8"));
    ASSERT_FALSE(error);
    const auto capture = files / "gap-capture.ts";
    const Outcome fetched = curl({"-o", capture.string(), url("/hls/" + context->contextID())});
    ASSERT_EQ(fetched.status, 0) << "the stream did not end";
    // The reader asks for the missing segment up to its limit and then moves on; fewer requests
    // would mean it gave up early, more that it ran past the limit.
    EXPECT_EQ(nginx.requestsFor("/vod/missing.ts"), KRVNHLSStreamReader::kMaxHTTPErrorsPerSegment);

    // Exactly the packets of the two segments, each in one unit, nothing of the error page.
    const std::string body = tavtest::readFile(capture);
    // Transport stream packets are 188 bytes long, so the file sizes give the exact number of
    // packets expected.
    const size_t packets = (std::filesystem::file_size(root / "vod/seg000.ts") +
                            std::filesystem::file_size(root / "vod/seg001.ts")) / 188;
    const UnitStreamSummary summary = summarize(body);
    // Null units are filler put in while the reader waits, and their number depends on timing, so
    // they are left out of the comparison.
    EXPECT_EQ(summary.units - summary.nullUnits, packets);
    EXPECT_EQ(summary.badUnits, 0u);
}

TEST_F(HLSClientTest, VariantChoiceNativePlaylistAndItsRanges)
{
    const auto root = files / "origin";
    std::filesystem::create_directories(root / "multi");
    // Listed out of bandwidth order; the client sorts them.
    tavtest::writeFile(root / "multi/master.m3u8",
                       "#EXTM3U\n#EXT-X-INDEPENDENT-SEGMENTS\n"
                       "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=1280x720\nv800.m3u8\n"
                       "#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=640x360\nv200.m3u8\n"
                       "# a comment\n"
                       "#EXT-X-STREAM-INF:BANDWIDTH=1500000,RESOLUTION=1920x1080\nv1500.m3u8\n"
                       "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=960x540\nv400.m3u8\n");
    // The segment listed here does not exist, which is enough because this test reads playlists
    // and no media.
    for (const char* name : {"v200", "v400", "v800", "v1500"}) {
        tavtest::writeFile(root / "multi" / (std::string(name) + ".m3u8"),
                           "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nseg.ts\n#EXT-X-ENDLIST\n");
    }
    // The master playlist itself loads, but its single variant is missing, so the failure comes
    // one step later than with none.m3u8.
    tavtest::writeFile(root / "multi/broken.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nmissing.m3u8\n");
    NginxServer nginx(root, files / "nginx");
    ASSERT_TRUE(nginx.start());
    startServer();

    // An empty setting means that the key is absent from the user defaults, which is a case of its
    // own and not the same as 0.
    struct Case {
        std::optional<int64_t> setting;
        const char* chosen;
    };
    // Sorted by bandwidth the variants are v200, v400, v800 and v1500: no setting takes the third,
    // 1 the second and 7 the lowest. The order in the file is v800, v200, v1500, v400, so a choice
    // made without sorting would show.
    for (const Case& c : {Case{std::nullopt, "v800.m3u8"}, Case{1, "v400.m3u8"}, Case{7, "v200.m3u8"}}) {
        auto& defaults = platform::UserDefaults::standardUserDefaults();
        if (c.setting) {
            defaults.setInteger("HLSBandWidth_Setting", *c.setting);
        } else {
            defaults.removeObjectForKey("HLSBandWidth_Setting");
        }
        // The context is made anew after the setting has changed, so each case goes through the
        // whole choice.
        auto [context, error] = open(nginx.url("/multi/master.m3u8"));
        ASSERT_FALSE(error);
        EXPECT_EQ(context->currentStreamPlaylistURL(), nginx.url("/multi/") + c.chosen);
        ASSERT_TRUE(context->playlist());
        EXPECT_TRUE(context->playlist()->isStreamPlaylist());
    }

    // Nothing usable: the mirror URL, a missing playlist, a variant that cannot be loaded.
    for (const std::string& bad :
         {std::string("mirror://VovEduvir"), nginx.url("/multi/none.m3u8"), nginx.url("/multi/broken.m3u8")}) {
        auto [context, error] = open(bad);
        // An ASSERT, because the next lines read through the error and would have nothing to read
        // if the open had succeeded.
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->code, 1) << bad;
        EXPECT_EQ(error->domain(), "com.korvanetv.HLSClient");
    }

    // Opened natively: the master playlist as it is, filtered, with absolute URIs.
    auto [native, error] = open(nginx.url("/multi/master.m3u8"), true);
    ASSERT_FALSE(error);
    const std::string path = "/hls_native/" + native->contextID();
    const std::string whole = rawExchange(port, get(path));
    EXPECT_EQ(statusOf(whole), 200);
    EXPECT_EQ(headerOf(whole, "Content-type"), "application/x-mpegurl");
    const std::string document = bodyOf(whole);
    EXPECT_EQ(headerOf(whole, "Content-Length"), std::to_string(document.size()));
    // Searching for the resolution, the line break and the URI as one string also proves that the
    // URI still follows its own attribute line. The setting is still 7 here, which picked v200
    // above, yet the native playlist keeps the large variants.
    EXPECT_NE(document.find("RESOLUTION=1280x720\n" + nginx.url("/multi/v800.m3u8")), std::string::npos) << document;
    EXPECT_NE(document.find("RESOLUTION=1920x1080\n" + nginx.url("/multi/v1500.m3u8")), std::string::npos);
    // The variants of 640x360 and 960x540 are the ones filtered out; their names appear nowhere
    // else in the document.
    EXPECT_EQ(document.find("v200"), std::string::npos);
    EXPECT_EQ(document.find("v400"), std::string::npos);
    EXPECT_EQ(document.find("comment"), std::string::npos);

    // A byte range gets that range, with its own length.
    const std::string range = rawExchange(port, get(path, "Range: bytes=5-14\r\n"));
    EXPECT_EQ(statusOf(range), 206);
    EXPECT_EQ(headerOf(range, "Content-Length"), "10");
    EXPECT_EQ(headerOf(range, "Content-Range"), "bytes 5-14/" + std::to_string(document.size()));
    EXPECT_EQ(bodyOf(range), document.substr(5, 10));
    EXPECT_EQ(statusOf(rawExchange(port, get("/hls_native/0123456789012345678901234567890123456789"))), 404);
}

TEST_F(HLSClientTest, LivePlaylistReloadsBackOffWhileTheOriginFailsAndWaitingSegmentsArrive)
{
    const auto root = files / "origin";
    std::filesystem::create_directories(root / "live");
    const auto playlist = root / "live/live.m3u8";
    const std::string header = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    // The window begins with segment 0 alone. No segment file is written, as the test asks the
    // context for URLs and playlist items and does not fetch media.
    tavtest::writeFile(playlist, header + "#EXTINF:1.0,\ns0.ts\n");
    NginxServer nginx(root, files / "nginx");
    ASSERT_TRUE(nginx.start());
    startServer();
    auto [context, error] = open(nginx.url("/live/live.m3u8"));
    ASSERT_FALSE(error);

    // Segment 1 is not listed yet: the request waits for the reload that brings it.
    auto answered = std::make_shared<std::promise<std::string>>();
    // The promise is shared because the answer may come after an ASSERT has already left the test.
    // A failure is turned into text, so the comparison below would print its code.
    context->mediaSegmentURLWithMediaSequence(
        1, [answered](std::optional<std::string> segment, KRVNHLSClientContext::Error failure) {
            answered->set_value(segment ? *segment : "error " + std::to_string(failure ? failure->code : 0));
        });
    auto segment = answered->get_future();
    // Longer than the target duration of one second, so at least one reload must have come back
    // without segment 1.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(segment.wait_for(0ms), std::future_status::timeout);
    EXPECT_GE(context->reloadCount(), 1u);

    // The playlist disappears for three seconds: reloads go on, with growing pauses.
    std::filesystem::rename(playlist, root / "live/away.m3u8");
    const size_t before = nginx.requestsFor("/live/live.m3u8");
    std::this_thread::sleep_for(3s);
    // Requests answered with 404 count too, so this is the number of reloads tried during the
    // outage. At one a second about three would fit; the limits allow for growing pauses but not
    // for a tight loop or a full stop.
    const size_t during = nginx.requestsFor("/live/live.m3u8") - before;
    EXPECT_GE(during, 2u);
    EXPECT_LE(during, 6u) << "reloads of a failing playlist must not run in a tight loop";

    // The new text is written under the other name and then renamed into place, so a reload finds
    // either no playlist or the complete one, not a half-written file.
    tavtest::writeFile(root / "live/away.m3u8", header + "#EXTINF:1.0,\ns0.ts\n#EXTINF:1.0,\ns1.ts\n");
    std::filesystem::rename(root / "live/away.m3u8", playlist);
    // Ten seconds leave time for the pause that has grown during the outage to run out.
    ASSERT_EQ(segment.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(segment.get(), nginx.url("/live/s1.ts"));
    // Handing out the URL of segment 1 does not move the context's own position.
    EXPECT_EQ(context->currentMediaSequence(), 0);

    // Older than the window, past the end of the ended playlist.
    tavtest::writeFile(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:1.0,\ns1.ts\n"
                                 "#EXTINF:1.0,\ns2.ts\n#EXT-X-ENDLIST\n");
    // The ended playlist reaches the context through its next reload, so the test polls for it
    // with a time limit.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!context->playlist()->isEndlist() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(context->playlist()->isEndlist());
    // The window now holds the segments 1 and 2. Segment 0 has dropped out of it and gives code 2;
    // segment 3 can no longer appear, as the list has ended, so it fails with code 3 instead of
    // waiting as segment 1 did above.
    for (const auto& [sequence, code] : std::vector<std::pair<int64_t, int>>{{0, 2}, {3, 3}}) {
        std::promise<int> result;
        context->mediaSegmentWithMediaSequence(
            sequence, [&](std::optional<KRVNHLSPlaylistItem>, KRVNHLSClientContext::Error failure) {
                result.set_value(failure ? failure->code : 0);
            });
        auto future = result.get_future();
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(future.get(), code) << sequence;
    }
    // An ended playlist is not reloaded any more.
    const uint64_t reloads = context->reloadCount();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(context->reloadCount(), reloads);
}

TEST_F(HLSClientTest, LiveStreamDecodesThroughAnOriginOutageWithFillerMeanwhile)
{
    const auto root = files / "origin";
    std::filesystem::create_directories(root / "live");
    NginxServer nginx(root, files / "nginx");
    ASSERT_TRUE(nginx.start());
    // Segments appear in real time, one a second; the playlist lists the last ten.
    BackgroundProcess live({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                            "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=44100", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                            "25", "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_list_size", "10", "-hls_flags",
                            "delete_segments+temp_file", (root / "live/live.m3u8").string()},
                           files / "live-ffmpeg.log");
    // Several segments must be listed before the contexts open, so that playback starts with some
    // media in hand.
    ASSERT_TRUE(waitForFile(root / "live/live.m3u8", 20s,
                            [](const std::string& text) { return segmentCount(text) >= 3; }));
    startServer();
    auto [decoded, decodedError] = open(nginx.url("/live/live.m3u8"));
    ASSERT_FALSE(decodedError);
    // A second context on the same URL, so that the watcher and ffmpeg each read a stream of their
    // own and do not take units from one another.
    auto [watched, watchedError] = open(nginx.url("/live/live.m3u8"));
    ASSERT_FALSE(watchedError);
    EXPECT_FALSE(decoded->playlist()->isEndlist());
    decoded->streamReader()->prebuffer();

    const std::string decodedURL = url("/hls/" + decoded->contextID());
    // Runs beside the test body, since ffmpeg has to be decoding while the origin goes down. Its
    // read time-out of 15,000,000 microseconds is far longer than the three-second outage, so a
    // pause alone does not end it.
    auto decoding = std::async(std::launch::async, [&] {
        return run({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-nostats", "-rw_timeout", "15000000", "-i",
                    decodedURL, "-t", "30", "-f", "null", "-", "-progress", "pipe:1"},
                   120);
    });
    StreamWatcher watcher(port, "/hls/" + watched->contextID());

    std::this_thread::sleep_for(8s);
    // Noted before the stop, on the watcher's clock, so that the outage window given to units()
    // does not begin too late.
    const auto stopped = watcher.elapsed();
    nginx.stop();
    // Only nginx is down; ffmpeg goes on writing segments. The playlist lists ten seconds, so the
    // segments missed in three seconds are still there after the restart.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(nginx.start());
    const auto restarted = watcher.elapsed();

    const Outcome result = decoding.get();
    EXPECT_EQ(result.status, 0) << result.output.substr(0, 2000);
    // ffmpeg repeats its progress block, so the last entry holds the final time. The name with its
    // equals sign is 12 characters long, hence the offset of 12 below.
    const size_t at = result.output.rfind("out_time_us=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(std::atoll(result.output.c_str() + at + 12), 29'000'000) << "30 s of media decoded";
    // Waits until six seconds after the restart, the end of the last window checked below.
    // Decoding may have taken longer than that already, in which case the difference is negative
    // and the pause is zero.
    std::this_thread::sleep_for(std::max(0ms, restarted + 6000ms - watcher.elapsed()));
    watcher.stop();

    EXPECT_EQ(watcher.misaligned(), 0u) << "the stream stays in whole units";
    EXPECT_GT(watcher.units(false, 0ms, stopped), 500u) << "the stream flowed before the outage";
    // The window runs one second past the restart, because the reader needs a moment to find the
    // origin again; the recovery is measured from 1.5 seconds on.
    EXPECT_GT(watcher.units(true, stopped, restarted + 1000ms), 100u) << "null packets fill the outage";
    EXPECT_GT(watcher.units(false, restarted + 1500ms, restarted + 6000ms), 300u) << "the stream recovers";
}

TEST_F(HLSClientTest, WrappedMasterPlaylistPlaysAndForeignSourcesAreRefused)
{
    const auto root = onDemandFolder();
    NginxServer nginx(root, files / "nginx");
    ASSERT_TRUE(nginx.start());
    startServer();
    const std::string local = url("");
    const std::string wrapped = HLSm3u8Proxy::encodeToLocalURL(nginx.url("/vod/master.m3u8"), false, local);
    // Calling rfind() with position 0 tests whether the text starts with the prefix, without
    // searching further.
    EXPECT_EQ(wrapped.rfind(local + "/hlswrapper/master.m3u8?src=", 0), 0u) << wrapped;
    EXPECT_EQ(HLSm3u8Proxy::encodeToLocalURL(nginx.url("/vod/master.m3u8"), false), wrapped)
        << "the running server is the default base";

    // ffprobe has to follow the links from the master playlist to the media playlist and on to the
    // segments before it can name the streams, so this one call covers the whole chain.
    const Outcome probed = run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                                "csv=p=0", wrapped},
                               60);
    EXPECT_EQ(probed.status, 0);
    EXPECT_NE(probed.output.find("video"), std::string::npos) << probed.output;
    EXPECT_NE(probed.output.find("audio"), std::string::npos);
    EXPECT_GT(nginx.requestsFor("/vod/seg"), 0u) << "the segments came through the wrapper";

    // Every URI of a served playlist points back at the wrapper.
    const Outcome master = curl({wrapped});
    ASSERT_EQ(master.status, 0);
    std::istringstream lines(master.output);
    std::string line;
    size_t uris = 0;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != '#') {
            ++uris;
            // The wrapped link keeps the file name of the origin in its path, so players still see
            // the extension; the origin itself goes into the src parameter.
            EXPECT_EQ(line.rfind(local + "/hlswrapper/index.m3u8?src=", 0), 0u) << line;
        }
    }
    EXPECT_EQ(uris, 1u);

    // A segment passes byte for byte, also as a byte range.
    const std::string segment = HLSm3u8Proxy::encodeToLocalURL(nginx.url("/vod/seg000.ts"), false, local);
    // rawExchange() wants a path, so the base is cut off the link.
    const std::string segmentPath = segment.substr(local.size());
    const std::string original = tavtest::readFile(root / "vod/seg000.ts");
    // Bytes 188 to 375 are 188 bytes, exactly the second transport stream packet of the segment.
    const std::string ranged = rawExchange(port, get(segmentPath, "Range: bytes=188-375\r\n"));
    EXPECT_EQ(statusOf(ranged), 206);
    EXPECT_EQ(bodyOf(ranged), original.substr(188, 188));
    EXPECT_EQ(bodyOf(rawExchange(port, get(segmentPath), 3000ms, 8u << 20)), original);

    // A remote error passes on as such, with no body of the origin.
    const std::string missing = HLSm3u8Proxy::encodeToLocalURL(nginx.url("/vod/missing.ts"), false, local);
    EXPECT_EQ(statusOf(rawExchange(port, get(missing.substr(local.size())))), 404);

    // A source this program did not wrap is not fetched.
    const size_t requests = nginx.requestsFor("/vod/index.m3u8?foreign");
    for (const std::string& foreign : {nginx.url("/vod/index.m3u8?foreign"), std::string("file:///etc/passwd")}) {
        // The address is put into src by hand as plain Base64, without going through
        // encodeToLocalURL(); such a link must be refused even though it decodes to a working URL.
        const std::string src = KRVNBase64::encode(reinterpret_cast<const uint8_t*>(foreign.data()), foreign.size());
        EXPECT_EQ(statusOf(rawExchange(port, get("/hlswrapper/index.m3u8?src=" + src))), 404) << foreign;
    }
    EXPECT_EQ(statusOf(rawExchange(port, get("/hlswrapper/index.m3u8"))), 404);
    // A 404 could also have come from the origin; the unchanged count shows that no request was
    // sent there.
    EXPECT_EQ(nginx.requestsFor("/vod/index.m3u8?foreign"), requests);
}

// A playlist from a broken or hostile origin, fetched through "/hlswrapper/": a quoted URI
// attribute of 100 kB is rewritten like any other, a quote that never closes passes as it
// is, and the server goes on serving.
TEST_F(HLSClientTest, PlaylistLinesOfAnyLengthAreRewrittenThroughTheWrapper)
{
    tavtest::TempDir root("hls-long");
    std::filesystem::create_directories(root / "live");
    const std::string key(100'000, 'k');
    // The quote after URI= opens and the line ends without closing it, so there is no complete
    // attribute value to rewrite.
    const std::string unclosed = "#EXT-X-SESSION-DATA:DATA-ID=\"x\",URI=\"" + std::string(100'000, 'u');
    tavtest::writeFile(root / "live" / "long.m3u8", "#EXTM3U\n"
                                                    "#EXT-X-TARGETDURATION:1\n"
                                                    "#EXT-X-KEY:METHOD=AES-128,URI=\"" + key + "\",IV=0x01\n" +
                                                        unclosed + "\n"
                                                    "#EXTINF:1.0,\n"
                                                    "seg000.ts\n"
                                                    "#EXT-X-ENDLIST\n");
    NginxServer nginx(root.path(), files / "nginx-long");
    ASSERT_TRUE(nginx.start());
    startServer();
    const std::string local = url("");
    const std::string wrapped = HLSm3u8Proxy::encodeToLocalURL(nginx.url("/live/long.m3u8"), false, local);

    // The longer waiting time and the larger last argument make room for an answer with lines of
    // more than 100,000 characters.
    const std::string response = rawExchange(port, get(wrapped.substr(local.size())), 20'000ms, 8u << 20);
    // The message shows just the first 300 characters, as a failure would otherwise print the huge
    // lines.
    ASSERT_EQ(statusOf(response), 200) << response.substr(0, 300);
    std::istringstream lines(bodyOf(response));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // One line out for each line in; the fixed positions used below depend on it.
    ASSERT_EQ(got.size(), 7u);
    // The relative key name is resolved against the playlist's folder before it is wrapped, and
    // the attributes on both sides of the URI stay as they were.
    EXPECT_EQ(got[2], "#EXT-X-KEY:METHOD=AES-128,URI=\"" +
                          HLSm3u8Proxy::encodeToLocalURL(nginx.url("/live/" + key), false, local) + "\",IV=0x01");
    EXPECT_EQ(got[3], unclosed);
    EXPECT_EQ(got[5], HLSm3u8Proxy::encodeToLocalURL(nginx.url("/live/seg000.ts"), false, local));

    // The server serves on.
    EXPECT_EQ(statusOf(rawExchange(port, get(wrapped.substr(local.size())), 20'000ms, 8u << 20)), 200);
}
