/*
 * Builds, copies, archives and describes one playable item: its texts, flags, type codes and a
 * list of resources whose first entry normally supplies the URI. An item starts from a URI,
 * another item, a JSON archive or DIDL-Lite metadata, and getDidlForURI turns it back into the
 * DIDL-Lite text that goes to a renderer. Object IDs and author roles written there carry the
 * media and app type, which readPLT_MediaObject takes apart again. The built text is cached under
 * a lock until updateDidl clears it, so changes to other fields do not show in it by themselves.
 * Choosing a resource is left to KRVNMediaFiltering, and some lookups create a resource or
 * remember an index on the way.
 */
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "platform/AsciiText.h"

#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNModel/KRVNReceiverFamily.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/MediaItems/KRVNKeyedArchive.h"
#include "KRVNModel/MediaItems/KRVNMediaFiltering.h"
#include "KRVNModel/MediaItems/KRVNMediaRendererInfo.h"
#include "KRVNModel/MediaItems/PLT_Didl.h"
#include "KRVNModel/MediaItems/PLT_MediaObject.h"
#include "KRVNModel/MediaItems/PLT_MimeType.h"
#include "KRVNModel/MediaItems/PLT_ProtocolInfo.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <string_view>

namespace {

using Text = KRVNMediaItem::Text;

// A missing text and a present but empty one count the same here; code that must tell them apart
// tests the optional itself.
bool isEmpty(const Text& text) { return !text || text->empty(); }


// --- URLs as the media model reads them -------------------------------------------

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // The negative answer marks a character that is no hex digit, so callers must test the sign
    // before they calculate with the value.
    return -1;
}

// A URL string: printable ASCII without blanks or the characters URLs never carry
// unescaped, and well-formed percent escapes. Anything else is no URL.
bool isURLString(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        // The conversion to unsigned matters: bytes from 0x80 up would be negative as a signed
        // char and would pass for control characters instead of failing the upper bound.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7F) return false;
        if (std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) return false;
        // The length test comes first, so the two digits are read only when they exist. "a%2"
        // fails because at i = 1 the sum 3 reaches the size 3, while "a%20" has size 4 and passes.
        if (c == '%' && (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)) return false;
    }
    return true;
}

// Turns each well-formed escape into its byte in a single pass: "%4A" gives 4 * 16 + 10 = 74, the
// letter J. A malformed escape is kept as it stands, and a decoded percent sign is not read again,
// so "%2541" becomes "%41".
std::string percentDecoded(std::string_view text)
{
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            // Skips the two digits just used; the loop's own step then passes the last of the
            // three characters.
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// The decoded path of a URL string (scheme, authority, query and fragment taken off);
// none when the text is no URL.
std::optional<std::string> urlPath(std::string_view url)
{
    // Later steps rely on this check: a text with blanks or non-ASCII bytes, such as a plain file
    // name with spaces, ends here with no path at all.
    if (!isURLString(url)) return std::nullopt;
    std::string_view rest = url;
    size_t schemeEnd = 0;
    // A scheme must begin with a letter and end at a colon. When the scan stops at another
    // character, nothing is removed, so a relative text like "dir/a.mp4" is treated as a path from
    // its start.
    if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        while (schemeEnd < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[schemeEnd])) ||
                                           rest[schemeEnd] == '+' || rest[schemeEnd] == '-' || rest[schemeEnd] == '.'))
            ++schemeEnd;
        if (schemeEnd < rest.size() && rest[schemeEnd] == ':') rest.remove_prefix(schemeEnd + 1);
    }
    if (rest.starts_with("//")) {
        const size_t authorityEnd = rest.find_first_of("/?#", 2);
        rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    }
    // The query and fragment go before decoding, so that an escaped "%3F" or "%23" inside a file
    // name stays part of the name instead of cutting it short. When neither mark is found, substr
    // keeps the whole rest.
    rest = rest.substr(0, rest.find_first_of("?#"));
    return percentDecoded(rest);
}

// The last component of a path, trailing slashes ignored ("/" stays "/").
std::string lastPathComponent(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The loop above stops at one character, so a path made of slashes alone arrives here as "/".
    // For "a/b//" it leaves "a/b" and the answer is "b"; an empty path gives an empty component.
    if (path == "/") return "/";
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The text after the last dot of the last component, without the dot and in its own letter case:
// "x/film.tar.gz" gives "gz". Names such as ".profile" and "film." have no extension, and a dot in
// a directory name does not count.
std::string pathExtension(std::string_view path)
{
    const std::string component = lastPathComponent(path);
    const size_t dot = component.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == component.size()) return {};
    return component.substr(dot + 1);
}

// --- Dates -------------------------------------------------------------------------

// The seconds since 1970 that a date can hold: the clock counts nanoseconds in 64 bits,
// about 292 years either way.
constexpr int64_t kLargestDateSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(KRVNMediaItem::Date::duration::max()).count();

// The date of a calendar time (mktime's answer); none for mktime's failure and for a time
// the clock cannot hold (a television's metadata may name any year).
std::optional<KRVNMediaItem::Date> dateOfTime(std::time_t time)
{
    // mktime reports failure as -1, so the one real second with that value, just before 1970 in
    // UTC, is also given up. The range test must come before from_time_t, whose conversion to the
    // clock's finer unit would overflow for far years.
    if (time == static_cast<std::time_t>(-1) || time < -kLargestDateSeconds || time > kLargestDateSeconds)
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(time);
}

// Local midnight at the start of a calendar day. mktime brings parts that are out of range back
// into the calendar: 2023, 2, 30 becomes 2 March 2023 and is not refused.
std::optional<KRVNMediaItem::Date> localMidnight(int year, int month, int day)
{
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    // A negative value lets mktime work out whether summer time holds on that day; a fixed 0 would
    // shift summer dates by an hour in zones that have it.
    parts.tm_isdst = -1;
    return dateOfTime(std::mktime(&parts));
}

// Reads the number a text begins with and ignores what follows, so "05T10:00:00" gives 5. A text
// without leading digits, or a number too large for an int, gives 0, because from_chars then
// leaves the value as it was.
int leadingInt(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    int value = 0;
    const char* begin = text.data();
    // from_chars accepts a minus sign but neither blanks nor a plus sign, hence the two skips by
    // hand.
    if (!text.empty() && text.front() == '+') ++begin;
    std::from_chars(begin, text.data() + text.size(), value);
    return value;
}

// Reads the form that shortDateString writes, with "%x" following the C locale in force, so a text
// written under another locale may fail or be read with day and month exchanged. Text after the
// date is ignored.
std::optional<KRVNMediaItem::Date> dateFromShortString(const std::string& text)
{
    std::tm parts{};
    parts.tm_isdst = -1;
    const char* end = ::strptime(text.c_str(), "%x", &parts);
    if (!end) return std::nullopt;
    return dateOfTime(std::mktime(&parts));
}

// An unset date becomes a JSON null, which decodeDate reads as no date since it is neither number
// nor string. The number is a double, so fractions of a second survive within its precision.
nlohmann::json encodeDate(const std::optional<KRVNMediaItem::Date>& date)
{
    if (!date) return nullptr;
    return std::chrono::duration<double>(date->time_since_epoch()).count();
}

// Dates are archived as seconds since 1970; archives of older versions hold the short
// date text of the user's locale.
std::optional<KRVNMediaItem::Date> decodeDate(const nlohmann::json& coder, const char* key)
{
    const auto found = coder.find(key);
    if (found == coder.end()) return std::nullopt;
    if (found->is_number()) {
        const double seconds = found->get<double>();
        // Written as a negated condition so that NaN is refused too: each comparison with it is
        // false. The bounds keep the duration_cast below inside the clock's range, since
        // converting an out-of-range double to an integer is undefined.
        if (!(seconds > -static_cast<double>(kLargestDateSeconds) && seconds < static_cast<double>(kLargestDateSeconds)))
            return std::nullopt;
        return KRVNMediaItem::Date(
            std::chrono::duration_cast<KRVNMediaItem::Date::duration>(std::chrono::duration<double>(seconds)));
    }
    if (found->is_string()) return dateFromShortString(found->get<std::string>());
    return std::nullopt;
}

// --- Type tables -------------------------------------------------------------------

constexpr std::array<std::string_view, 15> kVideoExtensions = {"mp4", "avi", "wmv", "mov", "flv", "mkv", "mpg", "swf",
                                                               "mpeg", "f4v", "m4v", "ogv", "asf", "3gp", "3g2"};
constexpr std::array<std::string_view, 9> kAudioExtensions = {"mp3", "wav", "m4a", "flac", "ogg",
                                                              "oga", "wma", "aac", "aiff"};
constexpr std::array<std::string_view, 12> kPhotoExtensions = {"jpg", "jpeg", "png",  "raw", "tiff", "gif",
                                                               "bmp", "tif",  "bmpf", "ico", "cur",  "xbm"};

// A template over the array size, so the three extension tables can have different lengths. It is
// a linear search, which is enough for lists this short.
template <size_t N>
bool containsIgnoringCase(const std::array<std::string_view, N>& list, std::string_view value)
{
    return std::any_of(list.begin(), list.end(), [&](std::string_view entry) { return platform::AsciiText::equalsIgnoringCase(entry, value); });
}

// Guards rendererSource(). As a local static it is made on first use, so it is ready even when
// another static object calls in during start-up.
std::mutex& rendererSourceMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The one renderer source shared by all items. The reference may be read or written only while
// rendererSourceMutex() is held.
KRVNMediaItem::CurrentRendererSource& rendererSource()
{
    static KRVNMediaItem::CurrentRendererSource source;
    return source;
}

} // namespace

// ----------------------------------------------------------------------------------
// Creation

KRVNMediaItem::KRVNMediaItem() = default;
KRVNMediaItem::~KRVNMediaItem() = default;

// setUri goes through mainResource, which creates the first resource, so an item made here has
// exactly one resource even when the URI is missing.
std::shared_ptr<KRVNMediaItem> KRVNMediaItem::initWithUri(const Text& uri, const Text& title)
{
    auto item = std::make_shared<KRVNMediaItem>();
    item->title_ = title;
    item->setUri(uri);
    item->shareable_ = true;
    return item;
}

std::shared_ptr<KRVNMediaItem> KRVNMediaItem::initWithUri(const Text& uri, const Text& title, int64_t duration)
{
    auto item = initWithUri(uri, title);
    // The resource that initWithUri created is the one that gets the duration; the item itself has
    // no field for it in this code.
    item->mainResource()->setDuration(duration);
    return item;
}

// Builds on initWithUri, so the item has a resource and is shareable. The type goes through
// setMediaType and not straight into the field, because that also raises the stream and container
// flags.
std::shared_ptr<KRVNMediaItem> KRVNMediaItem::initWithID(const Text& objectID, int32_t appType, int32_t mediaType)
{
    auto item = initWithUri(std::string(), std::string());
    item->objectID_ = objectID;
    item->appType_ = appType;
    item->setMediaType(mediaType);
    return item;
}

std::shared_ptr<KRVNMediaItem> KRVNMediaItem::initWithMediaItem(const KRVNMediaItem& source)
{
    auto item = std::make_shared<KRVNMediaItem>();
    item->copyFrom(source);
    return item;
}

// Replaces the state of this item with that of the source. Resources are cloned one by one, so a
// later change to a resource of one item does not reach the other.
void KRVNMediaItem::copyFrom(const KRVNMediaItem& source)
{
    resources_.clear();
    for (const Resource& resource : source.resources_) {
        if (resource) resources_.push_back(KRVNMediaItemResource::initWithMediaItemResource(*resource));
    }
    indexOfBestResource_ = source.indexOfBestResource_;
    iDeviceBestResource_ = source.iDeviceBestResource_;
    classType_ = source.classType_;
    classFriendlyName_ = source.classFriendlyName_;
    objectID_ = source.objectID_;
    parentID_ = source.parentID_;
    otherID_ = source.otherID_;
    title_ = source.title_;
    creator_ = source.creator_;
    artist_ = source.artist_;
    album_ = source.album_;
    genre_ = source.genre_;
    date_ = source.date_;
    exportedURL_ = source.exportedURL_;
    description_ = source.description_;
    longDescription_ = source.longDescription_;
    iconUri_ = source.iconUri_;
    parentIconUri_ = source.parentIconUri_;
    region_ = source.region_;
    rating_ = source.rating_;
    rights_ = source.rights_;
    descriptionDate_ = source.descriptionDate_;
    language_ = source.language_;
    // Read through the getter, which takes the source's lock, because another thread may be
    // rebuilding that text.
    didl_ = source.didl();
    // Stores the derived name, not the raw field: a name the source only worked out from its URI
    // becomes fixed in the copy and no longer follows the copy's URI.
    filename_ = source.derivedFilename();
    dbDate_ = source.dbDate_;
    errorInfo_ = source.errorInfo_;
    extras_ = source.extras_;
    isContainer_ = source.isContainer_;
    isStream_ = source.isStream_;
    isSplash_ = source.isSplash_;
    restricted_ = source.restricted_;
    loggedIn_ = source.loggedIn_;
    isLocalNetworkFile_ = source.isLocalNetworkFile_;
    isHistoryItem_ = source.isHistoryItem_;
    isIrregularItem_ = source.isIrregularItem_;
    shareable_ = source.shareable_;
    mediaType_ = source.mediaType_;
    appType_ = source.appType_;
    dbID_ = source.dbID_;
    uriOrigin_ = source.uriOrigin_;
    // These three are not carried over: the copy starts without a topic or playback options and
    // with samba type 0, whatever the source holds.
    topic_.reset();
    sambaType_ = 0;
    playbackOptions_.reset();
}

// ----------------------------------------------------------------------------------
// Archive

nlohmann::json KRVNMediaItem::encodeWithCoder() const
{
    using A = KRVNKeyedArchive;
    // The key names here and in decodeFrom must stay in step, and existing archives depend on
    // them. Fields without a key, among them the login and shareable flags, the error information
    // and the renderer's topic, are lost on archiving.
    nlohmann::json resources = nlohmann::json::array();
    for (const Resource& resource : resources_) {
        if (resource) resources.push_back(resource->encodeWithCoder());
    }
    nlohmann::json coder = nlohmann::json::object();
    coder["mediaItemResourceListKey"] = std::move(resources);
    coder["indexOfBestResourceKey"] = indexOfBestResource_;
    coder["classTypeKey"] = A::encodeText(classType_);
    coder["classFriendlyNameKey"] = A::encodeText(classFriendlyName_);
    coder["objectIDKey"] = A::encodeText(objectID_);
    coder["parentIDKey"] = A::encodeText(parentID_);
    coder["otherIDKey"] = A::encodeText(otherID_);
    coder["titleKey"] = A::encodeText(title_);
    coder["creatorKey"] = A::encodeText(creator_);
    coder["artistKey"] = A::encodeText(artist_);
    coder["albumKey"] = A::encodeText(album_);
    coder["genreKey"] = A::encodeText(genre_);
    coder["dateKey"] = encodeDate(date_);
    coder["descriptionKey"] = A::encodeText(description_);
    coder["longDescriptionKey"] = A::encodeText(longDescription_);
    coder["iconUriKey"] = A::encodeText(iconUri_);
    coder["parentIconUriKey"] = A::encodeText(parentIconUri_);
    coder["regionKey"] = A::encodeText(region_);
    coder["ratingKey"] = A::encodeText(rating_);
    coder["rightsKey"] = A::encodeText(rights_);
    coder["descriptionDateKey"] = A::encodeText(descriptionDate_);
    coder["languageKey"] = A::encodeText(language_);
    coder["didlKey"] = A::encodeText(didl());
    coder["isContainerKey"] = isContainer_;
    coder["isStreamKey"] = isStream_;
    coder["isSplashKey"] = isSplash_;
    coder["restrictedKey"] = restricted_;
    coder["localKey"] = isLocalNetworkFile_;
    coder["mediaTypeKey"] = mediaType_;
    coder["appTypeKey"] = appType_;
    // The raw field is archived, not the derived name, so an item without a name of its own still
    // derives one from its URI after decoding.
    coder["filenameKey"] = A::encodeText(filename_);
    coder["dbDateKey"] = encodeDate(dbDate_);
    coder["dbIDKey"] = dbID_;
    coder["extrasKey"] = extras_;
    coder["sambaTypeKey"] = sambaType_;
    return coder;
}

// Gives null only when the archive is no JSON object, which decodeFrom needs for its key lookups.
// Single entries of an unfit kind are dealt with there, one at a time.
std::shared_ptr<KRVNMediaItem> KRVNMediaItem::initWithCoder(const nlohmann::json& coder)
{
    if (!coder.is_object()) return nullptr;
    auto item = std::make_shared<KRVNMediaItem>();
    item->decodeFrom(coder);
    return item;
}

void KRVNMediaItem::decodeFrom(const nlohmann::json& coder)
{
    using A = KRVNKeyedArchive;
    // Decoding starts from a bare object, not from the common initialisation.
    iDeviceBestResource_ = 0;
    // Neither flag is in the archive, so an unarchived item is not logged in and not shareable,
    // unlike one made by initWithUri.
    loggedIn_ = false;
    shareable_ = false;

    Resources resources;
    if (const auto list = coder.find("mediaItemResourceListKey"); list != coder.end() && list->is_array()) {
        for (const nlohmann::json& entry : *list) {
            // Entries that do not decode to a resource are left out, so the list may end up
            // shorter than the archived array.
            if (Resource resource = KRVNMediaItemResource::initWithCoder(entry)) resources.push_back(std::move(resource));
        }
    }
    setMediaItemResourceList(std::move(resources));
    setIndexOfBestResource(A::decodeInteger(coder, "indexOfBestResourceKey"));
    setClassType(A::decodeText(coder, "classTypeKey"));
    setClassFriendlyName(A::decodeText(coder, "classFriendlyNameKey"));
    setObjectID(A::decodeText(coder, "objectIDKey"));
    setParentID(A::decodeText(coder, "parentIDKey"));
    setOtherID(A::decodeText(coder, "otherIDKey"));
    setTitle(A::decodeText(coder, "titleKey"));
    setCreator(A::decodeText(coder, "creatorKey"));
    setArtist(A::decodeText(coder, "artistKey"));
    setAlbum(A::decodeText(coder, "albumKey"));
    setGenre(A::decodeText(coder, "genreKey"));
    setDate(decodeDate(coder, "dateKey"));
    setDescription(A::decodeText(coder, "descriptionKey"));
    setLongDescription(A::decodeText(coder, "longDescriptionKey"));
    setIconUri(A::decodeText(coder, "iconUriKey"));
    setParentIconUri(A::decodeText(coder, "parentIconUriKey"));
    setRegion(A::decodeText(coder, "regionKey"));
    setRating(A::decodeText(coder, "ratingKey"));
    setRights(A::decodeText(coder, "rightsKey"));
    setDescriptionDate(A::decodeText(coder, "descriptionDateKey"));
    setLanguage(A::decodeText(coder, "languageKey"));
    setDidl(A::decodeText(coder, "didlKey"));
    setIsContainer(A::decodeBool(coder, "isContainerKey"));
    setIsStream(A::decodeBool(coder, "isStreamKey"));
    setIsSplash(A::decodeBool(coder, "isSplashKey"));
    setRestricted(A::decodeBool(coder, "restrictedKey"));
    setIsLocalNetworkFile(A::decodeBool(coder, "localKey"));
    // Runs after the stream and container flags have been set, so a stream or container type
    // raises its flag even when the archive holds false for it.
    setMediaType(static_cast<int32_t>(A::decodeInteger(coder, "mediaTypeKey")));
    setAppType(static_cast<int32_t>(A::decodeInteger(coder, "appTypeKey")));
    setFilename(A::decodeText(coder, "filenameKey"));
    setDbDate(decodeDate(coder, "dbDateKey"));
    setDbID(A::decodeInteger(coder, "dbIDKey"));
    const auto extras = coder.find("extrasKey");
    // Extras of any other JSON kind, or none at all, become an empty object, so later code can
    // look up keys in them without a check of the kind.
    setExtras(extras != coder.end() && extras->is_object() ? *extras : nlohmann::json::object());
    setSambaType(static_cast<uint64_t>(A::decodeInteger(coder, "sambaTypeKey")));
}

// ----------------------------------------------------------------------------------
// Media and app types

std::string KRVNMediaItem::stringFromMediaType(int32_t mediaType)
{
    switch (mediaType) {
    case KRVNMediaTypeVideo: return "korvanetv.mediatype.video";
    case KRVNMediaTypeAudio: return "korvanetv.mediatype.audio";
    case KRVNMediaTypePhoto: return "korvanetv.mediatype.photo";
    case KRVNMediaTypeContainer: return "korvanetv.mediatype.container";
    case KRVNMediaTypeChannel: return "korvanetv.mediatype.channel";
    case KRVNMediaTypeVideoStream: return "korvanetv.mediatype.videostream";
    case KRVNMediaTypeAudioStream: return "korvanetv.mediatype.audiostream";
    default: return "korvanetv.mediatype.unknown";
    }
}

// Compares whole texts with regard to case, so the order of the tests does not matter, although
// one type's text may begin with another's. A missing or unlisted text gives the unknown type.
int32_t KRVNMediaItem::mediaTypeFromString(const Text& text)
{
    if (!text) return KRVNMediaTypeUnknown;
    if (*text == "korvanetv.mediatype.videostream") return KRVNMediaTypeVideoStream;
    if (*text == "korvanetv.mediatype.video") return KRVNMediaTypeVideo;
    if (*text == "korvanetv.mediatype.audiostream") return KRVNMediaTypeAudioStream;
    if (*text == "korvanetv.mediatype.audio") return KRVNMediaTypeAudio;
    if (*text == "korvanetv.mediatype.photo") return KRVNMediaTypePhoto;
    return KRVNMediaTypeUnknown;
}

std::string KRVNMediaItem::stringFromAppType(int32_t appType)
{
    switch (appType) {
    case KRVNAppTypeVideoPodcasts: return "VideoPodcasts";
    case KRVNAppTypeFacebook: return "Facebook";
    case KRVNAppTypeShoutcast: return "Shoutcast";
    case KRVNAppTypeFlickr: return "Flickr";
    case KRVNAppTypeYouTube: return "YouTube";
    case KRVNAppTypePicasa: return "Picasa";
    case KRVNAppTypeIDevice: return "iDevice";
    case KRVNAppTypeLocalMediaServer: return "LocalMediaServer";
    default: return "Generic";
    }
}

int32_t KRVNMediaItem::appTypeFromString(const Text& text)
{
    if (!text) return KRVNAppTypeGeneric;
    // The names must match those of stringFromAppType letter by letter: the app type travels
    // through DIDL-Lite as an author's name and comes back through this table. A name that is not
    // listed reads as generic.
    static const std::array<std::pair<std::string_view, int32_t>, 8> names = {{
        {"VideoPodcasts", KRVNAppTypeVideoPodcasts},
        {"YouTube", KRVNAppTypeYouTube},
        {"Shoutcast", KRVNAppTypeShoutcast},
        {"iDevice", KRVNAppTypeIDevice},
        {"LocalMediaServer", KRVNAppTypeLocalMediaServer},
        {"Facebook", KRVNAppTypeFacebook},
        {"Picasa", KRVNAppTypePicasa},
        {"Flickr", KRVNAppTypeFlickr},
    }};
    for (const auto& [name, type] : names) {
        if (*text == name) return type;
    }
    return KRVNAppTypeGeneric;
}

Text KRVNMediaItem::defaultFilenameForAppType(int32_t appType)
{
    if (appType == KRVNAppTypeShoutcast) return "shoutcast.mp3";
    if (appType == KRVNAppTypeYouTube) return "youtube.mp4";
    return std::nullopt;
}

std::string KRVNMediaItem::mediaTypeString() const
{
    switch (mediaType_) {
    case KRVNMediaTypeUnknown: return "Unknown";
    case KRVNMediaTypeVideo: return "Video";
    case KRVNMediaTypeAudio: return "Audio";
    case KRVNMediaTypePhoto: return "Photo";
    case KRVNMediaTypeContainer: return "Container";
    case KRVNMediaTypeChannel: return "Channel";
    case KRVNMediaTypePerson: return "Person";
    case KRVNMediaTypeVideoStream: return "VideoStream";
    case KRVNMediaTypeAudioStream: return "AudioStream";
    default: return "None";
    }
}

// ----------------------------------------------------------------------------------
// DLNA protocol information and content types

const std::string& KRVNMediaItem::commonDLNAExtensions()
{
    static const std::string extensions = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
    return extensions;
}

namespace {

// The fourth field of written protocol information, completed with the common fields
// when it carries no flags of its own.
Text dlnaExtensionsFromProtocolInfo(const PLT_ProtocolInfo& info)
{
    // Splits the written form at its colons. "http-get:*:video/mp4:A=1" gives four parts with
    // "A=1" last; the last pass finds no colon, stores the rest and leaves the loop.
    const std::string text = info.ToString();
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // Any other count means the fields cannot be told apart, for example when a value has a colon
    // of its own, so there is no answer.
    if (parts.size() != 4) return std::nullopt;
    std::string result = parts[3];
    if (result == "*") {
        // A lone star stands for no details and is replaced entirely, whereas a field with details
        // but no flags keeps them and has the common ones appended: "A=1" becomes "A=1;" followed
        // by the common text.
        result = KRVNMediaItem::commonDLNAExtensions();
    } else if (result.find("DLNA.ORG_FLAGS") == std::string::npos) {
        result += (result.empty() ? "" : ";") + KRVNMediaItem::commonDLNAExtensions();
    }
    // Takes semicolons off both ends, so that the result can be joined to other text without
    // doubled separators: ";A=1;" becomes "A=1".
    const size_t first = result.find_first_not_of(';');
    if (first == std::string::npos) return std::string();
    const size_t last = result.find_last_not_of(';');
    return result.substr(first, last - first + 1);
}

} // namespace

Text KRVNMediaItem::dlnaExtensionsForFileAtPath(const std::string& path)
{
    return dlnaExtensionsForFileAtPath(path, std::nullopt);
}

Text KRVNMediaItem::dlnaExtensionsForFileAtPath(const std::string& path, const Text& andAlias)
{
    // The alias of the receiver only decides which of two signatures the protocol information is
    // made for; the rest of the work is the same for every receiver.
    const auto signature = KRVNReceiverFamily::traitsOf(andAlias).samsungDLNADescription
                               ? PLT_ProtocolInfo::DeviceSignature::SamsungTV
                               : PLT_ProtocolInfo::DeviceSignature::Default;
    return dlnaExtensionsFromProtocolInfo(PLT_ProtocolInfo::GetProtocolInfo(path, true, signature));
}

Text KRVNMediaItem::dlnaExtensionsForContentType(const std::string& contentType)
{
    return dlnaExtensionsFromProtocolInfo(PLT_ProtocolInfo::GetProtocolInfoFromMimeType(contentType));
}

// Asks the common lookup first and the PLT table only when that one does not know the type. The
// answer is the generic binary type when the name is missing or neither knows it, so callers test
// for that text.
std::string KRVNMediaItem::contentTypeForFilename(const Text& filename)
{
    static const std::string unknown = "application/octet-stream";
    if (!filename) return unknown;
    std::string type = KRVNCommon::GetMIMETypeForFileAtPath(*filename);
    if (type == unknown) type = PLT_MimeType::GetMimeType(*filename);
    return type;
}

// Prefers the item's own file name and goes on to the URI of the first resource only when the name
// is missing, empty or of unknown type.
std::string KRVNMediaItem::guessedContentType()
{
    if (!isEmpty(filename_)) {
        const std::string type = contentTypeForFilename(filename_);
        if (type != "application/octet-stream") return type;
    }
    // Looks at the list directly instead of calling uri(), which would add an empty resource to an
    // item that has none.
    const Text uri = resources_.empty() || !resources_.front() ? Text() : resources_.front()->uri();
    return contentTypeForFilename(uri ? Text(lastPathComponent(*uri)) : Text());
}

// ----------------------------------------------------------------------------------
// Resources

KRVNMediaItem::Resource KRVNMediaItem::mainResource()
{
    // Creates the first resource on demand, so that setters such as setUri have something to write
    // to. This is why even uri(), which only reads, cannot be const.
    if (resources_.empty()) {
        resources_.push_back(std::make_shared<KRVNMediaItemResource>());
        return resources_.front();
    }
    // Photos of a local media server come in several sizes and the largest one is wanted, wherever
    // it stands in the list. The lookup also stores its index in iDeviceBestResource_.
    if (appType_ == KRVNAppTypeLocalMediaServer && isPhoto()) {
        if (Resource resource = findResourceWithDLNASize("")) return resource;
    }
    return resources_.front();
}

void KRVNMediaItem::addResource(Resource resource)
{
    // A null pointer is logged and dropped rather than stored, since much of the code takes the
    // first entry as it comes.
    if (!resource) {
        KRVNLog(this, "WARNING: attempt to add a nil resource to media item {}", objectID_.value_or("nil"));
        return;
    }
    resources_.push_back(std::move(resource));
}

Text KRVNMediaItem::uri()
{
    const Resource main = mainResource();
    return main ? main->uri() : Text();
}

void KRVNMediaItem::setUri(const Text& uri)
{
    if (const Resource main = mainResource()) main->setUri(uri);
}

// The answer depends on the devices registered at the time of the call, so it can change between
// two calls while the item stays the same.
KRVNMediaItem::Resource KRVNMediaItem::bestResource() const
{
    return KRVNMediaFiltering::sharedKRVNMediaFiltering().bestResource(resources_);
}

KRVNMediaItem::Resource KRVNMediaItem::bestResourceForPlayerDevice(const KRVNPlayerDevice* device) const
{
    return KRVNMediaFiltering::sharedKRVNMediaFiltering().bestResource(resources_, device);
}

// Not a pure lookup: the index found is remembered in iDeviceBestResource_. When no resource fits,
// the result is null and the index remembered earlier stays.
KRVNMediaItem::Resource KRVNMediaItem::findResourceWithDLNASize(const std::string& size)
{
    const int64_t index = KRVNMediaFiltering::indexOfResource(resources_, size);
    if (index < 0 || index >= static_cast<int64_t>(resources_.size())) return nullptr;
    iDeviceBestResource_ = index;
    return resources_[static_cast<size_t>(index)];
}

// Works out the container from the content type and from the URL's extension. The content type
// decides when both agree or when there is no extension; when they differ, the extension wins, so
// a container "mp4" with a URL ending in ".mkv" gives "mkv". Without either the text is empty.
std::string KRVNMediaItem::containerForResource(const KRVNMediaItemResource& resource) const
{
    std::string container;
    if (!isEmpty(resource.contentType())) container = KRVNMediaFiltering::ContainerForMimeType(*resource.contentType());
    std::string extension;
    if (resource.uri()) {
        if (const auto path = urlPath(*resource.uri())) extension = pathExtension(*path);
    }
    if (!container.empty() && (platform::AsciiText::equalsIgnoringCase(container, extension) || extension.empty())) return container;
    return extension;
}

Text KRVNMediaItem::derivedFilename() const
{
    if (filename_) return filename_;
    const Text uri = resources_.empty() || !resources_.front() ? Text() : resources_.front()->uri();
    if (!uri) return std::nullopt;
    const auto path = urlPath(*uri);
    // A URI that is not well formed as a URL yields no name, not even the app type's default.
    if (!path) return std::nullopt;
    const std::string component = lastPathComponent(*path);
    if (!pathExtension(component).empty()) return component;
    if (Text name = defaultFilenameForAppType(appType_)) return name;
    return uri;
}

Text KRVNMediaItem::filename() { return derivedFilename(); }

// ----------------------------------------------------------------------------------
// Flags and types

void KRVNMediaItem::setParentID(const Text& parentID)
{
    parentID_ = parentID;
    if (parentID && *parentID == kSplashParentID) isSplash_ = true;
}

void KRVNMediaItem::setIsSplash(bool value) { setParentID(std::string(value ? kSplashParentID : "0")); }

void KRVNMediaItem::setMediaType(int32_t value)
{
    // The flags are only raised here, never lowered: changing the type from a stream to a plain
    // video leaves isStream_ set.
    mediaType_ = value;
    if (value == KRVNMediaTypeVideoStream || value == KRVNMediaTypeAudioStream) isStream_ = true;
    if (value == KRVNMediaTypeContainer) isContainer_ = true;
}

// Writes the field directly, so unlike setMediaType it leaves the stream and container flags
// alone.
void KRVNMediaItem::setMediaTypeFromString(const Text& text) { mediaType_ = mediaTypeFromString(text); }

void KRVNMediaItem::setMediaTypeFromFilename(const Text& filename)
{
    // A name without an extension, such as ".mp4" whose only dot comes first, gives the unknown
    // type, as does an extension that is in none of the three lists.
    const std::string extension = filename ? pathExtension(*filename) : std::string();
    if (extension.empty()) mediaType_ = KRVNMediaTypeUnknown;
    else if (isVideoExtension(extension)) mediaType_ = KRVNMediaTypeVideo;
    else if (isAudioExtension(extension)) mediaType_ = KRVNMediaTypeAudio;
    else if (isPhotoExtension(extension)) mediaType_ = KRVNMediaTypePhoto;
    else mediaType_ = KRVNMediaTypeUnknown;
}

void KRVNMediaItem::setMediaTypeFromUPnPClass(const Text& upnpClass)
{
    // Compares beginnings because classes are refined by further parts:
    // "object.item.videoItem.movie" counts as video. Whether the result is the stream or the plain
    // type depends on isStream_, which must therefore be set before this call.
    const std::string text = upnpClass.value_or("");
    if (text.starts_with("object.item.videoItem")) mediaType_ = isStream_ ? KRVNMediaTypeVideoStream : KRVNMediaTypeVideo;
    else if (text.starts_with("object.item.imageItem")) mediaType_ = KRVNMediaTypePhoto;
    else if (text.starts_with("object.item.audioItem")) mediaType_ = isStream_ ? KRVNMediaTypeAudioStream : KRVNMediaTypeAudio;
    else if (text.starts_with("object.container")) mediaType_ = KRVNMediaTypeContainer;
    else mediaType_ = KRVNMediaTypeUnknown;
}

bool KRVNMediaItem::isVideoExtension(const std::string& extension) { return containsIgnoringCase(kVideoExtensions, extension); }
bool KRVNMediaItem::isAudioExtension(const std::string& extension) { return containsIgnoringCase(kAudioExtensions, extension); }
bool KRVNMediaItem::isPhotoExtension(const std::string& extension) { return containsIgnoringCase(kPhotoExtensions, extension); }

bool KRVNMediaItem::arrayContainsString(const std::vector<std::string>& array, const std::string& string,
                                        bool caseInsensitive)
{
    return std::any_of(array.begin(), array.end(), [&](const std::string& entry) {
        return caseInsensitive ? platform::AsciiText::equalsIgnoringCase(entry, string) : entry == string;
    });
}

bool KRVNMediaItem::isLikeMediaItem(const KRVNMediaItem& item) const
{
    // Two items without an ID can still be alike, but one without an ID is never like one that has
    // an ID, even an empty one. App type and media type must agree as well, since the same ID may
    // occur in different services.
    const bool bothWithout = !objectID_ && !item.objectID_;
    const bool equal = objectID_ && item.objectID_ && *objectID_ == *item.objectID_;
    if (!bothWithout && !equal) return false;
    return appType_ == item.appType_ && mediaType_ == item.mediaType_;
}

std::string KRVNMediaItem::shortDateString() const
{
    if (!date_) return "";
    const std::time_t time = std::chrono::system_clock::to_time_t(*date_);
    std::tm parts{};
    // localtime_r writes into the caller's own structure, so threads that format dates at the same
    // time do not disturb each other as they could with localtime.
    if (!::localtime_r(&time, &parts)) return "";
    char buffer[64];
    // strftime returns 0 when the text does not fit, and the result is then an empty string. The
    // length is passed on explicitly, since the buffer's content is unspecified in that case.
    const size_t length = std::strftime(buffer, sizeof buffer, "%x", &parts);
    return std::string(buffer, length);
}

std::string KRVNMediaItem::description()
{
    return fmt::format("'{}' '{}' '{}'", objectID_.value_or("(null)"), title_.value_or("(null)"),
                       uri().value_or("(null)"));
}

void KRVNMediaItem::print()
{
    const auto text = [](const Text& value) { return value.value_or("(null)"); };
    KRVNLog(this, "isContainer: {}", isContainer_ ? "YES" : "NO");
    KRVNLog(this, "restricted: {}", restricted_ ? "YES" : "NO");
    KRVNLog(this, "class: {} ({})", text(classType_), text(classFriendlyName_));
    KRVNLog(this, "objectID: {}", text(objectID_));
    KRVNLog(this, "parentID: {}", text(parentID_));
    KRVNLog(this, "title: {}", text(title_));
    KRVNLog(this, "creator: {}", text(creator_));
    KRVNLog(this, "date: {}", shortDateString());
    KRVNLog(this, "artist: {}", text(artist_));
    KRVNLog(this, "album: {}", text(album_));
    KRVNLog(this, "genre: {}", text(genre_));
    KRVNLog(this, "description: {}", text(description_));
    KRVNLog(this, "longDescription: {}", text(longDescription_));
    KRVNLog(this, "iconUri: {}", text(iconUri_));
    KRVNLog(this, "mediaType: {} appType: {}", mediaTypeString(), stringFromAppType(appType_));
    for (size_t i = 0; i < resources_.size(); ++i) {
        const Resource& resource = resources_[i];
        // Skips an empty entry but keeps counting, so the number in the log is the resource's real
        // position in the list.
        if (!resource) continue;
        KRVNLog(this, "resource {} uri: {}", i, text(resource->uri()));
        KRVNLog(this, "resource {} duration: {} size: {} bitrate: {}", i, resource->duration(), resource->size(),
                resource->bitrate());
        KRVNLog(this, "resource {} resolution: {} protection: {}", i, text(resource->resolution()),
                text(resource->protection()));
        KRVNLog(this, "resource {} protocolInfo: {}:{}:{}:{}", i, text(resource->protocol()), text(resource->mask()),
                text(resource->contentType()), text(resource->extra()));
        KRVNLog(this, "resource {} DLNA_PN: {} codec: {}", i, text(resource->DLNA_PN()),
                resource->codec() ? resource->codec()->serverString() : std::string("(null)"));
    }
    KRVNLog(this, "didl: {}", text(didl()));
}

// ----------------------------------------------------------------------------------
// DIDL-Lite

KRVNMediaItem::Text KRVNMediaItem::didl() const
{
    // Returns a copy made under the lock, so the caller's text stays valid while another thread
    // replaces the cached one.
    std::lock_guard lock(didlLock_);
    return didl_;
}

void KRVNMediaItem::setDidl(Text value)
{
    std::lock_guard lock(didlLock_);
    didl_ = std::move(value);
}

void KRVNMediaItem::setCurrentRendererSource(CurrentRendererSource source)
{
    std::lock_guard lock(rendererSourceMutex());
    rendererSource() = std::move(source);
}

KRVNMediaItem::Renderer KRVNMediaItem::currentRenderer()
{
    // Copies the source under the lock but calls it after the lock is released. The callback can
    // thus take its time or set a new source without blocking on this mutex. With no source set
    // there is no renderer.
    CurrentRendererSource source;
    {
        std::lock_guard lock(rendererSourceMutex());
        source = rendererSource();
    }
    return source ? source() : nullptr;
}

// Fills a media object from the item, writes it as DIDL-Lite and caches the text. It can also
// change the item: a missing resource is created, and an unknown media type is set from the UPnP
// class.
std::string KRVNMediaItem::getDidlForURI(const Text& uri, const KRVNMediaRendererInfo* mediaRenderer)
{
    // For items of a local media server, a text that is already there is returned as it is,
    // whatever URI and renderer are passed in. Call updateDidl to have it built anew.
    if (appType_ == KRVNAppTypeLocalMediaServer) {
        if (Text cached = didl()) return *cached;
    }
    // Held to the end, so builds do not overlap. The getter above takes the same lock and must be
    // finished by now, and the code below has to use didl_ directly instead of didl() or
    // setDidl().
    std::lock_guard lock(didlLock_);

    PLT_MediaObject object;
    PLT_MediaItemResource resource;
    // Collects one bit for each optional field that gets filled in and is handed to ToDidl at the
    // end. A new optional field needs both its value and its bit.
    uint32_t mask = PLT_MediaObject::kMaskResource | PLT_MediaObject::kMaskAuthor | PLT_MediaObject::kMaskGenre;
    object.m_Restricted = restricted_;
    object.m_Title = title_.value_or("");
    if (creator_) {
        object.m_Creator = *creator_;
        mask |= PLT_MediaObject::kMaskCreator;
    }
    if (album_) {
        object.m_Album = *album_;
        mask |= PLT_MediaObject::kMaskAlbum;
    }
    if (genre_) object.m_Genres.push_back(*genre_);
    // An item with a creator but no artist names the creator in both places; the artist wins when
    // both are known.
    if (artist_ || creator_) {
        object.m_Artists.push_back({artist_ ? *artist_ : *creator_, ""});
        mask |= PLT_MediaObject::kMaskArtist;
    }
    // "_" separates the media type from the id, so the id's own ones are escaped.
    object.m_ObjectID = stringFromMediaType(mediaType_) + "_" + platform::AsciiText::replacingAll(objectID_.value_or(""), "_", "\\_");
    object.m_ParentID = parentID_.value_or("0");
    // Carries the app type as an author with a role of its own, which readPLT_MediaObject looks
    // for to restore it.
    object.m_Authors.push_back({stringFromAppType(appType_), "ServiceType"});
    if ((mediaType_ == KRVNMediaTypeAudio || mediaType_ == KRVNMediaTypeAudioStream) && iconUri_) {
        object.m_AlbumArts.push_back({*iconUri_, ""});
        mask |= PLT_MediaObject::kMaskAlbumArtURI;
    }
    if (classType_) {
        object.m_ClassType = *classType_;
    } else {
        // Without a class of its own, the item gets the one that fits its file name. An unknown
        // media type is then settled from that class, which has to happen before the duration test
        // below asks for the type.
        object.m_ClassType = PLT_MediaObject::GetUPnPClass(filename().value_or(""));
        if (mediaType_ == KRVNMediaTypeUnknown) setMediaTypeFromUPnPClass(object.m_ClassType);
    }

    // The serialiser escapes the URL once, which is what an XML reader undoes: the
    // television reads back exactly the URL it was given.
    resource.m_Uri = uri.value_or("");

    const Resource main = mainResource();
    const Text contentType = main->contentType();
    const Text dlnaPN = main->DLNA_PN();
    // From the most to the least exact source: content type with DLNA profile, content type alone,
    // file name. The first case joins the four fields by hand, with the profile text as the last
    // one; the other two leave that to PLT_ProtocolInfo.
    if (!isEmpty(contentType) && !isEmpty(dlnaPN)) {
        resource.m_ProtocolInfo = PLT_ProtocolInfo("http-get:*:" + *contentType + ":" + *dlnaPN);
    } else if (!isEmpty(contentType)) {
        resource.m_ProtocolInfo = PLT_ProtocolInfo::GetProtocolInfoFromMimeType(*contentType);
    } else {
        resource.m_ProtocolInfo = PLT_ProtocolInfo::GetProtocolInfo(filename().value_or(""));
    }

    if (mediaType_ != KRVNMediaTypePhoto && main->duration() > 0) {
        // The minimum is taken in 64 bits before the cast, so a huge duration is cut to one below
        // kNotGiven; it can neither wrap around in the 32-bit field nor equal that value.
        resource.m_Duration = static_cast<uint32_t>(
            std::min<int64_t>(main->duration(), PLT_MediaItemResource::kNotGiven - 1));
        mask |= PLT_MediaObject::kMaskResDuration;
    } else if (mediaRenderer) {
        // Televisions that refuse items without a duration get a long fixed one.
        const std::shared_ptr<KRVNRendererDevice> device = mediaRenderer->rendererDevice();
        // Photos and items of unknown length arrive here. A renderer without a device, or a
        // receiver family whose value is 0, leaves the duration out of the document.
        const int fixed = device ? KRVNReceiverFamily::traitsOf(device->alias()).fixedItemDurationSec : 0;
        if (fixed != 0) {
            resource.m_Duration = static_cast<uint32_t>(fixed);
            mask |= PLT_MediaObject::kMaskResDuration;
        }
    }

    object.m_Resources.push_back(std::move(resource));
    std::string document = PLT_Didl::Header() + object.ToDidl(mask) + PLT_Didl::Footer();
    // Drops the semicolon that stands directly before the closing quote of a tag's last attribute,
    // for renderers with this workaround enabled. The cached text below is the changed one.
    if (mediaRenderer && mediaRenderer->isWorkaroundEnabled("NoSemicolonInProtocolInfo"))
        document = platform::AsciiText::replacingAll(std::move(document), ";\">", "\">");
    // The cache does not record the URI or renderer it was built for: getDidl later returns this
    // text for any renderer until it is cleared or replaced.
    didl_ = document;
    return document;
}

std::string KRVNMediaItem::getDidl()
{
    // The getter's lock is released again before getDidlForURI takes it; holding it across the
    // call would mean locking it twice in one thread.
    if (Text cached = didl()) return *cached;
    const Renderer renderer = currentRenderer();
    return getDidlForURI(uri(), renderer.get());
}

void KRVNMediaItem::updateDidl()
{
    // Clearing first is what forces the new build, because getDidl returns a cached text
    // unchanged.
    setDidl(std::nullopt);
    getDidl();
}

// ----------------------------------------------------------------------------------
// Reading DIDL-Lite

// One pass: a pattern matcher that backtracks recursively runs out of stack on a few tens of
// kilobytes. A match lies within one line, the first where one exists; there it runs from
// the line's first "<res" to its last "</res>", and the capture starts after the last ">"
// that leaves it one character at least and "<res" one character before that ">".
std::optional<std::string> KRVNMediaItem::resourceTextToEscape(std::string_view text)
{
    for (size_t lineStart = 0; lineStart < text.size();) {
        size_t lineEnd = text.find_first_of("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        // Steps over the line break. For the last line this gives size + 1, which ends the loop; a
        // "\r\n" pair only produces an empty line that does not match.
        lineStart = lineEnd + 1;
        const size_t open = line.find("<res");
        if (open == std::string_view::npos) continue;
        const size_t close = line.rfind("</res>");
        // The smallest match needs four characters for the opening, one more, the ">" and one
        // captured character, which is seven before the closing tag may start.
        if (close == std::string_view::npos || close < open + 7) continue;
        // Starting at close - 2 leaves at least one character between the ">" and the closing tag.
        // With the opening at 0, the ">" at 6 and the closing tag at 10, the search starts at 8,
        // finds 6 and captures the three characters 7 to 9.
        const size_t gt = line.rfind('>', close - 2);
        if (gt == std::string_view::npos || gt < open + 5) continue;
        return std::string(line.substr(gt + 1, close - gt - 1));
    }
    return std::nullopt;
}

// The result is never null: missing metadata, or metadata that does not parse, gives an empty
// item, so callers must look at its fields to see whether anything was read. Of several objects
// only the first is used.
std::shared_ptr<KRVNMediaItem> KRVNMediaItem::initWithMetadata(const Text& metadata)
{
    if (metadata) {
        std::string text = *metadata;
        // Some services put raw "&" into the res URL of their metadata; escape it so that
        // the document parses.
        if (text.find("YouTube</upnp:author>") != std::string::npos) {
            if (const auto url = resourceTextToEscape(text)) {
                // The captured text is never empty, so there is always something definite to
                // search for. Each occurrence of it in the document is replaced, not just the one
                // in the resource.
                text = platform::AsciiText::replacingAll(std::move(text), *url,
                                                         platform::AsciiText::replacingAll(*url, "&", "&amp;"));
            }
        }
        std::vector<PLT_MediaObject> objects;
        if (PLT_Didl::FromDidl(text, objects) && !objects.empty()) return initWithPLT_MediaObject(objects.front());
        KRVNLog(KRVNLogClass<KRVNMediaItem>(), "WARNING: metadata is no DIDL-Lite document with an object");
    }
    return std::make_shared<KRVNMediaItem>();
}

std::shared_ptr<KRVNMediaItem> KRVNMediaItem::initWithPLT_MediaObject(const PLT_MediaObject& object)
{
    return initWithPLT_MediaObject(object, true);
}

std::shared_ptr<KRVNMediaItem> KRVNMediaItem::initWithPLT_MediaObject(const PLT_MediaObject& object, bool setDidl)
{
    auto item = std::make_shared<KRVNMediaItem>();
    item->readPLT_MediaObject(object, setDidl);
    return item;
}

// Meant for a newly made item: resources are appended to the list, and artist and genre keep their
// old value when the object has none. Later steps depend on earlier ones, as the icon needs both
// the media type and the resources.
void KRVNMediaItem::readPLT_MediaObject(const PLT_MediaObject& object, bool setDidl)
{
    if (!object.m_Artists.empty()) artist_ = object.m_Artists.front().name;
    if (!object.m_Genres.empty()) genre_ = object.m_Genres.front();
    album_ = object.m_Album;
    for (const PLT_MediaItemResource& resource : object.m_Resources)
        resources_.push_back(KRVNMediaItemResource::initWithPLT_MediaItemResource(resource));
    isContainer_ = object.m_ClassType.starts_with("object.container");
    restricted_ = object.m_Restricted;
    classType_ = object.m_ClassType;
    classFriendlyName_ = object.m_ClassName;

    const std::string& id = object.m_ObjectID;
    const size_t underscore = id.find('_');
    // Recognises IDs written by getDidlForURI. The first "_" ends the type text, and the rest has
    // its escapes undone: a type text followed by "_a\_b" gives the ID "a_b". IDs from elsewhere
    // are kept unchanged, and the type comes from the UPnP class.
    if (id.starts_with("korvanetv.mediatype") && underscore != std::string::npos) {
        objectID_ = platform::AsciiText::replacingAll(id.substr(underscore + 1), "\\_", "_");
        setMediaTypeFromString(id.substr(0, underscore));
    } else {
        objectID_ = id;
        setMediaTypeFromUPnPClass(classType_);
    }
    setParentID(object.m_ParentID);
    title_ = object.m_Title;

    date_.reset();
    if (!object.m_Date.empty()) {
        std::vector<std::string_view> parts;
        std::string_view rest = object.m_Date;
        // Cuts the date at its dashes; the remainder after the last dash is added below the loop,
        // so a text without dashes gives one part.
        for (size_t dash; (dash = rest.find('-')) != std::string_view::npos; rest.remove_prefix(dash + 1))
            parts.push_back(rest.substr(0, dash));
        parts.push_back(rest);
        // Only three parts count as year, month and day. For "2021-03-05T10:00:00" the last part
        // is "05T10:00:00", of which leadingInt takes 5, so the time of day is dropped.
        if (parts.size() == 3) date_ = localMidnight(leadingInt(parts[0]), leadingInt(parts[1]), leadingInt(parts[2]));
    }

    description_ = object.m_Description;
    longDescription_ = object.m_LongDescription;
    region_ = object.m_Region;
    rating_ = object.m_Rating;
    rights_ = object.m_Rights;
    descriptionDate_ = object.m_DescriptionDate;
    language_ = object.m_Language;
    parentIconUri_.reset();
    // The parameter hides the method of the same name in this function, so the field is written
    // directly. When it is false the item has no cached text, and getDidl builds one on first use.
    if (setDidl) didl_ = object.m_Didl;

    iconUri_ = object.m_IconUri;
    // An object without an icon gets one by type. A photo uses its album art or itself when it has
    // at most one resource, and otherwise the resource found for the thumbnail size; audio uses
    // its album art. Other types stay without an icon.
    if (object.m_IconUri.empty()) {
        Text fallback;
        if (!object.m_AlbumArts.empty() && !object.m_AlbumArts.front().uri.empty())
            fallback = object.m_AlbumArts.front().uri;
        iconUri_.reset();
        if (isPhoto()) {
            if (resources_.size() < 2) {
                iconUri_ = fallback ? fallback : (resources_.empty() ? Text() : resources_.front()->uri());
            } else if (const Resource thumbnail = findResourceWithDLNASize("TN")) {
                iconUri_ = thumbnail->uri();
            }
        } else if (isAudio()) {
            iconUri_ = fallback;
        }
    }

    // The album stands in for a missing creator. When both are empty, the field holds an empty
    // text and not an absent one, so a later getDidlForURI still writes a creator.
    creator_ = object.m_Creator.empty() ? object.m_Album : object.m_Creator;
    // Restores the app type from the author entry that getDidlForURI adds. Only local media server
    // items become shareable; if several entries have this role the last one counts, and with none
    // the item keeps its initial values.
    for (const PLT_MediaObject::PersonRole& author : object.m_Authors) {
        if (author.role != "ServiceType") continue;
        appType_ = appTypeFromString(author.name);
        shareable_ = appType_ == KRVNAppTypeLocalMediaServer;
    }
}
