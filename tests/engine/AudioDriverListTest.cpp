// The list of accepted audio drivers: version bounds, the valid and best drivers, the support
// page, loading from the cache or the bundle copy, and the refresh from an HTTPS server with a
// test certificate authority.

#include "engine/AudioDriverManager.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/support/FixtureRecord.h"
#include "tests/support/HttpFixture.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// A document of driver entries.
std::string document(const Json& entries) { return Json{{"audiodrivers", entries}}.dump(); }

class AudioDriverList : public ::testing::Test {
protected:
    // A manager on the test's folders, on a system of version 13.0.5, refreshing from `url`
    // (nothing answers there by default).
    std::unique_ptr<AudioDriverManager> makeManager(const std::string& url = "https://127.0.0.1:9/audiodrivers.json",
                                                    platform::HttpClient* client = nullptr, bool refresh = true)
    {
        AudioDriverManager::Environment environment;
        environment.userDefaults = &defaults;
        environment.supportDirectory = support.path().string();
        environment.bundledList = bundle;
        environment.audioDriversListURL = url;
        environment.httpClient = client ? client : &plainClient;
        environment.systemVersion = platform::SystemVersion{13, 0, 5};
        environment.soundServerTimeout = 500ms;
        environment.refreshListFromServer = refresh;
        auto manager = std::make_unique<AudioDriverManager>(environment);
        EXPECT_TRUE(manager->waitForPendingDownloads(20s));
        return manager;
    }
    std::filesystem::path cachePath() const { return support / "audiodrivers_KRVN.json"; }

    tavtest::TempDir support{"tavsupport"};
    tavtest::TempDir files{"tavfiles"};
    platform::UserDefaults defaults{files / "defaults.json"};
    std::filesystem::path bundle = files / "bundled.json";
    platform::HttpClient plainClient;
    tavtest::PulseAudioServer::Absent noSoundServer; // the list needs none
};

// The same over an HTTPS server of the test's authority that serves `served` and records
// the requests it gets in served/requests.jsonl.
class AudioDriverListServed : public AudioDriverList {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pki.ok);
        ASSERT_GT(server.port(), 0);
    }
    std::string listURL() { return server.url("https", "/files/audiodrivers.json"); }

    tavtest::TestPki pki;
    tavtest::TempDir served{"tavserved"};
    tavtest::HttpFixtureServer server{{pki.path("server.pem"), pki.path("server.key")},
                                      {{"TAV_FIXTURE_DIR", served.path().string()},
                                       {"TAV_FIXTURE_RECORD", (served / "requests.jsonl").string()}}};
    platform::HttpClient client{platform::HttpClient::Options{pki.path("ca.pem")}};
};

} // namespace

TEST_F(AudioDriverList, VersionBoundsOnSystem13_0_5)
{
    const auto manager = makeManager();
    struct Case {
        Json bound;
        bool since;
        bool before;
    };
    const Case cases[] = {
        {"13.0", true, true},          // two parts cover every patch release
        {"13.0.5", true, true},        // both bounds inclusive
        {"13.0.4", true, false},
        {"13.0.6", false, true},
        {"13.1", false, true},
        {"12.9.9", true, false},
        {"14", true, true},            // one part: no restriction
        {"14.0.0.1", true, true},      // four parts: no restriction
        {Json(), true, true},          // absent
        {14, true, true},              // not a string
        {"13abc.0x", true, true},      // leading digits: 13.0
        {"x.y", true, false},          // no digits: 0.0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound.dump());
        EXPECT_EQ(manager->isCurrentOSVersionSince(c.bound), c.since);
        EXPECT_EQ(manager->isCurrentOSVersionBefore(c.bound), c.before);
    }
}

TEST_F(AudioDriverList, ValidDriversBestFirstAndTheSupportPage)
{
    tavtest::writeFile(bundle, document(Json::array({
                                   {{"audiodriverID", 3}, {"uniqueID", "a"}, {"supportURL", "https://three.example/"}},
                                   "not an entry",
                                   {{"audiodriverID", 7}, {"uniqueID", "b"}, {"supportURL", "https://seven.example/"}},
                                   {{"audiodriverID", 9}, {"minOSversion", "14.0"}, {"supportURL", "https://nine/"}},
                                   {{"audiodriverID", 5}, {"maxOSversion", "13.0"}},
                               })));
    const auto manager = makeManager();
    const auto valid = manager->validDrivers();
    ASSERT_TRUE(valid);
    ASSERT_EQ(valid->size(), 3u);
    EXPECT_EQ((*valid)[0]["audiodriverID"], 7);
    EXPECT_EQ((*valid)[1]["audiodriverID"], 5);
    EXPECT_EQ((*valid)[2]["audiodriverID"], 3);
    EXPECT_EQ((*manager->bestDriver())["audiodriverID"], 7);
    EXPECT_EQ(manager->supportPageURLBestAudioDriver(), "https://seven.example/");

    struct Page {
        Json url;
        std::string expected;
    };
    const std::string builtIn = AudioDriverManager::kAudioDriverDownloadPageURL;
    const Page pages[] = {
        {"https", builtIn},                       // 5 characters
        {"https:", builtIn},                      // long enough, but no https address
        {"https://x.example/d", "https://x.example/d"},
        {"http://x.example/driver", builtIn},     // not https: never opened
        {"javascript:alert(1)", builtIn},
        {Json(), builtIn},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.url.dump());
        Json entry = {{"audiodriverID", 1}};
        if (!page.url.is_null()) {
            entry["supportURL"] = page.url;
        }
        manager->setDriversList(Json::array({entry}));
        EXPECT_EQ(manager->supportPageURLBestAudioDriver(), page.expected);
    }

    manager->setDriversList(Json::array({{{"audiodriverID", 1}, {"minOSversion", "20.0"}}}));
    EXPECT_FALSE(manager->validDrivers());
    EXPECT_FALSE(manager->bestDriver());
    EXPECT_EQ(manager->supportPageURLBestAudioDriver(), builtIn);
}

// The downloaded list (the cache) speaks for this platform's device only where it names it;
// for that device its entries replace the bundle copy's.
TEST_F(AudioDriverList, TheCacheWinsOverTheBundleCopyForThisPlatformsDevice)
{
    const std::string device = AudioDriverManager::kAudioDeviceMonitorName;
    tavtest::writeFile(bundle, document(Json::array({{{"audiodriverID", 1}, {"uniqueID", device}},
                                                      {{"audiodriverID", 4}, {"uniqueID", "another"}}})));
    {
        const auto manager = makeManager();
        ASSERT_TRUE(manager->driversList());
        EXPECT_EQ((*manager->driversList())[0]["audiodriverID"], 1);
    }
    tavtest::writeFile(cachePath(), document(Json::array({{{"audiodriverID", 2}, {"uniqueID", device}},
                                                          {{"audiodriverID", 3}, {"uniqueID", device}},
                                                          {{"audiodriverID", 9}, {"uniqueID", "the other's"}}})));
    {
        const auto manager = makeManager();
        EXPECT_EQ(*manager->driversList(), Json::array({{{"audiodriverID", 4}, {"uniqueID", "another"}},
                                                        {{"audiodriverID", 2}, {"uniqueID", device}},
                                                        {{"audiodriverID", 3}, {"uniqueID", device}}}));
    }
    // A cache without this platform's device leaves the bundle copy in force.
    tavtest::writeFile(cachePath(), document(Json::array({{{"audiodriverID", 9}, {"uniqueID", "the other's"}}})));
    {
        const auto manager = makeManager();
        EXPECT_EQ((*manager->driversList())[0]["audiodriverID"], 1);
        EXPECT_EQ(manager->driversList()->size(), 2u);
    }
    enginetest::LogReader log;
    tavtest::writeFile(cachePath(), "[1, 2"); // broken
    {
        const auto manager = makeManager();
        EXPECT_EQ((*manager->driversList())[0]["audiodriverID"], 1);
        // A broken cache never replaces a list already held.
        manager->setDriversList(Json::array({{{"audiodriverID", 5}}}));
        manager->loadAudioDriversListFromCache();
        EXPECT_EQ((*manager->driversList())[0]["audiodriverID"], 5);
    }
    EXPECT_NE(log.sinceStart().find("Failed to get or parse the JSON audiodrivers. Parse error: "), std::string::npos);

    for (const char* wrongRoot : {"[{\"audiodriverID\": 1}]", "{\"drivers\": []}", "{\"audiodrivers\": {}}"}) {
        SCOPED_TRACE(wrongRoot);
        enginetest::LogReader rootLog;
        const auto manager = makeManager();
        EXPECT_FALSE(manager->driversListFromJSONData(std::string(wrongRoot)));
        EXPECT_NE(rootLog.sinceStart().find("ERROR: No root object in the audiodrivers JSON"), std::string::npos);
    }

    std::filesystem::remove(cachePath());
    std::filesystem::remove(bundle);
    enginetest::LogReader missing;
    const auto manager = makeManager();
    EXPECT_FALSE(manager->driversList());
    EXPECT_FALSE(manager->validDrivers());
    EXPECT_NE(missing.sinceStart().find("Failed to load the bundled file audiodrivers_KRVN.json"), std::string::npos);
}

TEST_F(AudioDriverListServed, RefreshFromAnHTTPSServerReplacesTheCacheOnlyWithANewValidList)
{
    const std::string url = listURL();
    const std::string device = AudioDriverManager::kAudioDeviceMonitorName;
    const std::string first = document(Json::array({{{"audiodriverID", 1}, {"uniqueID", device}}}));
    const std::string second = document(Json::array({{{"audiodriverID", 2}, {"uniqueID", device}}}));
    tavtest::writeFile(bundle, first);

    // A new list: written to the cache; the list in memory stays until the next load.
    tavtest::writeFile(served / "audiodrivers.json", second);
    {
        enginetest::LogReader log;
        const auto manager = makeManager(url, &client);
        EXPECT_EQ(tavtest::readFile(cachePath()), second);
        EXPECT_EQ((*manager->driversList())[0]["audiodriverID"], 1);
        EXPECT_NE(log.sinceStart().find("Audio driver json data written to cache at: " + cachePath().string()),
                  std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(support / "tmp_audiodrivers.json"));
        manager->loadAudioDriversListFromCache();
        EXPECT_EQ((*manager->driversList())[0]["audiodriverID"], 2);
    }
    // The request defeats caches with the local time as 14 digits.
    const auto requests = tavtest::readRecord(served / "requests.jsonl", 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(std::regex_match(requests[0].path, std::regex(R"(/files/audiodrivers\.json\?dummy=20[0-9]{12})")))
        << requests[0].path;

    // The same list again, or one that differs only in the other platform's entries: the
    // cache file is not rewritten.
    const auto written = std::filesystem::last_write_time(cachePath());
    std::filesystem::last_write_time(cachePath(), written - 1h);
    for (const std::string& same :
         {second, document(Json::array({{{"audiodriverID", 2}, {"uniqueID", device}},
                                        {{"audiodriverID", 23}, {"uniqueID", "tv.korvane.audiodriver_v2_3"}}}))}) {
        tavtest::writeFile(served / "audiodrivers.json", same);
        enginetest::LogReader log;
        const auto manager = makeManager(url, &client);
        EXPECT_EQ(std::filesystem::last_write_time(cachePath()), written - 1h);
        EXPECT_EQ(log.sinceStart().find("written to cache"), std::string::npos);
    }

    // A malformed answer, one nested 400,000 deep (it overflowed the stack where the list
    // is copied out of the document) and a missing file: logged, the cache kept.
    const std::string deep = "{\"audiodrivers\": [" + std::string(400'000, '[') + std::string(400'000, ']') + "]}";
    for (const std::string& body : {std::string("{\"audiodrivers\": [ {"), deep, std::string()}) {
        SCOPED_TRACE(body.substr(0, 40));
        if (body.empty()) {
            std::filesystem::remove(served / "audiodrivers.json"); // the server answers 404 "not found"
        } else {
            tavtest::writeFile(served / "audiodrivers.json", body);
        }
        enginetest::LogReader log;
        const auto manager = makeManager(url, &client);
        EXPECT_EQ(tavtest::readFile(cachePath()), second);
        EXPECT_NE(log.sinceStart().find("Failed to get or parse the JSON audiodrivers"), std::string::npos);
    }

    // A server whose certificate no trusted authority signed: a failed download.
    tavtest::HttpFixtureServer rogue({pki.path("rogue.pem"), pki.path("rogue.key")},
                                   {{"TAV_FIXTURE_DIR", served.path().string()}});
    tavtest::writeFile(served / "audiodrivers.json", first);
    enginetest::LogReader log;
    const auto manager = makeManager(rogue.url("https", "/files/audiodrivers.json"), &client);
    EXPECT_EQ(tavtest::readFile(cachePath()), second);
    EXPECT_NE(log.sinceStart().find("ERROR: Failed to download \"" + rogue.url("https", "/files/audiodrivers.json") +
                                    "\" with error: "),
              std::string::npos)
        << log.sinceStart();
}

// Kept off the maker's services (TAVRIMO_OFFLINE): neither the creation nor a later refresh
// (the panel asks for one each time it comes on screen) fetches the list.
TEST_F(AudioDriverListServed, OfflineTheListIsNeverFetchedEvenWhenARefreshIsAsked)
{
    tavtest::writeFile(served / "audiodrivers.json",
                       document(Json::array({{{"audiodriverID", 2}, {"uniqueID", "two"}}})));

    enginetest::LogReader log;
    const auto manager = makeManager(listURL(), &client, false);
    manager->updateAudioDriversListFromServer();
    EXPECT_TRUE(manager->waitForPendingDownloads(20s));
    EXPECT_FALSE(std::filesystem::exists(cachePath()));
    EXPECT_TRUE(tavtest::readFile(served / "requests.jsonl").empty());
    EXPECT_NE(log.sinceStart().find("The audio driver list is not refreshed: TAVRIMO_OFFLINE is set"), std::string::npos);
}
