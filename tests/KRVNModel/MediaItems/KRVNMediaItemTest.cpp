// The media item model: types, file names, flags, copies, lists and keyed archives.
#include "MediaTestSupport.h"

#include "KRVNModel/MediaItems/KRVNMediaItemList.h"
#include "KRVNModel/MediaItems/KRVNPlaylistMediaItem.h"

#include <gtest/gtest.h>

// Exercises media items and their lists: type names in both directions, file names derived from
// URIs, flags, copies, keyed JSON archives and index handling. Most tests set fields on an item
// and then read derived values, so a change in one setter can surface in a getter checked several
// steps later. Some tests carry the same item or list from step to step, and their statements
// can't be reordered freely. The archive test encodes an item, decodes it again and then damages
// the JSON, which ties the key names to stored data. The list tests keep an internal list and an
// optional device list side by side.
TEST(KRVNMediaItemTest, MediaAndAppTypeNames)
{
    // A row holds the type, the item's display name, the static identifier and the value that
    // identifier reads back as. The round trip loses information: 8 writes
    // korvanetv.mediatype.container but reads back as 0, and 32 is named Person yet shares the
    // unknown identifier. 3 combines the bits of Video and Audio and counts as neither, hence
    // None.
    const std::tuple<int32_t, const char*, const char*, int32_t> media[] = {
        {0, "Unknown", "korvanetv.mediatype.unknown", 0},
        {1, "Video", "korvanetv.mediatype.video", 1},
        {2, "Audio", "korvanetv.mediatype.audio", 2},
        {4, "Photo", "korvanetv.mediatype.photo", 4},
        {8, "Container", "korvanetv.mediatype.container", 0},
        {16, "Channel", "korvanetv.mediatype.channel", 0},
        {32, "Person", "korvanetv.mediatype.unknown", 0},
        {257, "VideoStream", "korvanetv.mediatype.videostream", 257},
        {258, "AudioStream", "korvanetv.mediatype.audiostream", 258},
        {3, "None", "korvanetv.mediatype.unknown", 0},
    };
    for (const auto& [type, name, identifier, readBack] : media) {
        KRVNMediaItem item;
        item.setMediaType(type);
        EXPECT_EQ(item.mediaTypeString(), name);
        EXPECT_EQ(KRVNMediaItem::stringFromMediaType(type), identifier);
        EXPECT_EQ(KRVNMediaItem::mediaTypeFromString(std::string(identifier)), readBack) << identifier;
    }
    // Identifiers are compared with case: the same text in lower case gives 1 in the table above.
    EXPECT_EQ(KRVNMediaItem::mediaTypeFromString(std::string("KORVANETV.MEDIATYPE.VIDEO")), 0);

    // 0 to 8 must survive the trip through their names. 9 lies past the last known app type, so
    // whatever name it gets has to read back as 0.
    for (int32_t type = 0; type <= 9; ++type) {
        const std::string name = KRVNMediaItem::stringFromAppType(type);
        EXPECT_EQ(KRVNMediaItem::appTypeFromString(name), type == 9 ? 0 : type) << name;
    }
    EXPECT_EQ(KRVNMediaItem::stringFromAppType(0), "Generic");
    EXPECT_EQ(KRVNMediaItem::appTypeFromString(std::string("youtube")), 0);
    EXPECT_EQ(KRVNMediaItem::defaultFilenameForAppType(3), "shoutcast.mp3");
    EXPECT_EQ(KRVNMediaItem::defaultFilenameForAppType(5), "youtube.mp4");
    // App type 0 has no default name and gives an empty optional, which leaves the file name to be
    // taken from the URI.
    EXPECT_FALSE(KRVNMediaItem::defaultFilenameForAppType(0));
}

TEST(KRVNMediaItemTest, UrisAreKeptAsGivenAndFileNamesDerived)
{
    struct Case {
        std::optional<std::string> uri;
        int32_t appType;
        std::optional<std::string> filename;
    };
    // The query is cut off and percent escapes are decoded, so My%20Movie.mkv becomes "My
    // Movie.mkv". A URI without a path, such as the mirror one, is returned whole. For app types 5
    // and 3 the default name wins, even over a last path part like "watch".
    const Case cases[] = {
        {"http://h:8080/dir/movie.mp4?token=a&b=c", 0, "movie.mp4"},
        {"http://h/dir/My%20Movie.mkv", 0, "My Movie.mkv"},
        {"mirror://VovEduvir", 0, "mirror://VovEduvir"},
        {"http://h/watch", 5, "youtube.mp4"},
        {"http://h/stream/", 3, "shoutcast.mp3"},
        {"http://h/with space.mp4", 0, std::nullopt}, // no URL
        {std::nullopt, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri.value_or("nil"));
        auto item = KRVNMediaItem::initWithUri(c.uri, std::string("T"));
        // The app type arrives after creation, so the file name must not be fixed while the item
        // is being built.
        item->setAppType(c.appType);
        EXPECT_EQ(item->uri(), c.uri);
        EXPECT_EQ(item->filename(), c.filename);
        EXPECT_EQ(item->itemResourcesCount(), 1);
        EXPECT_TRUE(item->shareable());
    }
    // Spaces and non-ASCII text are not percent-encoded.
    auto odd = KRVNMediaItem::initWithUri(std::string("http://h/Fête à la plage.mp4"), std::string("T"), 90);
    EXPECT_EQ(odd->uri(), "http://h/Fête à la plage.mp4");
    EXPECT_EQ(odd->mainResource()->duration(), 90);

    // Reading the URI of an item without resources leaves one empty resource behind.
    KRVNMediaItem bare;
    EXPECT_FALSE(bare.uri());
    EXPECT_EQ(bare.itemResourcesCount(), 1);
    auto withID = KRVNMediaItem::initWithID(std::string("7"), KRVNAppTypeYouTube, KRVNMediaTypeVideoStream);
    EXPECT_EQ(withID->uri(), "");
    EXPECT_TRUE(withID->isStream());
}

TEST(KRVNMediaItemTest, FlagsAndTypeSetters)
{
    KRVNMediaItem item;
    item.setMediaType(KRVNMediaTypeVideoStream);
    // A stream type switches the stream flag on, and a later plain type does not switch it off.
    // isStream() goes by the current type instead, which is why the two answers differ from here
    // on.
    item.setMediaType(KRVNMediaTypeVideo);
    EXPECT_TRUE(item.isStreamFlag());
    EXPECT_FALSE(item.isStream());
    item.setMediaTypeFromUPnPClass(std::string("object.item.videoItem.movie"));
    EXPECT_EQ(item.mediaType(), KRVNMediaTypeVideoStream); // the stored flag decides

    item.setIsSplash(true);
    EXPECT_EQ(item.parentID(), "korvanetv.splash");
    EXPECT_TRUE(item.isSplash());
    // Clearing puts the parent ID back to "0", but isSplash() is still expected to answer true.
    // After this call the parent ID is what tells the two states apart.
    item.setIsSplash(false);
    EXPECT_EQ(item.parentID(), "0");
    EXPECT_TRUE(item.isSplash());

    // Extensions match without regard to case, and an unknown or absent one gives 0. The item
    // still carries its stream flag here, yet "a.MKV" gives 1 and not 257: unlike the UPnP class
    // setter, this one ignores the flag.
    const std::pair<const char*, int32_t> names[] = {{"a.MKV", 1}, {"a.flac", 2}, {"a.Jpeg", 4}, {"a.txt", 0}, {"a", 0}};
    for (const auto& [name, type] : names) {
        item.setMediaTypeFromFilename(std::string(name));
        EXPECT_EQ(item.mediaType(), type) << name;
    }
    // A fresh item is needed because the stream flag left on the first one takes part in the class
    // setter and would alter the result.
    KRVNMediaItem plain;
    const std::pair<const char*, int32_t> classes[] = {{"object.item.imageItem.photo", 4},
                                                        {"object.item.audioItem.musicTrack", 2},
                                                        {"object.container.album", 8},
                                                        {"object.item", 0}};
    for (const auto& [upnpClass, type] : classes) {
        plain.setMediaTypeFromUPnPClass(std::string(upnpClass));
        EXPECT_EQ(plain.mediaType(), type) << upnpClass;
    }
    EXPECT_FALSE(plain.isContainer()); // the class setter has no flag side effects
}

TEST(KRVNMediaItemTest, LikenessAndContainers)
{
    KRVNMediaItem a, b, c;
    a.setAppType(2);
    b.setAppType(2);
    // Two items that both lack an object ID can still be alike when their types agree.
    EXPECT_TRUE(a.isLikeMediaItem(b));
    c.setObjectID(std::string("x"));
    c.setAppType(2);
    // An object ID on one side only makes them differ. Both directions are checked because the
    // comparison is a method of one of the two items and has to be symmetric.
    EXPECT_FALSE(a.isLikeMediaItem(c));
    EXPECT_FALSE(c.isLikeMediaItem(a));
    b.setObjectID(std::string("x"));
    EXPECT_TRUE(b.isLikeMediaItem(c));
    // Equal IDs and app types are not enough; the media type has to match as well.
    b.setMediaType(1);
    EXPECT_FALSE(b.isLikeMediaItem(c));

    struct Case {
        std::optional<std::string> contentType;
        std::string uri;
        std::string container;
    };
    // The extension in the URI beats the content type: a.mkv sent as video/mp4 is mkv. It is
    // lower-cased and read without the query. When the URI has no extension, the subtype of the
    // content type steps in, so "stream" with video/mp4 gives mp4.
    const Case cases[] = {
        {"video/mp4", "http://h/a.MP4", "mp4"},
        {"video/mp4", "http://h/a.mkv", "mkv"},
        {"video/mp4", "http://h/stream", "mp4"},
        {std::nullopt, "http://h/a.avi?x=1", "avi"},
        {"audio/MPEG", "http://h/a.mp3", "mp3"},
    };
    for (const Case& entry : cases) {
        auto resource = tavtest::resource(entry.uri);
        resource->setContentType(entry.contentType);
        EXPECT_EQ(a.containerForResource(*resource), entry.container) << entry.uri;
    }
}

TEST(KRVNMediaItemTest, CopiesTakeStoredFileNamesAndLeaveRequestOptions)
{
    auto source = KRVNMediaItem::initWithUri(std::string("http://h/clip.mp4"), std::string("Clip"), 12);
    source->mainResource()->setProtection(std::string("none"));
    source->mainResource()->setResolution(std::string("640x480"));
    source->mainResource()->setMimeType(std::string("video/mp4"));
    source->mainResource()->setFormatID(9);
    source->mainResource()->setCodec(std::string("1/2/3"));
    // The topic, the samba type and the playback options are set so that their absence in the copy
    // proves something; left at their defaults, the checks below would pass even if they were
    // copied.
    source->setTopic(std::string("t"));
    source->setSambaType(4);
    // The options class belongs to the renderer control; the model only holds the pointer.
    const auto owner = std::make_shared<int>(0);
    // This shared_ptr constructor shares ownership with the int, so the last release destroys the
    // int, not an options object. The cast pointer may be compared or tested for null but must not
    // be dereferenced.
    source->setPlaybackOptions(std::shared_ptr<KRVNPlaybackOptions>(owner, reinterpret_cast<KRVNPlaybackOptions*>(owner.get())));
    source->setExtras({{"k", 1}});
    source->setIsLocalNetworkFile(true);
    source->setIDeviceBestResource(3);

    auto copy = KRVNPlaylistMediaItem::initWithMediaItem(*source);
    // No file name was set on the source. The copy stores the one derived from the URI, so it no
    // longer depends on that URI for its name.
    EXPECT_EQ(copy->storedFilename(), "clip.mp4");
    EXPECT_EQ(copy->title(), "Clip");
    EXPECT_TRUE(copy->isLocalNetworkFile());
    EXPECT_EQ(copy->iDeviceBestResource(), 3);
    EXPECT_EQ(copy->extras(), source->extras());
    EXPECT_FALSE(copy->topic());
    EXPECT_EQ(copy->sambaType(), 0u);
    EXPECT_FALSE(copy->playbackOptions());
    ASSERT_EQ(copy->itemResourcesCount(), 1);
    const auto& resource = copy->resourceList()[0];
    // The copy gets resource objects of its own, so later edits to one item's resources don't
    // reach the other's.
    EXPECT_NE(resource, source->resourceList()[0]);
    EXPECT_EQ(resource->duration(), 12);
    EXPECT_EQ(resource->protection(), "none");
    EXPECT_EQ(resource->resolution(), "640x480");
    EXPECT_EQ(resource->codec(), tavtest::codec("1/2/3"));
    // The MIME type and the format ID were set on the source resource but are not carried over,
    // unlike duration, protection, resolution and codec.
    EXPECT_FALSE(resource->mimeType());
    EXPECT_EQ(resource->formatID(), 0u);

    // The prefetched mark is set on a playlist item, and a copy made from that playlist item must
    // keep it.
    copy->setPrefetched(true);
    EXPECT_TRUE(KRVNPlaylistMediaItem::initWithMediaItem(*copy)->prefetched());
}

TEST(KRVNMediaItemTest, ArchivesRoundTripUnderTheirKeys)
{
    auto item = KRVNMediaItem::initWithUri(std::string("http://h/a.mp4"), std::string("A"), 30);
    item->addResource(tavtest::resource("http://h/b.mp4", 640, 480, 900, "1/2/3", "AVC_MP4_BL"));
    item->mainResource()->setBitsPerSample(16);
    item->mainResource()->setContentType(std::string("video/mp4"));
    item->mainResource()->setIsHLSProxy(true);
    item->mainResource()->setFormatID(5);
    item->setObjectID(std::string("id_1"));
    item->setCreator(std::string("C"));
    // A whole number of seconds, so that the exact comparison after decoding does not depend on
    // how fractions are stored.
    item->setDate(std::chrono::system_clock::from_time_t(1700000000));
    item->setDescription(std::string("D"));
    item->setIsLocalNetworkFile(true);
    item->setMediaType(KRVNMediaTypeAudioStream);
    item->setAppType(KRVNAppTypeShoutcast);
    item->setFilename(std::string("a.mp4"));
    item->setDbID(77);
    item->setExtras({{"x", "y"}});
    item->setIsHistoryItem(true);

    const nlohmann::json archive = item->encodeWithCoder();
    const auto& resourceArchive = archive["mediaItemResourceListKey"][0];
    // The key spellings are part of the stored format, including the leading underscore here and
    // the extra "h" in contentTypehKey. Tidying them would make existing archives lose these
    // values.
    EXPECT_EQ(resourceArchive["_bitsPerSampleKey"], 16);
    EXPECT_EQ(resourceArchive["contentTypehKey"], "video/mp4");
    // The format ID was set to 5 above, so the missing key shows that it is left out on purpose of
    // the archive; it reads back as 0. The history mark is treated the same way.
    EXPECT_FALSE(resourceArchive.contains("formatIDKey"));
    EXPECT_EQ(archive["mediaItemResourceListKey"][1]["codecKey"], "1/2/3");
    EXPECT_EQ(archive["localKey"], true);
    EXPECT_FALSE(archive.contains("isHistoryItemKey"));

    // Through text, as stored data travels.
    auto back = KRVNMediaItem::initWithCoder(nlohmann::json::parse(archive.dump()));
    ASSERT_TRUE(back);
    nlohmann::json expected = archive;
    expected["parentIDKey"] = "0"; // the splash flag decides the parent id
    // Comparing a second encoding with the first covers all the archived keys at once, with the
    // parent ID as the one permitted difference. Parsing yields unsigned numbers for non-negative
    // integers, but the JSON library compares integers by value, so the trip through text does not
    // disturb the equality.
    EXPECT_EQ(back->encodeWithCoder(), expected);
    EXPECT_EQ(back->objectID(), "id_1");
    EXPECT_EQ(back->date(), item->date());
    EXPECT_EQ(back->itemDescription(), "D");
    EXPECT_EQ(back->mediaType(), KRVNMediaTypeAudioStream);
    EXPECT_TRUE(back->isStreamFlag());
    EXPECT_EQ(back->iDeviceBestResource(), 0);
    EXPECT_FALSE(back->loggedIn());
    EXPECT_FALSE(back->shareable());
    EXPECT_FALSE(back->isHistoryItem());
    ASSERT_EQ(back->itemResourcesCount(), 2);
    EXPECT_EQ(back->resourceList()[0]->formatID(), 0u);
    EXPECT_TRUE(back->resourceList()[0]->isHLSProxy());
    EXPECT_EQ(back->resourceList()[1]->codec(), tavtest::codec("1/2/3"));

    // Set after the archive was taken, so the JSON reused below still describes an item that is no
    // splash.
    item->setIsSplash(true);
    EXPECT_EQ(KRVNMediaItem::initWithCoder(item->encodeWithCoder())->parentID(), "korvanetv.splash");

    // Older archives: a date as short-date text; no extras; damaged values.
    nlohmann::json old = archive;
    old["dateKey"] = "not a date";
    old.erase("extrasKey");
    old["dbIDKey"] = "x";
    // One bad value must not cost the whole item. The unreadable date becomes no date, the text in
    // dbIDKey becomes 0, and absent extras become an empty object instead of null, so callers can
    // look up keys directly.
    auto older = KRVNMediaItem::initWithCoder(old);
    EXPECT_FALSE(older->date());
    EXPECT_EQ(older->extras(), nlohmann::json::object());
    EXPECT_EQ(older->dbID(), 0);
    // The top level has to be an object; an array yields no item at all.
    EXPECT_FALSE(KRVNMediaItem::initWithCoder(nlohmann::json::array()));

    KRVNMediaItemList list;
    list.addItem(item);
    list.setCurrentMediaIndex(0);
    list.setFilterBy(1);
    // The device list is filled so that its absence after decoding shows that it is not archived.
    // The items themselves travel under internalListKey.
    list.setDeviceMediaItemList(list.mediaItemList());
    const auto listBack = KRVNMediaItemList::initWithCoder(list.encodeWithCoder());
    EXPECT_EQ(listBack->count(), 1);
    EXPECT_EQ(listBack->filterBy(), 1);
    EXPECT_FALSE(listBack->deviceMediaItemList());
    EXPECT_TRUE(list.encodeWithCoder().contains("internalListKey"));
}

TEST(KRVNMediaItemListTest, IndexErrorsAreAnsweredNotFollowed)
{
    KRVNMediaItemList list;
    auto a = KRVNMediaItem::initWithUri(std::string("http://h/a.mp4"), std::string("a"));
    // addItem returns the index of the new item, and adding does not create a device list.
    EXPECT_EQ(list.addItem(a, true), 0);
    EXPECT_FALSE(list.deviceMediaItemList());
    EXPECT_EQ(list.addItem(nullptr), -1);
    EXPECT_FALSE(list.itemAtIndex(-1));
    EXPECT_FALSE(list.itemAtIndex(list.count()));
    // Inserting at count() is refused, so appending has to go through addItem; an insert position
    // must name an existing item.
    list.insertItem(a, list.count());
    EXPECT_EQ(list.count(), 1);
    list.removeItemAtIndex(5);
    list.removeFromList(5);
    // One valid index is not enough: with 9 out of range, the whole swap is dropped.
    list.swapItemsFrom(0, 9);
    EXPECT_EQ(list.count(), 1);
    EXPECT_EQ(list.lastItem(), a);
}

TEST(KRVNMediaItemListTest, RemovalSearchAndSwapping)
{
    KRVNMediaItemList list;
    std::vector<std::shared_ptr<KRVNMediaItem>> items;
    for (const char* id : {"a", "b", "c", "d"}) {
        auto item = KRVNMediaItem::initWithID(std::string(id), 1, 1);
        item->setTitle(std::string(id));
        items.push_back(item);
        list.addItem(item);
    }
    // Only in the internal list: nothing is removed.
    EXPECT_EQ(list.removeItemWithObjectID(std::string("b"), 1, true), -1);
    EXPECT_EQ(list.count(), 4);
    list.setDeviceMediaItemList(KRVNMediaItemList::Items{items[1], items[2]});
    // The returned 1 is the place of "c" in the device list {b, c}, not its index 2 in the
    // internal list. The item leaves the internal list too, which shrinks from 4 to 3 and puts "d"
    // at index 2.
    EXPECT_EQ(list.removeItemWithObjectID(std::string("c"), 1, false), 1);
    EXPECT_EQ(list.count(), 3);
    // The items were created with 1 and 1, so the 99 matches nothing on "d", yet its object ID is
    // enough to find it.
    EXPECT_EQ(list.itemWithObjectID(std::string("d"), 99), items[3]);
    EXPECT_FALSE(list.itemWithObjectID(std::string("zz"), 1));
    EXPECT_EQ(list.indexOfItem(*items[3]), 2);

    list.setCurrentMediaIndex(0);
    // The item is moved, not exchanged: a b d becomes b d a, as the leading 'b' in the description
    // and the search order below confirm. The current index follows its item from 0 to 2.
    list.swapItemsFrom(0, 2);
    EXPECT_EQ(list.itemAtIndex(2), items[0]);
    EXPECT_EQ(list.currentMediaIndex(), 2);

    list.setDeviceMediaItemList(list.mediaItemList());
    EXPECT_EQ(list.description().rfind("dev: ('b'", 0), 0u) << list.description();

    // Query filter over the device list: any word matching puts the item in.
    const auto byTitle = [](const std::string& word, const KRVNMediaItem& item) { return item.title() == word; };
    list.filterMatchingQuery(std::string("a zz d"), byTitle);
    ASSERT_TRUE(list.searchMediaItemList());
    // Hits come in list order, not in query order: "a zz d" finds d before a, and the unmatched
    // "zz" adds nothing.
    EXPECT_EQ(*list.searchMediaItemList(), (KRVNMediaItemList::Items{items[3], items[0]}));
    list.filterMatchingQuery(std::string(""), byTitle);
    EXPECT_EQ(list.searchMediaItemList()->size(), 3u);
    // A missing query still leaves a search list in place, but an empty one, so having a list is
    // not the same as having hits.
    list.filterMatchingQuery(std::nullopt, byTitle);
    EXPECT_TRUE(list.searchMediaItemList()->empty());
}
