// Asynchronous tasks and the perform debugger.
#include "KRVNCommon/KRVNAsyncTask.h"
#include "KRVNCommon/KRVNCore.h"
#include "KRVNCommon/KRVNDDPerformDebugger.h"
#include "KRVNCommon/KRVNURLRequestTask.h"
#include "platform/HttpClient.h"
#include "platform/SerialQueue.h"

#include "tests/support/HttpFixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Keeps every delivered result as text, with the thread it was delivered on. A result must be
// absent or a std::string, as std::any_cast throws for another type.
struct RecordingDelegate : KRVNAsyncTaskDelegate {
    void asyncTask(KRVNAsyncTask& task, const std::any& result) override
    {
        (void)task;
        results.push_back(result.has_value() ? std::any_cast<std::string>(result) : "<none>");
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> results;
    std::vector<std::thread::id> threads;
};

// The object whose methods the tasks call as request and response. A test that uses later() has to
// join worker before the service goes, since destroying a joinable std::thread ends the process.
struct Service {
    // Finishes at once, inside the request.
    void immediate(std::string value, KRVNAsyncTask& task)
    {
        // Sampled inside the request because the count is back at 0 once proceed() has returned.
        counterDuringRequest = KRVNCore::krvnCore().networkActivityCounter();
        received = value;
        task.setTaskPhase(KRVNAsyncTask::Finished);
    }
    // Finishes later on another thread, which hands the phase back to the waiting thread.
    void later(KRVNAsyncTask& task)
    {
        // Taken before the worker starts; inside the lambda the same call would name the worker.
        // The task is captured by reference and must live until the worker has set the phase.
        const std::thread::id waiting = std::this_thread::get_id();
        worker = std::thread([&task, waiting] {
            std::this_thread::sleep_for(50ms);
            task.setTaskPhase(KRVNAsyncTask::Finished, waiting);
        });
    }
    // Serves as the response method: its return value becomes the task's result, and an empty
    // optional stands for a failed load.
    std::any parse(const std::optional<std::string>& data) { return data ? "got " + *data : std::string("no data"); }
    std::string received;
    // Starts at -1 so that a request that never ran cannot pass for a count of 0.
    int counterDuringRequest = -1;
    std::thread worker;
};

} // namespace

// One delegate serves all three tasks, so the expected sizes add up: 1 after the first, 2 after
// the second, and still 2 after the cancelled one.
TEST(KRVNAsyncTaskTest, PhasesFromInsideTheRequestAndFromAnotherThread)
{
    Service service;
    RecordingDelegate delegate;
    auto immediate = KRVNAsyncTask::TaskWithRequestSelector(&Service::immediate, &service, std::string("argument"));
    immediate->setDelegate(&delegate);
    immediate->proceed();
    EXPECT_EQ(service.received, "argument");
    EXPECT_EQ(service.counterDuringRequest, 1);
    EXPECT_EQ(immediate->taskPhase(), KRVNAsyncTask::Finished);
    EXPECT_EQ(KRVNCore::krvnCore().networkActivityCounter(), 0);
    ASSERT_EQ(delegate.results.size(), 1u);

    auto later = KRVNAsyncTask::TaskWithRequestSelector(&Service::later, &service);
    later->setDelegate(&delegate);
    later->proceed();
    service.worker.join();
    EXPECT_EQ(later->taskPhase(), KRVNAsyncTask::Finished);
    ASSERT_EQ(delegate.threads.size(), 2u);
    // The worker set the phase, yet the delegate was called on the thread that waits in proceed().
    EXPECT_EQ(delegate.threads[1], std::this_thread::get_id());
    EXPECT_EQ(KRVNCore::krvnCore().networkActivityCounter(), 0);

    // cancel() is the stop flag of a request that never finishes.
    KRVNAsyncTask never([](KRVNAsyncTask&) {});
    never.setDelegate(&delegate);
    // proceed() keeps this thread busy until the task is stopped, so the cancel has to come from
    // another one.
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        never.cancel();
    });
    never.proceed();
    stopper.join();
    EXPECT_EQ(delegate.results.size(), 2u); // nobody was told
    EXPECT_EQ(KRVNCore::krvnCore().networkActivityCounter(), 0);
}

// Each task loads a URL, passes the body to Service::parse and hands the returned text to the
// delegate.
TEST(KRVNAsyncTaskTest, URLRequestTaskTurnsDataOrFailureIntoTheResult)
{
    tavtest::HttpFixtureServer server;
    ASSERT_GT(server.port(), 0);
    platform::HttpClient client;
    Service service;
    RecordingDelegate delegate;
    // The second path answers with an error status but still has a body, so it counts as data and
    // gives "got not found".
    for (const std::string& path : {std::string("/hello"), std::string("/nothing-here-is-404")}) {
        KRVNURLRequestTask task(
            [&](KRVNAsyncTask& self) {
                platform::HttpRequest request;
                request.url = server.url("http", path);
                // The request receives the running task as its base class; the cast holds because
                // the task was built as a KRVNURLRequestTask.
                static_cast<KRVNURLRequestTask&>(self).loadRequest(request, &client);
            },
            KRVNAsyncTask::GetResponseInvocationForSelector(&Service::parse, &service));
        task.setDelegate(&delegate);
        task.proceed();
    }
    // A transport failure still calls the response method, with no data.
    KRVNURLRequestTask failing(
        [&](KRVNAsyncTask& self) {
            platform::HttpRequest request;
            // Relies on nothing listening on port 1, so that the connection itself fails and there
            // is no HTTP answer at all.
            request.url = "http://127.0.0.1:1/";
            static_cast<KRVNURLRequestTask&>(self).loadRequest(request, &client);
        },
        KRVNAsyncTask::GetResponseInvocationForSelector(&Service::parse, &service));
    failing.setDelegate(&delegate);
    failing.proceed();
    EXPECT_EQ(delegate.results, (std::vector<std::string>{"got hello", "got not found", "no data"}));
    EXPECT_EQ(KRVNCore::krvnCore().networkActivityCounter(), 0);
}

namespace {
// Lends its class name and an address to the descriptions checked below. work() is not called: the
// selector is passed as text.
struct Worker {
    void work() {}
};
} // namespace

// The switch is read from the environment by load(), so each change of the variable needs another
// load() before it shows.
TEST(KRVNDDPerformDebuggerTest, OnlyExactValuesSwitchItOnAndARunningCallIsNamed)
{
    ::setenv("DDPerformDebug", "yes", 1);
    KRVNDDPerformDebugger::load();
    EXPECT_FALSE(KRVNDDPerformDebugger::isEnabled());
    platform::SerialQueue queue("perform debugger test");
    std::string seen = "unset";
    // The block runs with the debugger off too, but without a description. seen is read right
    // after the call, so the test depends on the block having finished by then, here with true as
    // the last argument.
    KRVNDDPerformDebugger::dd_performSelector(
        [&] { seen = KRVNDDPerformDebugger::currentPerformDescription() ? "named" : "none"; },
        KRVNLogClass<Worker>(), "work", queue, true);
    EXPECT_EQ(seen, "none");

    ::setenv("DDPerformDebug", "1", 1);
    KRVNDDPerformDebugger::load();
    ASSERT_TRUE(KRVNDDPerformDebugger::isEnabled());
    Worker worker;
    const KRVNLogSender target = KRVNLogSenderOf(&worker);
    KRVNDDPerformDebugger::dd_performSelector(
        [&] {
            const char* text = KRVNDDPerformDebugger::currentPerformDescription();
            seen = text ? text : "none";
        },
        target, "work", queue, true);
    EXPECT_NE(seen.find("<KRVNDDPerformDebugger 0x"), std::string::npos) << seen;
    // The target is printed with its class and address. No argument was given, which reads "(null)
    // 0x0".
    EXPECT_NE(seen.find(fmt::format("target: <Worker {}>, selector: <work>, argument: <(null) 0x0>\n",
                                    fmt::ptr(static_cast<const void*>(&worker)))),
              std::string::npos)
        << seen;
    // The requester's stack follows: this test's frames are in it.
    EXPECT_GT(std::count(seen.begin(), seen.end(), '\n'), 3);
    // The description lasts as long as the call it describes; outside of one there is none.
    EXPECT_EQ(KRVNDDPerformDebugger::currentPerformDescription(), nullptr);

    // In this style the child starts the test program anew and runs this test up to the death
    // statement, instead of going on from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The abort happens in the child. Its error output must match the pattern, which shows that
    // the description is written while the process is going down.
    EXPECT_DEATH(
        {
            auto crash = KRVNDDPerformDebugger::wrap([] { std::abort(); }, KRVNLogClass<Worker>(), "explode");
            crash();
        },
        "Crashed while performing: <KRVNDDPerformDebugger 0x[0-9a-f]+: target: <Worker 0x[0-9a-f]+>, "
        "selector: <explode>");
    ::unsetenv("DDPerformDebug");
    // Loads once more without the variable, so the switch does not stay on for later tests in this
    // process.
    KRVNDDPerformDebugger::load();
}
