#include "platform/ConsoleEcho.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::ConsoleEcho;

namespace {

// A pipe whose ends close with it.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() { closeRead(); closeWrite(); }
    void closeRead()
    {
        if (fds[0] >= 0) ::close(fds[0]);
        fds[0] = -1;
    }
    void closeWrite()
    {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    // Reads what arrives until nothing more comes for a while.
    std::string readAvailable(std::chrono::milliseconds quiet = 300ms)
    {
        std::string out;
        char buffer[65536];
        for (;;) {
            pollfd ready{fds[0], POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) return out;
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) return out;
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    int fds[2] = {-1, -1};
};

std::string line(int i) { return "line " + std::to_string(i) + "\n"; }

// Runs the writes on threads of their own; whether they all returned within the limit.
bool writesReturn(ConsoleEcho& echo, int threads, int linesEach, std::chrono::seconds limit)
{
    auto done = std::async(std::launch::async, [&] {
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < linesEach; ++i) echo.write(line(t * linesEach + i) + std::string(200, 'x') + "\n");
            });
        for (auto& writer : writers) writer.join();
    });
    const bool returned = done.wait_for(limit) == std::future_status::ready;
    if (!returned) ADD_FAILURE() << "the writes did not return";
    return returned;
}

} // namespace

TEST(ConsoleEcho, LinesArriveInOrder)
{
    Pipe pipe;
    {
        ConsoleEcho echo(pipe.fds[1]);
        for (int i = 0; i < 1000; ++i) echo.write(line(i));
        EXPECT_TRUE(echo.drain(10s));
        EXPECT_EQ(echo.droppedLines(), 0u);
    }
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += line(i);
    EXPECT_EQ(pipe.readAvailable(), expected);
}

// A reader that stops draining the pipe holds the echo's writer, never the callers: lines
// past the bound are dropped, and once the reader drains again a line tells how many.
TEST(ConsoleEcho, APipeNobodyReadsCostsLinesNeverTheCallersTime)
{
    Pipe pipe;
    ConsoleEcho echo(pipe.fds[1], 256 * 1024);
    // However the test ends, the writer gets out of its write before the echo goes.
    struct ReaderClosedFirst {
        Pipe& pipe;
        ~ReaderClosedFirst() { pipe.closeRead(); }
    } readerClosedFirst{pipe};
    // 20 MB, far beyond what the pipe and the bound hold.
    ASSERT_TRUE(writesReturn(echo, 4, 25'000, 60s));
    EXPECT_GT(echo.droppedLines(), 50'000u);
    EXPECT_FALSE(echo.drain(100ms)) << "the writer is held by the full pipe";

    // The reader drains again: what was queued arrives, then a note and the next line. Each
    // note counts the lines dropped since the one before (lines may have been dropped while
    // the pipe still took some, before it filled): together they count every dropped line.
    std::string got = pipe.readAvailable();
    echo.write("after\n");
    ASSERT_TRUE(echo.drain(10s));
    got += pipe.readAvailable();
    EXPECT_TRUE(got.ends_with("after\n"));
    const std::string noteEnd = " lines of the log were not echoed here; the log file has them]\n";
    uint64_t noted = 0;
    size_t notes = 0;
    for (size_t note = got.find(noteEnd); note != std::string::npos; note = got.find(noteEnd, note + 1)) {
        const size_t open = got.rfind('[', note);
        ASSERT_NE(open, std::string::npos);
        noted += std::stoull(got.substr(open + 1, note - open - 1));
        ++notes;
    }
    ASSERT_GT(notes, 0u) << got.substr(0, 200);
    EXPECT_EQ(noted, echo.droppedLines()) << notes << " notes";
}

// A reader that went away (`tavrimo 2>&1 | head -1`): each write fails with EPIPE, and the
// signal it raises is held on the echo's thread, where it ends nothing (this test process
// keeps SIGPIPE's default, which would end it).
TEST(ConsoleEcho, AReaderThatWentAwayEndsNothing)
{
    Pipe pipe;
    ConsoleEcho echo(pipe.fds[1]);
    echo.write("the only line read\n");
    ASSERT_TRUE(echo.drain(10s));
    EXPECT_EQ(pipe.readAvailable(), "the only line read\n");
    pipe.closeRead();
    ASSERT_TRUE(writesReturn(echo, 2, 1000, 60s));
    EXPECT_TRUE(echo.drain(30s));
    EXPECT_EQ(echo.droppedLines(), 2000u);
}

// A failed write costs its lines and also the note it carried: a note counts as told only
// once it is written, so the next note that goes through tells of every line lost.
TEST(ConsoleEcho, ANoteThatWasNotWrittenIsToldAgain)
{
    Pipe pipe;
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC); // every write fails (ENOSPC)
    ASSERT_GE(fd, 0);
    {
        ConsoleEcho echo(fd);
        echo.write("lost\n");
        ASSERT_TRUE(echo.drain(10s));
        // This write carries the note of the first line; both are lost.
        echo.write("lost too\n");
        ASSERT_TRUE(echo.drain(10s));
        EXPECT_EQ(echo.droppedLines(), 2u);

        // The descriptor takes lines again.
        ASSERT_GE(::dup2(pipe.fds[1], fd), 0);
        echo.write("kept\n");
        ASSERT_TRUE(echo.drain(10s));
        EXPECT_EQ(pipe.readAvailable(), "[2 lines of the log were not echoed here; the log file has them]\nkept\n");
    }
    ::close(fd);
}
