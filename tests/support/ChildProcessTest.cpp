// runChild, which most tests use to run ffmpeg, ffprobe, curl and other peers, and
// spawnChild, which starts the servers and programs they talk to.
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Test processes are threaded (servers, clients, loops), and their threads allocate all
// the time. A child that allocated between fork and exec could wait for good on an
// allocator lock held by one of them at the fork (the sanitizer build's allocator does
// not release its locks in the child); each run here must come back.
TEST(ChildProcess, ProgramsRunWhileOtherThreadsAllocate)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 4; ++t) {
        churn.emplace_back([&stop] {
            while (!stop.load()) {
                // Blocks of many sizes, so that every size class the child might ask
                // for is being refilled and drained.
                std::vector<std::unique_ptr<char[]>> blocks;
                blocks.reserve(4000);
                for (size_t i = 0; i < 4000; ++i) {
                    blocks.emplace_back(new char[16 + (i * 24) % 1024]);
                }
            }
        });
    }
    // Each run from a new thread, as tests run peers from std::async: a new thread's
    // allocator cache is empty, so a child forked from it would have to take those locks.
    for (int i = 0; i < 200 && !testing::Test::HasFailure(); ++i) {
        ChildResult result;
        std::thread([&result, i] { result = runChild({"/bin/echo", std::to_string(i)}); }).join();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, std::to_string(i) + "\n");
    }
    // A child that must be forked runs only system calls on arrays made before the fork.
    for (int i = 0; i < 50 && !testing::Test::HasFailure(); ++i) {
        int status = -1;
        std::thread([&status, i] {
            const ChildCommand command({"/bin/sh", "-c", "test \"$N\" = " + std::to_string(i)},
                                       {{"N", std::to_string(i)}});
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::execve(command.path(), command.argv(), command.envp());
                ::_exit(127);
            }
            ::waitpid(pid, &status, 0);
        }).join();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    stop.store(true);
    for (auto& thread : churn) {
        thread.join();
    }
}

TEST(ChildProcess, StatusOutputAndTheChildMark)
{
    const ChildResult env = runChild({"/usr/bin/env"});
    EXPECT_EQ(env.status, 0);
    size_t marks = 0;
    for (size_t at = env.output.find("TAVTEST_CHILD="); at != std::string::npos;
         at = env.output.find("TAVTEST_CHILD=", at + 1)) {
        ++marks;
        EXPECT_EQ(env.output.compare(at, 16, "TAVTEST_CHILD=1\n"), 0);
    }
    EXPECT_EQ(marks, 1u) << "the child is marked once";
    EXPECT_EQ(runChild({"/bin/sh", "-c", "exit 3"}).status, 3);
    EXPECT_EQ(runChild({"/nonexistent/program"}).status, 127);
}

int exitStatus(pid_t pid)
{
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ChildProcess, SpawnedProgramsGetTheirEnvironmentFolderAndStreams)
{
    tavtest::TempDir dir;
    ::setenv("TAVTEST_SPAWN_KEPT", "kept", 1);
    ::setenv("TAVTEST_SPAWN_SET", "old", 1);
    tavtest::writeFile(dir / "in.txt", "from stdin\n");
    const auto log = (dir / "log.txt").string();
    ChildOptions options;
    options.environment = {{"TAVTEST_SPAWN_SET", "new"}, {"TAVTEST_SPAWN_ADDED", "added"}, {"TAVTEST_CHILD", "0"}};
    options.workingDirectory = dir.path().string();
    options.input = ChildStream::file((dir / "in.txt").string());
    options.output = ChildStream::file(log);
    options.errors = ChildStream::file(log);
    EXPECT_EQ(exitStatus(spawnChild({"/bin/sh", "-c",
                                     "pwd; cat; echo \"$TAVTEST_SPAWN_KEPT $TAVTEST_SPAWN_SET $TAVTEST_SPAWN_ADDED\"; "
                                     "echo to-stderr >&2; env | grep -c '^TAVTEST_SPAWN_SET='; "
                                     "env | grep '^TAVTEST_CHILD='"},
                                    options)),
              0);
    const auto folder = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(tavtest::readFile(log), folder + "\nfrom stdin\nkept new added\nto-stderr\n1\nTAVTEST_CHILD=1\n");

    // A log is appended to, or started anew.
    ChildOptions append;
    append.output = ChildStream::file(log, true);
    EXPECT_EQ(exitStatus(spawnChild({"/bin/echo", "more"}, append)), 0);
    EXPECT_EQ(tavtest::readFile(log), folder + "\nfrom stdin\nkept new added\nto-stderr\n1\nTAVTEST_CHILD=1\nmore\n");
    ChildOptions truncate;
    truncate.output = ChildStream::file(log);
    truncate.errors = ChildStream::null();
    EXPECT_EQ(exitStatus(spawnChild({"/bin/sh", "-c", "echo anew; echo hidden >&2"}, truncate)), 0);
    EXPECT_EQ(tavtest::readFile(log), "anew\n");
    ::unsetenv("TAVTEST_SPAWN_KEPT");
    ::unsetenv("TAVTEST_SPAWN_SET");
}

TEST(ChildProcess, SpawnedProgramsKeepDescriptorsLeadGroupsOrDoNotStart)
{
    // A close-on-exec pipe end reaches the program only when it is kept.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string write = "echo kept >&" + std::to_string(fds[1]);
    EXPECT_NE(exitStatus(spawnChild({"/bin/sh", "-c", "exec 2>/dev/null; " + write})), 0);
    ChildOptions keep;
    keep.keepOpen = {fds[1]};
    EXPECT_EQ(exitStatus(spawnChild({"/bin/sh", "-c", write}, keep)), 0);
    ::close(fds[1]);
    char buffer[16] = {};
    EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "kept\n");
    ::close(fds[0]);

    const pid_t inOurs = spawnChild({"/bin/sleep", "30"});
    ChildOptions group;
    group.newProcessGroup = true;
    const pid_t leader = spawnChild({"/bin/sleep", "30"}, group);
    ASSERT_GT(inOurs, 0);
    ASSERT_GT(leader, 0);
    EXPECT_EQ(::getpgid(inOurs), ::getpgrp());
    EXPECT_EQ(::getpgid(leader), leader);
    EXPECT_EQ(::kill(-leader, SIGKILL), 0);
    ::kill(inOurs, SIGKILL);
    ::waitpid(inOurs, nullptr, 0);
    ::waitpid(leader, nullptr, 0);

    // Programs found in PATH only when asked; no pid for what cannot run.
    ChildOptions path;
    path.searchPath = true;
    EXPECT_EQ(exitStatus(spawnChild({"sh", "-c", "exit 4"}, path)), 4);
    EXPECT_EQ(spawnChild({"sh", "-c", "exit 4"}), -1);
    EXPECT_EQ(spawnChild({"/nonexistent/program"}), -1);
    EXPECT_EQ(spawnChild({}), -1);
    ChildOptions unwritable;
    unwritable.output = ChildStream::file("/nonexistent/folder/log");
    EXPECT_EQ(spawnChild({"/bin/true"}, unwritable), -1);
    ChildOptions nowhere;
    nowhere.workingDirectory = "/nonexistent/folder";
    EXPECT_EQ(spawnChild({"/bin/true"}, nowhere), -1);
}

} // namespace
