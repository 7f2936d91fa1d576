#include "tests/Tavrimo/ProgramLog.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

using namespace std::chrono_literals;

class AppRun : public ::testing::TestWithParam<int> {};

TEST_P(AppRun, StartsLogsAndQuitsCleanlyOnSignal)
{
    if (!tavtest::privateNetworkAvailable()) {
        GTEST_SKIP() << "no private network namespace can be made here";
    }
    if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    // The tray application runs on an X server; this one has no tray.
    tavtest::XvfbServer display(1280, 800);
    ASSERT_TRUE(display.ok()) << display.error();
    const auto log = tavtest::testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    // With a desktop session's limit of open files, below a higher hard limit.
    const pid_t pid = tavtest::startInPrivateNetwork(
        {"/usr/bin/prlimit", "--nofile=1024:4096", tavtest::besideExecutable(TAV_PROGRAM)},
        {{"DISPLAY", display.displayName()}});
    ASSERT_GT(pid, 0);
    // However the test leaves, the program does not outlive it.
    tavtest::ProgramReaper reaper{pid};
    // A bound for a loaded machine and the sanitizer build.
    ASSERT_TRUE(tavtest::waitForText(log, pid, "] Tavrimo 0.1.0 started", 60s));
    EXPECT_TRUE(tavtest::waitForText(log, pid, "] The limit of open files was raised from 1024 to 4096"));
    // The test suite keeps the program off the maker's services.
    EXPECT_TRUE(tavtest::waitForText(log, pid, "The audio driver list is not refreshed: TAVRIMO_OFFLINE is set"));
    EXPECT_TRUE(tavtest::waitForText(log, pid, "Automatic update checks are off: TAVRIMO_OFFLINE is set"));
    // The device manager started the device layer through the facade.
    ASSERT_TRUE(tavtest::waitForText(log, pid, "KorvaneTV iOS SDK starting..."));
    ASSERT_TRUE(tavtest::waitForText(log, pid, "[UPnPManager] started."));
    ::kill(pid, GetParam());
    EXPECT_EQ(tavtest::waitForExit(pid, 30s), 0);
    reaper.pid = -1;
    EXPECT_TRUE(tavtest::waitForText(log, pid, "Received signal " + std::to_string(GetParam()) + ", quitting"));
    // The quit sequence ran: stream generation ended at termination.
    EXPECT_TRUE(tavtest::waitForText(log, pid, "applicationWillTerminate(_:)"));
    EXPECT_TRUE(tavtest::waitForText(log, pid, "] Tavrimo quit"));
}

INSTANTIATE_TEST_SUITE_P(Signals, AppRun, ::testing::Values(SIGINT, SIGTERM));
