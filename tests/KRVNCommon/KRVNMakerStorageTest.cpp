// The maker's storage documents: where an object's URL comes from, and fetches against the
// HTTPS fixture server with a certificate authority made for the test: a body whatever its
// status, the query as given, and no body past the size or time limit or off HTTPS.
#include "KRVNCommon/KRVNMakerStorage.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"

#include "tests/support/FixtureRecord.h"
#include "tests/support/HttpFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// No request is made here, only the string from urlForObject is compared. The rows fix the
// precedence: an option beats a setting, a setting beats the built-in base, and sibling selects
// the other pair of setting and default.
TEST(KRVNMakerStorage, ObjectURLsFromTheOptionTheSettingOrTheDefault)
{
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    struct Case {
        std::optional<std::string> option;
        std::optional<std::string> setting;
        bool sibling;
        std::string name, query, url;
    };
    const std::string builtIn = KRVNMakerStorage::kDefaultBaseURL;
    const std::string siblings = KRVNMakerStorage::kDefaultSiblingBaseURL;
    // Separators are added only where they are missing: a base ending in docs gains a slash before
    // bulletin.json and nocache=42 gains its question mark, while a base that ends in a slash and
    // the query ?x=1 are joined as they stand.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, "lgNativeAppSupportList_MAC.json", "",
         builtIn + "lgNativeAppSupportList_MAC.json"},
        {std::nullopt, std::nullopt, true, "lgNativeAppSupportList_MAC.json", "",
         siblings + "lgNativeAppSupportList_MAC.json"},
        {std::nullopt, "https://mirror.example/docs", false, "bulletin.json", "nocache=42",
         "https://mirror.example/docs/bulletin.json?nocache=42"},
        {std::nullopt, "https://sibling.example/", true, "a.json", "", "https://sibling.example/a.json"},
        {std::nullopt, "", false, "a.json", "?x=1", builtIn + "a.json?x=1"}, // an empty setting is no setting
        {"https://127.0.0.1:4443/files/", "https://mirror.example/", false, "a.json", "",
         "https://127.0.0.1:4443/files/a.json"},
    };
    // The defaults object is shared by the whole process, so a setting left by one row would
    // decide the URL of the next. Both keys are removed before each row and once more after the
    // last, so later tests start without them.
    const auto forget = [&] {
        defaults.removeObjectForKey(KRVNMakerStorage::kBaseURLSetting);
        defaults.removeObjectForKey(KRVNMakerStorage::kSiblingBaseURLSetting);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        forget();
        // A row without a setting leaves the key absent, while the row with an empty string really
        // stores one; both have to end at the default base.
        if (c.setting)
            defaults.setString(c.sibling ? KRVNMakerStorage::kSiblingBaseURLSetting : KRVNMakerStorage::kBaseURLSetting,
                               *c.setting);
        KRVNMakerStorage::Options options;
        options.baseURL = c.option;
        options.sibling = c.sibling;
        EXPECT_EQ(KRVNMakerStorage(options).urlForObject(c.name, c.query), c.url);
    }
    forget();
}

// The certificates are made once for the suite and shared through pki, while each test gets its
// own servers, client and record directory.
class MakerStorageFetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new tavtest::TestPki(); }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }
    // A fatal failure here keeps the test body from running. The members below are constructed
    // before SetUp, so they have already used pki's paths by then.
    void SetUp() override { ASSERT_TRUE(pki->ok); }

    // Turns the callback interface into a blocking call. The options come by value because the
    // client, and often the base URL, are filled in here.
    KRVNMakerStorage::Result fetch(KRVNMakerStorage::Options options, const std::string& name,
                                   const std::string& query = "")
    {
        options.http = &client;
        // A base chosen by the test stays, which is how the plain http case reaches its own
        // server.
        if (!options.baseURL) options.baseURL = server.url("https", "/");
        std::promise<KRVNMakerStorage::Result> done;
        int calls = 0;
        KRVNMakerStorage(options).fetchObject(
            name,
            [&](KRVNMakerStorage::Result result) {
                // A second set_value would throw, so only the first result is passed on while the
                // counter still records further calls.
                if (++calls == 1) done.set_value(std::move(result));
            },
            query);
        auto future = done.get_future();
        if (future.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the fetch never completed";
            return {};
        }
        auto result = future.get();
        // Leaves a repeated completion a moment to show up before the count is checked.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(calls, 1) << "the completion runs once";
        return result;
    }

    static tavtest::TestPki* pki;
    // Must stay above server, whose initializer builds the record path from it; members are
    // constructed in the order of their declaration.
    tavtest::TempDir dir;
    tavtest::HttpFixtureServer server{{pki->path("server.pem"), pki->path("server.key")},
                                      {{"TAV_FIXTURE_RECORD", (dir / "record.jsonl").string()}}};
    tavtest::HttpFixtureServer plain{};
    platform::HttpClient client{platform::HttpClient::Options{pki->path("ca.pem"), "KorvaneTV"}};
};
tavtest::TestPki* MakerStorageFetch::pki = nullptr;

TEST_F(MakerStorageFetch, TheBodyComesWhateverTheStatusAndTheQueryGoesAsGiven)
{
    const auto found = fetch({}, "hello", "nocache=815");
    ASSERT_TRUE(found.body);
    EXPECT_EQ(*found.body, "hello");
    EXPECT_EQ(found.status, 200);
    // Callers parse what arrives; the status is theirs to ignore.
    const auto missing = fetch({}, "status/404/list.json");
    ASSERT_TRUE(missing.body);
    EXPECT_EQ(*missing.body, "status 404");
    EXPECT_EQ(missing.status, 404);

    const auto record = tavtest::readRecord(dir / "record.jsonl", 2);
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[0].method, "GET");
    EXPECT_EQ(record[0].path, "/hello?nocache=815");
    EXPECT_EQ(record[1].path, "/status/404/list.json");
}

TEST_F(MakerStorageFetch, NoBodyPastTheLimitsOrOffHTTPS)
{
    struct Case {
        const char* name;
        KRVNMakerStorage::Options options;
        std::string object, query;
    };
    KRVNMakerStorage::Options small;
    small.maxBytes = 1u << 20;
    KRVNMakerStorage::Options hurried;
    // Far below the 20 seconds that fetch waits, so the error has to come from the storage's own
    // limit and not from the helper giving up.
    hurried.timeout = 1s;
    KRVNMakerStorage::Options plainBase;
    plainBase.baseURL = plain.url("http", "/");
    // The redirect row starts on the HTTPS server and names the plain one as its target, so the
    // rule has to hold for later hops as well as for the base URL.
    const Case cases[] = {
        {"larger than the size limit", small, "big", ""},
        {"slower than the time limit", hurried, "slow", ""},
        {"redirected to plain http", {}, "redirect", "to=" + plain.url("http", "/hello")},
        {"a plain http base", plainBase, "hello", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = fetch(c.options, c.object, c.query);
        // The streamed part is evaluated only when the check fails, which is when a body exists to
        // dereference.
        EXPECT_FALSE(result.body.has_value()) << *result.body;
        EXPECT_FALSE(result.error.empty());
    }
}

} // namespace
