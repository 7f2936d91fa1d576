// The support upload and the remote event log against the HTTPS fixture server with a
// certificate authority made for the test; gzip compression.
#include "KRVNCommon/KRVNCore.h"
#include "KRVNCommon/KRVNGzipUtility.h"
#include "KRVNCommon/KRVNLogger.h"
#include "platform/Bundle.h"
#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include "tests/support/FixtureRecord.h"
#include "tests/support/Gunzip.h"
#include "tests/support/HttpFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>

using namespace std::chrono_literals;

namespace {

using tavtest::gunzip;

// Each test gets its own folder, server, client and logger; only the certificates are shared.
// Members are built in the order declared, and the later ones need the earlier: the server's
// arguments use the folder, and the logger is destroyed before the client whose address it was
// given.
class KRVNLogUploadTest : public ::testing::Test {
protected:
    // The certificates are made once for the suite, because every test can use the same ones.
    static void SetUpTestSuite() { pki = new tavtest::TestPki(); }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without
        // certificates or a listening server.
        ASSERT_TRUE(pki->ok);
        ASSERT_GT(server.port(), 0);
        logger.setStderrLoggingEnabled(false);
        logger.setHttpClient(&client);
        // A fixed address makes the event's "device_ip" the same on every machine.
        logger.setLANAddressSource([] { return std::optional<std::string>("10.0.0.5"); });
        logger.prepare();
    }
    void TearDown() override
    {
        // The defaults are shared by the whole process, so an address left here would point later
        // tests at a server that is gone.
        auto& defaults = platform::UserDefaults::standardUserDefaults();
        defaults.setObject(KRVNLogger::kLogCollectionServiceKey, nullptr);
        defaults.setObject(KRVNLogger::kEventLogServiceKey, nullptr);
    }
    void useService(const char* key, const std::string& base)
    {
        platform::UserDefaults::standardUserDefaults().setString(key, base);
    }
    // Runs the upload and answers what the completion said.
    bool upload(const std::optional<std::string>& description, const std::optional<std::string>& email)
    {
        std::promise<bool> result;
        logger.sendLogFile(description, email, [&](bool sent) { result.set_value(sent); });
        // The completion may already have run by now; a promise keeps its value, so taking the
        // future afterwards loses nothing.
        auto future = result.get_future();
        // Several tests expect false, so a completion that never comes is reported as a failure of
        // its own instead of passing for a refused upload.
        if (future.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the upload never completed";
            return false;
        }
        return future.get();
    }

    static tavtest::TestPki* pki;
    tavtest::TempDir dir;
    // The record folder handed to the server is the one the tests read back with readRecord.
    tavtest::HttpFixtureServer server{{pki->path("server.pem"), pki->path("server.key")},
                                      {{"TAV_FIXTURE_RECORD", (dir / "record").string()}}};
    platform::HttpClient client{platform::HttpClient::Options{pki->path("ca.pem"), "KorvaneTV"}};
    KRVNLogger logger{dir / "KorvaneTV"};
};

tavtest::TestPki* KRVNLogUploadTest::pki = nullptr;

// Counts the outcomes posted for one logger. The callbacks run on whichever thread posts, hence
// the atomic counters, and they hold this object's address, so it must stay in place while
// registered.
struct Notified {
    Notified(const void* object)
    {
        for (const char* name : {KRVNLogger::kLogSentNotification, KRVNLogger::kLogNotSentNotification}) {
            registrations.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                name, [this](const platform::Notification& n) {
                    (n.name == KRVNLogger::kLogSentNotification ? sent : notSent)++;
                },
                platform::NotificationCenter::Delivery::PostingThread, object));
        }
    }
    std::atomic<int> sent{0};
    std::atomic<int> notSent{0};
    // Declared last and so destroyed first, while the counters the callbacks write to still exist.
    std::vector<platform::NotificationCenter::Registration> registrations;
};

} // namespace

TEST_F(KRVNLogUploadTest, UploadCarriesTheThreeLogsGzippedAndEscapedFields)
{
    useService(KRVNLogger::kLogCollectionServiceKey, server.url("https", "/ok"));
    // The older logs are written after SetUp has called prepare(), whose rotation would otherwise
    // move them on: ".1" would become ".2".
    tavtest::writeFile(dir / "KorvaneTV" / "korvanetv.log.2", "the run before\n");
    tavtest::writeFile(dir / "KorvaneTV" / "korvanetv.log.1", "the previous run\n");
    logger._log("this run's line", nullptr, false);
    Notified notified(&logger);

    const std::string description = "Picture stutters & sound is late \xC3\xA9";
    const std::string email = "a&b=c@example.com";
    ASSERT_TRUE(upload(description, email));
    // Read as soon as the completion has answered, so the notification has to be posted before the
    // completion is called.
    EXPECT_EQ(notified.sent, 1);
    EXPECT_EQ(notified.notSent, 0);
    EXPECT_EQ(KRVNCore::krvnCore().networkActivityCounter(), 0);

    const auto requests = tavtest::readRecord(dir / "record", 1);
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path.substr(0, request.path.find('?')), "/ok/log.php");
    EXPECT_EQ(request.header("Content-Encoding"), "gzip");
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    // The length is that of the compressed body, not of the text inside it.
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));

    const std::string bundle = platform::Bundle::infoString("CFBundleIdentifier").value_or("(null)");
    const std::string user = "OSX-SDK-not defined-" + bundle + "-" + email + "-(null)";
    const auto fields = request.fields();
    EXPECT_EQ(fields.size(), 3u); // "&" and "=" inside values did not split the query
    EXPECT_EQ(fields.at("id"), "OSXSDKnot defined-nokey-(null)");
    EXPECT_EQ(fields.at("email"), user);
    // The size counts bytes: the accented letter takes two, so the description has 35 and "pos" is
    // 36. With no description it is 1, as the next test shows.
    EXPECT_EQ(fields.at("pos"), std::to_string(description.size() + 1));

    const std::string current = tavtest::readFile(dir / "KorvaneTV" / "korvanetv.log");
    EXPECT_NE(current.find("this run's line"), std::string::npos);
    // The logs follow the description from oldest to newest. The current log was read from disk
    // after the upload, so this holds only if nothing was logged since the logger read it.
    EXPECT_EQ(gunzip(request.body), "\n>>>> Problem description from user " + user + " :\n\n" + description +
                                        "\n\nOLD LOG CONTENTS\nthe run before\n"
                                        "\n\n\nPREVIOUS LOG CONTENTS\nthe previous run\n"
                                        "\n\n\nCURRENT LOG CONTENTS\n" +
                                        current);
}

TEST_F(KRVNLogUploadTest, WithoutEmailOrDescriptionAndWithAMissingLog)
{
    useService(KRVNLogger::kLogCollectionServiceKey, server.url("https", "/ok/"));
    ASSERT_TRUE(upload(std::nullopt, std::nullopt));
    const auto requests = tavtest::readRecord(dir / "record", 1);
    ASSERT_EQ(requests.size(), 1u);
    const auto fields = requests[0].fields();
    const std::string bundle = platform::Bundle::infoString("CFBundleIdentifier").value_or("(null)");
    // Without an email both the address and its hyphen disappear from the user string.
    EXPECT_EQ(fields.at("email"), "OSX-SDK-not defined-" + bundle + "-(null)");
    EXPECT_EQ(fields.at("pos"), "1");
    const std::string body = gunzip(requests[0].body);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(body.rfind("\n>>>> Problem description from user OSX-SDK-not defined-" + bundle + "-(null) :\n\n(null)", 0),
              0u);
    // No older generations exist yet: their place says so and the upload goes on.
    EXPECT_NE(body.find("OLD LOG CONTENTS\nCouldn't read log file " + (dir / "KorvaneTV" / "korvanetv.log.2").string() +
                        " - "),
              std::string::npos);
}

TEST_F(KRVNLogUploadTest, ErrorStatusPlainHttpAndUntrustedServerAreNotSent)
{
    // One observer spans all three attempts, so the totals at the end show that each failure was
    // announced exactly once.
    Notified notified(&logger);
    useService(KRVNLogger::kLogCollectionServiceKey, server.url("https", "/status/500"));
    EXPECT_FALSE(upload(std::string("x"), std::nullopt));
    EXPECT_EQ(tavtest::readRecord(dir / "record", 1).size(), 1u); // it did reach the service

    // A plain-http address is refused before anything is sent.
    useService(KRVNLogger::kLogCollectionServiceKey, server.url("http", "/ok"));
    EXPECT_FALSE(upload(std::string("x"), std::nullopt));

    // A server whose certificate the client does not trust.
    tavtest::HttpFixtureServer rogue({pki->path("rogue.pem"), pki->path("rogue.key")});
    useService(KRVNLogger::kLogCollectionServiceKey, rogue.url("https", "/ok"));
    EXPECT_FALSE(upload(std::string("x"), std::nullopt));

    EXPECT_EQ(notified.notSent, 3);
    EXPECT_EQ(notified.sent, 0);
    // Still just the request answered with 500: the plain-http attempt added none. The second
    // server was given no record folder, so its requests are not part of this count.
    EXPECT_EQ(tavtest::readRecord(dir / "record", 1).size(), 1u);
    EXPECT_EQ(KRVNCore::krvnCore().networkActivityCounter(), 0);
}

TEST_F(KRVNLogUploadTest, RemoteEventEscapesEachValue)
{
    useService(KRVNLogger::kEventLogServiceKey, server.url("https", "/ok"));
    logger._logInS3("Renderer \"TV&Co\" model=X?1 is not supported", "UNSUPPORTED_DEVICE");
    const auto requests = tavtest::readRecord(dir / "record", 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path.substr(0, requests[0].path.find('?')), "/ok/logstring");
    const auto fields = requests[0].fields();
    // The whole map is compared, so stray fields fail too. Unescaped, the "&" would end "logtext"
    // after "Renderer "TV" and begin a new field holding "X?1 is not supported".
    EXPECT_EQ(fields, (std::map<std::string, std::string>{
                          {"application", "korvaneTV"},
                          {"sessionid", logger.sessionID()},
                          {"device_ip", "10.0.0.5"},
                          {"event_type", "LOG"},
                          {"log_level", "UNSUPPORTED_DEVICE"},
                          {"logtext", "Renderer \"TV&Co\" model=X?1 is not supported"},
                      }));
}

TEST(KRVNGzipUtilityTest, CompressesTinyAndIncompressibleDataAndRefusesEmpty)
{
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string noise(300000, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    // Random bytes do not shrink: their gzip form is longer than the input, which an output buffer
    // sized to the input could not hold.
    for (const std::string& input : {std::string("a"), std::string("\n"), std::string(100000, 'z'), noise}) {
        const auto packed = KRVNGzipUtility::gzipData(input);
        ASSERT_TRUE(packed.has_value()) << input.size();
        // Compared as unsigned because plain char may be signed, and 0x8b would then read as -117.
        EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x1f); // gzip magic
        EXPECT_EQ(static_cast<unsigned char>((*packed)[1]), 0x8b);
        EXPECT_EQ(gunzip(*packed), input);
    }
    // Empty input yields no value, although gzip itself could encode it.
    EXPECT_FALSE(KRVNGzipUtility::gzipData("").has_value());
}
