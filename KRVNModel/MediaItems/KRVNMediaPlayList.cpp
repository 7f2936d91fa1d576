/*
 * Plays a filtered copy of a media list in a chosen order and tells a delegate which item is
 * ready. playOrder_ holds list indexes, and the inherited current index is used as a position in
 * that order, not in the list. A playlist is filled by setMediaPlaylist, which ends by building
 * the order and choosing the current item; the moving methods then step through the order and wrap
 * at both ends. The prepare methods pick an item under the lock and report it after releasing the
 * lock. Public methods call one another while holding lock_, so it has to be a recursive mutex.
 */
#include "KRVNModel/MediaItems/KRVNMediaPlayList.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNModel/KRVNPlayerDevice.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "KRVNModel/MediaItems/KRVNMediaPlaylistDelegate.h"
#include "KRVNModel/MediaItems/KRVNPlaylistMediaItem.h"

#include <random>

namespace {

// Each thread has its own generator, seeded on first use, so no lock is needed. The engine yields
// 32-bit values even where its result type is wider, so the cast loses nothing.
uint32_t random32()
{
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<uint32_t>(generator());
}

} // namespace

KRVNMediaPlayList::KRVNMediaPlayList() = default;
KRVNMediaPlayList::~KRVNMediaPlayList() = default;

// Fields are written directly and without the lock, as no other thread can know the object yet.
// This overload leaves filterFor at its default, while the one taking playOnDevice sets it.
std::shared_ptr<KRVNMediaPlayList> KRVNMediaPlayList::initWithPlayListType(int32_t type,
                                                                          std::shared_ptr<KRVNPlayerDevice> playerDevice,
                                                                          Delegate delegate)
{
    auto playlist = std::make_shared<KRVNMediaPlayList>();
    playlist->playlistType_ = type;
    // Must run before playerDevice is moved from on the next line. A device of type 1 gives 0; any
    // other type, or no device at all, gives 1.
    playlist->playOnDevice_ = playerDevice && playerDevice->deviceType() == 1 ? 0 : 1;
    playlist->playerDevice_ = std::move(playerDevice);
    playlist->delegate_ = std::move(delegate);
    playlist->autoplay_ = 2;
    playlist->seekAtStart_ = false;
    playlist->showLoadingViews_ = true;
    playlist->youTubeQuality_ = 1;
    playlist->mediaRepeat_ = 0;
    return playlist;
}

std::shared_ptr<KRVNMediaPlayList> KRVNMediaPlayList::initWithPlayListType(int32_t type, int32_t playOnDevice,
                                                                          Delegate delegate)
{
    // The typed empty pointer selects the overload above, which stores 1 for a missing device. The
    // caller's value therefore has to be written after this call.
    auto playlist = initWithPlayListType(type, std::shared_ptr<KRVNPlayerDevice>(), std::move(delegate));
    playlist->playOnDevice_ = playOnDevice;
    // playerDeviceType() is computed from playOnDevice_, so this must follow the assignment. A
    // playOnDevice of 0 gives a filterFor of 1.
    playlist->setFilterFor(playlist->playerDeviceType());
    return playlist;
}

int32_t KRVNMediaPlayList::playerDeviceType() const
{
    std::lock_guard lock(lock_);
    // Maps 0 to 1, 1 to 2 and any other value to 3, so a negative or unknown value also ends up as
    // 3.
    return playOnDevice_ == 0 ? 1 : playOnDevice_ == 1 ? 2 : 3;
}

// ----------------------------------------------------------------------------------
// Filling

bool KRVNMediaPlayList::mediaItemOfPlaylistType(const KRVNMediaItem& item) const
{
    switch (playlistType()) {
    case KRVNPlaylistTypeAll: return true;
    case KRVNPlaylistTypeAudio: return item.isAudio();
    case KRVNPlaylistTypePhoto: return item.isPhoto();
    case KRVNPlaylistTypeVideo: return item.isVideo();
    // An unknown type accepts no item, so filling a playlist of such a type adds nothing.
    default: return false;
    }
}

// Leaves playOrder_ and originalList_ as they were. Old order entries can then point past the
// emptied list until setPlayListShuffle or setAllItems rebuilds the order; itemAtIndex answers
// those with null.
void KRVNMediaPlayList::removeAllItems()
{
    std::lock_guard lock(lock_);
    currentMediaItem_.reset();
    KRVNMediaItemList::removeAllItems();
}

void KRVNMediaPlayList::setMediaPlaylist(const KRVNMediaItemList* mediaItemList)
{
    std::lock_guard lock(lock_);
    // A null or empty source is refused before anything is cleared, so the previous contents go on
    // playing. Use removeAllItems to empty the playlist.
    if (!mediaItemList) {
        KRVNLog(this, "MediaPlaylist:setMediaPlaylist: mediaItemList NIL!");
        return;
    }
    if (mediaItemList->count() == 0) {
        KRVNLog(this, "MediaPlaylist:setMediaPlaylist: mediaItemList EMPTY!");
        return;
    }
    // Copy what is needed first: the list may be this playlist itself.
    const Items source = mediaItemList->mediaItemList();
    const int64_t current = mediaItemList->currentMediaIndex();
    const int32_t filterFor = mediaItemList->filterFor();
    const int32_t filterBy = mediaItemList->filterBy();
    removeAllItems();
    setFilterFor(filterFor);
    setFilterBy(filterBy);
    // Keeps the source objects unfiltered, while the list below receives separate playlist copies
    // of the accepted ones.
    originalList_ = source;
    setCurrentMediaIndex(current);
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] && mediaItemOfPlaylistType(*source[i])) {
            auto copy = KRVNPlaylistMediaItem::initWithMediaItem(*source[i]);
            // An item with no resources has nothing to play from, so it is left out even when its
            // type fits.
            if (copy->itemResourcesCount() > 0) addItem(copy);
        }
        // Translates the source index into an index of the filtered list. For a video playlist and
        // source [video, audio, video] with current 2, two items have been added by then, so
        // current becomes 1. If the current item was itself rejected, the last one accepted before
        // it is taken, or -1 if there is none.
        if (static_cast<int64_t>(i) == current) setCurrentMediaIndex(count() - 1);
    }
    KRVNLog(this, "[KRVNMediaPlayList setMediaPlaylist: (KRVNMediaPlayList.cpp:{})] new playlist contains {} objects",
            __LINE__, count());
    // Builds the sequential order and selects the current item. It needs the items and the current
    // index in place, so it comes last.
    setPlayListShuffle(false);
}

// Rebuilds the device view from the items already in the list and sets a sequential order, without
// changing the shuffle flag.
void KRVNMediaPlayList::setAllItems()
{
    std::lock_guard lock(lock_);
    Items deviceItems;
    for (const Item& item : mediaItemList()) {
        if (item && mediaItemOfPlaylistType(*item)) deviceItems.push_back(KRVNPlaylistMediaItem::initWithMediaItem(*item));
    }
    setDeviceMediaItemList(std::move(deviceItems));
    playOrder_.clear();
    // The order covers the whole list, not just the items that entered the device view, because
    // its entries are indexes into the list.
    for (int64_t i = 0; i < count(); ++i) playOrder_.push_back(i);
    if (playOrder_.empty()) {
        setCurrentMediaIndex(-1);
        currentMediaItem_.reset();
        return;
    }
    selectCurrentAtPosition();
}

// Adds a playlist copy at the end. The play order gets no entry for it here; setPlayListShuffle or
// setAllItems includes it when rebuilding the order.
void KRVNMediaPlayList::addMedaItem(const Item& item, int32_t itemIndex)
{
    (void)itemIndex;
    std::lock_guard lock(lock_);
    if (!item || !mediaItemOfPlaylistType(*item)) return;
    auto copy = KRVNPlaylistMediaItem::initWithMediaItem(*item);
    if (copy->itemResourcesCount() == 0) return;
    addItem(copy);
    // Lets a current item chosen beforehand be found again while the list is being filled. If the
    // third item added is alike, the index becomes 2.
    if (currentMediaItem_ && currentMediaItem_->isLikeMediaItem(*copy)) setCurrentMediaIndex(count() - 1);
}

// ----------------------------------------------------------------------------------
// Positions

KRVNMediaPlayList::Item KRVNMediaPlayList::itemAtPosition(int64_t position, const char* operation)
{
    // Takes no lock itself; the callers hold it. The operation name is used only in the warning.
    if (position < 0 || position >= static_cast<int64_t>(playOrder_.size())) {
        KRVNLog(this, "WARNING: MediaPlaylist:{}: position {} outside the play order ({} entries)", operation, position,
                playOrder_.size());
        return nullptr;
    }
    // Goes from position to list index to item: with the order [2, 0, 1], position 0 gives list
    // item 2. itemAtIndex checks the range again, so an outdated entry gives null.
    return itemAtIndex(playOrder_[static_cast<size_t>(position)]);
}

// Expects the lock to be held and the order to be already rebuilt. A negative position is not
// corrected here, so it leaves no current item.
void KRVNMediaPlayList::selectCurrentAtPosition()
{
    const int64_t position = currentMediaIndex();
    // The cast keeps the comparison signed. Against an unsigned size, a position of -1 would count
    // as beyond the end and be reset to 0.
    if (position >= static_cast<int64_t>(playOrder_.size()) && !playOrder_.empty()) {
        // No item alike the kept one was found and the position lies past the new order:
        // start from the beginning rather than read past the order.
        KRVNLog(this, "WARNING: MediaPlaylist: position {} beyond the play order, starting at 0", position);
        setCurrentMediaIndex(0);
    }
    currentMediaItem_ = itemAtPosition(currentMediaIndex(), "selectCurrent");
}

// Converts the current position to a list index: with the order [2, 0, 1] and position 1 the
// result is 0. An unset position gives 0, and one outside the order gives -1.
int64_t KRVNMediaPlayList::currentMediaPosition()
{
    std::lock_guard lock(lock_);
    const int64_t position = currentMediaIndex();
    if (position == -1) {
        KRVNLog(this, "MediaPlaylist:currentMediaPosition: _currentMediaIndex NOT SET (-1)!");
        return 0;
    }
    if (position < 0 || position >= static_cast<int64_t>(playOrder_.size())) {
        KRVNLog(this, "WARNING: MediaPlaylist:currentMediaPosition: position {} outside the play order ({} entries)",
                position, playOrder_.size());
        return -1;
    }
    return playOrder_[static_cast<size_t>(position)];
}

int64_t KRVNMediaPlayList::nextMediaIndex()
{
    std::lock_guard lock(lock_);
    const int64_t position = currentMediaIndex();
    if (position == -1) return -1;
    // The size is cast before 1 is subtracted, because an empty order would otherwise wrap to a
    // huge number. With three entries, 0 leads to 1 and 2 wraps to 0. The repeat setting is not
    // consulted here.
    if (position >= static_cast<int64_t>(playOrder_.size()) - 1) return 0;
    return position + 1;
}

int64_t KRVNMediaPlayList::previousMediaIndex()
{
    std::lock_guard lock(lock_);
    const int64_t position = currentMediaIndex();
    if (position == -1) {
        KRVNLog(this, "MediaPlaylist:previousMediaIndex: _currentMediaIndex NOT SET (-1)!");
        return -1;
    }
    if (position > 0) return position - 1;
    // Position 0 wraps to the last entry. With an empty order this gives -1, the same value that
    // marks an unset position.
    return static_cast<int64_t>(playOrder_.size()) - 1;
}

// Looks ahead without moving. In a playlist of one entry the wrap returns the current item itself,
// which prepareNext has to allow for.
KRVNMediaPlayList::Item KRVNMediaPlayList::nextMediaItem()
{
    std::lock_guard lock(lock_);
    if (currentMediaIndex() == -1) {
        KRVNLog(this, "MediaPlaylist:nextMediaItem: _currentMediaIndex NOT SET (-1)!");
        return nullptr;
    }
    return itemAtPosition(nextMediaIndex(), "nextMediaItem");
}

KRVNMediaPlayList::Item KRVNMediaPlayList::previousMediaItem()
{
    std::lock_guard lock(lock_);
    if (currentMediaIndex() == -1) {
        KRVNLog(this, "MediaPlaylist:previousMediaItem: _currentMediaIndex NOT SET (-1)!");
        return nullptr;
    }
    return itemAtPosition(previousMediaIndex(), "previousMediaItem");
}

// Returns a copy, so the caller can go through it after the lock is released and while the order
// is being rebuilt.
std::vector<int64_t> KRVNMediaPlayList::playOrder() const
{
    std::lock_guard lock(lock_);
    return playOrder_;
}

// ----------------------------------------------------------------------------------
// Moving

void KRVNMediaPlayList::setNext()
{
    std::lock_guard lock(lock_);
    if (currentMediaIndex() == -1) {
        KRVNLog(this, "MediaPlaylist:setNext: _currentMediaIndex NOT SET (-1)!");
        return;
    }
    // The time offset belongs to the item being left, so it is cleared before the move.
    currentTrackPosition_ = 0;
    // The position is stored first because the item on the next line is looked up from it.
    // nextMediaIndex locks again, which the recursive lock allows.
    setCurrentMediaIndex(nextMediaIndex());
    currentMediaItem_ = itemAtPosition(currentMediaIndex(), "setNext");
}

void KRVNMediaPlayList::setPrevious()
{
    std::lock_guard lock(lock_);
    if (currentMediaIndex() == -1) {
        KRVNLog(this, "MediaPlaylist:setPrevious: _currentMediaIndex NOT SET (-1)!");
        return;
    }
    currentTrackPosition_ = 0;
    setCurrentMediaIndex(previousMediaIndex());
    currentMediaItem_ = itemAtPosition(currentMediaIndex(), "setPrevious");
}

// The argument is a position in the play order, not a list index: with the order [2, 0, 1],
// position 0 selects list item 2. The call is ignored while no position is set.
void KRVNMediaPlayList::setAtIndex(int64_t position)
{
    std::lock_guard lock(lock_);
    if (currentMediaIndex() == -1) return;
    currentTrackPosition_ = 0;
    setCurrentMediaIndex(position);
    currentMediaItem_ = itemAtPosition(position, "setAtIndex");
}

void KRVNMediaPlayList::setLastOk()
{
    std::lock_guard lock(lock_);
    if (currentMediaIndex() == -1) {
        KRVNLog(this, "MediaPlaylist:setLastOk: _currentMediaIndex NOT SET (-1)!");
        return;
    }
    // Goes back to the position that itemReadyAndOk recorded at the last success. Only the
    // position changes; currentMediaItem_ keeps its value until the next move or selection.
    setCurrentMediaIndex(lastGoodPosition_);
}

void KRVNMediaPlayList::setPlayListShuffle(bool shuffle)
{
    std::lock_guard lock(lock_);
    // A current index must be set before an order can be built. Without one the call changes
    // nothing, not even the shuffle flag.
    if (currentMediaIndex() == -1) {
        KRVNLog(this, "MediaPlaylist:setPlayListShuffle: _currentMediaIndex NOT SET (-1)!");
        return;
    }
    shuffle_ = shuffle;
    // Has to be read before the order is cleared. Once an order exists, the current item is the
    // one to keep; before that, the current index is still a plain list index, as setMediaPlaylist
    // leaves it.
    const Item keep = !playOrder_.empty() ? currentMediaItem_ : itemAtIndex(currentMediaIndex());
    std::vector<int64_t> remaining;
    for (int64_t i = 0; i < count(); ++i) remaining.push_back(i);
    playOrder_.clear();
    while (!remaining.empty()) {
        // Draws without replacement, so each index enters the order exactly once. From [0, 1, 2] a
        // pick of 1 takes index 1 and leaves [0, 2]. Without shuffle the first is always taken,
        // which gives ascending order. The loop condition keeps the divisor above zero.
        const size_t pick = shuffle ? random32() % remaining.size() : 0;
        const int64_t index = remaining[pick];
        remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(pick));
        playOrder_.push_back(index);
        const Item item = itemAtIndex(index);
        // The position follows the kept item to its new place. Items are compared by likeness, not
        // by pointer, as the current item can be set from outside; if several are alike, the last
        // one placed wins.
        if (keep && item && keep->isLikeMediaItem(*item)) setCurrentMediaIndex(static_cast<int64_t>(playOrder_.size()) - 1);
    }
    if (!playOrder_.empty()) {
        selectCurrentAtPosition();
        return;
    }
    KRVNLog(this, "MediaPlaylist:setPlayListShuffle: playlist indexes EMPTY!");
    // With no items the position becomes -1, so the moving methods return early until an index is
    // set again.
    if (count() == 0) {
        setCurrentMediaIndex(-1);
        currentMediaItem_.reset();
    } else {
        KRVNLog(this, "MediaPlaylist:setPlayListShuffle: playlist items NOT EMPTY");
    }
}

// ----------------------------------------------------------------------------------
// Preparing

void KRVNMediaPlayList::report(const Item& item, bool ok)
{
    // Called without the lock held, so that the delegate may call back from any thread.
    if (const auto delegate = this->delegate()) delegate->playlistItemReady(item, ok);
}

void KRVNMediaPlayList::itemReadyAndOk(const Item& item, bool ok)
{
    {
        std::lock_guard lock(lock_);
        // Records the current position, not that of the item reported: preparing the next item
        // from position 1 stores 1. setLastOk returns to this value.
        if (ok) lastGoodPosition_ = currentMediaIndex();
        // The options are attached before the report, so the delegate receives an item that
        // already carries them. The item is null when there was nothing to prepare.
        if (item) item->setPlaybackOptions(playbackOptions_);
    }
    // The block above has ended, so this method no longer holds the lock. The lock is recursive,
    // though: a caller that held it would still hold it during the callback, so the prepare
    // methods release it first.
    report(item, ok);
}

// Does no loading of its own: the item is reported as ready before this returns. A null item is
// only logged, and the delegate hears nothing.
void KRVNMediaPlayList::prepareMediaItem(const Item& item)
{
    if (!item) {
        KRVNLog(this, "MediaPlaylist: no media item to prepare");
        return;
    }
    KRVNLog(this, "PREPARING: {} {}, {}", KRVNMediaItem::stringFromAppType(item->appType()), item->mediaTypeString(),
            item->title().value_or("(null)"));
    itemReadyAndOk(item, true);
}

void KRVNMediaPlayList::prepareCurrentItem()
{
    // The getter returns a shared pointer taken under the lock, so the item stays alive even if
    // another thread changes the current one meanwhile.
    const Item current = currentMediaItem();
    if (!current) {
        KRVNLog(this, "MediaPlaylist: _currentMediaItem NIL! NOT PREPARING!");
        // A missing current item is reported as a failure, so the delegate is not left waiting for
        // an answer.
        itemReadyAndOk(nullptr, false);
        return;
    }
    prepareMediaItem(current);
}

void KRVNMediaPlayList::preparePrevious()
{
    Item current;
    Item previous;
    {
        // Both items are read under a single lock so that they belong to the same state. The lock
        // ends with this block, ahead of the delegate calls below.
        std::lock_guard lock(lock_);
        current = currentMediaItem_;
        if (current && currentMediaIndex() != -1) previous = previousMediaItem();
    }
    if (!current) {
        KRVNLog(this, "MediaPlaylist:preparePrevious: _currentMediaItem NIL! NOT PREPARING!");
        itemReadyAndOk(nullptr, false);
    } else if (currentMediaIndex() == -1) {
        KRVNLog(this, "MediaPlaylist:preparePrevious: _currentMediaIndex NOT SET (-1)!");
        itemReadyAndOk(current, false);
    } else if (previous && previous != current) {
        // In a playlist of one entry, stepping back wraps to the current item. It is then not
        // prepared a second time, and the delegate gets no call.
        prepareMediaItem(previous);
    }
}

void KRVNMediaPlayList::prepareNext()
{
    Item current;
    Item next;
    {
        std::lock_guard lock(lock_);
        current = currentMediaItem_;
        if (current && currentMediaIndex() != -1) next = nextMediaItem();
    }
    if (!current) {
        KRVNLog(this, "MediaPlaylist:prepareNext: _currentMediaItem NIL! NOT PREPARING!");
        itemReadyAndOk(nullptr, false);
    } else if (currentMediaIndex() == -1) {
        KRVNLog(this, "MediaPlaylist:prepareNext: _currentMediaIndex NOT SET (-1)!");
        itemReadyAndOk(current, false);
    } else if (next && next != current) {
        // From the last entry this prepares the first one, as nextMediaItem wraps. When there is
        // no different item to prepare, nothing is reported.
        prepareMediaItem(next);
    }
}

// ----------------------------------------------------------------------------------
// Ending

void KRVNMediaPlayList::finish() { finishAndInvalidateTasks(true); }

void KRVNMediaPlayList::finishAndInvalidateTasks(bool invalidate)
{
    (void)invalidate;
    std::lock_guard lock(lock_);
    // From here on delegate() gives null and reports go nowhere. Items, order and position are
    // kept, and setDelegate can attach a delegate again.
    delegate_.reset();
}

// ----------------------------------------------------------------------------------
// Properties

#define KRVN_PLAYLIST_PROPERTY(Type, getter, setter, field)                                                            \
    Type KRVNMediaPlayList::getter() const                                                                             \
    {                                                                                                                  \
        std::lock_guard lock(lock_);                                                                                   \
        return field;                                                                                                  \
    }                                                                                                                  \
    void KRVNMediaPlayList::setter(Type value)                                                                         \
    {                                                                                                                  \
        std::lock_guard lock(lock_);                                                                                   \
        field = std::move(value);                                                                                      \
    }

// Each line makes a getter that returns a copy under the lock and a setter that changes that one
// field. Linked state does not follow: setting the current item does not move the position, and
// setting the type does not filter the list again. A get followed by a set is two separate
// lockings, so another thread can act in between.
KRVN_PLAYLIST_PROPERTY(int64_t, playlistID, setPlaylistID, playlistID_)
KRVN_PLAYLIST_PROPERTY(std::optional<std::string>, playlistName, setPlaylistName, playlistName_)
KRVN_PLAYLIST_PROPERTY(std::optional<std::string>, playlistDescription, setPlaylistDescription, playlistDescription_)
KRVN_PLAYLIST_PROPERTY(std::optional<std::string>, thumbURL, setThumbURL, thumbURL_)
KRVN_PLAYLIST_PROPERTY(std::optional<std::string>, created, setCreated, created_)
KRVN_PLAYLIST_PROPERTY(KRVNMediaPlayList::Item, currentMediaItem, setCurrentMediaItem, currentMediaItem_)
KRVN_PLAYLIST_PROPERTY(std::shared_ptr<KRVNPlayerDevice>, playerDevice, setPlayerDevice, playerDevice_)
KRVN_PLAYLIST_PROPERTY(int32_t, playOnDevice, setPlayOnDevice, playOnDevice_)
KRVN_PLAYLIST_PROPERTY(double, currentTrackPosition, setCurrentTrackPosition, currentTrackPosition_)
KRVN_PLAYLIST_PROPERTY(int32_t, autoplay, setAutoplay, autoplay_)
KRVN_PLAYLIST_PROPERTY(int32_t, mediaRepeat, setMediaRepeat, mediaRepeat_)
KRVN_PLAYLIST_PROPERTY(int32_t, playlistType, setPlaylistType, playlistType_)
KRVN_PLAYLIST_PROPERTY(int32_t, youTubeQuality, setYouTubeQuality, youTubeQuality_)
KRVN_PLAYLIST_PROPERTY(bool, showLoadingViews, setShowLoadingViews, showLoadingViews_)
KRVN_PLAYLIST_PROPERTY(double, requestedTrackPosition, setRequestedTrackPosition, requestedTrackPosition_)
KRVN_PLAYLIST_PROPERTY(bool, seekAtStart, setSeekAtStart, seekAtStart_)
KRVN_PLAYLIST_PROPERTY(std::shared_ptr<KRVNPlaybackOptions>, playbackOptions, setPlaybackOptions, playbackOptions_)

#undef KRVN_PLAYLIST_PROPERTY

KRVNMediaPlayList::Items KRVNMediaPlayList::originalList() const
{
    // Returns a copy of the source list from the last successful setMediaPlaylist, including the
    // items that the filter rejected.
    std::lock_guard lock(lock_);
    return originalList_;
}

// There is no plain setter for this flag, because a change must also rebuild the order;
// setPlayListShuffle does both.
bool KRVNMediaPlayList::shuffle() const
{
    std::lock_guard lock(lock_);
    return shuffle_;
}

std::shared_ptr<KRVNMediaPlaylistDelegate> KRVNMediaPlayList::delegate() const
{
    std::lock_guard lock(lock_);
    // The delegate is held weakly. Locking it gives the caller a share in its ownership for the
    // length of a call, or null if it is already gone.
    return delegate_.lock();
}

// Storing the delegate does not keep it alive, so its owner must hold it for as long as reports
// are wanted.
void KRVNMediaPlayList::setDelegate(Delegate value)
{
    std::lock_guard lock(lock_);
    delegate_ = std::move(value);
}
