// An I/O thread outlives the exceptions its tasks let out: each is logged with the
// thread's name and the tasks after it run.
#include "KRVNCommon/KRVNIOLoop.h"

#include "tests/support/LogReader.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <stdexcept>
#include <thread>

TEST(KRVNIOLoop, ATaskThatThrowsIsLoggedAndTheThreadRunsOn)
{
    tavtest::LogReader log;
    boost::asio::io_context context;
    bool ranOn = false;
    boost::asio::post(context, [] { throw std::runtime_error("epoll: Too many open files"); });
    boost::asio::post(context, [] { throw 42; });
    boost::asio::post(context, [&] { ranOn = true; });
    std::thread thread([&] { KRVNIOLoop::run(context, "test-io"); });
    thread.join();
    EXPECT_TRUE(ranOn);
    EXPECT_EQ(log.count("ERROR: a task of the thread \"test-io\" failed: epoll: Too many open files; the thread goes on"),
              1u);
    EXPECT_EQ(log.count("ERROR: a task of the thread \"test-io\" failed; the thread goes on"), 1u);
}
