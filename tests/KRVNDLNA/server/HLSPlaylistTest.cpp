/*
 * Feeds playlist text and a base URL to the KRVNHLSPlaylist constructor, which does the parsing,
 * and then checks what the object answers. The first tests use short handwritten texts to fix the
 * rules for segment numbers, variant order, malformed lines and extreme numbers. The later ones
 * share a fixture that runs ffmpeg once for the whole suite and keeps the output in a temporary
 * directory. Those tests load the written playlists with file URLs as their base, so that the
 * resolved entries can be compared with the files on disk.
 */
#include "KRVNDLNA/server/KRVNHLSPlaylist.h"
#include "TransportStreamSamples.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

const std::string kBase = "http://media.example.com/live/index.m3u8";

// Three segments numbered 1500 to 1502. The extra text goes after the last one, and without an end
// tag there the playlist counts as live.
std::string mediaPlaylist(const std::string& extra = "")
{
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:1500\n"
           "#EXTINF:9.6,\nseg1500.ts\n#EXTINF:9.6,\nseg1501.ts\n#EXTINF:9.6,\nseg1502.ts\n" + extra;
}

TEST(KRVNHLSPlaylist, LiveMediaPlaylist)
{
    const KRVNHLSPlaylist playlist(kBase, mediaPlaylist());
    EXPECT_TRUE(playlist.isValid());
    EXPECT_TRUE(playlist.isStreamPlaylist());
    EXPECT_FALSE(playlist.isEndlist());
    EXPECT_EQ(playlist.protocolVersion(), 3);
    EXPECT_EQ(playlist.targetDuration(), 10);
    EXPECT_EQ(playlist.mediaSequence(), 1500);
    ASSERT_EQ(playlist.items().size(), 3u);
    // The duration has the precision of a float. 9.6f widened to double differs from the double
    // 9.6 by more than EXPECT_DOUBLE_EQ allows, so the expected value is widened in the same way.
    EXPECT_DOUBLE_EQ(playlist.items()[0].duration(), static_cast<double>(9.6f));
    // A playlist that has not ended reports a total of 0, not the sum so far. The ended copy below
    // gives the sum.
    EXPECT_EQ(playlist.totalDuration(), 0);
    // The numbers just outside both ends are included, to catch a range that is off by one.
    for (const uint64_t n : {1499u, 1500u, 1501u, 1502u, 1503u}) {
        EXPECT_EQ(playlist.containsSequenceNumber(n), n >= 1500 && n <= 1502) << n;
    }
    // Compares addresses: the lookup returns a pointer to the playlist's own item, at index 1501 -
    // 1500 = 1, so it must not be used after the playlist is gone.
    EXPECT_EQ(playlist.mediaSegmentWithSequenceNumber(1501), &playlist.items()[1]);
    EXPECT_EQ(playlist.mediaSegmentURLWithSequenceNumber(1501), "http://media.example.com/live/seg1501.ts");
    EXPECT_EQ(playlist.mediaSegmentWithSequenceNumber(1503), nullptr);
    // A number below the first one must give nothing. In unsigned arithmetic 0 - 1500 would wrap
    // to a huge index.
    EXPECT_FALSE(playlist.mediaSegmentURLWithSequenceNumber(0));

    const KRVNHLSPlaylist ended(kBase, mediaPlaylist("#EXT-X-ENDLIST\n"));
    EXPECT_TRUE(ended.isEndlist());
    EXPECT_DOUBLE_EQ(ended.totalDuration(), 3 * static_cast<double>(9.6f));
    EXPECT_NE(ended.description().find("mediaSequence=1500, endlist}"), std::string::npos) << ended.description();
}

TEST(KRVNHLSPlaylist, MasterPlaylistSortedByBandwidth)
{
    // The variants are neither in ascending nor in descending order, and one has its bandwidth
    // after the resolution, so a correct order of items can come from sorting alone.
    const std::string text =
        "#EXTM3U\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720\nhi/index.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=640x360\nlo/index.m3u8\n"
        "#EXT-X-STREAM-INF:RESOLUTION=960x540,BANDWIDTH=1000000\nmid/index.m3u8\n";
    const KRVNHLSPlaylist playlist("http://media.example.com/master.m3u8", text);
    EXPECT_TRUE(playlist.isValid());
    EXPECT_FALSE(playlist.isStreamPlaylist());
    ASSERT_EQ(playlist.items().size(), 3u);
    const int64_t order[] = {500000, 1000000, 2000000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(playlist.items()[i].bandwidth(), order[i]);
        EXPECT_EQ(playlist.items()[i].itemType(), KRVNHLSPlaylistItem::kVariantPlaylist);
    }
    EXPECT_EQ(playlist.items()[0].URL(), "http://media.example.com/lo/index.m3u8");
    // The text form keeps the playlist's order, with absolute URIs.
    EXPECT_EQ(playlist.stringRepresentation(),
              "#EXTM3U\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720\nhttp://media.example.com/hi/index.m3u8\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=640x360\nhttp://media.example.com/lo/index.m3u8\n"
              "#EXT-X-STREAM-INF:RESOLUTION=960x540,BANDWIDTH=1000000\nhttp://media.example.com/mid/index.m3u8\n");
    // The native text drops the variants less than 640 lines high.
    EXPECT_EQ(playlist.filteredString(),
              "#EXTM3U\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720\nhttp://media.example.com/hi/index.m3u8");
    // Without http URLs in it the filtered text is not used.
    const KRVNHLSPlaylist local("file:///srv/master.m3u8", text);
    EXPECT_EQ(local.filteredString(), local.stringRepresentation());
}

TEST(KRVNHLSPlaylist, ParsesLinesAsTheStandardDefinesThem)
{
    // Bandwidths are listed per item, and a media segment has 0. The text is a std::string so that
    // it can carry bytes that are not UTF-8.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> urls;
        std::vector<int64_t> bandwidths;
        bool valid;
    };
    // Invalid does not mean empty. With a URI ahead of #EXTM3U, a.ts is kept and reading stops
    // there, and the empty tag name likewise leaves the segment before it. Code using a playlist
    // therefore has to ask isValid and not just look for items. In the codec cases the comma
    // inside the quotes must not split the attribute, or the bandwidth would be lost or misread.
    const Case cases[] = {
        {"relative and absolute URIs",
         "#EXTM3U\n#EXTINF:4,\na.ts\n#EXTINF:4,\n../up/b.ts\n#EXTINF:4,\n/abs/c.ts\n#EXTINF:4,\nhttps://cdn.example.org/d.ts?t=1\n"
         "#EXTINF:4,\nseg ment.ts\n",
         {"http://media.example.com/live/a.ts", "http://media.example.com/up/b.ts", "http://media.example.com/abs/c.ts",
          "https://cdn.example.org/d.ts?t=1", "http://media.example.com/live/seg%20ment.ts"},
         {0, 0, 0, 0, 0},
         true},
        {"a quoted codec list with a comma before the bandwidth",
         "#EXTM3U\n#EXT-X-STREAM-INF:CODECS=\"avc1.4d401f,mp4a.40.2\",BANDWIDTH=800000\nv.m3u8\n",
         {"http://media.example.com/live/v.m3u8"},
         {800000},
         true},
        {"the bandwidth first",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.4d401f,mp4a.40.2\"\nv.m3u8\n",
         {"http://media.example.com/live/v.m3u8"},
         {800000},
         true},
        {"an attribute name inside a quoted value is not an attribute",
         "#EXTM3U\n#EXT-X-STREAM-INF:NAME=\"x,BANDWIDTH=5\",BANDWIDTH=7\nv.m3u8\n",
         {"http://media.example.com/live/v.m3u8"},
         {7},
         true},
        {"CR LF and blank lines", "#EXTM3U\r\n\r\n#EXTINF:4,\r\n  a.ts  \r\n\r\n", {"http://media.example.com/live/a.ts"}, {0}, true},
        {"a version tag first", "#EXT-X-VERSION:3\n#EXTM3U\n#EXTINF:4,\na.ts\n", {}, {}, false},
        {"a URI first", "a.ts\n#EXTM3U\n#EXTINF:4,\nb.ts\n", {"http://media.example.com/live/a.ts"}, {0}, false},
        {"an empty tag name ends the reading", "#EXTM3U\n#EXTINF:4,\na.ts\n#EXT:1\n#EXTINF:4,\nb.ts\n",
         {"http://media.example.com/live/a.ts"}, {0}, false},
        {"bytes that are not UTF-8", "#EXTM3U\n#EXTINF:4,\n\xff\xfe.ts\n", {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KRVNHLSPlaylist playlist(kBase, c.text);
        EXPECT_EQ(playlist.isValid(), c.valid);
        std::vector<std::string> urls;
        std::vector<int64_t> bandwidths;
        for (const auto& item : playlist.items()) {
            urls.push_back(item.URL());
            bandwidths.push_back(item.bandwidth());
        }
        EXPECT_EQ(urls, c.urls);
        EXPECT_EQ(bandwidths, c.bandwidths);
        // Every parsed URL must also appear in the text form as the end of a line, in its absolute
        // form.
        for (const auto& url : c.urls) {
            EXPECT_NE(playlist.stringRepresentation().find(url + "\n"), std::string::npos) << url;
        }
    }
    // Picks the case "a version tag first" by its position, so a case added before it would shift
    // this index. The version is kept even though the playlist is invalid.
    EXPECT_EQ(KRVNHLSPlaylist(kBase, cases[5].text).protocolVersion(), 3);
}

TEST(KRVNHLSPlaylist, DiscontinuityKeepsEarlierSegmentsAndNumbers)
{
    const std::string text =
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:70\n"
        "#EXTINF:4,\ns70.ts\n#EXTINF:4,\ns71.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:3.5,\ns72.ts\n"
        "#EXTINF:4,\ns73.ts\n#EXTINF:4,\ns74.ts\n#EXT-X-ENDLIST\n";
    const KRVNHLSPlaylist playlist(kBase, text);
    ASSERT_EQ(playlist.items().size(), 5u);
    EXPECT_EQ(playlist.mediaSequence(), 70);
    // The discontinuity tag marks just the segment that follows it, s72.ts. Numbering runs on
    // across it, so 70 to 74 still map to the five items in order.
    for (uint64_t n = 70; n <= 74; ++n) {
        const auto* item = playlist.mediaSegmentWithSequenceNumber(n);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->URL(), "http://media.example.com/live/s" + std::to_string(n) + ".ts");
        EXPECT_EQ(item->discontinuity(), n == 72) << n;
    }
    // Four segments of 4 seconds and one of 3.5.
    EXPECT_DOUBLE_EQ(playlist.totalDuration(), 19.5);
}

TEST(KRVNHLSPlaylist, EqualityTypesAndOddNumbers)
{
    const KRVNHLSPlaylist first(kBase, mediaPlaylist());
    std::string changed = mediaPlaylist();
    changed.replace(changed.find("seg1502"), 7, "seg9999");
    // Another segment name under the same sequence number still counts as equal. Equality
    // therefore means that the playlist has not moved on, not that the texts are the same.
    EXPECT_TRUE(first.isEqualToPlaylist(KRVNHLSPlaylist(kBase, changed)));
    std::string moved = mediaPlaylist();
    // The newline in the search finds the media sequence line: in seg1500.ts the number is
    // followed by a dot. Four characters are replaced, so the newline stays.
    moved.replace(moved.find("1500\n"), 4, "1501");
    EXPECT_FALSE(first.isEqualToPlaylist(KRVNHLSPlaylist(kBase, moved)));
    EXPECT_FALSE(first.isEqualToPlaylist(KRVNHLSPlaylist("http://other.example.com/index.m3u8", mediaPlaylist())));

    EXPECT_EQ(KRVNHLSPlaylist(kBase, "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n").type(), KRVNHLSPlaylist::kTypeEvent);
    EXPECT_EQ(KRVNHLSPlaylist(kBase, "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n").type(), KRVNHLSPlaylist::kTypeVOD);
    // A type that is not known leaves the playlist without one and does not raise an error.
    EXPECT_EQ(KRVNHLSPlaylist(kBase, "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:LIVE\n").type(), KRVNHLSPlaylist::kTypeNone);

    // Numbers that cannot be read leave the field; huge ones saturate; no overflow in lookups.
    const KRVNHLSPlaylist odd(kBase, "#EXTM3U\n#EXT-X-TARGETDURATION:abc\n#EXT-X-MEDIA-SEQUENCE:-99999999999999999999\n"
                                     "#EXTINF:nan,\na.ts\n#EXTINF:1e3,\nb.ts\n");
    EXPECT_EQ(odd.targetDuration(), 0);
    // The number has twenty digits, more than 64 bits can hold, so it stops at the smallest value.
    EXPECT_EQ(odd.mediaSequence(), std::numeric_limits<int64_t>::min());
    ASSERT_EQ(odd.items().size(), 2u);
    // A duration of "nan" would spoil every sum it enters, so it is read as 0. The exponent form
    // 1e3 is accepted as 1000.
    EXPECT_EQ(odd.items()[0].duration(), 0);
    EXPECT_EQ(odd.items()[1].duration(), 1000);
    // With the smallest possible first number, 0 minus mediaSequence does not fit into int64_t.
    // The lookup has to answer without computing that difference in signed arithmetic.
    EXPECT_FALSE(odd.containsSequenceNumber(0));
    EXPECT_FALSE(odd.containsSequenceNumber(std::numeric_limits<uint64_t>::max()));

    // Without a playlist URL relative URIs stay as they are.
    const KRVNHLSPlaylist unplaced(std::nullopt, "#EXTM3U\n#EXTINF:1,\na.ts\n");
    ASSERT_EQ(unplaced.items().size(), 1u);
    EXPECT_EQ(unplaced.items()[0].URL(), "a.ts");
}

// Playlists as ffmpeg's HLS muxer writes them: VOD, a sliding live window and a master
// playlist with three variants. Their entries must name the segments and variant
// playlists ffmpeg wrote, with its durations.
class FFmpegPlaylists : public testing::Test {
protected:
    // Runs once before the first test of the suite, because encoding is slow. The tests only read
    // the results, so sharing them does no harm.
    static void SetUpTestSuite()
    {
        dir_ = new tavtest::TempDir("hlsplaylists");
        const std::string d = dir_->path().string();
        const std::string input = "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x180:rate=25 -f lavfi -i sine ";
        // A keyframe every 25 frames at 25 frames per second gives one per second, and ffmpeg can
        // cut segments at keyframes only. This is what makes the one-second segments, and so the
        // counts in the tests, predictable.
        const std::string x264 = " -c:v libx264 -preset ultrafast -g 25 -c:a aac -b:a 32k -f hls -hls_time 1 ";
        for (const std::string& command : {
                 // Four seconds give four segments. The next command keeps a window of three out
                 // of six, and the last one writes three variants with their master, where %v
                 // stands for the variant's index.
                 input + "-t 4" + x264 + "-hls_playlist_type vod '" + d + "/vod.m3u8'",
                 input + "-t 6" + x264 + "-hls_list_size 3 -start_number 1500 -hls_flags omit_endlist '" + d + "/live.m3u8'",
                 input + "-t 2 -filter_complex \"[0:v]split=3[a][b][c];[a]scale=1280:720[v0];[b]scale=640:360[v1];"
                         "[c]scale=960:540[v2]\" -map [v0] -map [v1] -map [v2] -map 1:a -map 1:a -map 1:a "
                         "-b:v:0 2000k -b:v:1 500k -b:v:2 1000k" + x264 + "-hls_playlist_type vod "
                         "-master_pl_name master.m3u8 -var_stream_map 'v:0,a:0 v:1,a:1 v:2,a:2' '" + d + "/v%v.m3u8'",
             }) {
            const auto result = tavtest::runCommand(command);
            // A failure leaves the setup at once and shows the command with its output, since the
            // files of the later commands would be missing too.
            ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    // The base is the file's own URL, so the relative names that ffmpeg wrote resolve to paths in
    // the temporary directory, which fileOf turns back into paths.
    static KRVNHLSPlaylist load(const std::string& name)
    {
        const auto path = dir_->path() / name;
        return KRVNHLSPlaylist("file://" + path.string(), tavtest::readFile(path));
    }

    static std::filesystem::path fileOf(const std::string& url)
    {
        EXPECT_EQ(url.rfind("file://", 0), 0u) << url;
        return url.substr(7);
    }

    // Owned by the suite: set up before the first test and deleted after the last. It is static
    // because the suite-wide functions have no fixture object.
    static tavtest::TempDir* dir_;
};
tavtest::TempDir* FFmpegPlaylists::dir_ = nullptr;

TEST_F(FFmpegPlaylists, VOD)
{
    const auto playlist = load("vod.m3u8");
    EXPECT_TRUE(playlist.isValid());
    EXPECT_TRUE(playlist.isEndlist());
    EXPECT_EQ(playlist.type(), KRVNHLSPlaylist::kTypeVOD);
    ASSERT_EQ(playlist.items().size(), 4u);
    for (const auto& item : playlist.items()) {
        EXPECT_TRUE(std::filesystem::exists(fileOf(item.URL()))) << item.URL();
        // The tolerance allows for small differences in where the muxer cuts.
        EXPECT_NEAR(item.duration(), 1.0, 0.05);
    }
    EXPECT_NEAR(playlist.totalDuration(), 4.0, 0.1);
}

TEST_F(FFmpegPlaylists, LiveWindow)
{
    const auto playlist = load("live.m3u8");
    EXPECT_TRUE(playlist.isValid());
    EXPECT_FALSE(playlist.isEndlist());
    EXPECT_EQ(playlist.totalDuration(), 0);
    EXPECT_EQ(playlist.items().size(), 3u);
    // Six segments numbered from 1500 end at 1505, and a window of three starts at 1505 - 2 =
    // 1503.
    EXPECT_EQ(playlist.mediaSequence(), 1503);
    for (uint64_t n = 1503; n <= 1505; ++n) {
        const auto url = playlist.mediaSegmentURLWithSequenceNumber(n);
        ASSERT_TRUE(url) << n;
        EXPECT_EQ(fileOf(*url).filename(), "live" + std::to_string(n) + ".ts");
        EXPECT_TRUE(std::filesystem::exists(fileOf(*url)));
    }
    // Segment 1502 was produced but has slid out of the window, so it must no longer be found.
    EXPECT_FALSE(playlist.containsSequenceNumber(1502));
}

TEST_F(FFmpegPlaylists, MasterWithThreeVariants)
{
    const auto master = load("master.m3u8");
    EXPECT_TRUE(master.isValid());
    EXPECT_FALSE(master.isStreamPlaylist());
    ASSERT_EQ(master.items().size(), 3u);
    // Variants v0, v1 and v2 were encoded at 2000k, 500k and 1000k, so ascending bandwidth puts
    // them in the order v1, v2, v0.
    const char* byBandwidth[] = {"v1.m3u8", "v2.m3u8", "v0.m3u8"};
    for (size_t i = 0; i < 3; ++i) {
        const auto& item = master.items()[i];
        EXPECT_EQ(fileOf(item.URL()).filename(), byBandwidth[i]);
        // Strictly rising values. The comparison of the first item with 0 also shows that its
        // bandwidth was read at all.
        EXPECT_GT(item.bandwidth(), i > 0 ? master.items()[i - 1].bandwidth() : 0);
        const auto variant = load(byBandwidth[i]);
        EXPECT_TRUE(variant.isStreamPlaylist());
        EXPECT_NEAR(variant.totalDuration(), 2.0, 0.1);
    }
    // Served natively from an http origin, the 360- and 540-line variants are left out.
    const auto remote = KRVNHLSPlaylist("http://origin.example.com/show/master.m3u8",
                                        tavtest::readFile(dir_->path() / "master.m3u8"));
    const std::string filtered = remote.filteredString();
    EXPECT_EQ(filtered.find("v1.m3u8"), std::string::npos) << filtered;
    // Looks for the resolution as well as the name, so that a tag line left behind without its URI
    // would be noticed.
    EXPECT_EQ(filtered.find("x360"), std::string::npos) << filtered;
    EXPECT_NE(filtered.find("RESOLUTION=1280x720"), std::string::npos) << filtered;
    EXPECT_EQ(filtered.find("v2.m3u8"), std::string::npos) << filtered;
    EXPECT_NE(filtered.find("http://origin.example.com/show/v0.m3u8"), std::string::npos) << filtered;
}

} // namespace
