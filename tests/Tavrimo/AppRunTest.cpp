#include "tests/Tavrimo/ProgramLog.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sched.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The program runs in a network namespace of its own with nothing but a loopback
// interface: its device layer searches and serves, but reaches no outside address.
bool enterPrivateNetwork()
{
    return ::unshare(CLONE_NEWNET) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
}

// The program enters its namespace between fork and exec, which posix_spawn cannot do, so
// it is forked; the child makes only system calls (unshare, execve, _exit) on arrays made
// before the fork: a child that allocated could wait for good on an allocator lock another
// thread of this process held at the fork.
bool privateNetworkAvailable()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(enterPrivateNetwork() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t startProgram()
{
    const ChildCommand command({TAV_PROGRAM});
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!enterPrivateNetwork()) {
            ::_exit(126);
        }
        ::execve(command.path(), command.argv(), command.envp());
        ::_exit(127);
    }
    return pid;
}

// Waits for a log line of that process holding the text. Every line names its writer as
// "tavrimo[<pid>:<thread>]"; earlier runs of the program in this test process wrote the
// same texts before (and the log may have been rotated since).
bool waitForText(const std::filesystem::path& file, pid_t pid, const std::string& text)
{
    const std::string writer = "tavrimo[" + std::to_string(pid) + ":";
    for (int i = 0; i < 500; ++i) {
        std::istringstream lines(tavtest::readFile(file));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(writer) != std::string::npos && line.find(text) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

int waitForExit(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

} // namespace

class AppRun : public ::testing::TestWithParam<int> {};

TEST_P(AppRun, StartsLogsAndQuitsCleanlyOnSignal)
{
    if (!privateNetworkAvailable()) {
        GTEST_SKIP() << "no private network namespace can be made here";
    }
    const auto log = tavtest::testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    const pid_t pid = startProgram();
    ASSERT_GT(pid, 0);
    // However the test leaves, the program does not outlive it.
    tavtest::ProgramReaper reaper{pid};
    ASSERT_TRUE(waitForText(log, pid, "] Tavrimo 0.1.0 started"));
    // The test suite keeps the program off the maker's services.
    EXPECT_TRUE(waitForText(log, pid, "The audio driver list is not refreshed: TAVRIMO_OFFLINE is set"));
    // The device manager started the device layer through the facade.
    ASSERT_TRUE(waitForText(log, pid, "KorvaneTV iOS SDK starting..."));
    ASSERT_TRUE(waitForText(log, pid, "[UPnPManager] started."));
    ::kill(pid, GetParam());
    EXPECT_EQ(waitForExit(pid), 0);
    reaper.pid = -1;
    EXPECT_TRUE(waitForText(log, pid, "Received signal " + std::to_string(GetParam()) + ", quitting"));
    EXPECT_TRUE(waitForText(log, pid, "] Tavrimo quit"));
}

INSTANTIATE_TEST_SUITE_P(Signals, AppRun, ::testing::Values(SIGINT, SIGTERM));
