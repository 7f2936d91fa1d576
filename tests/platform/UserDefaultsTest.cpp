/*
 * Checks a settings store kept in a JSON file, from registered defaults and typed reads to what
 * ends up on disk. A test opens a store on a path in its own temporary directory, changes values,
 * and then looks at the file directly or through a second store on the same path. Changes reach
 * the file through synchronize(), after the debounce period, or on destruction, so the inner
 * scopes matter: they end the first store before the file is examined. One test runs a child
 * program twice instead, to cross a real process boundary.
 */
#include "platform/UserDefaults.h"

#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;
using platform::UserDefaults;
using Json = nlohmann::json;

TEST(UserDefaults, RegisteredDefaultsAnswerUntilAValueIsStored)
{
    tavtest::TempDir dir;
    UserDefaults defaults(dir / "suite.json");
    defaults.registerDefaults({{"videoStreamHeight", 1080}, {"enableAudio", false}, {"deviceType", "MacOS"}});
    EXPECT_EQ(defaults.integerForKey("videoStreamHeight"), 1080);
    defaults.setInteger("videoStreamHeight", 720);
    EXPECT_EQ(defaults.integerForKey("videoStreamHeight"), 720);
    // Removing a stored value uncovers the registered one again: 1080, then 720, then 1080.
    defaults.removeObjectForKey("videoStreamHeight");
    EXPECT_EQ(defaults.integerForKey("videoStreamHeight"), 1080);
    EXPECT_TRUE(defaults.objectForKey("missing").is_null());
    ASSERT_TRUE(defaults.synchronize());
    // Registered values are never written to the file.
    EXPECT_EQ(Json::parse(tavtest::readFile(defaults.filePath())), Json::object());
}

TEST(UserDefaults, TypedReadsConvertLikeThePlatformSettings)
{
    tavtest::TempDir dir;
    UserDefaults defaults(dir / "types.json");
    struct Case {
        Json stored;
        int64_t integer;
        double real;
        bool flag;
        std::string text;
    };
    // The columns are the stored value and its reading as integer, double, flag and text.
    // Fractions are cut (2.75 gives 2), numbers and flags have no text form, and "YES" counts as 1
    // for an integer but 0.0 for a double. Arrays and null read as zero, false and empty.
    const Case cases[] = {
        {42, 42, 42.0, true, ""},
        {2.75, 2, 2.75, true, ""},
        {true, 1, 1.0, true, ""},
        {false, 0, 0.0, false, ""},
        {"17", 17, 17.0, true, "17"},
        {"YES", 1, 0.0, true, "YES"},
        {"landscape", 0, 0.0, false, "landscape"},
        {Json::array({1}), 0, 0.0, false, ""},
        {nullptr, 0, 0.0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        defaults.setObject("k", c.stored);
        EXPECT_EQ(defaults.integerForKey("k"), c.integer);
        EXPECT_DOUBLE_EQ(defaults.doubleForKey("k"), c.real);
        EXPECT_EQ(defaults.boolForKey("k"), c.flag);
        EXPECT_EQ(defaults.stringForKey("k"), c.text);
    }
}

TEST(UserDefaults, FileIsPrivateAndSurvivesReopening)
{
    tavtest::TempDir dir;
    // The test does not create the KorvaneTV directory, so the store has to.
    const auto file = dir / "KorvaneTV" / "group.json";
    {
        UserDefaults defaults(file);
        defaults.setObject("ONN.sessions", Json::array({{{"id", "a"}}}));
        defaults.setString("device.alias", "FireTV");
    } // destruction writes unsaved changes
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask leaves the permission bits: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    UserDefaults reopened(file);
    EXPECT_EQ(reopened.stringForKey("device.alias"), "FireTV");
    EXPECT_EQ(reopened.objectForKey("ONN.sessions")[0]["id"], "a");
}

TEST(UserDefaults, ManyWritesCostOneFileWritePerDebouncePeriod)
{
    tavtest::TempDir dir;
    UserDefaults defaults(dir / "burst.json", 300ms);
    // 1,000 writes of one key land well inside one debounce period.
    for (int i = 0; i < 1000; ++i) {
        defaults.setDouble("aspectRatio", 1.0 + i / 1000.0);
    }
    // Holds only while the loop above takes less than the 300 ms period.
    EXPECT_EQ(defaults.fileWriteCount(), 0u);
    // Polls for up to two seconds, so a slow machine has time for the delayed write.
    for (int i = 0; i < 200 && defaults.fileWriteCount() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(400ms); // nothing else is pending: no second write
    EXPECT_EQ(defaults.fileWriteCount(), 1u);
    // The one write must carry the last value set, 1.0 + 999 / 1000 = 1.999, not the one that
    // started the period.
    EXPECT_DOUBLE_EQ(Json::parse(tavtest::readFile(defaults.filePath()))["aspectRatio"].get<double>(), 1.999);
    // Writing an unchanged value does not schedule a write.
    defaults.setDouble("aspectRatio", 1.999);
    // Longer than the 300 ms period, so a write scheduled by the line above would have happened by
    // now.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(defaults.fileWriteCount(), 1u);
}

TEST(UserDefaults, CorruptFileIsKeptAsideAndReplaced)
{
    tavtest::TempDir dir;
    const auto file = dir / "broken.json";
    // Cut off in the middle of a number and without its closing brace, so it cannot be parsed.
    tavtest::writeFile(file, "{\"videoStreamHeight\": 72");
    {
        UserDefaults defaults(file);
        EXPECT_TRUE(defaults.objectForKey("videoStreamHeight").is_null());
        // Nothing was set, yet a fresh file with an empty object must take the place of the broken
        // one.
        EXPECT_TRUE(defaults.synchronize());
    }
    EXPECT_EQ(tavtest::readFile(file.string() + ".corrupt"), "{\"videoStreamHeight\": 72");
    EXPECT_EQ(Json::parse(tavtest::readFile(file)), Json::object());
}

// The two runs share no memory, so the values read by the second must have come from storage. Its
// whole output is parsed as one JSON document, so the child may print nothing else there.
TEST(UserDefaults, ValuesSurviveARestartOfTheProcess)
{
    const auto written = runChild({tavtest::besideExecutable(TAV_PLATFORM_CHILD), "write"});
    ASSERT_EQ(written.status, 0);
    const auto read = runChild({tavtest::besideExecutable(TAV_PLATFORM_CHILD), "read"});
    ASSERT_EQ(read.status, 0);
    const Json values = Json::parse(read.output);
    EXPECT_EQ(values["videoStreamHeight"], 720);
    EXPECT_EQ(values["enableAudio"], true);
    EXPECT_EQ(values["originalAudioDevice"], "alsa_output.pci-0000_00_1f.3.analog-stereo");
    EXPECT_EQ(values["KnownUPnPDevices"], Json::array({"uuid:1", "uuid:2"}));
    EXPECT_DOUBLE_EQ(values["aspectRatio"].get<double>(), 1.7777);
}

// Peers name themselves in any bytes, and their names and identifiers become keys and values
// (a Cast device's identifier keys the record of its certificates): text that is not UTF-8
// is stored with its ill-formed bytes replaced, found again under the bytes it was set with,
// also after the file was read anew, and writing the file never throws.
TEST(UserDefaults, TextThatIsNotUTF8IsStoredWithItsIllFormedBytesReplaced)
{
    tavtest::TempDir dir;
    const auto file = dir / "peers.json";
    // The byte E9 followed by "-" is no complete UTF-8 sequence, so it becomes one U+FFFD, which
    // gives the key below.
    const std::string latin1Key = "cert_for_caf\xE9-1";
    const std::string replacedKey = "cert_for_caf\xEF\xBF\xBD-1";
    {
        UserDefaults defaults(file);
        defaults.setString(latin1Key, "fingerprint");
        defaults.setString("name", "Caf\xE9 TV");
        defaults.setObject("device", {{"friendlyName", "S\xE9jour"}, {"ids", Json::array({"\xFF"})}});
        EXPECT_EQ(defaults.stringForKey(latin1Key), "fingerprint");
        EXPECT_EQ(defaults.stringForKey(replacedKey), "fingerprint") << "one key for both spellings";
        ASSERT_TRUE(defaults.synchronize());
    }
    // Parsing the file itself shows that the replacement reaches keys, values, nested objects and
    // array elements.
    const Json stored = Json::parse(tavtest::readFile(file));
    EXPECT_EQ(stored[replacedKey], "fingerprint");
    EXPECT_EQ(stored["name"], "Caf\xEF\xBF\xBD TV");
    EXPECT_EQ(stored["device"]["friendlyName"], "S\xEF\xBF\xBDjour");
    EXPECT_EQ(stored["device"]["ids"][0], "\xEF\xBF\xBD");
    UserDefaults reopened(file);
    EXPECT_EQ(reopened.stringForKey(latin1Key), "fingerprint");
    // Removal mends its key as the reads do: taken away under one spelling, the value is gone
    // under the other.
    reopened.removeObjectForKey(latin1Key);
    EXPECT_TRUE(reopened.objectForKey(replacedKey).is_null());
}
