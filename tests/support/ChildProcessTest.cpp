// runChild, which most tests use to run ffmpeg, ffprobe, curl and other peers.
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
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

} // namespace
