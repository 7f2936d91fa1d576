#pragma once

#include "KRVNModel/KRVNMediaType.h"
#include "KRVNModel/MediaItems/KRVNAppType.h"
#include "KRVNModel/MediaItems/KRVNMediaItemResource.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class KRVNMediaRendererInfo;
class KRVNPlaybackOptions;
class KRVNPlayerDevice;
class PLT_MediaObject;

// One playable thing (a video file, a live stream such as the mirror stream, a photo, a
// piece of audio): descriptive fields in the manner of UPnP ContentDirectory objects, a
// media type, the kind of source it came from (its app type), flags, and an ordered list
// of resources with the main resource first. It writes the DIDL-Lite document that a
// DLNA television receives with SetAVTransportURI and reads one back.
//
// A plain value-like object: only the DIDL-Lite writer and the `didl` field take the
// item's own lock; everything else is the owner's to serialise.
class KRVNMediaItem : public std::enable_shared_from_this<KRVNMediaItem> {
public:
    using Text = std::optional<std::string>;
    using Date = std::chrono::system_clock::time_point;
    using Resource = std::shared_ptr<KRVNMediaItemResource>;
    using Resources = std::vector<Resource>;
    using Renderer = std::shared_ptr<KRVNMediaRendererInfo>;
    // Answers the renderer of the selected television (the controller wrapper installs it).
    using CurrentRendererSource = std::function<Renderer()>;

    static constexpr const char* kSplashParentID = "korvanetv.splash";

    // The common initialisation: no resources, not restricted, logged in, not shareable,
    // best-resource indexes -1, no flags.
    KRVNMediaItem();
    virtual ~KRVNMediaItem();
    KRVNMediaItem(const KRVNMediaItem&) = delete;
    KRVNMediaItem& operator=(const KRVNMediaItem&) = delete;

    // One resource holding the URI as given (no percent-encoding); shareable.
    static std::shared_ptr<KRVNMediaItem> initWithUri(const Text& uri, const Text& title);
    // The same with the main resource's duration in seconds.
    static std::shared_ptr<KRVNMediaItem> initWithUri(const Text& uri, const Text& title, int64_t duration);
    // An item with one resource of URI "", the object id, the app type and the media type.
    static std::shared_ptr<KRVNMediaItem> initWithID(const Text& objectID, int32_t appType, int32_t mediaType);
    // The copy a playlist holds: resources copied; a derived file name becomes a stored
    // one; topic, sambaType and playbackOptions are not copied.
    static std::shared_ptr<KRVNMediaItem> initWithMediaItem(const KRVNMediaItem& item);
    // The first object of a DIDL-Lite document; an empty item (no resources, every field
    // absent) for a text that is absent, not DIDL-Lite or holds no object.
    // Metadata of a YouTube item ("YouTube</upnp:author>") may carry a raw "&" in its res
    // URL; the URL is escaped before the document is parsed.
    static std::shared_ptr<KRVNMediaItem> initWithMetadata(const Text& metadata);
    // The res URL that gets escaped: what the pattern "<res.+>(.+)</res>" captures (the dot
    // matching anything but a line end), found in one pass over the text; none without a match.
    static std::optional<std::string> resourceTextToEscape(std::string_view metadata);
    static std::shared_ptr<KRVNMediaItem> initWithPLT_MediaObject(const PLT_MediaObject& object);
    // setDidl: also keep the document the object was read from in `didl`.
    static std::shared_ptr<KRVNMediaItem> initWithPLT_MediaObject(const PLT_MediaObject& object, bool setDidl);

    // Keyed archive as JSON ("mediaItemResourceListKey" … "sambaTypeKey").
    nlohmann::json encodeWithCoder() const;
    // Null for a value that is not an archive object. Decoding goes through the setters,
    // so the splash flag decides the parent id; iDeviceBestResource reads 0 and loggedIn
    // and shareable false afterwards.
    static std::shared_ptr<KRVNMediaItem> initWithCoder(const nlohmann::json& coder);

    // --- Media and app types ---
    static std::string stringFromMediaType(int32_t mediaType);
    static int32_t mediaTypeFromString(const Text& text);
    static std::string stringFromAppType(int32_t appType);
    static int32_t appTypeFromString(const Text& text);
    static Text defaultFilenameForAppType(int32_t appType);

    // --- DLNA protocol information and content types ---
    static const std::string& commonDLNAExtensions();
    static Text dlnaExtensionsForFileAtPath(const std::string& path);
    // "SamsungTV" as alias takes the Samsung variant of the DLNA profile table.
    static Text dlnaExtensionsForFileAtPath(const std::string& path, const Text& andAlias);
    static Text dlnaExtensionsForContentType(const std::string& contentType);
    // Never empty: "application/octet-stream" for an absent or unknown name.
    static std::string contentTypeForFilename(const Text& filename);
    std::string guessedContentType();

    // --- Resources ---
    // The first resource; one is created (empty) when there is none. A photo of a local
    // media server answers its resource of the largest DLNA size.
    Resource mainResource();
    void addResource(Resource resource);
    int64_t itemResourcesCount() const { return static_cast<int64_t>(resources_.size()); }
    const Resources& resourceList() const { return resources_; }
    const Resources& mediaItemResourceList() const { return resources_; }
    void setMediaItemResourceList(Resources resources) { resources_ = std::move(resources); }
    Text uri();
    void setUri(const Text& uri);
    Resource bestResource() const;
    Resource bestResourceForPlayerDevice(const KRVNPlayerDevice* device) const;
    // The resource of that DLNA image size ("LRG", "MED", "SM", "TN", or "" for the
    // largest); its index is kept in iDeviceBestResource. Null for an item without resources.
    Resource findResourceWithDLNASize(const std::string& size);
    // The container of the resource by its content type, else its URL's extension.
    std::string containerForResource(const KRVNMediaItemResource& resource) const;

    // The stored file name, else the last component of the URI's path when it has an
    // extension, else the app type's default file name, else the whole URI. Absent for
    // an absent URI or one that is no URL.
    Text filename();
    void setFilename(Text value) { filename_ = std::move(value); }
    const Text& storedFilename() const { return filename_; }

    // --- Flags and types ---
    void setParentID(const Text& parentID);
    const Text& parentID() const { return parentID_; }
    void setIsSplash(bool value);
    bool isSplash() const { return isSplash_; }
    // 257 and 258 also set the stored stream flag, 8 the container flag.
    void setMediaType(int32_t value);
    int32_t mediaType() const { return mediaType_; }
    void setMediaTypeFromString(const Text& text);
    void setMediaTypeFromFilename(const Text& filename);
    void setMediaTypeFromUPnPClass(const Text& upnpClass);
    static bool isVideoExtension(const std::string& extension);
    static bool isAudioExtension(const std::string& extension);
    static bool isPhotoExtension(const std::string& extension);
    static bool arrayContainsString(const std::vector<std::string>& array, const std::string& string,
                                    bool caseInsensitive = true);
    // Answered from the media type (257 or 258), not from the stored flag.
    bool isStream() const { return mediaType_ == KRVNMediaTypeVideoStream || mediaType_ == KRVNMediaTypeAudioStream; }
    bool isVideo() const { return mediaType_ == KRVNMediaTypeVideo || mediaType_ == KRVNMediaTypeVideoStream; }
    bool isAudio() const { return mediaType_ == KRVNMediaTypeAudio || mediaType_ == KRVNMediaTypeAudioStream; }
    bool isPhoto() const { return mediaType_ == KRVNMediaTypePhoto; }
    std::string mediaTypeString() const;
    // Alike: both without object id or with equal ones, and equal app and media types.
    bool isLikeMediaItem(const KRVNMediaItem& item) const;
    std::string shortDateString() const;
    // "'objectID' 'title' 'uri'".
    std::string description();
    // Writes every field, then the DIDL-Lite document, to the log.
    void print();

    // --- DIDL-Lite ---
    // The document for the URL, shaped for the renderer's television (null: no
    // workarounds, no family durations); also kept in `didl`. Local-media-server items
    // keep their first document.
    std::string getDidlForURI(const Text& uri, const KRVNMediaRendererInfo* mediaRenderer);
    // `didl`, written first for the item's URI and the current renderer when there is none.
    std::string getDidl();
    void updateDidl();
    Text didl() const;
    void setDidl(Text value);
    static void setCurrentRendererSource(CurrentRendererSource source);
    static Renderer currentRenderer();

    // --- Plain properties ---
    int64_t indexOfBestResource() const { return indexOfBestResource_; }
    void setIndexOfBestResource(int64_t value) { indexOfBestResource_ = value; }
    int64_t iDeviceBestResource() const { return iDeviceBestResource_; }
    void setIDeviceBestResource(int64_t value) { iDeviceBestResource_ = value; }
    const Text& classType() const { return classType_; }
    void setClassType(Text value) { classType_ = std::move(value); }
    const Text& classFriendlyName() const { return classFriendlyName_; }
    void setClassFriendlyName(Text value) { classFriendlyName_ = std::move(value); }
    const Text& objectID() const { return objectID_; }
    void setObjectID(Text value) { objectID_ = std::move(value); }
    const Text& otherID() const { return otherID_; }
    void setOtherID(Text value) { otherID_ = std::move(value); }
    const Text& title() const { return title_; }
    void setTitle(Text value) { title_ = std::move(value); }
    const Text& creator() const { return creator_; }
    void setCreator(Text value) { creator_ = std::move(value); }
    const Text& artist() const { return artist_; }
    void setArtist(Text value) { artist_ = std::move(value); }
    const Text& album() const { return album_; }
    void setAlbum(Text value) { album_ = std::move(value); }
    const Text& genre() const { return genre_; }
    void setGenre(Text value) { genre_ = std::move(value); }
    const std::optional<Date>& date() const { return date_; }
    void setDate(std::optional<Date> value) { date_ = value; }
    const Text& exportedURL() const { return exportedURL_; }
    void setExportedURL(Text value) { exportedURL_ = std::move(value); }
    // The stored description (description() answers the debug text).
    const Text& itemDescription() const { return description_; }
    void setDescription(Text value) { description_ = std::move(value); }
    const Text& longDescription() const { return longDescription_; }
    void setLongDescription(Text value) { longDescription_ = std::move(value); }
    const Text& iconUri() const { return iconUri_; }
    void setIconUri(Text value) { iconUri_ = std::move(value); }
    const Text& parentIconUri() const { return parentIconUri_; }
    void setParentIconUri(Text value) { parentIconUri_ = std::move(value); }
    const Text& region() const { return region_; }
    void setRegion(Text value) { region_ = std::move(value); }
    const Text& rating() const { return rating_; }
    void setRating(Text value) { rating_ = std::move(value); }
    const Text& rights() const { return rights_; }
    void setRights(Text value) { rights_ = std::move(value); }
    const Text& descriptionDate() const { return descriptionDate_; }
    void setDescriptionDate(Text value) { descriptionDate_ = std::move(value); }
    const Text& language() const { return language_; }
    void setLanguage(Text value) { language_ = std::move(value); }
    const Text& topic() const { return topic_; }
    void setTopic(Text value) { topic_ = std::move(value); }
    int32_t uriOrigin() const { return uriOrigin_; }
    void setUriOrigin(int32_t value) { uriOrigin_ = value; }
    bool isContainer() const { return isContainer_; }
    void setIsContainer(bool value) { isContainer_ = value; }
    // The stored stream flag (set by setMediaType, read by setMediaTypeFromUPnPClass).
    bool isStreamFlag() const { return isStream_; }
    void setIsStream(bool value) { isStream_ = value; }
    bool isHistoryItem() const { return isHistoryItem_; }
    void setIsHistoryItem(bool value) { isHistoryItem_ = value; }
    bool isIrregularItem() const { return isIrregularItem_; }
    void setIsIrregularItem(bool value) { isIrregularItem_ = value; }
    bool isLocalNetworkFile() const { return isLocalNetworkFile_; }
    void setIsLocalNetworkFile(bool value) { isLocalNetworkFile_ = value; }
    bool restricted() const { return restricted_; }
    void setRestricted(bool value) { restricted_ = value; }
    bool loggedIn() const { return loggedIn_; }
    void setLoggedIn(bool value) { loggedIn_ = value; }
    bool shareable() const { return shareable_; }
    void setShareable(bool value) { shareable_ = value; }
    int32_t appType() const { return appType_; }
    void setAppType(int32_t value) { appType_ = value; }
    const std::optional<Date>& dbDate() const { return dbDate_; }
    void setDbDate(std::optional<Date> value) { dbDate_ = value; }
    int64_t dbID() const { return dbID_; }
    void setDbID(int64_t value) { dbID_ = value; }
    const Text& errorInfo() const { return errorInfo_; }
    void setErrorInfo(Text value) { errorInfo_ = std::move(value); }
    // Free-form extras: a JSON object, or null when none.
    const nlohmann::json& extras() const { return extras_; }
    void setExtras(nlohmann::json value) { extras_ = std::move(value); }
    uint64_t sambaType() const { return sambaType_; }
    void setSambaType(uint64_t value) { sambaType_ = value; }
    // The options of the playback request; the model only stores them.
    const std::shared_ptr<KRVNPlaybackOptions>& playbackOptions() const { return playbackOptions_; }
    void setPlaybackOptions(std::shared_ptr<KRVNPlaybackOptions> value) { playbackOptions_ = std::move(value); }

protected:
    // Field-by-field copy of another item (the copying initialiser's work).
    void copyFrom(const KRVNMediaItem& source);
    // Decodes the archive's keys into this item through the setters.
    void decodeFrom(const nlohmann::json& coder);

private:
    void readPLT_MediaObject(const PLT_MediaObject& object, bool setDidl);
    // The file name without creating a main resource.
    Text derivedFilename() const;

    Resources resources_;
    int64_t indexOfBestResource_ = -1;
    int64_t iDeviceBestResource_ = -1;
    Text classType_;
    Text classFriendlyName_;
    Text objectID_;
    Text parentID_;
    Text otherID_;
    Text title_;
    Text creator_;
    Text artist_;
    Text album_;
    Text genre_;
    std::optional<Date> date_;
    Text exportedURL_;
    Text description_;
    Text longDescription_;
    Text iconUri_;
    Text parentIconUri_;
    Text region_;
    Text rating_;
    Text rights_;
    Text descriptionDate_;
    Text language_;
    Text topic_;
    Text didl_;
    int32_t uriOrigin_ = 0;
    bool isContainer_ = false;
    bool isStream_ = false;
    bool isSplash_ = false;
    bool isHistoryItem_ = false;
    bool isIrregularItem_ = false;
    bool isLocalNetworkFile_ = false;
    bool restricted_ = false;
    bool loggedIn_ = true;
    bool shareable_ = false;
    int32_t mediaType_ = 0;
    int32_t appType_ = 0;
    Text filename_;
    std::optional<Date> dbDate_;
    int64_t dbID_ = 0;
    Text errorInfo_;
    nlohmann::json extras_;
    uint64_t sambaType_ = 0;
    std::shared_ptr<KRVNPlaybackOptions> playbackOptions_;

    // The writer's lock: concurrent writers of one item are serialised and a reader of
    // `didl` never sees a half-built value.
    mutable std::recursive_mutex didlLock_;
};
