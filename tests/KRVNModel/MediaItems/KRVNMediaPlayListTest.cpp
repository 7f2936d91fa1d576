// Playlists: filling by type, straight and shuffled orders, wrapping moves, preparation.
#include "MediaTestSupport.h"

#include "KRVNModel/MediaItems/KRVNAlbum.h"
#include "KRVNModel/MediaItems/KRVNMediaPlayList.h"
#include "KRVNModel/MediaItems/KRVNMediaPlaylistDelegate.h"
#include "KRVNModel/MediaItems/KRVNPhotoAlbum.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Follows playlists from filling to preparation: a source list is copied and filtered, a play
// order maps positions to items, moves change the position, and prepare calls report to a
// delegate. Reports is that delegate and logs the item and result of each report, so tests can
// check both their order and their absence. The helpers name items by number, which lets a
// position be compared directly with an object ID. The current index is a position in the play
// order; it equals the list index until the list is shuffled.
struct Reports : KRVNMediaPlaylistDelegate {
    std::vector<std::pair<std::shared_ptr<KRVNMediaItem>, bool>> log;
    void playlistItemReady(const std::shared_ptr<KRVNMediaItem>& item, bool ok) override { log.emplace_back(item, ok); }
};

std::shared_ptr<KRVNMediaItem> video(const std::string& id, bool withResource = true)
{
    // The variant without a resource is built bare. Its URI must not be read before filling, since
    // that would give it an empty resource and defeat its purpose.
    auto item = withResource ? KRVNMediaItem::initWithUri("http://h/" + id + ".mp4", id) : std::make_shared<KRVNMediaItem>();
    item->setObjectID(id);
    item->setTitle(id);
    item->setMediaType(KRVNMediaTypeVideo);
    return item;
}

std::vector<std::string> ids(const KRVNMediaPlayList& playlist)
{
    std::vector<std::string> result;
    // A missing object ID becomes empty text, so a failed comparison shows which place in the list
    // is at fault.
    for (int64_t i = 0; i < playlist.count(); ++i) result.push_back(playlist.itemAtIndex(i)->objectID().value_or(""));
    return result;
}

// A video playlist filled with items "0" … "n-1", current at the given list index.
std::shared_ptr<KRVNMediaPlayList> filled(size_t n, int64_t current, const std::shared_ptr<Reports>& reports)
{
    KRVNMediaItemList list;
    for (size_t i = 0; i < n; ++i) list.addItem(video(std::to_string(i)));
    // Has to come before setMediaPlaylist, which takes the current index over from the list.
    list.setCurrentMediaIndex(current);
    // The typed empty pointer selects the overload that takes a player; the factory also accepts a
    // plain number in this place.
    auto playlist = KRVNMediaPlayList::initWithPlayListType(KRVNPlaylistTypeVideo, std::shared_ptr<KRVNPlayerDevice>(),
                                                            reports);
    // The source list is a local that ends with this function, so the playlist has to hold
    // everything the tests read from it later.
    playlist->setMediaPlaylist(&list);
    return playlist;
}

} // namespace

TEST(KRVNMediaPlayListTest, FillingTakesCopiesOfTheTypeWithResources)
{
    auto reports = std::make_shared<Reports>();
    KRVNMediaItemList list;
    auto photo = KRVNMediaItem::initWithUri(std::string("http://h/p.jpg"), std::string("p"));
    photo->setMediaType(KRVNMediaTypePhoto);
    auto wanted = video("wanted");
    // The photo fails on its type and "empty" on its lack of resources, which leaves one of three.
    // The current index 2 has to be translated with it: "wanted" ends up at 0.
    for (const auto& item : {photo, video("empty", false), wanted}) list.addItem(item);
    list.setCurrentMediaIndex(2);
    list.setFilterBy(1);
    auto playlist = KRVNMediaPlayList::initWithPlayListType(KRVNPlaylistTypeVideo,
                                                            std::make_shared<tavtest::TestPlayer>("tv", "u", std::vector<const KRVNCodec*>{}),
                                                            reports);
    EXPECT_EQ(playlist->playOnDevice(), 1);
    EXPECT_EQ(playlist->autoplay(), 2);
    playlist->setMediaPlaylist(&list);
    EXPECT_EQ(ids(*playlist), (std::vector<std::string>{"wanted"}));
    EXPECT_EQ(playlist->currentMediaIndex(), 0);
    EXPECT_NE(playlist->currentMediaItem(), wanted); // a copy
    EXPECT_EQ(playlist->currentMediaItem()->objectID(), "wanted");
    EXPECT_EQ(playlist->filterBy(), 1);
    // The original list keeps all three entries, including those the filter left out of play.
    EXPECT_EQ(playlist->originalList().size(), 3u);

    auto photos = KRVNMediaPlayList::initWithPlayListType(KRVNPlaylistTypePhoto, 0, reports);
    EXPECT_EQ(photos->filterFor(), 1);
    photos->setMediaPlaylist(&list);
    EXPECT_EQ(photos->count(), 1);
    // Adding single items applies the type filter as well: a photo playlist ignores the video and
    // stays at one item.
    photos->addMedaItem(video("v"), 0);
    EXPECT_EQ(photos->count(), 1);

    // A nil or empty list changes nothing.
    playlist->setMediaPlaylist(nullptr);
    KRVNMediaItemList empty;
    playlist->setMediaPlaylist(&empty);
    EXPECT_EQ(playlist->count(), 1);
}

TEST(KRVNMediaPlayListTest, MovesWrapAroundInBothDirections)
{
    auto reports = std::make_shared<Reports>();
    auto playlist = filled(3, 2, reports);
    struct Step {
        const char* move;
        int64_t position;
    };
    // A non-zero track position makes the reset visible; a move to another item has to start it
    // from 0.
    playlist->setCurrentTrackPosition(42);
    EXPECT_EQ(playlist->nextMediaIndex(), 0);
    // Starting at 2 of three items, the positions run 0, 2, 1, 0, 1. The first two steps cross the
    // end and the start of the order.
    for (const Step& step : {Step{"next", 0}, Step{"previous", 2}, Step{"previous", 1}, Step{"at", 0}, Step{"next", 1}}) {
        const std::string move = step.move;
        if (move == "next") playlist->setNext();
        else if (move == "previous") playlist->setPrevious();
        else playlist->setAtIndex(0);
        EXPECT_EQ(playlist->currentMediaIndex(), step.position) << move;
        EXPECT_EQ(playlist->currentMediaItem()->objectID(), std::to_string(step.position)) << move;
        EXPECT_EQ(playlist->currentTrackPosition(), 0);
    }
    EXPECT_EQ(playlist->nextMediaItem()->objectID(), "2");
    EXPECT_EQ(playlist->previousMediaItem()->objectID(), "0");

    // No current position: nothing moves.
    playlist->setCurrentMediaIndex(-1);
    playlist->setNext();
    playlist->setPrevious();
    // Even an index that exists is refused while there is no current position; a direct
    // setCurrentMediaIndex or a rebuilt order has to supply one first.
    playlist->setAtIndex(1);
    EXPECT_EQ(playlist->currentMediaIndex(), -1);
    EXPECT_EQ(playlist->nextMediaIndex(), -1);
    EXPECT_EQ(playlist->previousMediaIndex(), -1);
    EXPECT_FALSE(playlist->nextMediaItem());
    // With index -1 the position reads 0, whereas a new playlist with index 0 and no play order
    // reads -1. The two states can't be told apart by testing for one value.
    EXPECT_EQ(playlist->currentMediaPosition(), 0);
}

TEST(KRVNMediaPlayListTest, ShufflingKeepsTheCurrentItem)
{
    auto reports = std::make_shared<Reports>();
    auto playlist = filled(12, 5, reports);
    const auto current = playlist->currentMediaItem();
    bool reordered = false;
    // Later rounds shuffle an order that is already shuffled, so the current item must survive
    // from any position, not just from the straight order.
    for (int round = 0; round < 8; ++round) {
        playlist->setPlayListShuffle(true);
        const auto order = playlist->playOrder();
        // Twelve distinct entries mean that no item is played twice or lost.
        EXPECT_EQ(std::set<int64_t>(order.begin(), order.end()).size(), 12u);
        EXPECT_EQ(playlist->currentMediaItem(), current);
        // The position may change, but the entry found there must still be list index 5.
        EXPECT_EQ(order[static_cast<size_t>(playlist->currentMediaIndex())], 5);
        for (size_t i = 0; i < order.size(); ++i) reordered |= order[i] != static_cast<int64_t>(i);
    }
    // A single shuffle may happen to return the straight order, so only one visible change in
    // eight rounds is required.
    EXPECT_TRUE(reordered);
    EXPECT_TRUE(playlist->shuffle());
    // Back in straight order, the position is the list index again, whatever the last shuffle made
    // of it.
    playlist->setPlayListShuffle(false);
    EXPECT_EQ(playlist->currentMediaIndex(), 5);
    EXPECT_EQ(playlist->currentMediaItem(), current);
}

TEST(KRVNMediaPlayListTest, PreparationReportsToTheDelegate)
{
    auto reports = std::make_shared<Reports>();
    auto playlist = filled(3, 1, reports);
    // The pointer value 8 is just a recognisable non-null mark and must not be dereferenced;
    // ownership is tied to the reports object.
    const auto options = std::shared_ptr<KRVNPlaybackOptions>(reports, reinterpret_cast<KRVNPlaybackOptions*>(8));
    playlist->setPlaybackOptions(options);
    playlist->prepareCurrentItem();
    playlist->prepareNext();
    playlist->preparePrevious();
    // The log is read without waiting, so the reports must arrive before the prepare calls return.
    // Preparing neighbours does not move the position: from 1 they are 2 and 0.
    ASSERT_EQ(reports->log.size(), 3u);
    EXPECT_EQ(reports->log[0].first->objectID(), "1");
    EXPECT_EQ(reports->log[1].first->objectID(), "2");
    EXPECT_EQ(reports->log[2].first->objectID(), "0");
    for (const auto& [item, ok] : reports->log) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(item->playbackOptions(), options);
    }
    playlist->setNext();
    playlist->setCurrentMediaIndex(0);
    // The position has gone 1, 2, 0. setLastOk returns to 1, where the current item was prepared
    // with success, and not to 2, which was merely moved to.
    playlist->setLastOk();
    EXPECT_EQ(playlist->currentMediaIndex(), 1);

    // A one-item playlist has no neighbours to prepare.
    auto single = filled(1, 0, reports);
    reports->log.clear();
    // With one item, wrapping would lead back to the current item itself, so both calls stay
    // silent and don't even report a failure.
    single->prepareNext();
    single->preparePrevious();
    EXPECT_TRUE(reports->log.empty());

    // Nothing current: a report with NO; after finish, reports go nowhere.
    single->removeAllItems();
    single->prepareCurrentItem();
    ASSERT_EQ(reports->log.size(), 1u);
    EXPECT_FALSE(reports->log[0].first);
    EXPECT_FALSE(reports->log[0].second);
    single->finish();
    single->prepareNext();
    EXPECT_EQ(reports->log.size(), 1u);
}

TEST(KRVNMediaPlayListTest, PositionsOutsideThePlayOrderSelectNothing)
{
    auto reports = std::make_shared<Reports>();
    // A new playlist has position 0 and no play order yet.
    auto fresh = KRVNMediaPlayList::initWithPlayListType(KRVNPlaylistTypeAll, 1, reports);
    // addItem extends the list but not the play order, so position 0 points at nothing and the
    // item can't be selected yet.
    fresh->addItem(video("a"));
    EXPECT_EQ(fresh->currentMediaPosition(), -1);
    EXPECT_FALSE(fresh->nextMediaItem());
    EXPECT_FALSE(fresh->previousMediaItem());
    fresh->setNext();
    EXPECT_FALSE(fresh->currentMediaItem());
    fresh->setAtIndex(40);
    EXPECT_FALSE(fresh->currentMediaItem());
    // Rebuilding the order brings a position past it back to the start.
    fresh->setAllItems();
    EXPECT_EQ(fresh->currentMediaIndex(), 0);
    EXPECT_EQ(fresh->currentMediaItem()->objectID(), "a");
    EXPECT_EQ(fresh->deviceMediaItemList()->size(), 1u);

    // A list whose current index is past its end.
    auto past = filled(2, 9, reports);
    // Index 9 in a list of two falls back to the first item instead of leaving the playlist
    // without a current one.
    EXPECT_EQ(past->currentMediaIndex(), 0);
    EXPECT_EQ(past->currentMediaItem()->objectID(), "0");

    // Emptied and rebuilt: no position.
    past->removeAllItems();
    past->setAllItems();
    // With no items left there is no start to fall back to, so the result is -1, not 0.
    EXPECT_EQ(past->currentMediaIndex(), -1);
    EXPECT_FALSE(past->currentMediaItem());
}

TEST(KRVNMediaPlayListTest, AlbumsAreWalkedInOrder)
{
    struct Album : KRVNPhotoAlbum {
        std::vector<std::shared_ptr<KRVNMediaItem>> photos;
        uint32_t getPhotosCount() const override { return static_cast<uint32_t>(photos.size()); }
        // at() throws past the end, so an enumeration that runs beyond the photo count fails
        // visibly.
        std::shared_ptr<KRVNMediaItem> getPhotoAtIndex(uint32_t index) const override { return photos.at(index); }
    } album;
    album.photos = {video("x"), video("y")};
    std::vector<uint32_t> seen;
    KRVNAlbum::enumerateAllPhotosInAlbum(album, [&](const auto& photo, uint32_t index) {
        EXPECT_EQ(photo, album.photos[index]);
        seen.push_back(index);
    });
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1}));
    // The callback must not run for this album: a 9 would make seen three entries long. The album
    // also has to keep both photos.
    KRVNAlbum::releaseAllFullImagesInAlbum(album, album.photos[0], [&](const auto&, uint32_t) { seen.push_back(9); });
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(album.photos.size(), 2u);
}
