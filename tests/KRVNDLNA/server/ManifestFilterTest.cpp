/*
 * Runs whole playlists through the filter and compares the complete output text, then checks
 * single tag lines on their own. The playlist cases cover both kinds: a master playlist is cut
 * down to certain tags and to variants that are large enough, while a media playlist keeps its
 * tags and segments. The single-line checks show which master tags pass and how a tag and its URI
 * form one text. The two tests share no state, so either can run alone.
 */
#include "KRVNDLNA/server/KRVNVHLSManifestFilter.h"
#include "KRVNDLNA/server/URLTag.h"

#include <gtest/gtest.h>

namespace {

struct FilterCase {
    const char* name;
    const char* input;
    // Lines are joined by a bare \n with none after the last, even when the input ends in a
    // newline or uses CR LF.
    const char* expected;
};

// The second number of RESOLUTION decides: 640x360 goes and takes its URI line along, 1920x640
// stays. 0x0 stays too, like a variant that names no resolution.
const FilterCase kCases[] = {
    {"low variants go with their URIs",
     "#EXTM3U\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=640x360\nhttp://h/360.m3u8\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720\nhttp://h/720.m3u8\n",
     "#EXTM3U\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720\nhttp://h/720.m3u8"},
    {"640 lines and no resolution stay",
     "#EXTM3U\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1920x640\na.m3u8\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=2,CODECS=\"mp4a.40.2\"\nb.m3u8\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=3,RESOLUTION=0x0\nc.m3u8\n",
     "#EXTM3U\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1920x640\na.m3u8\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=2,CODECS=\"mp4a.40.2\"\nb.m3u8\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=3,RESOLUTION=0x0\nc.m3u8"},
    {"only the listed tags of a master playlist stay",
     "#EXTM3U\n"
     "# a comment\n"
     "#EXT-X-VERSION:6\n"
     "#EXT-X-INDEPENDENT-SEGMENTS\n"
     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"en\",URI=\"en.m3u8\"\n"
     "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=90000,RESOLUTION=1280x720,URI=\"if.m3u8\"\n"
     "#EXT-X-CONTENT-STEERING:SERVER-URI=\"s.json\"\n"
     "#EXT-X-SESSION-DATA:DATA-ID=\"x\",VALUE=\"y\"\n"
     "#EXT-X-START:TIME-OFFSET=0\n"
     "\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720,AUDIO=\"aac\"\nhi.m3u8\n",
     "#EXTM3U\n"
     "#EXT-X-VERSION:6\n"
     "#EXT-X-INDEPENDENT-SEGMENTS\n"
     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"en\",URI=\"en.m3u8\"\n"
     "#EXT-X-SESSION-DATA:DATA-ID=\"x\",VALUE=\"y\"\n"
     "#EXT-X-START:TIME-OFFSET=0\n"
     "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720,AUDIO=\"aac\"\nhi.m3u8"},
    {"a media playlist keeps every tag and segment",
     "stray.ts\n"
     "#EXTM3U\n"
     "#EXT-X-TARGETDURATION:10\n"
     "# comment\n"
     "\n"
     "#EXTINF:9.6,\nhttp://h/0.ts\n"
     "#EXT-X-DISCONTINUITY\n"
     "#EXTINF:9.6,\nhttp://h/1.ts\n"
     "#EXT-X-ENDLIST\n",
     "#EXTM3U\n"
     "#EXT-X-TARGETDURATION:10\n"
     "#EXTINF:9.6,\nhttp://h/0.ts\n"
     "#EXT-X-DISCONTINUITY\n"
     "#EXTINF:9.6,\nhttp://h/1.ts\n"
     "#EXT-X-ENDLIST"},
    {"of two URIs after a tag the second stays", "#EXTM3U\n#EXTINF:1,\na.ts\nb.ts\n", "#EXTM3U\n#EXTINF:1,\nb.ts"},
    {"no tag gives nothing", "a.ts\n# only a comment\n", ""},
    {"CR LF line ends", "#EXTM3U\r\n#EXTINF:1,\r\na.ts\r\n", "#EXTM3U\n#EXTINF:1,\na.ts"},
};

TEST(KRVNVHLSManifestFilter, FiltersPlaylists)
{
    for (const auto& c : kCases) {
        // All cases share one EXPECT line, so the trace is what tells which playlist failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KRVNVHLSManifestFilter(c.input).stringValue(), c.expected);
    }
}

TEST(ManifestTag, ValidityAndText)
{
    struct Case {
        const char* line;
        bool valid;
    };
    // Heights 1 and 639 fail, and an oversized width does not rescue height 480. The 480 in "x480"
    // has no width in front of it and does not reject its line. #EXTINF is invalid here although
    // the filter keeps it in media playlists, so validity alone does not decide what stays there.
    const Case cases[] = {
        {"#EXT-X-STREAM-INF:RESOLUTION=640x639", false},
        {"#EXT-X-STREAM-INF:RESOLUTION=640x1", false},
        {"#EXT-X-STREAM-INF:RESOLUTION=99999999999999999999999x480", false},
        {"#EXT-X-STREAM-INF:RESOLUTION=x480,RESOLUTION=1x99999999999999999999999", true},
        {"#EXT-X-STREAM-INF:RESOLUTION=1280x720,X=1x2", true},
        {"#EXT-X-MEDIA-SEQUENCE:3", true},  // "#EXT-X-MEDIA" covers longer names
        {"#ext-x-version:3", false},        // case-sensitive
        {"#EXTINF:1,", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ManifestTag(c.line).isValid(), c.valid) << c.line;
    }
    URLTag tag("#EXT-X-STREAM-INF:BANDWIDTH=1");
    EXPECT_EQ(tag.stringValue(), "#EXT-X-STREAM-INF:BANDWIDTH=1");
    // Changes the same object, so the check of the bare tag has to come first; from here the text
    // is tag, newline, URI, with no newline at the end.
    tag.setUrlString("v.m3u8");
    EXPECT_EQ(tag.stringValue(), "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8");
}

} // namespace
