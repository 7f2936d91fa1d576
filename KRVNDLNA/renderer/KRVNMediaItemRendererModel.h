/*
 * Declares the one-to-one bridge between the renderer's model interface and the media objects. The
 * handles passed in are shared pointers, and the methods work on the object behind them, so a
 * change made through one handle is seen by other holders. A playlist's usual path is
 * makePlayList(), then setMediaPlaylist() and setDelegate(), then one of the positioning calls
 * followed by prepareCurrentItem().
 */
#pragma once

#include "KRVNDLNA/renderer/KRVNRendererMediaModel.h"

// The renderer's media model over the media-item classes themselves: items are
// KRVNMediaItem objects, lists KRVNMediaItemList objects and playlists KRVNMediaPlayList
// objects. This is the model the program runs with.
class KRVNMediaItemRendererModel final : public KRVNRendererMediaModel {
public:
    int32_t mediaType(const Item& item) const override;
    bool isSplash(const Item& item) const override;
    bool isLocalNetworkFile(const Item& item) const override;
    std::optional<std::string> title(const Item& item) const override;
    int64_t mainResourceDuration(const Item& item) const override;
    void setMainResourceDuration(const Item& item, int64_t seconds) override;
    bool mainResourceIsHLSProxy(const Item& item) const override;
    std::shared_ptr<KRVNPlaybackOptions> playbackOptions(const Item& item) const override;
    // Builds an item from the metadata a television reports and marks it as not shareable; the
    // result can be null.
    Item itemWithMetadata(const std::string& metadata) override;

    PlayList asPlayList(const List& list) const override;
    // Null when the list is missing or its current index is outside the list, so callers must
    // check the result.
    Item currentItemOfList(const List& list) const override;
    // The delegate is the object told about prepared items; the renderer passes a weak reference
    // to itself.
    PlayList makePlayList(int32_t type, const std::shared_ptr<KRVNRendererDevice>& device, Delegate delegate) override;

    void setMediaPlaylist(const PlayList& playlist, const List& list) override;
    void setDelegate(const PlayList& playlist, Delegate delegate) override;
    void setNext(const PlayList& playlist) override;
    void setPrevious(const PlayList& playlist) override;
    // The index is passed on without a range check here, so the caller has to keep it within
    // count().
    void setAtIndex(const PlayList& playlist, int64_t index) override;
    void prepareCurrentItem(const PlayList& playlist) override;
    void preparePrevious(const PlayList& playlist) override;
    void prepareNext(const PlayList& playlist) override;
    Item currentMediaItem(const PlayList& playlist) const override;
    double currentTrackPosition(const PlayList& playlist) const override;
    void setCurrentTrackPosition(const PlayList& playlist, double seconds) override;
    bool seekAtStart(const PlayList& playlist) const override;
    void setSeekAtStart(const PlayList& playlist, bool value) override;
    int32_t autoplay(const PlayList& playlist) const override;
    void setAutoplay(const PlayList& playlist, int32_t value) override;
    int64_t count(const PlayList& playlist) const override;
    void finish(const PlayList& playlist) override;
};
