// The HTTP fixture server that many tests talk to.
#include "tests/support/ChildProcess.h"
#include "tests/support/HttpFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using tavtest::HttpFixtureServer;

// A test that crashes must leave no server behind: the server holds the test's error
// stream, and CTest waits for every holder of it until the test's time is up (twice,
// since a failed test is run once more). The server ends when its lifeline, the pipe on
// its standard input whose other end only the test holds, closes as it does when the
// test ends.
TEST(HttpFixtureServer, EndsWhenTheTestHoldingItsLifelineIsGone)
{
    int lifeline[2];
    int output[2];
    ASSERT_EQ(::pipe2(lifeline, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ChildOptions options;
    options.environment = {{HttpFixtureServer::lifelineVariable, "1"}};
    options.input = ChildStream::descriptor(lifeline[0]);
    options.output = ChildStream::descriptor(output[1]);
    const pid_t pid = spawnChild({"/usr/bin/python3", HttpFixtureServer::script()}, options);
    ::close(lifeline[0]);
    ::close(output[1]);
    ASSERT_GT(pid, 0);

    // Serving: it has written its port.
    std::string port;
    char c = 0;
    pollfd readable{output[0], POLLIN, 0};
    while (::poll(&readable, 1, 10000) == 1 && ::read(output[0], &c, 1) == 1 && c != '\n') {
        port.push_back(c);
    }
    ::close(output[0]);
    EXPECT_FALSE(port.empty());
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the server runs while its lifeline is held";

    ::close(lifeline[1]);
    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(ended, pid) << "the server still ran 10 s after its lifeline closed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Through the class, as tests use it: it answers, and it ends with its object.
TEST(HttpFixtureServer, ServesUntilItsObjectEnds)
{
    int port = 0;
    {
        HttpFixtureServer server;
        port = server.port();
        ASSERT_GT(port, 0);
        const auto hello = runChild({"/usr/bin/curl", "-s", server.url("http", "/hello")});
        EXPECT_EQ(hello.status, 0);
        EXPECT_EQ(hello.output, "hello");
    }
    EXPECT_NE(runChild({"/usr/bin/curl", "-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(port) + "/hello"})
                  .status,
              0);
}

} // namespace
