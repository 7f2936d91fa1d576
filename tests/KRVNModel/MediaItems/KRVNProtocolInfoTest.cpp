// DLNA protocol information, the MIME and DLNA profile tables, and content types of files.
#include "MediaTestSupport.h"

#include "KRVNModel/MediaItems/PLT_MimeType.h"
#include "KRVNModel/MediaItems/PLT_ProtocolInfo.h"
#include "tests/support/BesideExecutable.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Checks how DLNA protocol information is parsed and written back, and how file names and content
// types lead to MIME types and DLNA extensions. Parsing is judged through ToString(), so both the
// normalised text and the fields read from it are covered. The item-level calls pick a whole
// extension string by path, content type and optional device alias. The last test passes written
// texts to a helper program and compares its reading with our own parser's. The two constants are
// tails shared by many expected strings, which are compared literally, including the order of
// their fields.
const std::string kCommon = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
const std::string kFlags15 = "DLNA.ORG_FLAGS=01500000000000000000000000000000";

} // namespace

TEST(KRVNProtocolInfoTest, ReadsAndNormalisesProtocolInformation)
{
    struct Case {
        std::string text;
        std::string written;
        std::string dlnaPN;
        bool validExtra;
    };
    // The fields must come in the order PN, OP, CI, FLAGS, so CI before OP spoils the whole fourth
    // part. OP needs two digits, which is why 2 fails and 01 passes, and four digits of FLAGS are
    // too few. A spoiled part is still written back unchanged, but no profile is read from it:
    // PN=MP3 followed by VENDOR=1 gives an empty profile.
    const Case cases[] = {
        // A trailing semicolon goes; a valid field is kept in canonical order.
        {"http-get:*:video/mp4:DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;" + kFlags15 + ";",
         "http-get:*:video/mp4:DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;" + kFlags15, "MPEG4_P2_SP_AAC", true},
        // Out of order: written as it stands.
        {"http-get:*:video/mp4:DLNA.ORG_CI=0;DLNA.ORG_OP=01", "http-get:*:video/mp4:DLNA.ORG_CI=0;DLNA.ORG_OP=01", "", false},
        // Vendor fields (with "_") are dropped, others spoil the field.
        {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;MICROSOFT.COM_PN=WMA;DLNA.ORG_OP=11",
         "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=11", "MP3", true},
        {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;VENDOR=1", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;VENDOR=1", "", false},
        {"http-get:*:audio/mpeg:DLNA.ORG_OP=2", "http-get:*:audio/mpeg:DLNA.ORG_OP=2", "", false},
        {"http-get:*:audio/mpeg:DLNA.ORG_FLAGS=0150", "http-get:*:audio/mpeg:DLNA.ORG_FLAGS=0150", "", false},
        {"http-get:*:video/mp4:DLNA.ORG_PS=-2,-1/2,1;DLNA.ORG_MAXSP=1.5",
         "http-get:*:video/mp4:DLNA.ORG_PS=-2,-1/2,1;DLNA.ORG_MAXSP=1.5", "", true},
        {"http-get:*:image/jpeg:*", "http-get:*:image/jpeg:*", "", true},
        // Not four parts: every field empty.
        {"http-get:*:video/mp4", ":::", "", false},
        {"a:b:c:d:e", ":::", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const PLT_ProtocolInfo info(c.text);
        EXPECT_EQ(info.ToString(), c.written);
        EXPECT_EQ(info.GetDLNA_PN(), c.dlnaPN);
        EXPECT_EQ(info.IsValidExtra(), c.validExtra);
    }
}

TEST(KRVNProtocolInfoTest, MimeTypesOfFileNames)
{
    // Extensions match without regard to case, but a query is not removed: "a.mp4?x=1" has the
    // extension "mp4?x=1", which is unknown and gives the octet-stream default. Callers with a URI
    // have to cut the query first. Note that .ts and .mpegts lead to different types.
    const std::pair<const char*, const char*> cases[] = {
        {"a.l16", "audio/L16;rate=44100;channels=2"}, {"a.WAV", "audio/wav"}, {"a.jpg", "image/jpeg"},
        {"a.m4a", "audio/mp4"}, {"a.ts", "video/vnd.dlna.mpeg-tts"}, {"a.mpegts", "video/MP2T"},
        {"a.avi", "video/x-msvideo"}, {"live.m3u8", "application/x-mpegURL"}, {"x.xml", "text/xml; charset=\"utf-8\""},
        {"noextension", "application/octet-stream"}, {"a.unknown", "application/octet-stream"},
        {"a.mp4?x=1", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(PLT_MimeType::GetMimeType(name), type) << name;
}

TEST(KRVNProtocolInfoTest, DLNAExtensionsOfFilesAndContentTypes)
{
    const std::string mp4 = "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + kFlags15;
    // The Samsung variant differs in more than the profile: it has no CI field and uses the 017
    // flags where the general MP4 text uses 015.
    const std::string samsung = "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
    struct Case {
        std::string path;
        std::optional<std::string> alias;
        std::string expected;
    };
    // An alias matters only where it has an entry of its own: SamsungTV changes .mp4 and .m4v,
    // while SonyTV gets the general text. Names without a usable entry, such as stream.ts, get the
    // common text alone. For .mkv, OP and CI stand in front of the common text and therefore
    // appear twice in the expected string.
    const Case cases[] = {
        {"/m/photo.jpg", {}, "DLNA.ORG_PN=JPEG_LRG;" + kCommon},
        {"/m/noextension", {}, kCommon},
        {"/m/stream.ts", {}, kCommon},
        {"/m/MOVIE.MP4", {}, mp4},
        {"/m/MOVIE.MP4", "SamsungTV", samsung},
        {"/m/movie.m4v", "SamsungTV", samsung},
        {"/m/MOVIE.MP4", "SonyTV", mp4},
        {"/m/film.mkv", {}, "DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + kCommon},
        {"/m/song.mp3", {}, "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + kFlags15},
        {"/m/clip.mov", {}, "DLNA.ORG_OP=01;DLNA.ORG_CI=0;" + kFlags15},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KRVNMediaItem::dlnaExtensionsForFileAtPath(c.path, c.alias), c.expected) << c.path;
    }
    EXPECT_EQ(KRVNMediaItem::dlnaExtensionsForFileAtPath("/m/photo.png"), "DLNA.ORG_PN=PNG_LRG;" + kCommon);
    // Content types are matched without regard to case and give the same text as an .mp4 file
    // without an alias.
    EXPECT_EQ(KRVNMediaItem::dlnaExtensionsForContentType("VIDEO/MP4"), mp4);
    EXPECT_EQ(KRVNMediaItem::dlnaExtensionsForContentType("application/x-whatever"), kCommon);
    // Equal addresses show that the call returns a reference to one lasting string, not a new one
    // each time.
    EXPECT_EQ(&KRVNMediaItem::commonDLNAExtensions(), &KRVNMediaItem::commonDLNAExtensions());
    EXPECT_EQ(KRVNMediaItem::commonDLNAExtensions(), kCommon);
}

TEST(KRVNProtocolInfoTest, ContentTypesOfFilesAndItems)
{
    // This table is separate from the one in PLT_MimeType: .m4a is audio/mp4a-latm here but
    // audio/mp4 there, so the two lookups can't replace each other.
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"a.m4v", "video/mp4"},           {"a.m4a", "audio/mp4a-latm"},          {"a.flv", "video/x-flv"},
        {"a.ts", "video/vnd.dlna.mpeg-tts"}, {std::nullopt, "application/octet-stream"},
        {"a.xyz", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(KRVNMediaItem::contentTypeForFilename(name), type);

    auto mirror = KRVNMediaItem::initWithUri(std::string("mirror://VovEduvir"), std::string("T"));
    // The mirror URI has no extension to go by, so the stored file name has to supply the type.
    mirror->setFilename(std::string("dummy.ts"));
    EXPECT_EQ(mirror->guessedContentType(), "video/vnd.dlna.mpeg-tts");
    auto movie = KRVNMediaItem::initWithUri(std::string("http://h/films/movie.mov"), std::string("T"));
    EXPECT_EQ(movie->guessedContentType(), "video/quicktime");
    auto query = KRVNMediaItem::initWithUri(std::string("http://h/films/movie.mov?token=1"), std::string("T"));
    // The guess does not drop the query, although filename() does: the extension seen here is
    // "mov?token=1", which is unknown.
    EXPECT_EQ(query->guessedContentType(), "application/octet-stream");
}

// Every protocol information the program writes is read alike by GUPnP-AV's parser.
TEST(KRVNProtocolInfoTest, WrittenProtocolInformationIsAcceptedByGUPnPAV)
{
    std::vector<std::string> written;
    for (const char* name : {"a.jpg", "a.png", "a.gif", "a.mp3", "a.m4a", "a.wav", "a.l16", "a.mp4", "a.mpg",
                             "a.avi", "a.wmv", "a.mkv", "a.flv", "a.mov", "a.ts", "a.m3u8"}) {
        written.push_back(PLT_ProtocolInfo::GetProtocolInfo(name).ToString());
    }
    written.push_back(PLT_ProtocolInfo::GetProtocolInfo("a.mp4", true, PLT_ProtocolInfo::DeviceSignature::SamsungTV).ToString());
    // Read with a trailing semicolon and written without it; what the helper receives is the
    // normalised text.
    written.push_back(
        PLT_ProtocolInfo("http-get:*:video/mp4:DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000;")
            .ToString());

    std::vector<std::string> arguments = {tavtest::besideExecutable(TAV_GUPNP_PROTOCOL_INFO)};
    // One argument per text, in order. The helper has to answer with one line for each, as the
    // loop below pairs lines and texts by position.
    arguments.insert(arguments.end(), written.begin(), written.end());
    const ChildResult result = runChild(arguments);
    // Stops the test here, since the output of a failed run can't be paired with the texts; it is
    // shown in the message instead.
    ASSERT_EQ(result.status, 0) << result.output;
    std::istringstream lines(result.output);
    std::string line;
    for (const std::string& text : written) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(std::getline(lines, line));
        const PLT_ProtocolInfo ours(text);
        std::istringstream fields(line);
        std::string status, protocol, network, mime, profile;
        fields >> status >> protocol >> network;
        // Takes the rest of the line, not just the next word, so mime also holds the profile and
        // the numbers after it.
        std::getline(fields >> std::ws, mime);
        // The MIME type may hold blanks (text/xml; charset); the profile and numbers follow it.
        ASSERT_EQ(status, "OK") << line;
        EXPECT_EQ(protocol, ours.GetProtocol());
        EXPECT_EQ(network, ours.GetMask());
        // The added blank makes the type match as a whole; without it, video/mp4 would also accept
        // a longer type that merely starts the same way.
        EXPECT_TRUE(mime.starts_with(ours.GetContentType() + " ")) << line;
        const std::string pn = ours.GetDLNA_PN();
        // The helper prints "-" where there is no profile. The blanks on both sides keep a short
        // name such as MP3 from matching inside a longer one.
        EXPECT_NE(line.find(" " + (pn.empty() ? std::string("-") : pn) + " "), std::string::npos) << line;
    }
}
