#pragma once

#include "KRVNModel/MediaItems/KRVNMediaItemList.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KRVNMediaItem;
class KRVNMediaPlaylistDelegate;
class KRVNPlaybackOptions;
class KRVNPlayerDevice;

// Which items a playlist takes.
enum KRVNPlaylistType : int32_t {
    KRVNPlaylistTypeAll = 0,
    KRVNPlaylistTypeAudio = 1,
    KRVNPlaylistTypePhoto = 2,
    KRVNPlaylistTypeVideo = 3,
};

// The items a media renderer plays one after another: copies of the items of one type,
// a play order (straight or shuffled) over them, a current position in that order (-1:
// none) that wraps around in both directions, preparation of items with a report to the
// delegate, and the playback settings the renderer reads.
//
// Every operation takes the playlist's recursive lock; the delegate is called after the
// lock is released, on the preparing thread. A position outside the play order selects
// no item (logged) rather than reading past the order.
class KRVNMediaPlayList : public KRVNMediaItemList {
public:
    using Item = std::shared_ptr<KRVNMediaItem>;
    using Delegate = std::weak_ptr<KRVNMediaPlaylistDelegate>;

    // Empty, position 0, no device, no delegate.
    KRVNMediaPlayList();
    ~KRVNMediaPlayList() override;

    // A playlist for a player device; playOnDevice is 1 unless the device is the local
    // player (device type 1). autoplay 2, loading views on, quality 1, no repeat.
    static std::shared_ptr<KRVNMediaPlayList> initWithPlayListType(int32_t type, std::shared_ptr<KRVNPlayerDevice> playerDevice,
                                                                   Delegate delegate);
    // The same without a device; filterFor is set to playerDeviceType.
    static std::shared_ptr<KRVNMediaPlayList> initWithPlayListType(int32_t type, int32_t playOnDevice, Delegate delegate);
    // 1 when playOnDevice is 0, 2 when it is 1, else 3.
    int32_t playerDeviceType() const;

    // --- Filling ---
    // Takes copies of the list's items of the playlist's type that have a resource; the
    // list's current item becomes the current one. A straight order is built.
    void setMediaPlaylist(const KRVNMediaItemList* mediaItemList);
    // Rebuilds the device list from the items of the playlist's type and a straight order.
    void setAllItems();
    void addMedaItem(const Item& item, int32_t itemIndex);
    void removeAllItems() override;
    bool mediaItemOfPlaylistType(const KRVNMediaItem& item) const;

    // --- Moving ---
    void setPlayListShuffle(bool shuffle);
    void setNext();
    void setPrevious();
    void setAtIndex(int64_t position);
    void setLastOk();
    int64_t nextMediaIndex();
    int64_t previousMediaIndex();
    // The internal index at the current position; 0 (logged) without a position, -1
    // (logged) for a position outside the play order.
    int64_t currentMediaPosition();
    Item nextMediaItem();
    Item previousMediaItem();
    std::vector<int64_t> playOrder() const;

    // --- Preparing ---
    void prepareCurrentItem();
    void preparePrevious();
    void prepareNext();
    void prepareMediaItem(const Item& item);
    void itemReadyAndOk(const Item& item, bool ok);

    // --- Ending ---
    // Drops the delegate: later reports go nowhere.
    void finish();
    void finishAndInvalidateTasks(bool invalidate);
    // Preparation is immediate, so there are no tasks and no loading views.
    void invalidateTasks() {}
    void showLoadingView(bool show, const std::string& withText, double interval) { (void)show, (void)withText, (void)interval; }
    void showLoadingView(bool show) { (void)show; }
    void hideLoadingView(bool hide) { (void)hide; }

    // --- Properties ---
    int64_t playlistID() const;
    void setPlaylistID(int64_t value);
    std::optional<std::string> playlistName() const;
    void setPlaylistName(std::optional<std::string> value);
    std::optional<std::string> playlistDescription() const;
    void setPlaylistDescription(std::optional<std::string> value);
    std::optional<std::string> thumbURL() const;
    void setThumbURL(std::optional<std::string> value);
    std::optional<std::string> created() const;
    void setCreated(std::optional<std::string> value);
    Items originalList() const;
    Item currentMediaItem() const;
    void setCurrentMediaItem(Item value);
    std::shared_ptr<KRVNPlayerDevice> playerDevice() const;
    void setPlayerDevice(std::shared_ptr<KRVNPlayerDevice> value);
    int32_t playOnDevice() const;
    void setPlayOnDevice(int32_t value);
    std::shared_ptr<KRVNMediaPlaylistDelegate> delegate() const;
    void setDelegate(Delegate value);
    double currentTrackPosition() const;
    void setCurrentTrackPosition(double value);
    int32_t autoplay() const;
    void setAutoplay(int32_t value);
    bool shuffle() const;
    int32_t mediaRepeat() const;
    void setMediaRepeat(int32_t value);
    int32_t playlistType() const;
    void setPlaylistType(int32_t value);
    int32_t youTubeQuality() const;
    void setYouTubeQuality(int32_t value);
    bool showLoadingViews() const;
    void setShowLoadingViews(bool value);
    double requestedTrackPosition() const;
    void setRequestedTrackPosition(double value);
    bool seekAtStart() const;
    void setSeekAtStart(bool value);
    std::shared_ptr<KRVNPlaybackOptions> playbackOptions() const;
    void setPlaybackOptions(std::shared_ptr<KRVNPlaybackOptions> value);

private:
    // The item at order[position], or null (logged) for a position outside the order.
    Item itemAtPosition(int64_t position, const char* operation);
    void selectCurrentAtPosition();
    void report(const Item& item, bool ok);

    mutable std::recursive_mutex lock_;
    int64_t playlistID_ = 0;
    std::optional<std::string> playlistName_;
    std::optional<std::string> playlistDescription_;
    std::optional<std::string> thumbURL_;
    std::optional<std::string> created_;
    Items originalList_;
    std::vector<int64_t> playOrder_;
    Item currentMediaItem_;
    std::shared_ptr<KRVNPlayerDevice> playerDevice_;
    int32_t playOnDevice_ = 0;
    Delegate delegate_;
    int64_t lastGoodPosition_ = 0;
    double currentTrackPosition_ = 0;
    int32_t autoplay_ = 0;
    bool shuffle_ = false;
    int32_t mediaRepeat_ = 0;
    int32_t playlistType_ = 0;
    int32_t youTubeQuality_ = 0;
    bool showLoadingViews_ = false;
    double requestedTrackPosition_ = 0;
    bool seekAtStart_ = false;
    std::shared_ptr<KRVNPlaybackOptions> playbackOptions_;
};
