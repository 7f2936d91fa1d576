/*
 * Runs the capabilities manager against a throwaway world of temporary folders, settings and an
 * optional bundle, and checks what it applies, caches and answers. The first tests need no server:
 * version order, the load step, device lookups and the download address. The refresh tests add a
 * local HTTPS server whose list carries the extra alias "Zebra", a marker that shows whether a
 * download reached the live tables, the cache file and the stored list. Refreshes run in the
 * background, so a test polls or calls waitForDownloads before it judges their outcome.
 */
#include "CapabilitiesTestSupport.h"

#include "platform/PropertyList.h"

#include "tests/support/BesideExecutable.h"
#include "tests/support/CapturedOutput.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HttpFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
using Ordered = nlohmann::ordered_json;
using tavtest::makeDevice;

namespace {

const std::string kResources = tavtest::besideExecutable(TAV_TEST_RESOURCES_DIR);

// Parsed afresh on each call, so a test may edit the result freely. The parse result is
// dereferenced unchecked, which relies on the built-in text being a valid list.
Ordered builtInList()
{
    return *platform::PropertyList::parseOrdered(
        tavtest::bytesOf(KRVNRendererCapabilitiesManager::standardCapabilities()));
}

// The built-in rows with a version and one extra alias, "Zebra" -> "ZebraTV".
std::string listText(const std::optional<std::string>& version)
{
    // The built-in rows carry no version, so without an argument the key is absent from the text
    // altogether.
    Ordered list = builtInList();
    if (version) {
        list["version"] = *version;
    }
    list["Aliases"]["Zebra"] = "ZebraTV";
    return *platform::PropertyList::xmlText(list);
}

// A file that reads as empty text gives no list instead of reaching the parser.
std::optional<json> readList(const std::filesystem::path& path)
{
    const std::string text = tavtest::readFile(path);
    if (text.empty()) {
        return std::nullopt;
    }
    auto list = platform::PropertyList::parse(tavtest::bytesOf(text));
    return list;
}

// A missing list counts as not knowing Zebra, so a false result does not prove that the file
// exists. Where that matters the tests also compare the cache with the bundle copy.
bool knowsZebra(const std::optional<json>& list)
{
    return list && list->contains("Aliases") && (*list)["Aliases"].contains("Zebra");
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s)
{
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, so a condition that became true during the final sleep
    // still counts.
    return predicate();
}

} // namespace

TEST(KRVNRendererCapabilitiesManagerTest, VersionsOrderDigitRunsByValue)
{
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // The result is expected to be exactly -1, 0 or 1, not just of the right sign. In "1.10"
    // against "1.9" the first runs are equal and 10 beats 9, where plain text order would put
    // "1.10" first. Leading zeros do not count, so "01.2" equals "1.2"; a longer version follows
    // its own prefix, and letters compare as characters.
    for (const auto& c : {Case{"1.10", "1.9", 1}, Case{"2.9", "2.10", -1}, Case{"2.9", "2.9", 0},
                          Case{"1.0", "1.0.1", -1}, Case{"01.2", "1.2", 0}, Case{"1.2a", "1.2b", -1},
                          Case{"10", "9", 1}, Case{"", "1", -1}}) {
        EXPECT_EQ(KRVNRendererCapabilitiesManager::compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    }
}

TEST(KRVNRendererCapabilitiesManagerTest, LoadStepTakesCacheThenBundleThenBuiltIn)
{
    {
        // Fresh installation with a bundle: its copy becomes the cache and is applied.
        tavtest::CapabilitiesWorld world;
        // The managers in this block share one world, so each later one finds the cache file and
        // the stored list its predecessor left.
        auto manager = world.makeManager();
        EXPECT_TRUE(manager->setDefaultDevicesList());
        EXPECT_EQ(tavtest::readFile(manager->capListPath()), tavtest::readFile(kResources + "/capabilities.plist"));
        ASSERT_NE(manager->plistDict(), nullptr);
        EXPECT_EQ((*manager->plistDict())["version"], "1.0");
        // The built-in text also yields 67 aliases, so the count alone cannot tell the two sources
        // apart; the version "1.0" above does.
        EXPECT_EQ(manager->aliases().size(), 67u);
        EXPECT_EQ(manager->capListPath(), world.dir / "library" / "KorvaneTV" / "KRVNDLNA" / "capabilities.plist");

        // A cached list is taken first; a damaged one gives way to the bundle copy.
        tavtest::writeFile(manager->capListPath(), listText("7"));
        auto second = world.makeManager();
        EXPECT_TRUE(second->setDefaultDevicesList());
        EXPECT_TRUE(second->aliases().contains("Zebra"));

        tavtest::writeFile(manager->capListPath(), "<plist><dict><key>broken");
        // This manager starts out from the stored list, which still has Zebra from the second one.
        // That the alias is gone after the load shows that applying a list replaces the earlier
        // rows and does not merge with them.
        auto third = world.makeManager();
        EXPECT_TRUE(third->setDefaultDevicesList());
        EXPECT_FALSE(third->aliases().contains("Zebra"));
        EXPECT_EQ((*third->plistDict())["version"], "1.0");
    }
    {
        // Neither cache nor bundle: the built-in text, which has no version.
        tavtest::CapabilitiesWorld world(std::nullopt);
        auto manager = world.makeManager();
        // Capturing starts after the manager is made, so the log holds just what the load step
        // writes.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(manager->setDefaultDevicesList());
        const std::string log = tavtest::capturedStderr();
        EXPECT_NE(log.find("Capabilities Manager: hard coded CapabilitiesPList loaded (default)"), std::string::npos);
        EXPECT_FALSE(manager->plistDict()->contains("version"));
        EXPECT_EQ(manager->aliases().size(), 67u);
        // The built-in text is applied but not written to the cache, so a cache file means that a
        // bundle copy or a download was there.
        EXPECT_FALSE(std::filesystem::exists(manager->capListPath()));

        // The next start applies the stored "RendererCapabilities" before anything else.
        auto restarted = world.makeManager();
        EXPECT_EQ(restarted->aliases().size(), 67u);
        EXPECT_EQ(restarted->rendererCapabilityLists().size(), 18u);
    }
}

TEST(KRVNRendererCapabilitiesManagerTest, PerDeviceTablesAndMappings)
{
    tavtest::CapabilitiesWorld world;
    auto manager = world.makeManager();
    ASSERT_TRUE(manager->setDevicesListFromData(tavtest::bytesOf(KRVNRendererCapabilitiesManager::standardCapabilities())));

    // No alias is set here, so the rows have to be found from the manufacturer and model name.
    auto philips = makeDevice({.manufacturer = "Philips", .modelName = "55PUS7504/12"});
    const auto timeouts = manager->getResponseTimeoutsForDevice(*philips);
    ASSERT_NE(timeouts, nullptr);
    EXPECT_EQ(timeouts->timeoutForAction(KRVNUPnPActionPlay), 60);
    EXPECT_EQ(timeouts->timeoutForAction(KRVNUPnPActionSetAVTransportURI), 60);
    // Timeouts belong to an action, not to the device as a whole: the same row set gives 60 for
    // Play and 10 for Stop.
    EXPECT_EQ(timeouts->timeoutForAction(KRVNUPnPActionStop), 10);
    ASSERT_NE(manager->getWorkaroundsForDevice(*philips), nullptr);
    EXPECT_TRUE(manager->getWorkaroundsForDevice(*philips)->isWorkaroundEnabled("BrokenRelCountPhilipsTV"));
    ASSERT_NE(manager->getSequencesForDevice(*philips), nullptr);
    EXPECT_EQ(manager->getSequencesForDevice(*philips)->defaultSequence(), (std::vector<std::string>{"SetURI"}));

    // A model name with rows of its own is asked before the alias.
    auto hub = makeDevice({.modelName = "WD TV Live Hub", .alias = "WDTV"});
    ASSERT_NE(manager->getCapabilitiesForDevice(*hub), nullptr);
    // The 65 differs from the 1 of the WD TV Play below, so the hub's own rows answered although
    // it also carries the alias WDTV.
    EXPECT_EQ(manager->getCapabilitiesForDevice(*hub)->getCapabilitiesForMediaType(KRVNMediaTypeAudioStream), 65);
    auto wdtv = makeDevice({.modelName = "WD TV Play"});
    EXPECT_EQ(manager->getCapabilitiesForDevice(*wdtv)->getCapabilitiesForMediaType(KRVNMediaTypeAudioStream), 1);
    auto unknown = makeDevice({.manufacturer = "Acme", .modelName = "Box 3000"});
    // A device that matches no row gets a null table, not a default one, so callers must check
    // before use.
    EXPECT_EQ(manager->getCapabilitiesForDevice(*unknown), nullptr);
    EXPECT_EQ(manager->getResponseTimeoutsForDevice(*unknown), nullptr);

    // Mappings and settings go by the stored alias.
    auto samsung = makeDevice({.alias = "SamsungTV"});
    auto sony = makeDevice({.alias = "SonyTV"});
    auto sharp = makeDevice({.alias = "SharpTV"});
    auto panasonic = makeDevice({.alias = "PanasonicTV"});
    struct PathCase {
        const KRVNRendererDevice* device;
        const char* path;
        const char* mapped;
    };
    // The new extension is appended and the old one stays: "/media/Photo.PNG" becomes
    // "/media/Photo.PNG.jpg", with case ignored in the match. The dot in the folder "a.b" plays no
    // part. A path without an extension, one whose extension has no mapping, or a device without
    // mappings gives the path back unchanged.
    for (const auto& c : {PathCase{samsung.get(), "/media/Photo.PNG", "/media/Photo.PNG.jpg"},
                          PathCase{samsung.get(), "/media/a.b/movie.mov", "/media/a.b/movie.mov.mp4"},
                          PathCase{samsung.get(), "/media/movie.mp4", "/media/movie.mp4"},
                          PathCase{samsung.get(), "/media/noextension", "/media/noextension"},
                          PathCase{sony.get(), "/x.png", "/x.png.jpg"},
                          PathCase{sharp.get(), "/x.png", "/x.png"},
                          PathCase{unknown.get(), "/x.png", "/x.png"}}) {
        EXPECT_EQ(manager->mappedPath(c.path, *c.device), c.mapped) << c.path;
    }
    EXPECT_EQ(manager->mappedContentType("video/quicktime", *samsung), "video/mp4");
    EXPECT_TRUE(manager->isContentTypeMapped("video/x-ms-asf", *samsung));
    // An unmapped type comes back as it went in, so the result alone does not tell whether a
    // mapping exists; isContentTypeMapped does.
    EXPECT_EQ(manager->mappedContentType("video/mp4", *samsung), "video/mp4");
    EXPECT_FALSE(manager->isContentTypeMapped("video/mp4", *samsung));
    EXPECT_FALSE(manager->isContentTypeMapped("video/quicktime", *sony));

    // JSON comparison keeps the number 0 apart from false, so this also fixes the type of the
    // value.
    EXPECT_EQ(manager->keyValueSettingsForDevice(*panasonic), Ordered::parse(R"({"UseProxy": 0})"));
    // No settings for the alias gives a JSON null, not an empty object.
    EXPECT_TRUE(manager->keyValueSettingsForDevice(*samsung).is_null());

    struct TypeCase {
        const char* given;
        const char* type;
        // Absent features and an empty features text are different outcomes and are told apart in
        // the cases below.
        std::optional<std::string> features;
    };
    for (const auto& c : {TypeCase{"video/x-msvideo", "video/avi", "DLNA.ORG_OP=01"},
                          TypeCase{"video/quicktime", "video/mp4",
                                   "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=01;"
                                   "DLNA.ORG_FLAGS=01700000000000000000000000000000"},
                          TypeCase{"audio/mp4a-latm", "audio/mp4", ""},
                          TypeCase{"image/jpeg", "image/jpeg",
                                   "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00f00000000000000000000000000000"},
                          TypeCase{"text/plain", "text/plain", std::nullopt}}) {
        // Both outputs start with a value no case expects, so one left untouched shows up. For
        // "text/plain" the call has to overwrite the features with nothing while passing the type
        // through.
        std::optional<std::string> type = "before";
        std::optional<std::string> features = "before";
        manager->getContentType(type, features, c.given, *sharp);
        EXPECT_EQ(type, c.type) << c.given;
        EXPECT_EQ(features, c.features) << c.given;
    }
    std::optional<std::string> type = "before";
    std::optional<std::string> features = "before";
    // For this device the call leaves both outputs as they were, so a caller must give them a
    // sensible value beforehand.
    manager->getContentType(type, features, "video/x-msvideo", *samsung);
    EXPECT_EQ(type, "before");
    EXPECT_EQ(features, "before");
}

TEST(KRVNRendererCapabilitiesManagerTest, DownloadAddressComesFromTheSetting)
{
    tavtest::CapabilitiesWorld world;
    auto manager = world.makeManager();
    // Set after the manager was made, so the address has to be read from the settings at the time
    // of the call. It has no closing slash; the built address supplies one before the file name.
    world.defaults.setString(KRVNRendererCapabilitiesManager::kStorageURLKey, "https://lists.example/krvn");
    const auto url = manager->capabilitiesDownloadURL();
    ASSERT_TRUE(url.has_value());
    const std::string prefix = "https://lists.example/krvn/capabilities.plist?nocache=";
    ASSERT_EQ(url->substr(0, prefix.size()), prefix);
    // The nocache value counts seconds from the start of 2001, and 978307200 is the distance from
    // the Unix epoch to that moment. The tolerance of 5 seconds covers the time that passes
    // between the two clock readings.
    const long long since2001 = std::stoll(url->substr(prefix.size()));
    const long long expected = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count() -
                               978307200LL;
    EXPECT_LE(std::llabs(since2001 - expected), 5);

    world.defaults.setString(KRVNRendererCapabilitiesManager::kStorageURLKey, "");
    // Searching backwards from position 0 can match just at the front, so this is a prefix test
    // that leaves the nocache part open.
    EXPECT_EQ(manager->capabilitiesDownloadURL()->rfind(KRVNRendererCapabilitiesManager::kDefaultStorageURL, 0), 0u);

    // Only https: a plain address downloads nothing.
    world.defaults.setString(KRVNRendererCapabilitiesManager::kStorageURLKey, "http://127.0.0.1:9/");
    EXPECT_FALSE(manager->capabilitiesDownloadURL().has_value());
    testing::internal::CaptureStderr();
    // The log is read straight after the call without a wait, so the refusal has to be written
    // before the call returns.
    manager->updateCapabilitiesPList();
    EXPECT_NE(tavtest::capturedStderr().find("no https address"), std::string::npos);
}

namespace {

// A refresh against the HTTPS fixture server: the list it serves is files/capabilities.plist.
class KRVNRendererCapabilitiesRefreshTest : public ::testing::Test {
protected:
    // A failed ASSERT in here keeps the test body from running, so the tests may use the server
    // without checking it. The certificates are checked first because the server is started with
    // them.
    void SetUp() override
    {
        ASSERT_TRUE(pki.ok);
        server = std::make_unique<tavtest::HttpFixtureServer>(
            std::vector<std::string>{pki.path("server.pem"), pki.path("server.key")},
            std::map<std::string, std::string>{{"TAV_FIXTURE_DIR", files.path().string()}});
        ASSERT_NE(server->port(), 0);
    }
    // Separate from SetUp so that a test can choose a world without a bundle. The server must
    // already run, since its port goes into the address, and ca.pem is what lets the manager
    // accept its certificate.
    void makeWorld(std::optional<std::string> bundle = kResources)
    {
        world = std::make_unique<tavtest::CapabilitiesWorld>(bundle, pki.path("ca.pem"));
        world->defaults.setString(KRVNRendererCapabilitiesManager::kStorageURLKey, server->url("https", "/files/"));
    }
    void serve(const std::string& text) { tavtest::writeFile(files / "capabilities.plist", text); }
    // Worked out from the world alone, so a test can plant a cache before any manager exists and
    // inspect it after the last one is gone.
    std::filesystem::path cachePath() const
    {
        return world->dir / "library" / "KorvaneTV" / "KRVNDLNA" / "capabilities.plist";
    }
    // This is the applied list kept for the next start, a file apart from the cached download; a
    // refresh that succeeds has to change both.
    std::optional<json> storedList() const
    {
        return readList(world->resources.pathForResourceInLibrary("RendererCapabilities", "plist"));
    }

    // Members are destroyed in reverse order, so the world and the server go before the served
    // folder and the certificates they depend on. Keep this order when adding members.
    tavtest::TestPki pki;
    tavtest::TempDir files{"tavfiles"};
    std::unique_ptr<tavtest::HttpFixtureServer> server;
    std::unique_ptr<tavtest::CapabilitiesWorld> world;
};

} // namespace

TEST_F(KRVNRendererCapabilitiesRefreshTest, NewerDownloadIsCachedAndApplied)
{
    makeWorld();
    serve(listText("1.10")); // orders after the bundle copy's 1.0
    {
        auto manager = world->makeManager();
        // The load step applies the bundle copy and also starts the refresh; no separate update
        // call is made here.
        EXPECT_TRUE(manager->setDefaultDevicesList());
        auto zebra = makeDevice({.modelName = "Zebra 9"});
        // The alias appears once the downloaded rows are live, so it can be polled. Leaving the
        // block then destroys the manager before its files are read.
        EXPECT_TRUE(eventually([&] { return manager->aliasForRendererDevice(*zebra) == "ZebraTV"; }));
    }
    const auto cached = readList(cachePath());
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ((*cached)["version"], "1.10");
    EXPECT_TRUE(knowsZebra(cached));
    EXPECT_TRUE(knowsZebra(storedList()));
    // plistutil reads the cache as written.
    const auto xml = runChild({"/usr/bin/plistutil", "-i", cachePath().string(), "-f", "xml"});
    EXPECT_EQ(xml.status, 0);
    EXPECT_NE(xml.output.find("<string>ZebraTV</string>"), std::string::npos);

    // The next start begins with the applied list.
    EXPECT_TRUE(world->makeManager()->aliases().contains("Zebra"));
}

TEST_F(KRVNRendererCapabilitiesRefreshTest, EqualOrOlderDownloadLeavesTheBundleCopy)
{
    makeWorld();
    serve(listText("1.0"));
    testing::internal::CaptureStderr();
    {
        auto manager = world->makeManager();
        EXPECT_TRUE(manager->setDefaultDevicesList());
        // A rejected download changes nothing that could be polled for, so the test has to wait
        // for it to finish; otherwise the checks below could pass too early.
        EXPECT_TRUE(manager->waitForDownloads(10s));
    }
    const std::string log = tavtest::capturedStderr();
    EXPECT_NE(log.find("Internal plist version: [1.0] Downloaded plist version: [1.0]"), std::string::npos) << log;
    EXPECT_NE(log.find("Internal plist version is greater than or equal to Downloaded plist version"),
              std::string::npos);
    EXPECT_FALSE(knowsZebra(readList(cachePath())));
    EXPECT_FALSE(knowsZebra(storedList()));
    EXPECT_EQ(tavtest::readFile(cachePath()), tavtest::readFile(kResources + "/capabilities.plist"));

    // A download without a version never counts as newer than a bundle copy.
    serve(listText(std::nullopt));
    {
        auto manager = world->makeManager();
        // This manager skips the load step, so the refresh is tested by itself, on the cache left
        // by the first half.
        manager->updateCapabilitiesPList();
        EXPECT_TRUE(manager->waitForDownloads(10s));
    }
    EXPECT_FALSE(knowsZebra(readList(cachePath())));
}

TEST_F(KRVNRendererCapabilitiesRefreshTest, WithoutBundleEveryDownloadIsApplied)
{
    makeWorld(std::nullopt);
    // 0.1 is below the 1.0 of the bundle copy and would be turned down with a bundle; without one
    // there is no version to compare against.
    serve(listText("0.1"));
    {
        auto manager = world->makeManager();
        EXPECT_TRUE(manager->setDefaultDevicesList());
        EXPECT_TRUE(manager->waitForDownloads(10s));
    }
    EXPECT_TRUE(knowsZebra(readList(cachePath())));
    EXPECT_TRUE(knowsZebra(storedList()));
}

TEST_F(KRVNRendererCapabilitiesRefreshTest, FailedStoreKeepsTheCachedNewerList)
{
    makeWorld();
    // A newer list from an earlier refresh is in the cache.
    std::filesystem::create_directories(cachePath().parent_path());
    tavtest::writeFile(cachePath(), listText("3"));
    // The temporary file cannot be written: a folder with content stands in its place.
    std::filesystem::create_directories(cachePath().parent_path() / "tmp_capabilities.plist" / "blocker");
    // Version 4 is newer than the others but lacks Zebra, so the marker tells the lists apart: had
    // it been applied, Zebra would be gone from the tables and the stored list.
    Ordered four = builtInList();
    four["version"] = "4";
    serve(*platform::PropertyList::xmlText(four));

    testing::internal::CaptureStderr();
    {
        auto manager = world->makeManager();
        EXPECT_TRUE(manager->setDefaultDevicesList());
        EXPECT_TRUE(manager->waitForDownloads(10s));
        EXPECT_TRUE(manager->aliases().contains("Zebra"));
    }
    const std::string log = tavtest::capturedStderr();
    EXPECT_NE(log.find("Failed to write Capabilities plist to cache"), std::string::npos) << log;
    const auto cached = readList(cachePath());
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ((*cached)["version"], "3");
    EXPECT_TRUE(knowsZebra(cached));
    EXPECT_TRUE(knowsZebra(storedList()));
}

TEST_F(KRVNRendererCapabilitiesRefreshTest, BadDownloadsChangeNothing)
{
    makeWorld();
    struct Case {
        std::optional<std::string> served; // none: 404
        const char* logged;
    };
    // The three cases fail at different points: no file to serve, text that does not parse, and a
    // well-formed property list whose root is an array instead of a dictionary. The last two end
    // in the same logged error.
    for (const auto& c : {Case{std::nullopt, "Failed to download Capabilities plist with error: HTTP status 404"},
                          Case{std::string("this is no property list"), "DOWNLOADED PROPERTY LIST PARSE ERROR"},
                          Case{std::string(R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)"),
                               "DOWNLOADED PROPERTY LIST PARSE ERROR"}}) {
        // Clears what the previous case served, so a case without text really gets a 404. Removing
        // a file that is not there is no error.
        std::filesystem::remove(files / "capabilities.plist");
        if (c.served) {
            serve(*c.served);
        }
        testing::internal::CaptureStderr();
        {
            auto manager = world->makeManager();
            EXPECT_TRUE(manager->setDefaultDevicesList());
            EXPECT_TRUE(manager->waitForDownloads(10s));
        }
        const std::string log = tavtest::capturedStderr();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(tavtest::readFile(cachePath()), tavtest::readFile(kResources + "/capabilities.plist"));
    }

    // A server whose certificate the test CA did not sign is refused.
    tavtest::HttpFixtureServer rogue({pki.path("rogue.pem"), pki.path("rogue.key")},
                                 {{"TAV_FIXTURE_DIR", files.path().string()}});
    // Valid and newer than the bundle copy, so the certificate is the one thing that keeps this
    // list from being applied.
    serve(listText("9"));
    world->defaults.setString(KRVNRendererCapabilitiesManager::kStorageURLKey, rogue.url("https", "/files/"));
    {
        auto manager = world->makeManager();
        manager->updateCapabilitiesPList();
        EXPECT_TRUE(manager->waitForDownloads(10s));
    }
    EXPECT_FALSE(knowsZebra(readList(cachePath())));
}

TEST_F(KRVNRendererCapabilitiesRefreshTest, LookupsStayConsistentWhileListsAreReplaced)
{
    makeWorld();
    serve(listText("2"));
    auto manager = world->makeManager();
    ASSERT_TRUE(manager->setDefaultDevicesList());

    // Every list applied below answers these devices alike; a reader that saw half of
    // one list and half of another, or a table freed under it, would notice.
    std::atomic<bool> stop{false};
    // Readers just count mismatches, and the totals are checked once after they have been joined.
    std::atomic<int> failures{0};
    std::atomic<long> lookups{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // Each pass makes its own devices, so the manager is the one object the threads
                // share.
                auto sony = makeDevice({.modelName = "KDL-40W705"});
                auto samsung = makeDevice({.manufacturer = "Samsung", .modelName = "UE40C650", .alias = "SamsungTV"});
                const auto sonyAlias = manager->aliasForRendererDevice(*sony);
                const auto caps = manager->getCapabilitiesForDevice(*samsung);
                const auto sequences = manager->getSequencesForDevice(*sony);
                const std::string mapped = manager->mappedPath("/m/a.png", *samsung);
                // The tables fetched above are used here after further lookups, when a replacement
                // may already have happened, so a result must stay valid beyond the swap.
                if (sonyAlias != "SonyTV" || !caps || caps->getCapabilitiesForMediaType(KRVNMediaTypeVideo) != 121 ||
                    !sequences || !sequences->defaultSequence() || mapped != "/m/a.png.jpg") {
                    ++failures;
                }
                ++lookups;
            }
        });
    }
    const auto builtIn = tavtest::bytesOf(KRVNRendererCapabilitiesManager::standardCapabilities());
    const auto embedded = tavtest::bytesOf(KRVNRendererCapabilitiesManager::embeddedDefaultCapabilities());
    // Even rounds apply the embedded list and odd ones the built-in list, while the refreshes
    // started here bring in version 2 from the server at their own pace.
    for (int round = 0; round < 10; ++round) {
        manager->updateCapabilitiesPList();
        EXPECT_TRUE(manager->setDevicesListFromData(round % 2 ? builtIn : embedded));
        std::this_thread::sleep_for(5ms);
    }
    // One more refresh whose apply the readers surely overlap.
    manager->updateCapabilitiesPList();
    // Round 9 ends on the built-in rows, which lack Zebra, so seeing it means a download was
    // applied after them. This must stay an EXPECT: a failed ASSERT would leave the function with
    // running threads, and destroying a joinable std::thread ends the program.
    EXPECT_TRUE(eventually([&] { return manager->aliases().contains("Zebra"); }));
    stop.store(true);
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_TRUE(manager->waitForDownloads(10s));
    EXPECT_EQ(failures.load(), 0);
    // Without at least one lookup the zero failures above would prove nothing.
    EXPECT_GT(lookups.load(), 0);
}
