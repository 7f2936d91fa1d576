/*
 * Checks the shared helpers through what they leave behind: the process log, captured standard
 * output, files written by small scripts, and return values. To watch links being opened without a
 * browser, a test writes its own xdg-open into a temporary folder, puts that folder first in PATH
 * and reads back what the script recorded. PATH, the bundle name, the user defaults and the alert
 * delegate belong to the whole process, so tests put them back after changing them. Work that ends
 * on another thread or in another process is awaited with a time limit.
 */
#include "KRVNCommon/KRVNAlertDelegate.h"
#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNCommon/KRVNObjCTools.h"
#include "KRVNCommon/KRVNTools.h"
#include "KRVNCommon/NSStringUtilities.h"

#include "platform/Bundle.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

#include "tests/support/CapturedOutput.h"
#include "tests/support/LogReader.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Returns the full text of the current log file. The logger is prepared once, by the static
// initialiser on the first call; later calls flush and read. A test therefore calls this before it
// logs, to have the file open, and again afterwards to get the text.
std::string processLog()
{
    static const bool prepared = [] {
        KRVNLogger::instance().setStderrLoggingEnabled(false);
        KRVNLogger::instance().prepare();
        return true;
    }();
    (void)prepared;
    // Without the flush, a message still held in memory could be missing from the text read next.
    KRVNLogger::instance().flush();
    return tavtest::readFile(*KRVNLogger::instance().currentLogPath());
}

} // namespace

TEST(KRVNToolsTest, LogWritesTheMessageLiterallyWithTheClassAsSender)
{
    processLog(); // opens the log file
    // The percent and brace sequences would be changed or consumed if the message were used as a
    // format string.
    KRVNObjCTools::log("Panel shows 100%@ and %d and {} literally");
    KRVNCommon::logDataContents("GET /mirror HTTP/1.1\r\n", "[Connection]");
    // The byte 0xFF cannot occur in UTF-8, so this content has no text form and the log shows
    // (null) in its place.
    KRVNCommon::logDataContents(std::string("\xff\xfe", 2), "[Binary]");
    const std::string log = processLog();
    EXPECT_NE(log.find("] [KRVNObjCTools:"), std::string::npos);
    EXPECT_NE(log.find("Panel shows 100%@ and %d and {} literally"), std::string::npos);
    EXPECT_NE(log.find("[Connection]\nGET /mirror HTTP/1.1"), std::string::npos);
    EXPECT_NE(log.find("[Binary]\n(null)"), std::string::npos);
}

TEST(KRVNToolsTest, EmailCheck)
{
    for (const char* good : {"a@b.cd", "first.last@mail.example.com", "x+y@sub-domain.example.org"}) {
        EXPECT_TRUE(KRVNTools::isValidEmail(good)) << good;
    }
    // These fail for different reasons: an empty text, no dotted ending, an ending of one letter,
    // a digit in the ending, nothing before the at sign, an empty domain label, a second line, an
    // underscore in the domain. The one with the line break fails only if the whole text has to
    // match, not just its first line.
    for (const char* bad : {"", "a@b", "a@b.c", "a@b.c0m", "@b.cd", "a@.cd", "a@b.cd\nx", "a@b_c.de"}) {
        EXPECT_FALSE(KRVNTools::isValidEmail(bad)) << bad;
    }
}

TEST(KRVNToolsTest, OpenURLRunsTheOpenerWithoutAShellForWebAndMailLinksOnly)
{
    tavtest::TempDir dir;
    const auto record = dir / "args";
    // The script records the argument count and then the arguments, with a bar after each, because
    // printf repeats its format until the arguments run out. One argument gives "1|url|", while a
    // URL split in two would start with "2|". The exit status comes from the environment, so a
    // failing opener can be played later.
    tavtest::writeFile(dir / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" + record.string() +
                                             "\"\nexit \"${FAKE_OPENER_STATUS:-0}\"\n");
    ::chmod((dir / "xdg-open").c_str(), 0755);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1);

    // Turns the callback into a return value. The future may be taken after the call even if the
    // callback has already run, since the promise keeps its value.
    auto open = [](const std::string& url) {
        std::promise<bool> opened;
        KRVNTools::openURL(url, [&](bool ok) { opened.set_value(ok); });
        auto future = opened.get_future();
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    };

    // In a shell this text would run commands, end at the semicolon and lose its quotes. Finding
    // it unchanged as a single argument shows that no shell handled it.
    const std::string tricky = "https://example.com/a?q=$(touch%20/tmp/x);b=`id`&c='d'";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(open(tricky));
    EXPECT_EQ(tavtest::readFile(record), "1|" + tricky + "|"); // one argument, exactly as given
    EXPECT_TRUE(open("mailto:support@example.com"));

    // The earlier calls left a record, so it has to go before its absence can prove anything.
    std::filesystem::remove(record);
    // Two kinds of refusal follow: the first two parse as URLs but have a scheme that is not
    // opened, the last two do not parse at all. They print different messages, checked below.
    EXPECT_FALSE(open("file:///etc/passwd"));
    EXPECT_FALSE(open("javascript:alert(1)"));
    EXPECT_FALSE(open(""));
    EXPECT_FALSE(open("not a url"));
    EXPECT_FALSE(std::filesystem::exists(record)); // none of them reached the opener

    ::setenv("FAKE_OPENER_STATUS", "3", 1);
    // Here the opener does start but exits with 3, which counts as a failure and prints the same
    // message as a refused scheme.
    EXPECT_FALSE(open("http://example.com/"));
    ::unsetenv("FAKE_OPENER_STATUS");
    const std::string printed = tavtest::capturedStdout();
    ::setenv("PATH", path.c_str(), 1);

    EXPECT_NE(printed.find("ERROR: Failed to open the URL: file:///etc/passwd\n"), std::string::npos);
    EXPECT_NE(printed.find("ERROR: Failed to open the URL: javascript:alert(1)\n"), std::string::npos);
    EXPECT_NE(printed.find("ERROR: Failed to convert string to URL: \n"), std::string::npos);
    EXPECT_NE(printed.find("ERROR: Failed to convert string to URL: not a url\n"), std::string::npos);
    EXPECT_NE(printed.find("ERROR: Failed to open the URL: http://example.com/\n"), std::string::npos);
}

TEST(KRVNToolsTest, AlertsGoToTheDelegateUnlessItShowedThemItself)
{
    // The answer plays the application's reply: true means it showed the alert itself, while false
    // or no answer passes the alert on to alertFromSDK, provided the delegate says it responds.
    struct Delegate : KRVNAlertDelegate {
        std::optional<bool> answer;
        bool responds = true;
        std::vector<std::string> alerts;
        std::optional<bool> showSDKAlertForType(int) override { return answer; }
        bool respondsToAlertFromSDK() const override { return responds; }
        void alertFromSDK(const std::string& title, const std::optional<std::string>& message, int type) override
        {
            alerts.push_back(title + "|" + message.value_or("-") + "|" + std::to_string(type));
        }
    } delegate;
    KRVNCommon::showAlertWithType(1, "no delegate", std::nullopt); // nothing happens
    KRVNCommon::setAlertDelegate(&delegate);
    delegate.answer = true;
    KRVNCommon::showAlertWithType(1, "shown by the app", "m");
    delegate.answer = false;
    KRVNCommon::showAlertWithType(3, "Error occurred on device.", "Please try again.");
    delegate.answer = std::nullopt;
    KRVNCommon::showAlertWithType(0, "t", std::nullopt);
    delegate.responds = false;
    KRVNCommon::showAlertWithType(0, "ignored", std::nullopt);
    // The delegate is a local object, so the pointer is cleared before it goes out of scope.
    KRVNCommon::setAlertDelegate(nullptr);
    EXPECT_EQ(delegate.alerts, (std::vector<std::string>{"Error occurred on device.|Please try again.|3", "t|-|0"}));
}

TEST(KRVNToolsTest, ApplicationFactsJSONArraysAddressesAndTheShell)
{
    namespace fs = std::filesystem;
    // The application's name and its support folder.
    const auto bundleName = platform::Bundle::infoString("CFBundleName");
    // An empty name and a JSON null both fall back to the built-in name.
    const std::vector<std::pair<nlohmann::json, std::string>> names = {
        {"Mirror Tool", "Mirror Tool"}, {"", "Plenvora"}, {nullptr, "Plenvora"}};
    for (const auto& [info, name] : names) {
        platform::Bundle::setInfoValue("CFBundleName", info);
        EXPECT_EQ(KRVNObjCTools::applicationName(), name);
        EXPECT_EQ(KRVNTools::applicationName(), name);
        const auto folder = KRVNObjCTools::applicationSupportDirectory();
        ASSERT_TRUE(folder) << name;
        EXPECT_EQ(fs::path(*folder), platform::Paths::dataHome() / "KorvaneTV" / name);
        EXPECT_TRUE(fs::is_directory(*folder));
    }
    tavtest::LogReader log;
    platform::Bundle::setInfoValue("CFBundleName", "Occupied by a file");
    const auto occupied = platform::Paths::dataHome() / "KorvaneTV" / "Occupied by a file";
    // A plain file now sits where the folder belongs, so the call has to answer with nothing and
    // log an error instead of handing out an unusable path.
    tavtest::writeFile(occupied, "x");
    EXPECT_EQ(KRVNObjCTools::applicationSupportDirectory(), std::nullopt);
    EXPECT_NE(log.sinceStart().find("ERROR: the application support directory exists, but is not a directory:  " +
                                    occupied.string()),
              std::string::npos);
    platform::Bundle::setInfoValue("CFBundleName", bundleName ? nlohmann::json(*bundleName) : nlohmann::json());

    // The fitting passes its flag through: a small picture keeps its size only without it.
    EXPECT_EQ(KRVNObjCTools::fitAndCenter({0, 0, 640, 480}, {0, 0, 1920, 1080}, false), (StreamRect{640, 0, 640, 480}));
    // Enlarging uses the smaller of 1920/640 = 3 and 1080/480 = 2.25, giving 1440 by 1080 with
    // (1920 - 1440) / 2 = 240 on the left.
    EXPECT_EQ(KRVNObjCTools::fitAndCenter({0, 0, 640, 480}, {0, 0, 1920, 1080}, true), (StreamRect{240, 0, 1440, 1080}));

    // The system: the running kernel's version, and the support report's profile.
    utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    const std::string version = KRVNObjCTools::macOSVersion();
    EXPECT_TRUE(NSStringUtilities::regexMatchesWhole(R"(Linux \d+\.\d+\.\d+)", version).value_or(false)) << version;
    // Dropping the six characters of "Linux " leaves the number, which must begin the kernel's
    // release: 6.1.0 fits 6.1.0-13-generic. Searching backwards from position 0 tests the
    // beginning alone.
    EXPECT_EQ(std::string(system.release).rfind(version.substr(6), 0), 0u) << version << " of " << system.release;
    const auto profile = KRVNObjCTools::systemProfileInfo();
    ASSERT_TRUE(profile);
    EXPECT_NE(profile->find(std::string("Kernel Version: Linux ") + system.release), std::string::npos) << *profile;

    // JSON arrays of strings, and what is not one.
    struct JSONCase {
        std::string text;
        std::optional<std::vector<std::string>> strings;
    };
    // One element that is not a string rejects the whole array, whereas an empty array is a
    // success with an empty list.
    const std::vector<JSONCase> arrays = {
        {R"(["a", "b c", "\u00e9"])", std::vector<std::string>{"a", "b c", "\xC3\xA9"}},
        {"[]", std::vector<std::string>{}},
        {R"(["a", 1])", std::nullopt},
        {R"({"a": "b"})", std::nullopt},
        {R"("a")", std::nullopt},
        {"[\"a\"", std::nullopt},
        {"", std::nullopt},
    };
    testing::internal::CaptureStdout();
    for (const auto& c : arrays) {
        EXPECT_EQ(KRVNTools::decodeJSONArray(c.text), c.strings) << c.text;
    }
    const std::string printed = tavtest::capturedStdout();
    for (const auto& c : arrays) {
        const std::string line = "Failed to decode the JSON array string: \"" + c.text + "\" ";
        // Both sides are truth values, so this also fails if a message is printed for a text that
        // was decoded.
        EXPECT_EQ(printed.find(line) != std::string::npos, !c.strings) << printed;
    }

    // The maker's documents: the settings, else the maker's pages; opened with the opener.
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    EXPECT_EQ(KRVNTools::termsOfUseURL(), KRVNTools::kDefaultTermsOfUseURL);
    EXPECT_EQ(KRVNTools::privacyPolicyURL(), KRVNTools::kDefaultPrivacyPolicyURL);
    defaults.setString(KRVNTools::kTermsOfUseKey, "https://example.com/terms");
    defaults.setString(KRVNTools::kPrivacyPolicyKey, "https://example.com/privacy");
    EXPECT_EQ(KRVNTools::termsOfUseURL(), "https://example.com/terms");
    EXPECT_EQ(KRVNTools::privacyPolicyURL(), "https://example.com/privacy");
    tavtest::TempDir dir;
    // The script appends, so the second opening does not wipe out the first.
    tavtest::writeFile(dir / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (dir / "opened").string() + "\"\n");
    ::chmod((dir / "xdg-open").c_str(), 0755);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1);
    KRVNTools::openTermsOfUse();
    // With its setting removed, the second document opens at the default address, so one run
    // covers both sources.
    defaults.removeObjectForKey(KRVNTools::kPrivacyPolicyKey);
    KRVNTools::openPrivacyPolicy();
    // These calls report no completion, so the file is polled until it holds two lines or ten
    // seconds have passed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto openedLines = [&] {
        const std::string text = tavtest::readFile(dir / "opened");
        return std::count(text.begin(), text.end(), '\n');
    };
    while (openedLines() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ::setenv("PATH", path.c_str(), 1);
    defaults.removeObjectForKey(KRVNTools::kTermsOfUseKey);
    const std::string opened = tavtest::readFile(dir / "opened");
    EXPECT_NE(opened.find("https://example.com/terms\n"), std::string::npos) << opened;
    EXPECT_NE(opened.find(std::string(KRVNTools::kDefaultPrivacyPolicyURL) + "\n"), std::string::npos) << opened;

    // The shell: outside text as a positional parameter stays text; output whatever the
    // exit status; ill-formed UTF-8 mended; a shell that does not end in time is killed,
    // also one that closed its output before.
    const std::string hostile = "$(touch " + (dir / "ran").string() + "); `id` '\"";
    struct ShellCase {
        std::vector<std::string> arguments;
        std::optional<std::string> output;
        std::chrono::milliseconds limit = 10s;
    };
    // After the script text, the next argument becomes $0 and the one after it $1. The octal 377
    // is the byte 0xFF, which comes back as the replacement character EF BF BD. In the last case
    // the output ends at once while the shell sleeps on, so the end of output must not be taken
    // for the end of the shell.
    const std::vector<ShellCase> shells = {
        {{"-c", "printf '%s' \"$1\"", "sh", hostile}, hostile},
        {{"-c", "printf 'out'; exit 3"}, "out"},
        {{"-c", "printf '\\377ok'"}, "\xEF\xBF\xBDok"},
        {{"-c", "exit 0"}, ""},
        {{"-c", "sleep 5; printf late"}, std::nullopt, 300ms},
        {{"-c", "exec >/dev/null; sleep 5"}, std::nullopt, 300ms}, // its output closed early
    };
    for (const auto& c : shells) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(KRVNTools::runShell(c.arguments, c.limit), c.output) << c.arguments[1];
        // Four seconds is less than the scripts' sleep of five, so waiting for them to finish
        // would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.arguments[1];
    }
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

// A shell stopped at its time limit takes what it started along: a child it waits for, and
// one it left behind holding its output.
TEST(KRVNToolsTest, AShellStoppedAtItsLimitLeavesNothingRunning)
{
    tavtest::TempDir dir;
    const auto pidFile = dir / "child";
    // The first shell waits for its child. The second ends at once, but the sleep it leaves behind
    // has inherited the output and keeps it open until the limit.
    for (const char* script : {"sleep 1000 & echo $! > \"$1\"; wait", "sleep 1000 & echo $! > \"$1\""}) {
        // A number left by the previous script must not be mistaken for this one's child.
        std::filesystem::remove(pidFile);
        EXPECT_EQ(KRVNTools::runShell({"-c", script, "sh", pidFile.string()}, 2s), std::nullopt) << script;
        const std::string text = tavtest::readFile(pidFile);
        ASSERT_FALSE(text.empty()) << script;
        const pid_t child = std::stoi(text);
        // Its end, as a descriptor of the process that becomes readable when it has ended.
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (process < 0) {
            // No such process means the child has ended and been reaped, which is the wanted
            // outcome.
            EXPECT_EQ(errno, ESRCH) << script;
            continue; // already gone and reaped
        }
        pollfd ended{process, POLLIN, 0};
        // A result of 1 means the child has ended, 0 that ten seconds went by. Waiting is needed
        // because a killed process does not vanish at the moment of the signal.
        const bool gone = ::poll(&ended, 1, 10'000) == 1;
        if (!gone) {
            ::kill(child, SIGKILL); // leaves nothing behind either way
        }
        ::close(process);
        EXPECT_TRUE(gone) << script << ": " << child << " still runs";
    }
}
