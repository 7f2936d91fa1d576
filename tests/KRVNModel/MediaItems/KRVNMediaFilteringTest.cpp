// Media filtering (registered player devices, best resources, filtered lists) and the
// player capabilities cache.
#include "MediaTestSupport.h"

#include "KRVNModel/MediaItems/KRVNMediaFilterBy.h"
#include "KRVNModel/MediaItems/KRVNMediaFiltering.h"
#include "KRVNModel/MediaItems/KRVNMediaItemList.h"
#include "KRVNModel/MediaItems/KRVNPlayerCapabilitiesCache.h"

#include "../CapabilitiesTestSupport.h"

#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

using tavtest::codec;
using tavtest::resource;
using tavtest::TestPlayer;

namespace {

// The members are built in the order they are declared: the defaults need the directory, and the
// filtering needs the defaults. Changing the order would use a member before it exists.
class KRVNMediaFilteringTest : public ::testing::Test {
protected:
    tavtest::TempDir dir{"tavfilter"};
    platform::UserDefaults defaults{dir / "defaults.json"};
    KRVNMediaFiltering filtering{defaults};

    // The UUID is always "uuid-" plus the name, which the registry test relies on when it compares
    // stored UUIDs with players.
    static std::shared_ptr<TestPlayer> player(const std::string& name, std::vector<const KRVNCodec*> codecs,
                                              std::vector<std::string> containers = {})
    {
        return std::make_shared<TestPlayer>(name, "uuid-" + name, std::move(codecs), std::move(containers));
    }
    // Reduces a device list to its names in the same order, so both membership and order are
    // checked. A device without a name becomes an empty string.
    static std::vector<std::string> names(const KRVNMediaFiltering::Devices& devices)
    {
        std::vector<std::string> result;
        for (const auto& device : devices) result.push_back(device->name().value_or(""));
        return result;
    }
};

} // namespace

// Each case adds one rule of the ordering, with the earlier rules tied, so a failure points to the
// rule that broke.
TEST_F(KRVNMediaFilteringTest, ResourceOrder)
{
    struct Case {
        const char* what;
        std::vector<std::shared_ptr<KRVNMediaItemResource>> resources;
        std::string first;
    };
    // The winner stands second in all cases but the last, so a sort that does nothing fails. The
    // codec strings show which number is which: "2/2/1" beats "1/1/2", so the third is the
    // container, and with equal containers "1/2/1" beats "2/1/1", so the first is the video codec.
    // The last case needs a stable sort.
    const Case cases[] = {
        {"widest first", {resource("narrow", 640, 480), resource("wide", 1920, 1080)}, "wide"},
        {"then tallest", {resource("low", 1920, 800), resource("tall", 1920, 1080)}, "tall"},
        {"then lowest bit rate", {resource("fat", 1920, 1080, 9000), resource("lean", 1920, 1080, 3000)}, "lean"},
        {"then container 1", {resource("other", 0, 0, 0, "1/1/2"), resource("c1", 0, 0, 0, "2/2/1")}, "c1"},
        {"then video codec 1", {resource("other", 0, 0, 0, "2/1/1"), resource("v1", 0, 0, 0, "1/2/1")}, "v1"},
        {"equal keep their order", {resource("one", 5, 5, 5), resource("two", 5, 5, 5)}, "one"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KRVNMediaFiltering::sortedResources(c.resources).front()->uri(), c.first) << c.what;
    }
}

// Covers both forms: the member function, which goes by the registered devices, and the static
// one, which goes by the single device it is given.
TEST_F(KRVNMediaFilteringTest, BestResourceWithAndWithoutRegisteredDevices)
{
    const auto h264 = codec("1/1/1");
    const auto mpeg2 = codec("2/2/2");
    // Sorted, this is hd-h264, hd-other, sd-mpeg2: the two wide ones tie on size and the bit rate
    // 0 comes before 500. The only resource that the tv below can play is thus the last in order.
    const std::vector<std::shared_ptr<KRVNMediaItemResource>> resources = {
        resource("sd-mpeg2", 720, 576, 0, "2/2/2"), resource("hd-h264", 1280, 720, 0, "1/1/1"),
        resource("hd-other", 1280, 720, 500, "3/3/3")};

    EXPECT_EQ(filtering.bestResource(resources)->uri(), "hd-h264"); // nobody registered: first in order
    EXPECT_FALSE(filtering.bestResource({}));
    auto tv = player("tv", {mpeg2});
    filtering.registerPlayerDevice(tv);
    EXPECT_EQ(filtering.bestResource(resources)->uri(), "sd-mpeg2");
    // Once a device is registered there is no falling back to the first in order: if no device can
    // play a resource, the result is null.
    EXPECT_FALSE(filtering.bestResource({resource("x", 0, 0, 0, "9/9/9")}));

    EXPECT_EQ(KRVNMediaFiltering::bestResource(resources, tv.get())->uri(), "sd-mpeg2");
    // The registered tv cannot play 1/1/1, so this result shows that the static form ignores the
    // registry.
    EXPECT_EQ(KRVNMediaFiltering::bestResource(resources, player("h", {h264}).get())->uri(), "hd-h264");
    // A device that lists no codecs is not restricted and gets the first in order, whereas one
    // that lists only unsuitable codecs gets null.
    EXPECT_EQ(KRVNMediaFiltering::bestResource(resources, player("any", {}).get())->uri(), "hd-h264");
    EXPECT_FALSE(KRVNMediaFiltering::bestResource(resources, nullptr));
    EXPECT_FALSE(KRVNMediaFiltering::bestResource(resources, player("none", {codec("7/7/7")}).get()));
}

// Follows one registry through registering, updating, unregistering and marking as last used. The
// order of devices comes from the stored UUID list, so each step depends on the ones before it.
TEST_F(KRVNMediaFilteringTest, RegistryKeepsKnownOrderAndCleanEntries)
{
    // An earlier run made "b" last used, then met "a".
    defaults.setObject(KRVNMediaFiltering::kKnownPlayerDevicesKey, {"uuid-b", "uuid-a"});
    // The fixture's own filtering was built before the list above was stored, so a new one is made
    // to start from it.
    KRVNMediaFiltering registry(defaults);
    auto a = player("a", {codec("1/1/1")}, {"mp4"});
    auto b = player("b", {codec("1/1/1"), codec("2/2/2")}, {"MKV"});
    auto c = player("c", {codec("2/2/2")});
    registry.registerPlayerDevice(a);
    registry.registerPlayerDevice(c); // never seen: appended
    registry.registerPlayerDevice(b); // known before a
    EXPECT_EQ(names(registry.playerDevices()), (std::vector<std::string>{"b", "a", "c"}));
    // The new UUID is already in the defaults at this point, with no separate call to save it.
    EXPECT_EQ(defaults.objectForKey(KRVNMediaFiltering::kKnownPlayerDevicesKey),
              nlohmann::json({"uuid-b", "uuid-a", "uuid-c"}));

    registry.registerPlayerDevice(b); // twice: one entry
    EXPECT_EQ(registry.playerDevices().size(), 3u);
    EXPECT_EQ(names(registry.playerDevicesCapableOfPlayingCodec(codec("1/1/1"))), (std::vector<std::string>{"b", "a"}));

    // Capabilities changed before an update or unregistration leave nothing stale behind.
    b->setCodecs({codec("3/3/3")});
    // By now the player no longer lists 1/1/1, so the registry cannot find its old entries by
    // asking the player what it plays. They must go all the same.
    registry.updatePlayerDevice(b);
    EXPECT_EQ(names(registry.playerDevicesCapableOfPlayingCodec(codec("1/1/1"))), (std::vector<std::string>{"a"}));
    EXPECT_EQ(names(registry.playerDevicesCapableOfPlayingCodec(codec("3/3/3"))), (std::vector<std::string>{"b"}));
    a->setCodecs({});
    a->setContainers({});
    // The player was emptied first for the same reason: "mp4" and 1/1/1 have to disappear although
    // the player itself no longer names them. The codec goes completely, since b gave it up in the
    // update.
    registry.unregisterPlayerDevice(a);
    EXPECT_EQ(registry.playableCodecs().count(codec("1/1/1")), 0u);
    EXPECT_EQ(registry.playableContainers().count("mp4"), 0u);
    EXPECT_EQ(names(registry.playerDevices()), (std::vector<std::string>{"b", "c"}));
    // One playable codec in the list is enough. Here it is 2/2/2, which c still offers.
    EXPECT_TRUE(registry.codecListContainsPlayableCodec({codec("9/9/9"), codec("2/2/2")}));
    EXPECT_FALSE(registry.codecListContainsPlayableCodec({codec("1/1/1")}));

    registry.setLastUsedPlayerDevice(c);
    EXPECT_EQ(names(registry.playerDevices()), (std::vector<std::string>{"c", "b"}));
    // Marking c as last used moves it to the front of the known list, b, a, c before. The UUID of
    // a stays there although a is unregistered, so its place is kept for the next time it appears.
    EXPECT_EQ(registry.knownUUIDs(), (std::vector<std::string>{"uuid-c", "uuid-b", "uuid-a"}));
    EXPECT_EQ(names(registry.playerDevicesOfType(1)), (std::vector<std::string>{"c", "b"}));
}

// The items are chosen so that codec and extension disagree: the tv plays the codec of the first
// item and the container of the second. A mode that looked at the wrong property would return the
// wrong item.
TEST_F(KRVNMediaFilteringTest, ItemsAndListsAreFilteredForTheRegisteredDevices)
{
    auto mp4Item = KRVNMediaItem::initWithUri(std::string("http://h/a.mp4"), std::string("A"));
    mp4Item->setMediaType(KRVNMediaTypeVideo);
    mp4Item->mainResource()->setCodec(codec("1/1/1"));
    auto mkvItem = KRVNMediaItem::initWithUri(std::string("http://h/b.MKV"), std::string("B"));
    mkvItem->mainResource()->setCodec(codec("2/2/2"));
    auto folder = KRVNMediaItem::initWithID(std::string("f"), 0, KRVNMediaTypeContainer);
    KRVNMediaItemList list;
    for (const auto& item : {mp4Item, mkvItem, folder}) list.addItem(item);

    filtering.filterForCurrentDevices(list);
    EXPECT_EQ(list.deviceMediaItemList()->size(), 3u); // nobody registered: everything

    auto tv = player("tv", {codec("1/1/1")}, {"mkv"});
    filtering.registerPlayerDevice(tv);
    // The codec mode keeps only A and the extension mode only B, whose "MKV" matches "mkv"
    // regardless of case. The DLNA mode keeps everything, folders included, and an unknown mode
    // such as 7 keeps nothing.
    const std::pair<int32_t, KRVNMediaItemList::Items> modes[] = {
        {KRVNMediaFilterByCodec, {mp4Item}}, {KRVNMediaFilterByExtension, {mkvItem}},
        {KRVNMediaFilterByDLNA, {mp4Item, mkvItem, folder}}, {7, {}}};
    for (const auto& [mode, expected] : modes) {
        list.setFilterBy(mode);
        filtering.filterForCurrentDevices(list);
        EXPECT_EQ(*list.deviceMediaItemList(), expected) << mode;
    }
    list.setFilterBy(KRVNMediaFilterByCodec);
    // The extra argument lets folders through, which the codec mode dropped above. It does not let
    // in the second item, whose codec still does not fit.
    filtering.filterForCurrentDevices(list, true);
    EXPECT_EQ(*list.deviceMediaItemList(), (KRVNMediaItemList::Items{mp4Item, folder}));

    EXPECT_EQ(names(filtering.playerDevicesCapableOfPlayingMediaItem(*mp4Item, KRVNMediaFilterByCodec)),
              (std::vector<std::string>{"tv"}));
    EXPECT_TRUE(filtering.playerDevicesCapableOfPlayingMediaItem(*mkvItem, KRVNMediaFilterByCodec).empty());
    EXPECT_EQ(names(filtering.playerDevicesCapableOfPlayingMediaItem(*mkvItem, KRVNMediaFilterByExtension)),
              (std::vector<std::string>{"tv"}));
    // This check goes by codec alone: A passes although the tv does not list mp4, and B fails
    // although its container is supported. CanPlayMediaItemByExt below judges A the other way
    // round.
    EXPECT_TRUE(KRVNMediaFiltering::canPlayMediaItem(*mp4Item, *tv));
    EXPECT_FALSE(KRVNMediaFiltering::canPlayMediaItem(*mkvItem, *tv));
    EXPECT_TRUE(KRVNMediaFiltering::CanPlayContainer("MKV", *tv));
    EXPECT_EQ(filtering.CanPlayMediaItemByExt(*mp4Item, *tv), 0);

    std::vector<int64_t> seen;
    // Setting stop ends the walk after the current item, so only index 0 is recorded although the
    // list holds three items.
    KRVNMediaFiltering::filterMediaList(list, *tv, true, [&](const auto&, int64_t index, bool& stop) {
        seen.push_back(index);
        stop = index == 0;
    });
    EXPECT_EQ(seen, (std::vector<int64_t>{0}));

    // The last argument is the device type. Type 1 with the name "Mac" gets " or AirPlay" added to
    // its title.
    TestPlayer local("Mac", "iOS", {}, {}, 1);
    EXPECT_EQ(KRVNMediaFiltering::titleOfPlayerDevice(local, *mp4Item), "Mac or AirPlay");
    EXPECT_EQ(KRVNMediaFiltering::titleOfPlayerDevice(*tv, *mp4Item), "tv");
}

// Looks up a picture by the size suffix of its JPEG profile and checks the fallbacks when that
// size is not there.
TEST_F(KRVNMediaFilteringTest, ResourcesOfDLNAImageSizes)
{
    const std::vector<std::shared_ptr<KRVNMediaItemResource>> photos = {
        resource("large", 0, 0, 0, "0/0/0", "JPEG_LRG"), resource("small", 0, 0, 0, "0/0/0", "JPEG_SM")};
    // No JPEG_MED exists, and the small picture is taken instead of the large one. An unknown or
    // empty size gives index 0, and only an empty list gives -1.
    EXPECT_EQ(KRVNMediaFiltering::indexOfResource(photos, "MED"), 1);
    EXPECT_EQ(KRVNMediaFiltering::indexOfResource(photos, "LRG"), 0);
    EXPECT_EQ(KRVNMediaFiltering::indexOfResource(photos, "HUGE"), 0);
    EXPECT_EQ(KRVNMediaFiltering::indexOfResource(photos, ""), 0);
    EXPECT_EQ(KRVNMediaFiltering::indexOfResource({}, "LRG"), -1);

    // No size at all: the smallest resource without a profile.
    auto big = resource("big");
    big->setSize(900);
    auto tiny = resource("tiny");
    tiny->setSize(100);
    auto named = resource("named", 0, 0, 0, "0/0/0", "AVC_MP4_BL_CIF15_AAC");
    // The named resource is the smallest at 10 bytes but has a profile, so it is passed over.
    // Among the others 100 is less than 900, which gives index 2.
    named->setSize(10);
    EXPECT_EQ(KRVNMediaFiltering::indexOfResource({big, named, tiny}, "TN"), 2);
    // This lookup has no fallback: without a matching profile it returns null, where
    // indexOfResource still finds an index.
    EXPECT_EQ(KRVNMediaFiltering::findResourceWithDLNASize({big, tiny}, "TN"), nullptr);
}

TEST_F(KRVNMediaFilteringTest, TypeLookups)
{
    // Types match regardless of case, and anything after ";" is dropped. Some have a container
    // name of their own, such as mp3 and mov; otherwise the subtype is returned as written, so
    // "MPEG" stays in capitals. Text without a slash gives an empty string.
    const std::pair<const char*, const char*> types[] = {{"video/mp4", "mp4"},
                                                         {"video/MPEG; charset=x", "MPEG"},
                                                         {"AUDIO/MPEG", "mp3"},
                                                         {"video/QuickTime", "mov"},
                                                         {"nothing", ""}};
    for (const auto& [type, container] : types) EXPECT_EQ(KRVNMediaFiltering::ContainerForMimeType(type), container);
    // Without a list the extension is unknown, and the result is the codec 0/0/0 instead of null.
    // Once the list is set, its key "MP4" is found for "mp4".
    EXPECT_EQ(filtering.CodecForExtension("mp4"), codec("0/0/0"));
    filtering.setContainersList({{"MP4", codec("1/1/1")}});
    EXPECT_EQ(filtering.CodecForExtension("mp4"), codec("1/1/1"));
}

// Entries are kept under the family name that the capabilities manager finds for a device, so what
// is learnt from one model serves the others of its family.
TEST(KRVNPlayerCapabilitiesCacheTest, EntriesAreSharedPerFamilyAndStored)
{
    tavtest::CapabilitiesWorld world;
    auto manager = world.makeManager();
    ASSERT_TRUE(manager->setDevicesListFromData(tavtest::bytesOf(KRVNRendererCapabilitiesManager::standardCapabilities())));
    // The two differ only in the model name, so values written for one and read through the other
    // show that the entry is shared.
    auto sony = tavtest::makeDevice({.manufacturer = "Sony Corporation", .modelName = "XYZ"});
    auto otherSony = tavtest::makeDevice({.manufacturer = "Sony Corporation", .modelName = "ABC"});
    auto nobody = tavtest::makeDevice({.manufacturer = "Nobody Inc", .modelName = "Q"});
    TestPlayer local("Mac", "iOS", {}, {}, 1);
    TestPlayer renderer("R", "u", {}, {}, 2);
    TestPlayer other("O", "u", {}, {}, 5);

    {
        // The inner block destroys this cache before the next one is made, so the values read
        // afterwards can only come from storage.
        KRVNPlayerCapabilitiesCache cache(world.resources, *manager);
        EXPECT_EQ(cache.playerDeviceName(*sony), "SonyTV");
        EXPECT_EQ(cache.playerDeviceName(*nobody), "Unsupported");
        // Players that are not renderer devices are named by type: 1 is "iDevice", and types 2 and
        // 5 are both "Unknown". An unrecognised renderer device gets "Unsupported" instead.
        EXPECT_EQ(cache.playerDeviceName(local), "iDevice");
        EXPECT_EQ(cache.playerDeviceName(renderer), "Unknown");
        EXPECT_EQ(cache.playerDeviceName(other), "Unknown");

        // Before anything is stored, the codecs are an empty list, while the containers are absent
        // altogether.
        EXPECT_TRUE(cache.codecsForPlayerDevice(*sony).empty());
        EXPECT_FALSE(cache.containersForPlayerDevice(*sony));
        // The strings are stored as given, "bad" included, and are turned into codecs only when
        // read. That is why two codecs come back below while the stored list has three entries.
        cache.updateCodecs({"1/2/3", "bad", "4/5/6"}, *sony);
        cache.updateContainers({"mp4", "MKV"}, *sony);
        cache.updateProtocols({"http-get"}, *nobody);
        EXPECT_EQ(cache.codecsForPlayerDevice(*otherSony),
                  (std::vector<const KRVNCodec*>{codec("1/2/3"), codec("4/5/6")}));
        EXPECT_TRUE(cache.writeCache());
    }
    // A new cache reads the stored property list.
    KRVNPlayerCapabilitiesCache reread(world.resources, *manager);
    EXPECT_EQ(reread.containersForPlayerDevice(*otherSony), (std::vector<std::string>{"mp4", "MKV"}));
    EXPECT_EQ(reread.protocolsForPlayerDevice(*nobody), (std::vector<std::string>{"http-get"}));
    EXPECT_EQ(reread.codecsForPlayerDevice(*sony).size(), 2u);
    const auto stored = world.resources.propertyListWithContentsOfResource("CodecCache");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["SonyTV"]["codecs"], nlohmann::json({"1/2/3", "bad", "4/5/6"}));
}
