// The live HLS segmenter: its window and playlist text, its routes on the local HTTP
// server, and ffmpeg playing the live playlist fed from a real transport stream.
#include "KRVNDLNA/server/KRVNHLSHandler.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNModel/KorvaneTVDelegate.h"

#include "ServerTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

using namespace servertest;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// The payload is one transport packet long (188 bytes). `fill` lets a test tell segments apart:
// the window test stores the loop index there and later finds it in the served body.
std::shared_ptr<KRVNHLSStreamDataContainer> segment(double duration, bool initial, uint8_t fill = 0x47)
{
    return std::make_shared<KRVNHLSStreamDataContainer>(Bytes(188, fill), duration, initial);
}

// The piece after the last line break is kept even when it is empty, so "a\n" gives two entries.
// The window test relies on this: a trailing line break in the playlist would raise the count and
// make the last entry empty.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        result.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return result;
        }
        start = end + 1;
    }
}

// A 30-second H.264 + AAC transport stream with a key frame every 0.4 s, made once.
const std::filesystem::path& keyFrameSample()
{
    // Both statics are set up on the first call and last until the program ends, so later callers
    // reuse the file. The folder comes first because the path's initializer writes into it.
    static tavtest::TempDir folder("segmenter-sample");
    static const std::filesystem::path path = [] {
        const auto file = folder / "sample.ts";
        const Outcome made = run({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                  "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=44100", "-t", "30", "-c:v", "libx264", "-preset",
                                  "ultrafast", "-g", "10", "-c:a", "aac", "-f", "mpegts", file.string()},
                                 120);
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void. After a failure the path is still returned.
        EXPECT_EQ(made.status, 0) << "ffmpeg could not make the sample stream";
        return file;
    }();
    return path;
}

// Cuts segments from a transport stream the way the engine does: whole packets, each
// segment starting at a key frame, at least as long as asked in presentation time,
// handed out at twice real time.
class SampleSegmenter : public KorvaneTVDelegate {
public:
    explicit SampleSegmenter(const std::filesystem::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        stream_.assign(std::istreambuf_iterator<char>(in), {});
        started_ = std::chrono::steady_clock::now();
    }
    // `duration` goes both ways: in comes the length asked for, out goes the length cut. With key
    // frames every 36000 ticks of the 90 kHz clock, a request for 1.0 s (90000 ticks) passes those
    // at 36000 and 72000 and ends at 108000, so 1.2 s is reported. Setting `stopped` ends the
    // search early, with whatever has been gathered and the duration as asked.
    std::optional<Bytes> readDataSegmentOfDuration(double* duration) override
    {
        Bytes data;
        std::optional<uint64_t> first;
        while (!stopped.load()) {
            if (offset_ + 188 > stream_.size()) {
                offset_ = 0; // the sample ends: round again
            }
            const uint8_t* packet = stream_.data() + offset_;
            if (auto pts = videoFrameStart(packet)) {
                if (!first) {
                    // Packets ahead of this first key frame are kept too, as the append below does
                    // not depend on `first`.
                    first = *pts;
                } else if (*pts >= *first + static_cast<uint64_t>(*duration * 90000) || *pts < *first) {
                    *duration = *pts > *first ? static_cast<double>(*pts - *first) / 90000.0 : *duration;
                    // Leaves before the packet is appended and `offset_` moves, so the next call
                    // begins with this same key frame.
                    break;
                }
            }
            data.insert(data.end(), packet, packet + 188);
            offset_ += 188;
        }
        media_ += *duration;
        // The wait is for a point counted from construction, not a pause per segment, so time
        // spent elsewhere does not add up. After segments of 0.8 s and 1.2 s, `media_` is 2.0 and
        // the second one is handed out no earlier than 1.0 s after the start.
        std::this_thread::sleep_until(started_ + std::chrono::duration<double>(media_ / 2.0));
        ++segments;
        return data;
    }
    bool HLSInitialClear() override
    {
        ++clears;
        return true;
    }
    // Atomic because the test reads and sets these while the handler's loop is inside the
    // delegate.
    std::atomic<bool> stopped{false};
    std::atomic<int> segments{0};
    std::atomic<int> clears{0};

private:
    // The presentation time of a video packet (PID 0x100) that starts a key frame (the
    // muxer marks those as random access points).
    static std::optional<uint64_t> videoFrameStart(const uint8_t* p)
    {
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        // Beyond sync byte and PID, the packet must start a payload unit and carry a non-empty
        // adaptation field whose random access bit (0x40) is set. The length is checked before the
        // flags byte, which exists only when the length is not zero.
        if (p[0] != 0x47 || pid != 0x100 || !(p[1] & 0x40) || !(p[3] & 0x20) || p[4] == 0 || !(p[5] & 0x40)) {
            return std::nullopt;
        }
        // The payload follows the 4 header bytes, the length byte and the adaptation field: a
        // length of 7 puts it at 12. The time stamp ends at `at + 13`, hence the 14 bytes
        // required; bit 0x80 says that a time stamp is present.
        size_t at = 5 + p[4];
        if (at + 14 > 188 || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1 || !(p[at + 7] & 0x80)) {
            return std::nullopt;
        }
        const uint8_t* t = p + at + 9;
        // The 33 bits lie in groups of 3, 8, 7, 8 and 7, with marker bits between them that the
        // shifts drop. The bytes 21 00 07 D8 61 give 3 * 32768 + 216 * 128 + 48 = 126000, which is
        // 1.4 s.
        return (static_cast<uint64_t>((t[0] >> 1) & 0x07) << 30) | (static_cast<uint64_t>(t[1]) << 22) |
               (static_cast<uint64_t>(t[2] >> 1) << 15) | (static_cast<uint64_t>(t[3]) << 7) | (t[4] >> 1);
    }

    Bytes stream_;
    // Start of the next packet to hand out; it moves in steps of 188 and goes back to 0 at the end
    // of the sample.
    size_t offset_ = 0;
    // Seconds of media handed out so far, the basis of the pacing.
    double media_ = 0;
    std::chrono::steady_clock::time_point started_;
};

class HLSSegmenterTest : public ::testing::Test {
protected:
    void SetUp() override { KRVNLogger::instance().setStderrLoggingEnabled(false); }
    // The server was given a pointer to `handler`, so it goes while the handler still exists.
    void TearDown() override
    {
        handler.stopScreenGrabbing();
        server.reset();
    }
    void startServer()
    {
        KRVNHTTPServer::Options options;
        // The port is not fixed in advance; `url` and `fetch` read it back from the running
        // server.
        options.firstPort = 0;
        options.bindAddress = "127.0.0.1";
        options.documentRoot = files.path().string();
        options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        options.hlsHandler = &handler;
        server = std::make_unique<KRVNHTTPServer>(std::move(options));
        // A fatal failure here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(server->start());
    }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server->port()) + path;
    }
    // Waits until the loop has ended (it drops the window as it ends).
    bool stopped()
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!handler.getKeysForDataSegments().empty()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Returns the raw answer, status line and headers included. "Connection: close" has the server
    // end the connection after the response.
    std::string fetch(const std::string& path)
    {
        return rawExchange(server->port(), "GET " + path + " HTTP/1.1\r\nHost: tv\r\nConnection: close\r\n\r\n");
    }

    tavtest::TempDir files{"segmenter"};
    KRVNHLSHandler handler;
    std::unique_ptr<KRVNHTTPServer> server;
};

} // namespace

TEST_F(HLSSegmenterTest, BeforeAnyStartThePlaylistIsEmptyAndSegmentsAreMissing)
{
    EXPECT_EQ(handler.playlistWithServerURL(std::string("http://h:8080")),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:0\n#EXT-X-ENDLIST");
    startServer();
    const std::string playlist = fetch("/korvane_streaming");
    EXPECT_EQ(statusOf(playlist), 200);
    EXPECT_EQ(headerOf(playlist, "Content-type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(bodyOf(playlist), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:0\n#EXT-X-ENDLIST");
    // The key has the form of a real one (a version 4 UUID), but no segment was placed under it.
    EXPECT_EQ(statusOf(fetch("/thinstream/00000000-0000-4000-8000-000000000000")), 404);
}

TEST_F(HLSSegmenterTest, PlaylistListsTheWindowWithAllItsURLs)
{
    // The window is fed by hand here, from a started handler whose loop is parked.
    class Parked : public KorvaneTVDelegate {
    public:
        std::optional<Bytes> readDataSegmentOfDuration(double*) override
        {
            // Holding the loop in this call keeps it from placing segments of its own, so the
            // window contains just what the test puts there.
            while (!release.load()) {
                std::this_thread::sleep_for(5ms);
            }
            return Bytes();
        }
        std::atomic<bool> release{false};
    } parked;
    handler.setDelegate(&parked);
    handler.startScreenGrabbing();
    handler.initialClear();
    for (int i = 0; i < 40; ++i) {
        handler.placeStreamData(segment(1.0, false, static_cast<uint8_t>(i)));
    }
    const auto keys = handler.getKeysForDataSegments();
    // 40 placed and 29 kept means 11 dropped from the front. The sequence number counts those, and
    // the oldest key left belongs to the segment with index 11.
    ASSERT_EQ(keys.size(), 29u);
    EXPECT_EQ(handler.playlistSequencNumber(), 11);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 29u);
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    for (const auto& key : keys) {
        EXPECT_TRUE(std::regex_match(key, uuid)) << key;
    }

    const auto text = lines(handler.playlistWithServerURL(std::string("http://192.168.1.5:8080")));
    // Four header lines, then an #EXTINF line and a URL for each segment: 62 in all.
    ASSERT_EQ(text.size(), 4u + 2 * 29u);
    EXPECT_EQ(text[0], "#EXTM3U");
    EXPECT_EQ(text[1], "#EXT-X-VERSION:3");
    EXPECT_EQ(text[2], "#EXT-X-TARGETDURATION:1");
    EXPECT_EQ(text[3], "#EXT-X-MEDIA-SEQUENCE:11");
    EXPECT_EQ(text[4], "#EXTINF:1.00,");
    EXPECT_EQ(text[5], "http://192.168.1.5:8080/thinstream/" + keys.front() + ".ts");
    EXPECT_EQ(text.back(), "http://192.168.1.5:8080/thinstream/" + keys.back() + ".ts"); // no line break after it

    // A segment is served until 29 newer ones have been placed after it.
    startServer();
    const std::string oldest = keys.front();
    const std::string newest = keys.back();
    std::string answer = fetch("/thinstream/" + newest + ".ts");
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_EQ(headerOf(answer, "Content-type"), "video/MP2T");
    // 39 is the fill byte of the last segment placed, so the body is matched to its key and not
    // just to its length.
    EXPECT_EQ(bodyOf(answer), std::string(188, static_cast<char>(39)));
    // Asked for without ".ts" this time: the route finds the segment either way.
    EXPECT_EQ(statusOf(fetch("/thinstream/" + oldest)), 200);
    // The 41st segment pushes out the oldest; its key then gives 404 and a duration of 0, while
    // the newest key stays valid.
    handler.placeStreamData(segment(1.0, false));
    EXPECT_EQ(statusOf(fetch("/thinstream/" + oldest)), 404);
    EXPECT_EQ(handler.durationForElementWithKey(oldest), 0.0f);
    EXPECT_FLOAT_EQ(handler.durationForElementWithKey(newest), 1.0f);

    // Every segment's rounded duration fits the target duration.
    handler.placeStreamData(segment(2.6, false));
    EXPECT_EQ(lines(handler.playlistWithServerURL(std::nullopt))[2], "#EXT-X-TARGETDURATION:3");
    // The stop comes before the release because a released delegate returns an empty segment at
    // once on every call. The wait then matters for lifetime: the handler was given the address of
    // `parked`, a local of this test.
    handler.stopScreenGrabbing();
    parked.release.store(true);
    EXPECT_TRUE(stopped());
}

TEST_F(HLSSegmenterTest, FirstPlaylistRequestEndsTheStartUpPhase)
{
    class Parked : public KorvaneTVDelegate {
    public:
        std::optional<Bytes> readDataSegmentOfDuration(double*) override
        {
            while (!release.load()) {
                std::this_thread::sleep_for(5ms);
            }
            return Bytes();
        }
        bool HLSInitialClear() override
        {
            ++clears;
            return true;
        }
        std::atomic<bool> release{false};
        std::atomic<int> clears{0};
    } parked;
    handler.setDelegate(&parked);
    handler.startScreenGrabbing();
    EXPECT_FLOAT_EQ(handler.durationForThinStream(), 0.5f);
    // Start-up segments pile up beyond the window.
    for (int i = 0; i < 35; ++i) {
        // Placed as initial segments, these are not trimmed: all 35 stay and the sequence number
        // remains 0.
        handler.placeStreamData(segment(0.5, true));
    }
    EXPECT_EQ(handler.getKeysForDataSegments().size(), 35u);
    EXPECT_EQ(handler.playlistSequencNumber(), 0);

    handler.playlistWithServerURL(std::nullopt);
    EXPECT_EQ(parked.clears.load(), 1);
    EXPECT_FLOAT_EQ(handler.durationForThinStream(), 1.0f);
    handler.playlistWithServerURL(std::nullopt);
    // The second request leaves the count at 1, so the delegate is told of the change only once.
    EXPECT_EQ(parked.clears.load(), 1);

    // The first regular segment finds the window over-full: it is dropped, and the window
    // is trimmed to 29.
    const auto before = handler.getKeysForDataSegments();
    handler.placeStreamData(segment(1.0, false));
    const auto after = handler.getKeysForDataSegments();
    ASSERT_EQ(after.size(), 29u);
    // The newest key is unchanged, which shows that the regular segment was not added. Trimming
    // took 35 - 29 = 6 from the front, hence the sequence number.
    EXPECT_EQ(after.back(), before.back());
    EXPECT_EQ(handler.playlistSequencNumber(), 6);
    handler.stopScreenGrabbing();
    parked.release.store(true);
    EXPECT_TRUE(stopped());
}

TEST_F(HLSSegmenterTest, FfmpegPlaysTheLivePlaylist)
{
    SampleSegmenter source(keyFrameSample());
    handler.setDelegate(&source);
    startServer();
    handler.startScreenGrabbing();
    // A few segments exist before the player comes, as they would for a television.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Running into the deadline is no failure in itself; the player's result below decides.
    while (source.segments.load() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // The live playlist has no end of its own, so "-t 10" ends the run. "-progress pipe:1" writes
    // repeated reports with a "frame=" line to standard output.
    const Outcome played = run({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-nostats", "-i",
                                url("/korvane_streaming"), "-t", "10", "-f", "null", "-", "-progress", "pipe:1"},
                               90);
    EXPECT_EQ(played.status, 0);
    // The last report holds the final count; the 6 added below skips the text "frame=".
    const size_t at = played.output.rfind("frame=");
    ASSERT_NE(at, std::string::npos);
    // 10 s at 25 frames per second, less what precedes the first key frame.
    EXPECT_GE(std::atoi(played.output.c_str() + at + 6), 200);
    EXPECT_EQ(source.clears.load(), 1) << "the first playlist request ends the start-up phase once";

    handler.stopScreenGrabbing();
    // Lets a read in progress return without reaching the next cut, so the loop can end before
    // `source` goes out of scope.
    source.stopped.store(true);
    EXPECT_TRUE(stopped());
    EXPECT_EQ(statusOf(fetch("/korvane_streaming")), 200);
}
