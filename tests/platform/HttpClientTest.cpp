/*
 * Runs HttpClient against fixture servers started by the tests and checks what a caller sees of
 * answers, refusals and broken-off requests. One helper builds a GET request, another turns the
 * callback form into a blocking call, so perform() and performAsync() can be held to the same
 * expectations. The HttpClientTest cases share one set of certificates, while servers and clients
 * belong to the single test. A transport failure or refusal shows as ok() being false with a text
 * in error, whereas an HTTP error status counts as an answer. The offline switch reads the process
 * environment, so the test that clears the variable has to set it again for those that follow.
 */
#include "platform/HttpClient.h"
#include "platform/MainLoop.h"
#include "platform/OfflineSwitch.h"
#include "platform/VirtualMainLoop.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureRecord.h"
#include "tests/support/HttpFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResponse;
using namespace std::chrono_literals;

namespace {

using FixtureServer = tavtest::HttpFixtureServer;
using tavtest::TestPki;

// Blocks the calling thread until the completion has run, so it needs a completion that comes on
// another thread. If none comes within 20 seconds it records a non-fatal failure and returns a
// default response, and the caller's own checks go on from there.
HttpResponse performAsyncAndWait(HttpClient& client, HttpRequest request, std::thread::id* completedOn = nullptr)
{
    std::promise<HttpResponse> promise;
    auto future = promise.get_future();
    int calls = 0;
    // The counter and the thread id are written before set_value(). That order makes both visible
    // to the waiting thread as soon as the future is ready.
    client.performAsync(std::move(request), [&](HttpResponse response) {
        ++calls;
        if (completedOn) {
            *completedOn = std::this_thread::get_id();
        }
        // A promise takes one value, so a second completion would throw here instead of passing
        // unnoticed.
        promise.set_value(std::move(response));
    });
    if (future.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        return {};
    }
    EXPECT_EQ(calls, 1);
    return future.get();
}

// Leaves all fields but the URL at their defaults. Tests that need a method, a body or limits set
// them on the returned request.
HttpRequest get(const std::string& url)
{
    HttpRequest request;
    request.url = url;
    return request;
}

} // namespace

// The certificates hang on a static pointer because GoogleTest builds a new fixture object for
// each test. An ordinary member would have them made anew every time.
class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new TestPki(); }
    static void TearDownTestSuite()
    {
        delete pki;
        // Cleared so that no stale pointer stays behind if the suite is set up again in the same
        // process, as with --gtest_repeat.
        pki = nullptr;
    }
    static TestPki* pki;
};
TestPki* HttpClientTest::pki = nullptr;

TEST_F(HttpClientTest, PlainHttpAnswersStatusHeadersAndBodySyncAndAsync)
{
    FixtureServer server;
    ASSERT_GT(server.port(), 0);
    HttpClient client;

    const HttpResponse direct = client.perform(get(server.url("http", "/hello")));
    ASSERT_TRUE(direct.ok()) << direct.error;
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(direct.body, "hello");
    EXPECT_EQ(direct.header("x-test"), "yes");

    // Filled in by the helper with the id of the thread that ran the completion.
    std::thread::id completedOn;
    HttpRequest post = get(server.url("http", "/echo"));
    post.method = "POST";
    post.body = "payload";
    const HttpResponse echoed = performAsyncAndWait(client, post, &completedOn);
    ASSERT_TRUE(echoed.ok()) << echoed.error;
    // The echoed text holds both the method and the body, so one comparison shows that both
    // reached the server.
    EXPECT_EQ(echoed.body, "POST payload");
    // The completion may not depend on the requesting thread, which is blocked in the helper at
    // that moment.
    EXPECT_NE(completedOn, std::this_thread::get_id());

    const HttpResponse missing = client.perform(get(server.url("http", "/nothing")));
    EXPECT_TRUE(missing.ok()); // an HTTP error status is a response, not a transport failure
    EXPECT_EQ(missing.status, 404);
}

TEST_F(HttpClientTest, HttpsTrustsTheGivenAuthorityOnly)
{
    ASSERT_TRUE(pki->ok);
    FixtureServer trusted({pki->path("server.pem"), pki->path("server.key")});
    // Differs from the first server in its certificate pair alone, which ca.pem does not vouch
    // for. A different outcome below therefore comes from the trust check.
    FixtureServer rogue({pki->path("rogue.pem"), pki->path("rogue.key")});
    ASSERT_GT(trusted.port(), 0);
    ASSERT_GT(rogue.port(), 0);

    HttpClient withTestCA(HttpClient::Options{pki->path("ca.pem")});
    const HttpResponse good = performAsyncAndWait(withTestCA, get(trusted.url("https", "/hello")));
    ASSERT_TRUE(good.ok()) << good.error;
    EXPECT_EQ(good.body, "hello");

    const HttpResponse untrusted = withTestCA.perform(get(rogue.url("https", "/hello")));
    EXPECT_FALSE(untrusted.ok());
    EXPECT_NE(untrusted.error.find("certificate"), std::string::npos) << untrusted.error;
    // After a failed handshake neither a status nor a body may be left, so that a caller looking
    // at these fields alone cannot take the failure for an answer.
    EXPECT_EQ(untrusted.status, 0);
    EXPECT_TRUE(untrusted.body.empty());

    // The counter-check: the server accepted above must fail for a client that was not given
    // ca.pem, which shows that the option made the difference.
    HttpClient systemTrust;
    const HttpResponse unknownAuthority = systemTrust.perform(get(trusted.url("https", "/hello")));
    EXPECT_FALSE(unknownAuthority.ok());
    EXPECT_TRUE(unknownAuthority.body.empty());
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreFetchedAlsoThroughRedirects)
{
    FixtureServer server;
    ASSERT_GT(server.port(), 0);
    HttpClient client;
    const std::string port = std::to_string(server.port());

    // The upper-case entry shows that the scheme is compared without regard to case. The last
    // three have no usable scheme (a bare path, a host with a port, an empty string) and must get
    // the same refusal, so no default scheme is filled in for them.
    for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "FILE:///etc/passwd", "ftp://127.0.0.1:" + port + "/",
                                  "gopher://127.0.0.1:" + port + "/", "dict://127.0.0.1:" + port + "/", "/etc/passwd",
                                  "127.0.0.1:" + port + "/hello", ""}) {
        const HttpResponse response = client.perform(get(url));
        EXPECT_FALSE(response.ok()) << url;
        EXPECT_NE(response.error.find("scheme not allowed"), std::string::npos) << response.error;
        EXPECT_EQ(response.status, 0) << url;
        EXPECT_TRUE(response.body.empty()) << url;
    }

    // Here the first URL is plain http and passes the check, so the refusal has to come from
    // checking the redirect's target as well.
    for (const std::string& target : std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1:" + port + "/x",
                                     "scp://127.0.0.1:" + port + "/x"}) {
        const HttpResponse viaRedirect = performAsyncAndWait(client, get(server.url("http", "/redirect?to=" + target)));
        EXPECT_FALSE(viaRedirect.ok()) << target;
        EXPECT_NE(viaRedirect.error.find("scheme not allowed"), std::string::npos) << viaRedirect.error;
        // A passwd file normally has a line beginning with "root:", so finding it would mean that
        // the local file had been read.
        EXPECT_EQ(viaRedirect.body.find("root:"), std::string::npos);
    }

    // The target is a bare path and has to be resolved against the server's URL. effectiveUrl then
    // names the address reached last, not the one asked for.
    const HttpResponse followed = client.perform(get(server.url("http", "/redirect?to=/hello")));
    ASSERT_TRUE(followed.ok()) << followed.error;
    EXPECT_EQ(followed.body, "hello");
    EXPECT_EQ(followed.effectiveUrl, server.url("http", "/hello"));
    // The first test asks for the same header as "x-test". Both spellings must find it, as HTTP
    // header names are case-insensitive.
    EXPECT_EQ(followed.header("X-Test"), "yes");
}

// An https-only request refuses a plain URL before any connection, and a redirect from
// https to plain http ends the request without a request to the plain server.
TEST_F(HttpClientTest, HttpsOnlyRequestsNeverSpeakPlainHttp)
{
    ASSERT_TRUE(pki->ok);
    tavtest::TempDir dir;
    const auto record = dir / "plain.jsonl";
    // The plain server notes its requests in this file. A request that reached it would be found
    // there even if the client had thrown the answer away.
    FixtureServer plain({}, {{"TAV_FIXTURE_RECORD", record.string()}});
    FixtureServer secure({pki->path("server.pem"), pki->path("server.key")});
    ASSERT_GT(plain.port(), 0);
    ASSERT_GT(secure.port(), 0);
    HttpClient client(HttpClient::Options{pki->path("ca.pem")});

    HttpRequest direct = get(plain.url("http", "/hello"));
    direct.httpsOnly = true;
    HttpRequest redirected = get(secure.url("https", "/redirect?to=" + plain.url("http", "/hello")));
    redirected.httpsOnly = true;
    // The first request breaks the rule with its own URL, the second with the hop after an https
    // answer. Both must end with the same kind of error.
    for (const HttpRequest& request : {direct, redirected}) {
        const HttpResponse response = client.perform(request);
        EXPECT_FALSE(response.ok()) << request.url;
        EXPECT_NE(response.error.find("only https"), std::string::npos) << response.error;
        EXPECT_NE(response.body, "hello");
    }
    EXPECT_TRUE(tavtest::readRecord(record, 0).empty());

    // Redirects as such stay allowed under httpsOnly: a hop from https to https is followed to its
    // end.
    HttpRequest secureHello = get(secure.url("https", "/redirect?to=/hello"));
    secureHello.httpsOnly = true;
    const HttpResponse followed = performAsyncAndWait(client, secureHello);
    ASSERT_TRUE(followed.ok()) << followed.error;
    EXPECT_EQ(followed.body, "hello");
}

TEST_F(HttpClientTest, TimeLimitSizeLimitAndCancelEndRequests)
{
    FixtureServer server;
    ASSERT_GT(server.port(), 0);
    HttpClient client;

    HttpRequest slow = get(server.url("http", "/slow"));
    slow.timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const HttpResponse late = client.perform(slow);
    EXPECT_FALSE(late.ok());
    // Ten times the limit of 300 ms, which leaves a busy machine enough room.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    HttpRequest big = get(server.url("http", "/big"));
    big.maxResponseBytes = 1024 * 1024;
    const HttpResponse tooBig = performAsyncAndWait(client, big);
    EXPECT_FALSE(tooBig.ok());
    EXPECT_NE(tooBig.error.find("larger"), std::string::npos) << tooBig.error;
    // The limit also holds for what is handed back: the data that crosses 1,048,576 bytes may not
    // be left in the body in full.
    EXPECT_LE(tooBig.body.size(), big.maxResponseBytes);

    std::promise<HttpResponse> cancelled;
    const auto id = client.performAsync(get(server.url("http", "/slow")),
                                        [&](HttpResponse response) { cancelled.set_value(std::move(response)); });
    // Gives the request time to get under way, so that cancel() meets a running transfer and not
    // one just handed over.
    std::this_thread::sleep_for(100ms);
    client.cancel(id);
    // Taking the future after the cancel loses nothing, since the promise keeps a value that was
    // set before.
    auto future = cancelled.get_future();
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(future.get().error, "cancelled");
}

TEST_F(HttpClientTest, SynchronousRequestsAreRefusedOnTheMainLoopAndPendingOnesCompleteAtDestruction)
{
    FixtureServer server;
    ASSERT_GT(server.port(), 0);
    auto client = std::make_unique<HttpClient>();
    {
        platform::VirtualMainLoop loop;
        // This thread made the loop, so it now counts as the main thread, where a blocking request
        // would hold up all other tasks.
        platform::MainLoop::setMain(&loop);
        const HttpResponse refused = client->perform(get(server.url("http", "/hello")));
        // Must come before the block ends: the registration is a plain pointer to a local loop
        // that is about to be destroyed.
        platform::MainLoop::setMain(nullptr);
        EXPECT_FALSE(refused.ok());
        EXPECT_TRUE(refused.body.empty());
    }

    std::promise<HttpResponse> pending;
    client->performAsync(get(server.url("http", "/slow")), [&](HttpResponse r) { pending.set_value(std::move(r)); });
    std::this_thread::sleep_for(50ms);
    client.reset(); // goes away with the request still running: its completion still comes, once
    auto future = pending.get_future();
    // Waiting for zero seconds demands that the completion ran before reset() returned, not
    // shortly afterwards.
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(future.get().error, "cancelled");
}

// The offline switch (on in every test process): hosts of this machine and of local
// networks only, by their numbers; names of other machines are never looked up.
TEST(OfflineSwitchTest, LocalHostsByNumberOnly)
{
    const std::pair<const char*, bool> hosts[] = {
        {"127.0.0.1", true},      {"localhost", true},       {"10.99.0.2", true},
        {"172.16.0.1", true},     {"172.31.255.254", true},  {"172.32.0.1", false},
        {"192.168.1.20", true},   {"169.254.3.4", true},     {"192.0.2.1", false},
        {"8.8.8.8", false},       {"[::1]", true},           {"::1", true},
        {"fe80::1%eth0", true},   {"fd12:3456::5", true},    {"2001:db8::1", false},
        {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"storage.korvane.tv", false},
        {"tv.local", false},      {"", false},
    };
    for (const auto& [host, local] : hosts) {
        EXPECT_EQ(platform::OfflineSwitch::isLocalHost(host), local) << host;
    }
    ASSERT_TRUE(platform::OfflineSwitch::isOn());
    EXPECT_TRUE(platform::OfflineSwitch::allowsURL("http://10.99.0.2:8060/query/apps"));
    EXPECT_FALSE(platform::OfflineSwitch::allowsURL("https://storage.korvane.tv/krvn/capabilities.plist"));
    // The text names the host without scheme or path, and the variable that caused the refusal.
    EXPECT_EQ(platform::OfflineSwitch::refusal("https://storage.korvane.tv/x"),
              "not requested: storage.korvane.tv lies outside the local network and TAVRIMO_OFFLINE is set");
    ::unsetenv(platform::OfflineSwitch::kEnvironmentVariable);
    // With the variable gone the same URL passes at once, so the switch is read at the call and
    // not remembered from the start. The variable is set again right after, because later tests in
    // this process rely on it.
    EXPECT_TRUE(platform::OfflineSwitch::allowsURL("https://storage.korvane.tv/krvn/capabilities.plist"));
    ::setenv(platform::OfflineSwitch::kEnvironmentVariable, "1", 1);
}

// Offline, a request for a host outside the local network fails at once without leaving
// the machine, also behind a redirect from a local server; local servers still answer.
TEST_F(HttpClientTest, OfflineRequestsStayInTheLocalNetwork)
{
    FixtureServer server;
    ASSERT_GT(server.port(), 0);
    HttpClient client;
    // A precondition: without the switch the requests below could really leave the machine.
    ASSERT_TRUE(platform::OfflineSwitch::isOn());
    for (const std::string& url : {std::string("https://storage.korvane.tv/krvn/capabilities.plist"),
                                   std::string("http://192.0.2.1:8080/x"), std::string("http://[2001:db8::1]/x")}) {
        const auto started = std::chrono::steady_clock::now();
        // Even a request refused before any connection has to report through its completion,
        // otherwise this wait would run into its 20 seconds.
        const HttpResponse response = performAsyncAndWait(client, get(url));
        EXPECT_FALSE(response.ok()) << url;
        EXPECT_EQ(response.status, 0);
        EXPECT_NE(response.error.find("TAVRIMO_OFFLINE is set"), std::string::npos) << response.error;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "no name lookup, no connection attempt";
    }
    // A local server's redirect to another machine, by number or by name, is not followed.
    for (const std::string& target : {std::string("http://192.0.2.1:8080/x"), std::string("http://storage.korvane.tv/x")}) {
        const auto started = std::chrono::steady_clock::now();
        const HttpResponse response = client.perform(get(server.url("http", "/redirect?to=" + target)));
        EXPECT_FALSE(response.ok()) << target;
        EXPECT_EQ(response.body.find("hello"), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << target;
    }
    // The same redirect route with a local target still works, so the refusals above depend on
    // where the redirect leads.
    const HttpResponse local = client.perform(get(server.url("http", "/redirect?to=/hello")));
    ASSERT_TRUE(local.ok()) << local.error;
    EXPECT_EQ(local.body, "hello");
}
