// The DIDL-Lite document a DLNA television receives with SetAVTransportURI, and items
// read back from DIDL-Lite.
#include "MediaTestSupport.h"

#include "KRVNModel/MediaItems/PLT_Didl.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <regex>
#include <string>

using tavtest::FamilyRenderer;

namespace {

// Documents are compared byte for byte with this opening tag, so its attribute order and single
// spaces are part of what is checked. The dlna namespace is declared although no expected element
// uses that prefix. The closing tag belongs to the element strings, not to this one.
const std::string kHeader = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
                            "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">";
const std::string kStreamURL = "http://192.168.1.5:8080/hls/1";
const std::string kFileURL = "http://192.168.1.5:8080/holiday_2024.mp4";

// The item the facade builds for the mirror stream, as the renderer control prepares it.
std::shared_ptr<KRVNMediaItem> mirrorItem(const std::string& contentType, const std::string& dlnaPN)
{
    // The duration is 0, and for SonyTV no duration attribute is expected. A duration in the
    // mirror cases below therefore comes from the renderer family and not from the item.
    auto item = KRVNMediaItem::initWithUri(std::string("mirror://VovEduvir"), std::string("KorvaneTV"), 0);
    item->setObjectID(std::string("mirror://VovEduvir"));
    item->setMediaType(KRVNMediaTypeVideo);
    item->setFilename(std::string("dummy.ts"));
    // The content type becomes the third field of protocolInfo and the DLNA string the fourth:
    // "video/vnd.dlna.mpeg-tts" and "*" give "http-get:*:video/vnd.dlna.mpeg-tts:*".
    item->mainResource()->setContentType(contentType);
    item->mainResource()->setDLNA_PN(dlnaPN);
    return item;
}

// Returns all that follows kHeader, the closing DIDL-Lite tag included. The attributes are put
// straight after "<res", so the argument must begin with a space.
std::string mirrorElement(const std::string& resAttributes)
{
    return "<item id=\"korvanetv.mediatype.video_mirror://VovEduvir\" parentID=\"0\" restricted=\"0\">"
           "<dc:title>KorvaneTV</dc:title><upnp:author role=\"ServiceType\">Generic</upnp:author>"
           "<upnp:genre>Unknown</upnp:genre><res" +
           resAttributes + ">" + kStreamURL +
           "</res><upnp:class>object.item.videoItem</upnp:class></item></DIDL-Lite>";
}

} // namespace

// Compares whole documents with literal text, so a change in element order, spacing or escaping
// fails here even if the XML stays equivalent. The mirror stream comes first, then a video file
// and a splash photo.
TEST(KRVNDidlTest, WorkedExamplesAreWrittenByteForByte)
{
    const std::string mirrorInfo = " protocolInfo=\"http-get:*:video/vnd.dlna.mpeg-tts:*\"";
    struct Case {
        const char* alias;
        std::string resAttributes;
    };
    // Where a family has a fixed duration, that attribute stands before protocolInfo. SonyTV has
    // none, PanasonicTV and LGDLNATV get 23 hours, and TCLTV gets 3 hours.
    const Case cases[] = {
        {"SonyTV", mirrorInfo},
        {"PanasonicTV", " duration=\"23:00:00.000\"" + mirrorInfo},
        {"LGDLNATV", " duration=\"23:00:00.000\"" + mirrorInfo},
        {"TCLTV", " duration=\"3:00:00.000\"" + mirrorInfo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alias);
        const FamilyRenderer renderer(c.alias);
        // getDidlForURI changes the item it is called on, so each family starts with a new one.
        auto item = mirrorItem("video/vnd.dlna.mpeg-tts", "*");
        const std::string document = item->getDidlForURI(kStreamURL, &renderer);
        EXPECT_EQ(document, kHeader + mirrorElement(c.resAttributes));
        // The returned document is also kept on the item, where didl() finds it.
        EXPECT_EQ(item->didl(), document);
        EXPECT_EQ(tavtest::xmllintComplaint(document), "");
    }

    // Samsung: the renderer's DLNA field loses its trailing semicolon.
    const FamilyRenderer samsung("SamsungTV");
    auto samsungItem = mirrorItem(
        "video/mp4", "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000;");
    EXPECT_EQ(samsungItem->getDidlForURI(kStreamURL, &samsung),
              kHeader + mirrorElement(" protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;"
                                      "DLNA.ORG_FLAGS=01700000000000000000000000000000\""));

    // A video file: underscores of the id escaped, its duration written, the URL as given.
    const FamilyRenderer sony("SonyTV");
    // 5025 seconds are 1 * 3600 + 23 * 60 + 45, which the res element shows as "1:23:45.000".
    auto file = KRVNMediaItem::initWithUri(kFileURL, std::string("KorvaneTV"), 5025);
    file->setObjectID(kFileURL);
    file->setMediaType(KRVNMediaTypeVideo);
    file->mainResource()->setContentType(std::string("video/mp4"));
    file->mainResource()->setDLNA_PN(
        std::string("DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000"));
    const std::string fileDocument = file->getDidlForURI(kFileURL, &sony);
    // The underscore in "holiday_2024" becomes "\_" in the id, while the one that joins
    // "korvanetv.mediatype.video" to the object id stays bare. The same file name inside the res
    // text is not escaped.
    EXPECT_EQ(fileDocument,
              kHeader +
                  "<item id=\"korvanetv.mediatype.video_http://192.168.1.5:8080/holiday\\_2024.mp4\" parentID=\"0\" "
                  "restricted=\"0\"><dc:title>KorvaneTV</dc:title><upnp:author role=\"ServiceType\">Generic</upnp:author>"
                  "<upnp:genre>Unknown</upnp:genre><res duration=\"1:23:45.000\" protocolInfo=\"http-get:*:video/mp4:"
                  "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000\">" +
                  kFileURL + "</res><upnp:class>object.item.videoItem</upnp:class></item></DIDL-Lite>");
    EXPECT_EQ(tavtest::xmllintComplaint(fileDocument), "");

    // A splash photo without content type: protocol information from its file name, no
    // duration of its own.
    const std::string splashURL = "http://192.168.1.5:8080/splash.jpg";
    // The item has 60 seconds, yet no "0:01:00.000" may appear in any of the three documents
    // below, because a photo's own duration is left out.
    auto splash = KRVNMediaItem::initWithUri(splashURL, std::string("KorvaneTV"), 60);
    splash->setObjectID(std::string("logo"));
    splash->setMediaType(KRVNMediaTypePhoto);
    // A splash item is expected under the parent "korvanetv.splash", where the other items of this
    // test have "0".
    splash->setIsSplash(true);
    splash->setIsLocalNetworkFile(true);
    const std::string splashElement =
        "<item id=\"korvanetv.mediatype.photo_logo\" parentID=\"korvanetv.splash\" restricted=\"0\">"
        "<dc:title>KorvaneTV</dc:title><upnp:author role=\"ServiceType\">Generic</upnp:author>"
        "<upnp:genre>Unknown</upnp:genre><res%sprotocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG\">" +
        splashURL + "</res><upnp:class>object.item.imageItem.photo</upnp:class></item></DIDL-Lite>";
    // Fills the "%s" of a copy, so the template can be used again. The marker stands directly
    // between "<res" and "protocolInfo", so the replacement must bring the spaces on both sides,
    // even when there is no duration.
    auto withDuration = [&](const std::string& attribute) {
        std::string text = splashElement;
        return kHeader + text.replace(text.find("%s"), 2, attribute);
    };
    EXPECT_EQ(splash->getDidlForURI(splashURL, &sony), withDuration(" "));
    // A photo on a family with a fixed duration carries that duration, never its own.
    const FamilyRenderer tcl("TCLTV");
    EXPECT_EQ(splash->getDidlForURI(splashURL, &tcl), withDuration(" duration=\"3:00:00.000\" "));
    // A null renderer is accepted and gives the same document as a family without a fixed
    // duration.
    EXPECT_EQ(splash->getDidlForURI(splashURL, nullptr), withDuration(" "));
}

// Changes one or a few fields per case and checks two exact spans of the document, so an element
// that is added, lost or moved into either span is noticed.
TEST(KRVNDidlTest, OptionalElementsFollowTheItemsFields)
{
    // The optional fields are passed to the setters as they are, which keeps "not set" and "set to
    // an empty string" apart. The two expected parts hold text that is already escaped for XML.
    struct Case {
        const char* what;
        std::optional<std::string> creator, artist, album, genre, iconUri;
        int32_t mediaType;
        std::string expectedPart; // between dc:title and upnp:author
        std::string afterGenre;   // between upnp:genre and res
    };
    // An empty creator is not the same as none: it writes "Unknown" as the creator and an empty
    // artist, while a missing creator writes neither. An artist without a creator writes the
    // artist alone. The two album art cases differ only in the media type, so it is the type that
    // decides whether the icon is written.
    const Case cases[] = {
        {"nothing", {}, {}, {}, {}, {}, KRVNMediaTypeVideo, "", ""},
        {"creator becomes the artist too", "Ann & Bo", {}, {}, {}, {}, KRVNMediaTypeVideo,
         "<dc:creator>Ann &amp; Bo</dc:creator><upnp:artist>Ann &amp; Bo</upnp:artist>", ""},
        {"empty creator", "", {}, {}, {}, {}, KRVNMediaTypeVideo, "<dc:creator>Unknown</dc:creator><upnp:artist></upnp:artist>", ""},
        {"artist and album", {}, "<Band>", "Live 'n' \"Loud\"", "Rock", {}, KRVNMediaTypeAudio,
         "<upnp:artist>&lt;Band&gt;</upnp:artist>", ""},
        {"album art for audio", {}, {}, {}, {}, "http://h/cover.jpg", KRVNMediaTypeAudio, "",
         "<upnp:albumArtURI>http://h/cover.jpg</upnp:albumArtURI>"},
        {"no album art for video", {}, {}, {}, {}, "http://h/cover.jpg", KRVNMediaTypeVideo, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto item = KRVNMediaItem::initWithUri(std::string("http://h/a.mp3"), std::string("T"));
        item->setCreator(c.creator);
        item->setArtist(c.artist);
        item->setAlbum(c.album);
        item->setGenre(c.genre);
        item->setIconUri(c.iconUri);
        item->setMediaType(c.mediaType);
        const std::string document = item->getDidlForURI(std::string("http://h/a.mp3"), nullptr);
        EXPECT_EQ(tavtest::xmllintComplaint(document), "");
        // "</dc:title>" has 11 characters, so this is the position just after the title element.
        const size_t title = document.find("</dc:title>") + 11;
        EXPECT_EQ(document.substr(title, document.find("<upnp:author") - title), c.expectedPart);
        // The genre is put into the search text unescaped, so a new case must use a genre without
        // XML special characters, as "Rock" is.
        const std::string genre = c.genre ? "<upnp:genre>" + *c.genre + "</upnp:genre>" : "<upnp:genre>Unknown</upnp:genre>";
        const size_t genreAt = document.find(genre);
        // The position is used for arithmetic below, so the test has to stop here if the genre is
        // missing.
        ASSERT_NE(genreAt, std::string::npos);
        // Only the presence of the album is checked here. The spans checked before and after show
        // that it stands neither between title and author nor between genre and res.
        if (c.album) {
            EXPECT_NE(document.find("<upnp:album>Live &apos;n&apos; &quot;Loud&quot;</upnp:album>"), std::string::npos);
        }
        EXPECT_EQ(document.substr(genreAt + genre.size(), document.find("<res") - genreAt - genre.size()), c.afterGenre);
        // Exactly one author with the service type.
        EXPECT_EQ(document.find("<upnp:author"), document.rfind("<upnp:author"));
    }
}

// Writes a URL with "&", "<" and ">" and reads it back. Escaping twice would turn "&" into
// "&amp;amp;", and the reader would then get "&amp;" in its URL.
TEST(KRVNDidlTest, AmpersandsOfTheURLAreEscapedOnceSoReadersGetTheURLBack)
{
    const std::string url = "http://192.168.1.5:8080/proxy?a=1&b=2&c=<3>";
    for (const bool unescapeWorkaround : {false, true}) {
        SCOPED_TRACE(unescapeWorkaround);
        // The second argument names the workarounds switched on for the renderer. The expected
        // document is the same with and without "UnescapeURLInDidl", so the res text stays
        // well-formed in both runs.
        const FamilyRenderer renderer("WDTV", unescapeWorkaround ? std::set<std::string>{"UnescapeURLInDidl"}
                                                                 : std::set<std::string>{});
        auto item = KRVNMediaItem::initWithUri(url, std::string("T"));
        const std::string document = item->getDidlForURI(url, &renderer);
        EXPECT_NE(document.find(">http://192.168.1.5:8080/proxy?a=1&amp;b=2&amp;c=&lt;3&gt;</res>"), std::string::npos)
            << document;
        EXPECT_EQ(tavtest::xmllintComplaint(document), "");
        EXPECT_EQ(KRVNMediaItem::initWithMetadata(document)->uri(), url);
    }
}

// Building a document is not a read-only step: when no class is set, one is derived and the item's
// media type can change with it. Code that reads mediaType() before and after getDidl() may see
// two values.
TEST(KRVNDidlTest, WritingDerivesTheClassAndMayChangeTheMediaType)
{
    // Neither a media type nor a class is set, so the .mp3 URL is what the item has to go by.
    auto song = KRVNMediaItem::initWithUri(std::string("http://h/music/track.mp3"), std::string("Song"));
    ASSERT_EQ(song->mediaType(), KRVNMediaTypeUnknown);
    const std::string document = song->getDidl(); // no renderer selected
    EXPECT_NE(document.find("<upnp:class>object.item.audioItem.musicTrack</upnp:class>"), std::string::npos);
    EXPECT_EQ(song->mediaType(), KRVNMediaTypeAudio);
    // The id still says "unknown" although the item is audio by the end of the same call. Nothing
    // follows the underscore because no object id was set.
    EXPECT_NE(document.find("id=\"korvanetv.mediatype.unknown_\""), std::string::npos) << "id taken before the class";

    // An explicit class is written as it is (without a name attribute), and leaves the type alone.
    auto other = KRVNMediaItem::initWithUri(std::string("http://h/x.mp3"), std::string("X"));
    // This URL also ends in .mp3, so without the explicit class the item would be written as a
    // music track, as the song above was.
    other->setClassType(std::string("object.item.videoItem.movie"));
    other->setClassFriendlyName(std::string("Movie"));
    EXPECT_NE(other->getDidl().find("<upnp:class>object.item.videoItem.movie</upnp:class>"),
              std::string::npos);
    EXPECT_EQ(other->mediaType(), KRVNMediaTypeUnknown);
}

// Whether a stored document is used again depends on the app type. Items of the local media server
// return the stored one even for another URL, until it is cleared; generic items are written anew
// at each call here.
TEST(KRVNDidlTest, LocalMediaServerItemsKeepTheirFirstDocument)
{
    auto shared = KRVNMediaItem::initWithID(std::string("42"), KRVNAppTypeLocalMediaServer, KRVNMediaTypeVideo);
    // This call stores the document for one.mp4, and the next call asks for two.mp4 but still gets
    // this one.
    const std::string first = shared->getDidlForURI(std::string("http://h/one.mp4"), nullptr);
    EXPECT_EQ(shared->getDidlForURI(std::string("http://h/two.mp4"), nullptr), first);
    // Clearing the stored document is what makes the next call write a new one.
    shared->setDidl(std::nullopt);
    EXPECT_NE(shared->getDidlForURI(std::string("http://h/two.mp4"), nullptr), first);

    auto plain = KRVNMediaItem::initWithID(std::string("42"), KRVNAppTypeGeneric, KRVNMediaTypeVideo);
    const std::string one = plain->getDidlForURI(std::string("http://h/one.mp4"), nullptr);
    const std::string two = plain->getDidlForURI(std::string("http://h/two.mp4"), nullptr);
    EXPECT_NE(one, two);
    // The second call has replaced the document that the first one stored.
    EXPECT_EQ(plain->didl(), two);
    // updateDidl rebuilds the document for the item's own URI.
    plain->setUri(std::string("http://h/three.mp4"));
    plain->updateDidl();
    EXPECT_NE(plain->didl()->find(">http://h/three.mp4</res>"), std::string::npos);
}

// Writes an item, reads the document back and compares the fields. This guards the id format from
// both sides: the prefix with the media type must come off and the escaping must be undone, or the
// object id changes on each trip.
TEST(KRVNDidlTest, WrittenItemsReadBackWithTheirIdsAndTypes)
{
    const FamilyRenderer renderer("SonyTV");
    struct Case {
        std::string objectID;
        int32_t mediaType;
    };
    // The ids try the separator and the escape character: several underscores, a backslash next to
    // an underscore, and an empty id, which must come back as empty and not as missing. The URL
    // ends in .mp4 each time, so the audio stream and photo types cannot have been guessed from
    // the extension.
    for (const Case& c : {Case{"my_file_name_1", KRVNMediaTypeVideo}, Case{"a\\b_c", KRVNMediaTypeAudioStream},
                          Case{"", KRVNMediaTypePhoto}}) {
        SCOPED_TRACE(c.objectID);
        auto item = KRVNMediaItem::initWithUri(std::string("http://h/x.mp4"), std::string("Title"), 5025);
        item->setObjectID(c.objectID);
        item->setMediaType(c.mediaType);
        item->setAppType(KRVNAppTypeLocalMediaServer);
        const std::string document = item->getDidlForURI(std::string("http://h/x.mp4"), &renderer);
        auto back = KRVNMediaItem::initWithMetadata(document);
        EXPECT_EQ(back->objectID(), c.objectID);
        EXPECT_EQ(back->mediaType(), c.mediaType);
        EXPECT_EQ(back->title(), "Title");
        EXPECT_EQ(back->appType(), KRVNAppTypeLocalMediaServer);
        EXPECT_TRUE(back->shareable());
        // A readable document is kept unchanged as the item's own, so didl() gives back the very
        // text that was read.
        EXPECT_EQ(back->didl(), document);
        ASSERT_EQ(back->itemResourcesCount(), 1);
        // The item was given no codec, and its resource reads back with the codec of "0/0/0".
        EXPECT_EQ(back->resourceList()[0]->codec(), KRVNCodec::codecWithServerString("0/0/0"));
    }
}

// The elements use the prefixes "d" and "u" in place of "dc" and "upnp", so they must be
// recognised by their namespace. The document also leaves out fields, which shows the values that
// stand for "not given".
TEST(KRVNDidlTest, ReadsTelevisionMetadata)
{
    // Another stack's document: other prefixes, two resources, a date with a time.
    const std::string text =
        "<?xml version=\"1.0\"?><DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:d=\"http://purl.org/dc/elements/1.1/\" xmlns:u=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"><item id=\"tv_item_7\" parentID=\"root\" restricted=\"1\">"
        "<d:title>News</d:title><d:date>2024-05-01T10:00:00</d:date><u:album>Evening</u:album>"
        "<u:genre>Info</u:genre><u:genre>More</u:genre><u:author role=\"ServiceType\">YouTube</u:author>"
        "<u:class>object.item.videoItem.videoBroadcast</u:class>"
        "<res duration=\"1:23:45.000\" size=\"1000\" bitrate=\"300\" resolution=\"1920x1080\" "
        "protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01\">http://tv/a.mp4</res>"
        "<res protocolInfo=\"http-get:*:image/jpeg:*\">http://tv/thumb.jpg</res></item></DIDL-Lite>";
    auto item = KRVNMediaItem::initWithMetadata(text);
    EXPECT_EQ(item->objectID(), "tv_item_7"); // no prefix of ours: kept whole
    EXPECT_EQ(item->mediaType(), KRVNMediaTypeVideo);
    EXPECT_EQ(item->parentID(), "root");
    EXPECT_TRUE(item->restricted());
    // Of the two genres the first one counts.
    EXPECT_EQ(item->genre(), "Info");
    EXPECT_EQ(item->creator(), "Evening"); // the album stands in for a missing creator
    EXPECT_EQ(item->appType(), KRVNAppTypeYouTube);
    EXPECT_FALSE(item->shareable());
    // The date is dereferenced next, so the test must stop here if there is none.
    ASSERT_TRUE(item->date().has_value());
    const std::time_t time = std::chrono::system_clock::to_time_t(*item->date());
    std::tm parts{};
    // The expected hour is 0 in local time, so the date is read as local midnight. Converting back
    // with localtime_r, not gmtime_r, keeps this check independent of the machine's time zone.
    localtime_r(&time, &parts);
    EXPECT_EQ(parts.tm_year + 1900, 2024);
    EXPECT_EQ(parts.tm_mon + 1, 5);
    EXPECT_EQ(parts.tm_mday, 1);
    EXPECT_EQ(parts.tm_hour, 0); // the time after the day is ignored
    ASSERT_EQ(item->itemResourcesCount(), 2);
    const auto& first = item->resourceList()[0];
    EXPECT_EQ(first->uri(), "http://tv/a.mp4");
    // "1:23:45.000" is read as 3600 + 1380 + 45 = 5025 whole seconds.
    EXPECT_EQ(first->duration(), 5025);
    EXPECT_EQ(first->size(), 1000);
    EXPECT_EQ(first->bitrate(), 300);
    EXPECT_EQ(first->resolution(), "1920x1080");
    EXPECT_EQ(first->contentType(), "video/mp4");
    // Only the value of DLNA.ORG_PN is returned, without the key and without the DLNA.ORG_OP part
    // after the semicolon.
    EXPECT_EQ(first->DLNA_PN(), "AVC_MP4_BL_CIF15_AAC");
    // 4294967295 is the largest 32-bit unsigned number and stands for a value the document does
    // not give. The missing duration of the second resource reads the same way, whereas a missing
    // size is -1.
    EXPECT_EQ(first->sampleFrequency(), 4294967295);
    const auto& second = item->resourceList()[1];
    EXPECT_EQ(second->duration(), 4294967295);
    EXPECT_EQ(second->size(), -1);
    // The fourth field of protocolInfo is kept as extra text even when it is only "*". It names no
    // profile, so DLNA_PN is empty and not "*".
    EXPECT_EQ(second->extra(), "*");
    EXPECT_EQ(second->DLNA_PN(), "");

    // YouTube metadata with raw "&" in its URL is mended before it is parsed.
    const std::string youtube =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"y\" parentID=\"0\" restricted=\"0\">"
        "<upnp:author role=\"ServiceType\">YouTube</upnp:author>"
        "<res protocolInfo=\"http-get:*:video/mp4:*\">http://yt/v?id=1&itag=22</res></item></DIDL-Lite>";
    // "&itag=22" is not a valid entity reference, so the text is not well-formed XML as it stands.
    // The URL must come back with its plain "&".
    EXPECT_EQ(KRVNMediaItem::initWithMetadata(youtube)->uri(), "http://yt/v?id=1&itag=22");
}

// The res URL of YouTube metadata is found as the pattern "<res.+>(.+)</res>" finds it (its
// dot taking anything but a line end), in one pass: metadata that a television reports may
// be megabytes long, and the pattern matcher ran out of stack at some 30,000 characters (so
// it only checks the short texts here).
TEST(KRVNDidlTest, YouTubeResourceURLIsFoundAsThePatternFindsItInMetadataOfAnyLength)
{
    // The reference for the short texts. Both ".+" are greedy and need at least one character, so
    // the tag part runs to the last ">" on the line that still leaves some text before a "</res>".
    const auto byPattern = [](const std::string& text) -> std::optional<std::string> {
        static const std::regex resource("<res.+>(.+)</res>");
        std::smatch match;
        if (std::regex_search(text, match, resource)) return match[1].str();
        return std::nullopt;
    };
    // Two resources on one line give "b", since the greedy tag part swallows the first. With "\n"
    // or "\r" between them the result is "a", because the dot stops at a line end. "<res>u</res>"
    // gives nothing, as the tag part needs a character before its ">", while "<resx>y</res>" gives
    // "y". "<res x>></res>" gives ">", and nested tags give "b</res>".
    const std::string texts[] = {
        "<item><res protocolInfo=\"a\">http://yt/v?id=1&itag=22</res></item>",
        "<res x>a</res><res y>b</res>",
        "<res x>a</res>\n<res y>b</res>",
        "<res x>a</res>\r<res y>b</res>",
        "<res x>\na</res><res y>b</res>",
        "<res x>a\n</res>",
        "</res><res q>r</res>",
        "<res x>a<res y>b</res></res>",
        "<res>u</res>",
        "<res>></res>",
        "<res x>></res>",
        "<res x>>></res>",
        "<resx>y</res>",
        "<res x></res>",
        "<res x>a</res",
        "no resource at all",
        "",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(KRVNMediaItem::resourceTextToEscape(text), byPattern(text));
    }

    // The title and URL are inserted without escaping, so the caller decides what raw text reaches
    // the reader. All of it is one line, so the title is part of the line that is searched.
    const auto youtube = [](const std::string& title, const std::string& url) {
        return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
               "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
               "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"y\" parentID=\"0\" restricted=\"0\">"
               "<dc:title>" + title + "</dc:title><upnp:author role=\"ServiceType\">YouTube</upnp:author>"
               "<res protocolInfo=\"http-get:*:video/mp4:*\">" + url + "</res></item></DIDL-Lite>";
    };
    // 64 kB on one line.
    const std::string longTitle(64 * 1024, 't');
    const auto item = KRVNMediaItem::initWithMetadata(youtube(longTitle, "http://yt/v?id=1&itag=22"));
    EXPECT_EQ(item->uri(), "http://yt/v?id=1&itag=22");
    EXPECT_EQ(item->title(), longTitle);
    // 2 MB whose res text is one "&", which occurs 400,000 times: each is escaped, in one
    // pass over the text (in place, the rest of the text moved for each would take minutes).
    std::string ampersands;
    // Each "&amp;" has 5 characters, so the title grows to 2,000,000.
    for (int i = 0; i < 400'000; ++i) ampersands += "&amp;";
    const auto escaped = KRVNMediaItem::initWithMetadata(youtube(ampersands, "&"));
    EXPECT_EQ(escaped->uri(), "&");
    ASSERT_TRUE(escaped->title());
    // The text to escape is "&", and it is replaced throughout the document, the title included.
    // Each "&amp;" there becomes "&amp;amp;", which the parser turns back into the 5 characters
    // "&amp;". Without the replacement in the title, only 400,000 characters would remain.
    EXPECT_EQ(escaped->title()->size(), 400'000u * 5);
}

// Reading gives an item in each of these cases, with nothing filled in, so callers find out about
// a failure from missing fields and not from a null pointer.
TEST(KRVNDidlTest, UnreadableMetadataGivesAnEmptyItem)
{
    // The inputs fail at different stages: no text, empty text, text that is not XML, XML with
    // another root even though it contains an item, and a proper DIDL-Lite root without an item.
    for (const std::optional<std::string>& text :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("not xml <"),
          std::optional<std::string>("<html><item id=\"1\"/></html>"),
          std::optional<std::string>("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"/>")}) {
        auto item = KRVNMediaItem::initWithMetadata(text);
        EXPECT_EQ(item->itemResourcesCount(), 0);
        EXPECT_FALSE(item->objectID());
        EXPECT_FALSE(item->title());
        // The rejected text is not kept, unlike a readable document, which didl() returns.
        EXPECT_FALSE(item->didl());
    }
}

TEST(KRVNDidlTest, PhotoIconsComeFromThumbnailsOrAlbumArt)
{
    const std::string photo =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"p\" parentID=\"0\" restricted=\"0\">"
        "<upnp:class>object.item.imageItem.photo</upnp:class>"
        "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG\">http://s/large.jpg</res>"
        "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN\">http://s/thumb.jpg</res></item></DIDL-Lite>";
    auto item = KRVNMediaItem::initWithMetadata(photo);
    // The icon is the resource with the JPEG_TN profile, although the large picture comes first in
    // the document.
    EXPECT_EQ(item->iconUri(), "http://s/thumb.jpg");
    // The result is an index into the resource list in document order, so 1 is the thumbnail.
    EXPECT_EQ(item->iDeviceBestResource(), 1);

    const std::string song =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"s\" parentID=\"0\" restricted=\"0\">"
        "<upnp:class>object.item.audioItem.musicTrack</upnp:class><upnp:albumArtURI>http://s/art.png</upnp:albumArtURI>"
        "<res protocolInfo=\"http-get:*:audio/mpeg:*\">http://s/a.mp3</res></item></DIDL-Lite>";
    // This item has no picture among its resources, so the icon comes from the albumArtURI
    // element.
    EXPECT_EQ(KRVNMediaItem::initWithMetadata(song)->iconUri(), "http://s/art.png");
}

// Formats seconds and parses them back. Hours are not padded, minutes and seconds have two digits,
// and the fraction is written as ".000".
TEST(KRVNDidlTest, TimeStampsAreWrittenAndRead)
{
    const std::pair<uint32_t, const char*> cases[] = {{82800, "23:00:00.000"}, {10800, "3:00:00.000"},
                                                      {5025, "1:23:45.000"}, {59, "0:00:59.000"}};
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(PLT_MediaObject::FormatTimeStamp(seconds), text);
        // No case uses -1, so a parse that reports success without setting the value is noticed.
        int64_t back = -1;
        EXPECT_TRUE(PLT_Didl::ParseTimeStamp(text, back));
        EXPECT_EQ(back, seconds);
    }
    int64_t untouched = 7;
    // The hours alone fit into 64 bits, but multiplied by 3600 they come to about 3.6e20 seconds,
    // above the limit of about 9.2e18. Parsing must then fail and leave the output as it was.
    EXPECT_FALSE(PLT_Didl::ParseTimeStamp("99999999999999999:00:00", untouched));
    EXPECT_EQ(untouched, 7);
}

// Dates the clock cannot hold (found by the DIDL fuzz target: the year 20 overflowed the
// conversion to the clock's nanoseconds): the item has no date.
TEST(KRVNDidlTest, DatesOutsideTheClocksRangeAreNone)
{
    // A signed 64-bit count of nanoseconds reaches about 292 years to either side of 1970, roughly
    // 1677 to 2262. So 1500 and 2500 are out, and 2200 is in. 1970-01-01 lies at or near time
    // zero, which must still count as a date.
    const struct {
        std::string date;
        bool dated;
    } cases[] = {
        {"20+4-05-01T10:00:00", false}, {"0020-01-01", false}, {"1500-06-01", false},
        {"2500-06-01", false},          {"9999-12-31", false}, {"1970-01-01", true},
        {"2024-05-01", true},           {"2200-02-28", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        const auto item = KRVNMediaItem::initWithMetadata(
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item id=\"d\" parentID=\"0\" restricted=\"1\">"
            "<dc:title>Dated</dc:title><dc:date>" +
            c.date + "</dc:date></item></DIDL-Lite>");
        // An unusable date costs the item only its date; the rest is still read.
        EXPECT_EQ(item->title(), "Dated");
        EXPECT_EQ(item->date().has_value(), c.dated);
    }
}
