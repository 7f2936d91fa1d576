#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class KRVNMediaItem;
class KRVNMediaItemList;
class KRVNMediaPlayList;
class KRVNMediaPlaylistDelegate;
class KRVNMediaRendererInfo;
class KRVNPlaybackOptions;
class KRVNRendererDevice;

// The renderer's one road into the media model: every question the renderer control asks
// of a media item, an item list or a playlist goes through the object installed here, so
// that the renderer holds items, lists and playlists only as opaque shared pointers.
//
// Every call accepts null objects and answers them with the empty value (0, false, none).
// Until another model is installed, the model over the media-item classes answers.
class KRVNRendererMediaModel {
public:
    using Item = std::shared_ptr<KRVNMediaItem>;
    using List = std::shared_ptr<KRVNMediaItemList>;
    using PlayList = std::shared_ptr<KRVNMediaPlayList>;
    // Hears the playlist's reports that it has prepared an item; held weakly.
    using Delegate = std::weak_ptr<KRVNMediaPlaylistDelegate>;

    virtual ~KRVNRendererMediaModel() = default;

    // The installed model, else the model over the media-item classes (never null).
    static std::shared_ptr<KRVNRendererMediaModel> current();
    static void install(std::shared_ptr<KRVNRendererMediaModel> model);

    // --- Items ---
    virtual int32_t mediaType(const Item& item) const = 0;
    virtual bool isSplash(const Item& item) const = 0;
    virtual bool isLocalNetworkFile(const Item& item) const = 0;
    virtual std::optional<std::string> title(const Item& item) const = 0;
    // The main resource's play length in whole seconds, and whether it goes through the
    // local HLS proxy.
    virtual int64_t mainResourceDuration(const Item& item) const = 0;
    virtual void setMainResourceDuration(const Item& item, int64_t seconds) = 0;
    virtual bool mainResourceIsHLSProxy(const Item& item) const = 0;
    virtual std::shared_ptr<KRVNPlaybackOptions> playbackOptions(const Item& item) const = 0;
    // An item read from a television's DIDL-Lite metadata, marked not shareable; null when
    // the metadata holds none.
    virtual Item itemWithMetadata(const std::string& metadata) = 0;

    // --- What the playback task reads and writes of an item ---
    // Answered over the media-item classes (the items are KRVNMediaItem objects); a
    // model whose items are objects of its own overrides every one of them.
    virtual std::optional<std::string> uri(const Item& item) const;
    virtual std::optional<std::string> filename(const Item& item) const;
    virtual int32_t appType(const Item& item) const;
    // The item's content type guessed from its file name.
    virtual std::string guessedContentType(const Item& item) const;
    virtual std::optional<std::string> mainResourceContentType(const Item& item) const;
    virtual void setMainResourceContentType(const Item& item, const std::optional<std::string>& contentType);
    // The DLNA profile field ("DLNA.ORG_PN=…;DLNA.ORG_OP=…" or "*").
    virtual std::optional<std::string> mainResourceDLNA_PN(const Item& item) const;
    virtual void setMainResourceDLNA_PN(const Item& item, const std::optional<std::string>& dlnaPN);
    virtual void setMainResourceIsHLSProxy(const Item& item, bool value);
    // The DIDL-Lite document of the item for that URL, shaped for the renderer's TV.
    virtual std::string didlForURI(const Item& item, const std::string& uri, const KRVNMediaRendererInfo* renderer);

    // --- Lists ---
    // The list itself when it is a playlist, else null.
    virtual PlayList asPlayList(const List& list) const = 0;
    // A plain list's item at its current index.
    virtual Item currentItemOfList(const List& list) const = 0;
    // A new playlist of that type for the device, reporting to the handler.
    virtual PlayList makePlayList(int32_t type, const std::shared_ptr<KRVNRendererDevice>& device,
                                  Delegate delegate) = 0;

    // --- Playlists ---
    virtual void setMediaPlaylist(const PlayList& playlist, const List& list) = 0;
    virtual void setDelegate(const PlayList& playlist, Delegate delegate) = 0;
    virtual void setNext(const PlayList& playlist) = 0;
    virtual void setPrevious(const PlayList& playlist) = 0;
    virtual void setAtIndex(const PlayList& playlist, int64_t index) = 0;
    virtual void prepareCurrentItem(const PlayList& playlist) = 0;
    virtual void preparePrevious(const PlayList& playlist) = 0;
    virtual void prepareNext(const PlayList& playlist) = 0;
    virtual Item currentMediaItem(const PlayList& playlist) const = 0;
    virtual double currentTrackPosition(const PlayList& playlist) const = 0;
    virtual void setCurrentTrackPosition(const PlayList& playlist, double seconds) = 0;
    virtual bool seekAtStart(const PlayList& playlist) const = 0;
    virtual void setSeekAtStart(const PlayList& playlist, bool value) = 0;
    virtual int32_t autoplay(const PlayList& playlist) const = 0;
    virtual void setAutoplay(const PlayList& playlist, int32_t value) = 0;
    virtual int64_t count(const PlayList& playlist) const = 0;
    virtual void finish(const PlayList& playlist) = 0;
};
