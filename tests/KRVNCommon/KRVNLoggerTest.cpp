#include "KRVNCommon/KRVNAssert.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNLogger.h"
#include "platform/ConsoleEcho.h"
#include "platform/Paths.h"

#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TextLines.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tavtest::lines;

// One entry: local time, process name "[" pid ":" thread id in hex "] " message.
const std::regex entryPattern(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) ([^ \[]+)\[(\d+):([0-9a-f]+)\] (.*)$)");

class KRVNLoggerTest : public ::testing::Test {
protected:
    std::unique_ptr<KRVNLogger> start()
    {
        auto logger = std::make_unique<KRVNLogger>(dir / "KorvaneTV");
        logger->setStderrLoggingEnabled(false);
        logger->prepare();
        return logger;
    }
    std::string current() const { return tavtest::readFile(dir / "KorvaneTV" / "korvanetv.log"); }
    tavtest::TempDir dir;
};

struct Widget {
    virtual ~Widget() = default;
};
struct FancyWidget : Widget {};

} // namespace

TEST_F(KRVNLoggerTest, EntriesHaveTheLineFormatAndSenderPrefix)
{
    auto logger = start();
    FancyWidget widget;
    const Widget* asBase = &widget;
    const KRVNLogSender object = KRVNLogSenderOf(asBase);
    const KRVNLogSender cls = KRVNLogClass<KRVNLogger>();
    logger->_log("Mirroring started", nullptr, false);
    logger->_log("Renderer answered", &object, false);
    logger->_log("Class message", &cls, false);
    logger->flush();

    const auto entries = lines(current());
    ASSERT_EQ(entries.size(), 3u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(entries[0], match, entryPattern)) << entries[0];
    EXPECT_EQ(std::stoi(match[3]), ::getpid());
    EXPECT_EQ(match[5], "Mirroring started");
    ASSERT_TRUE(std::regex_match(entries[1], match, entryPattern));
    // The dynamic class of the sender, and its address.
    std::ostringstream address;
    address << static_cast<const void*>(&widget);
    EXPECT_EQ(match[5], "[FancyWidget:" + address.str() + "] Renderer answered");
    ASSERT_TRUE(std::regex_match(entries[2], match, entryPattern));
    EXPECT_TRUE(std::regex_match(std::string(match[5]), std::regex(R"(\[KRVNLogger:0x[0-9a-f]+\] Class message)")));
}

TEST_F(KRVNLoggerTest, MultiLineMessageIsOneEntryWithOnePrefix)
{
    auto logger = start();
    logger->_log("first\nsecond\nthird", nullptr, false);
    logger->_log("next", nullptr, false);
    logger->flush();
    const auto entries = lines(current());
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_TRUE(std::regex_match(entries[0], entryPattern));
    EXPECT_EQ(entries[1], "second");
    EXPECT_EQ(entries[2], "third");
    EXPECT_TRUE(std::regex_match(entries[3], entryPattern));
}

TEST_F(KRVNLoggerTest, MessagesBeforePrepareAreWrittenFirstInOrder)
{
    KRVNLogger logger(dir / "KorvaneTV");
    logger.setStderrLoggingEnabled(false);
    logger._log("early one", nullptr, false);
    logger._log("early two", nullptr, false);
    logger.prepare();
    logger.flush();
    EXPECT_EQ(current(), ""); // kept until the next message arrives
    logger._log("after open", nullptr, false);
    logger.flush();
    const auto entries = lines(current());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_NE(entries[0].find("] early one"), std::string::npos);
    EXPECT_NE(entries[1].find("] early two"), std::string::npos);
    EXPECT_NE(entries[2].find("] after open"), std::string::npos);
}

TEST_F(KRVNLoggerTest, FourStartsKeepThreeGenerations)
{
    for (int run = 1; run <= 4; ++run) {
        auto logger = start();
        logger->_log("run " + std::to_string(run), nullptr, false);
    }
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir / "KorvaneTV")) {
        files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"korvanetv.log", "korvanetv.log.1", "korvanetv.log.2"}));
    auto message = [&](const std::string& name) {
        const auto entries = lines(tavtest::readFile(dir / "KorvaneTV" / name));
        return entries.size() == 1 ? entries[0].substr(entries[0].find("] ") + 2) : "?";
    };
    EXPECT_EQ(message("korvanetv.log"), "run 4");
    EXPECT_EQ(message("korvanetv.log.1"), "run 3");
    EXPECT_EQ(message("korvanetv.log.2"), "run 2");
}

// A file named "NSLog.txt" in the user's documents folder is the user's: starts with their
// rotation leave it as it was, with a previous run's log present or not.
TEST_F(KRVNLoggerTest, TheUsersNSLogFileInTheDocumentsFolderIsLeftAlone)
{
    const fs::path documents = platform::Paths::documentsDir();
    fs::create_directories(documents);
    const fs::path usersFile = documents / "NSLog.txt";
    const std::string text = "my notes\n";
    tavtest::writeFile(usersFile, text);
    const auto written = fs::last_write_time(usersFile);
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        start()->_log("run " + std::to_string(run), nullptr, false);
        ASSERT_TRUE(fs::exists(usersFile));
        EXPECT_EQ(tavtest::readFile(usersFile), text);
        EXPECT_EQ(fs::last_write_time(usersFile), written);
    }
    for (const char* name : {"korvanetv.log.1", "korvanetv.log.2"}) {
        EXPECT_EQ(tavtest::readFile(dir / "KorvaneTV" / name).find("my notes"), std::string::npos) << name;
    }
    fs::remove(usersFile);
}

// A budget for the log's growth that these tests, which write megabytes on purpose, never
// reach.
KRVNLogThrottle::Limits withoutGrowthBound()
{
    KRVNLogThrottle::Limits limits;
    limits.burstBytes = limits.bytesPerMinute = uint64_t{1} << 40;
    return limits;
}

TEST_F(KRVNLoggerTest, ConcurrentWritersEachAppearOnceAndInOrder)
{
    auto logger = start();
    logger->setFloodLimits(withoutGrowthBound());
    constexpr int threads = 8;
    constexpr int perThread = 10000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                logger->_log("t" + std::to_string(t) + " m" + std::to_string(i), nullptr, false);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    logger->flush();
    std::map<int, int> next;
    size_t count = 0;
    std::stringstream in(current());
    const std::regex message(R"(\] t(\d+) m(\d+)$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, message)) << line;
        const int t = std::stoi(match[1]);
        const int i = std::stoi(match[2]);
        ASSERT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
        ++count;
    }
    EXPECT_EQ(count, static_cast<size_t>(threads * perThread));
}

// Standard error a pipe that nobody reads, or whose reader went away (`tavrimo 2>&1 |
// head -1`): logging threads never wait for it, nothing raises SIGPIPE (this test process
// keeps its default, which would end it), and the log file gets every message.
TEST_F(KRVNLoggerTest, StandardErrorThatTakesNothingStallsNoLoggingThread)
{
    for (const bool readerGone : {false, true}) {
        SCOPED_TRACE(readerGone ? "the reader went away" : "nobody reads");
        const tavtest::TempDir folder;
        KRVNLogger logger(folder / "KorvaneTV");
        logger.setFloodLimits(withoutGrowthBound());
        logger.prepare();
        ASSERT_TRUE(logger.stderrLoggingEnabled());
        int pipe[2];
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        const int savedStderr = ::dup(STDERR_FILENO);
        ASSERT_GE(::dup2(pipe[1], STDERR_FILENO), 0);
        if (readerGone) ::close(pipe[0]);

        // 4 MB of messages, far beyond what the pipe holds.
        constexpr int threads = 4;
        constexpr int perThread = 5000;
        const std::string padding(200, '.');
        auto logging = std::async(std::launch::async, [&] {
            std::vector<std::thread> writers;
            for (int t = 0; t < threads; ++t)
                writers.emplace_back([&, t] {
                    for (int i = 0; i < perThread; ++i)
                        logger._log("t" + std::to_string(t) + " m" + std::to_string(i) + " " + padding, nullptr, false);
                });
            for (auto& writer : writers) writer.join();
        });
        const bool returned = logging.wait_for(60s) == std::future_status::ready;
        // Standard error back, and the echo's writer let out of its write.
        ::dup2(savedStderr, STDERR_FILENO);
        ::close(savedStderr);
        ::close(pipe[1]);
        if (!readerGone) ::close(pipe[0]);
        ASSERT_TRUE(returned) << "logging waited for standard error";
        logging.get();

        logger.flush();
        size_t count = 0;
        std::stringstream in(tavtest::readFile(folder / "KorvaneTV" / "korvanetv.log"));
        for (std::string line; std::getline(in, line);) count += line.ends_with(" " + padding) ? 1 : 0;
        EXPECT_EQ(count, static_cast<size_t>(threads * perThread));
    }
}

// A message repeated thousands of times a second, and megabytes of distinct ones, on a
// virtual clock: the log file and the echo on standard error both get the first repeats and
// then one line with the count, and no more than the growth budget of lines.
TEST_F(KRVNLoggerTest, FloodsReachTheFileAndTheEchoAsTheSameFewLines)
{
    const tavtest::TempDir folder;
    const auto echoFile = folder / "stderr.txt";
    tavtest::writeFile(echoFile, "");
    const int echo = ::open(echoFile.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(echo, 0);
    const int savedStderr = ::dup(STDERR_FILENO);
    ASSERT_GE(::dup2(echo, STDERR_FILENO), 0);
    ::close(echo);

    std::atomic<uint64_t> now{1'000'000'000};
    {
        KRVNLogger logger(folder / "KorvaneTV");
        logger.setClock([&] { return now.load(); });
        logger.prepare();
        const KRVNLogSender server{"KRVNHTTPServer", &logger};
        for (int i = 0; i < 20000; ++i) logger._log("WARNING: accepting a connection failed", &server, false);
        now += 1'000'000'000;
        const std::string padding(1000, '.');
        for (int i = 0; i < 5000; ++i) logger._log("device " + std::to_string(i) + padding, nullptr, false);
        now += 1'000'000'000;
        logger.flush();
        platform::ConsoleEcho::standardError().drain(10s);
    }
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);

    for (const auto& file : {folder / "KorvaneTV" / "korvanetv.log", echoFile}) {
        SCOPED_TRACE(file.filename().string());
        const std::string text = tavtest::readFile(file);
        const auto entries = lines(text);
        const auto count = [&](const std::string& ending) {
            return std::count_if(entries.begin(), entries.end(), [&](const std::string& line) { return line.ends_with(ending); });
        };
        EXPECT_EQ(count("] WARNING: accepting a connection failed"), 10);
        EXPECT_EQ(count("] WARNING: accepting a connection failed [repeated 19990 more times within one second]"), 1);
        EXPECT_LT(text.size(), 2.2 * (1 << 20));
    }
    // The echo may drop lines of its own when standard error is slow; the file has them all:
    // the burst, less the share kept for warnings and errors.
    EXPECT_GT(tavtest::readFile(folder / "KorvaneTV" / "korvanetv.log").size(), 1.4 * (1 << 20));
}

// A minute of flood on a virtual clock, the program quitting in its middle: ordinary lines
// far beyond the growth budget, one warning from hundreds of connections a second, and an
// error every second. Every error is in the file; the warning is written ten times and then
// once a second with its count, whichever connection sent it; at exit the open second's
// count and the count of dropped lines are written, and every line logged is accounted for.
TEST_F(KRVNLoggerTest, AMinuteOfFloodKeepsEveryErrorAndTellsWhatItHeldAtExit)
{
    constexpr uint64_t kSecond = 1'000'000'000;
    constexpr uint64_t kStep = 10'000'000;
    std::atomic<uint64_t> now{kSecond};
    auto logger = std::make_unique<KRVNLogger>(dir / "KorvaneTV");
    logger->setStderrLoggingEnabled(false);
    logger->setClock([&] { return now.load(); });
    logger->prepare();

    const std::string warning = "WARNING: connection from 10.0.0.9 closed in the middle of a request";
    const std::string padding(1000, '.');
    const KRVNLogSender engine{"MirroringEngine", &now};
    size_t ordinary = 0, warnings = 0, errors = 0;
    // 60.5 s: the last second is still open when the program quits.
    for (uint64_t step = 0; step < 6050; ++step) {
        for (int i = 0; i < 2; ++i) logger->_log("device " + std::to_string(ordinary++) + padding, nullptr, false);
        for (int i = 0; i < 5; ++i) {
            const KRVNLogSender connection{"KRVNHTTPConnection", reinterpret_cast<const void*>(0x10000 + 64 * warnings++)};
            logger->_log(warning, &connection, false);
        }
        if (step % 100 == 50) logger->_log(fmt::format("ERROR 104: the TV's answer {} was refused", errors++), &engine, false);
        now += kStep;
    }
    logger->flush(); // what the quit and the crash handler do

    const std::string text = current();
    const auto entries = lines(text);
    size_t writtenOrdinary = 0, writtenWarnings = 0, repeats = 0, told = 0;
    std::vector<size_t> errorsWritten(errors, 0);
    const std::regex repeated(R"(\] \[KRVNHTTPConnection\] )" + warning + R"( \[repeated (\d+) more times? within one second\]$)");
    const std::regex dropped(R"(\] WARNING: (\d+) log lines \(\d+ bytes\) were dropped)");
    const std::regex error(R"(\] \[MirroringEngine:0x[0-9a-f]+\] ERROR 104: the TV's answer (\d+) was refused$)");
    std::smatch match;
    for (const auto& line : entries) {
        if (line.find("] device ") != std::string::npos) {
            ++writtenOrdinary;
        } else if (line.ends_with("] " + warning)) {
            ++writtenWarnings;
        } else if (std::regex_search(line, match, repeated)) {
            repeats += std::stoul(match[1]);
        } else if (std::regex_search(line, match, dropped)) {
            told += std::stoul(match[1]);
        } else if (std::regex_search(line, match, error)) {
            ++errorsWritten.at(std::stoul(match[1]));
        }
    }
    EXPECT_EQ(errorsWritten, std::vector<size_t>(errors, 1)) << "every error once";
    EXPECT_EQ(writtenWarnings, 10u);
    EXPECT_EQ(writtenWarnings + repeats, warnings) << "the repeats of every second, the last one's included";
    EXPECT_GT(told, 0u);
    EXPECT_EQ(writtenOrdinary + told, ordinary) << "every line dropped is counted";
    // The file ends with what was held at exit: the open second's repeats, then the drops.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_TRUE(std::regex_search(entries[entries.size() - 2], repeated)) << entries[entries.size() - 2];
    EXPECT_TRUE(std::regex_search(entries.back(), dropped)) << entries.back();
    // The growth bound still holds: a burst and a minute's worth.
    EXPECT_LT(text.size(), 4.3 * (1 << 20));
}

// A broken precondition ends the process: the flush on its way out writes the repeats the
// log held back in the second that was still open.
TEST(KRVNLogAtExit, ABrokenPreconditionWritesTheRepeatsHeldBack)
{
    // A file of its own: the dying run must not rotate the log that this process (and the
    // tests after this one) write and read.
    const auto log = tavtest::testHome() / "broken-precondition.log";
    tavtest::writeFile(log, "");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            KRVNLogger& logger = KRVNLogger::instance();
            logger.setStderrLoggingEnabled(false);
            if (!logger.openLogFileWithURL(log)) std::abort();
            for (int i = 0; i < 100; ++i) _KRVNLog(nullptr, "WARNING: the TV did not answer", false);
            KRVNAssertionFailed("answered", "poll", "TVPoller.cpp", 42);
        },
        "Assertion failed: \\(answered\\)");
    const std::string text = tavtest::readFile(log);
    EXPECT_NE(text.find("] WARNING: the TV did not answer [repeated 90 more times within one second]\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("] Assertion failed: (answered), function poll, file TVPoller, line 42."), std::string::npos);
}

TEST_F(KRVNLoggerTest, FailuresAreLoggedAndMessagesKept)
{
    // The log folder's place is taken by a file: nothing can be created there.
    tavtest::writeFile(dir / "KorvaneTV", "occupied");
    KRVNLogger logger(dir / "KorvaneTV");
    logger.setStderrLoggingEnabled(false);
    logger.prepare();
    EXPECT_FALSE(logger.openLogFileWithURL(dir / "KorvaneTV" / "korvanetv.log"));
    // Once a file can be opened, everything kept so far appears, failures included.
    const auto elsewhere = dir / "elsewhere.log";
    tavtest::writeFile(elsewhere, "");
    ASSERT_TRUE(logger.openLogFileWithURL(elsewhere));
    logger._log("recovered", nullptr, false);
    logger.flush();
    const std::string text = tavtest::readFile(elsewhere);
    EXPECT_NE(text.find("KorvaneTV: Couldn't create log directory! All debug messages will be sent to stderr!"),
              std::string::npos);
    EXPECT_NE(text.find("Opening log failed"), std::string::npos);
    EXPECT_NE(text.find("] recovered"), std::string::npos);
}

TEST(KRVNLog, ConvenienceFormatsAndNamesTheSender)
{
    EXPECT_EQ(KRVNLogTypeName(typeid(KRVNLogger)), "KRVNLogger");
    EXPECT_EQ(KRVNLogTypeName(typeid(std::string)).find("basic_string"), 0u);
    const FancyWidget widget;
    EXPECT_EQ(KRVNLogSenderOf(&widget).className, "FancyWidget");
    const int plain = 0;
    EXPECT_EQ(KRVNLogSenderOf(&plain).className, "int");
}
