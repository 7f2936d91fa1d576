// The redirect follower against a local HTTP fixture: redirect chains resolve to the final
// URL with its content type and DLNA content features, only http and https are followed,
// pages are loaded before they are reported, failures reach the delegate; and a playback
// task hands the television the resolved URL with the announced features.
#include "KRVNDLNA/renderer/KRVNRedirectFollower.h"

#include "tests/fakes/FakeUPnPDevice.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;
using tavtest::FakeUPnPDevice;

namespace {

// Collects what a follower reports (no main loop: on the transfer's thread).
class Receiver : public RedirectFollowerDelegate {
public:
    // The lock covers the push because the test thread may be evaluating the predicate in wait()
    // at that moment; notify_all then makes it look again.
    void redirectFollowerFoundDestinationURL(const std::shared_ptr<KRVNRedirectFollower>&,
                                             const std::string& destinationURL) override
    {
        std::lock_guard lock(mutex_);
        found.push_back(destinationURL);
        changed_.notify_all();
    }
    void redirectFollowerFailedWithError(const std::shared_ptr<KRVNRedirectFollower>&, const std::string& error) override
    {
        std::lock_guard lock(mutex_);
        failed.push_back(error);
        changed_.notify_all();
    }
    // Returns true as soon as either list has an entry, so a failure ends the wait as quickly as a
    // success, and false once the limit passes with both empty. The predicate is checked before
    // sleeping, so a report that arrives before wait() is called is not lost.
    bool wait(std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return !found.empty() || !failed.empty(); });
    }
    std::vector<std::string> found;
    std::vector<std::string> failed;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Keeps the follower and its receiver alive together after resolve() returns, so a test can still
// query the follower's getters once the report is in.
struct Resolved {
    std::shared_ptr<KRVNRedirectFollower> follower;
    std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
};

// Starts a follower and blocks until its first report. The check is a non-fatal EXPECT, so a
// timeout is recorded with the URL and the result still comes back with both lists empty; callers
// therefore check the list sizes themselves.
Resolved resolve(const std::string& url)
{
    Resolved out;
    out.follower = KRVNRedirectFollower::initWithURL(url);
    out.follower->resolveWithDelegate(out.receiver, nullptr);
    EXPECT_TRUE(out.receiver->wait()) << url;
    return out;
}

TEST(RedirectFollower, ChainsResolveToTheFinalURLTypeAndFeatures)
{
    FakeUPnPDevice server;
    const std::string base = server.baseUrl();
    const std::string features = "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01";
    server.serve("/video.mp4", "should-not-be-read", {{"Content-Type", "video/mp4"}, {"contentFeatures.dlna.org", features}});
    // The upper-case header names check that type and features are found whatever the case of the
    // field name.
    server.serve("/shout.mp3", "", {{"CONTENT-TYPE", "audio/mpeg"}, {"CONTENTFEATURES.DLNA.ORG", "DLNA.ORG_OP=01"}});
    server.serve("/r301", "", {{"Location", base + "/r302"}}, 301);
    server.serve("/r302", "", {{"Location", base + "/video.mp4"}}, 302);
    server.serve("/only301", "", {{"Location", base + "/video.mp4"}}, 301);
    // A relative Location, which has to be resolved against the server's base URL.
    server.serve("/r307", "", {{"Location", "/shout.mp3"}}, 307);
    server.serve("/missing", "gone", {{"Content-Type", "text/plain"}}, 404);

    // One row per start path. The destination counts as temporary if any hop was: /r301 goes 301
    // to /r302, then 302 to /video.mp4, giving true, while /only301 has a single 301 and gives
    // false. A direct hit is not temporary either. The 404 row shows that an HTTP error status is
    // still reported as a found destination, with its type but no features.
    struct Case {
        std::string path;
        std::string destination;
        bool temporary;
        std::optional<std::string> type;
        std::optional<std::string> features;
    };
    for (const Case& c : std::vector<Case>{
             {"/r301", "/video.mp4", true, "video/mp4", features},
             {"/only301", "/video.mp4", false, "video/mp4", features},
             {"/r307", "/shout.mp3", true, "audio/mpeg", "DLNA.ORG_OP=01"},
             {"/video.mp4", "/video.mp4", false, "video/mp4", features},
             {"/missing", "/missing", false, "text/plain", std::nullopt},
         }) {
        const auto got = resolve(base + c.path);
        // Fatal, because found[0] is read next; the message prints the failures received instead.
        ASSERT_EQ(got.receiver->found.size(), 1u) << c.path << ": " << ::testing::PrintToString(got.receiver->failed);
        EXPECT_EQ(got.receiver->found[0], base + c.destination) << c.path;
        EXPECT_EQ(got.follower->destinationURL(), base + c.destination) << c.path;
        EXPECT_EQ(got.follower->isDestURLTemporary(), c.temporary) << c.path;
        EXPECT_EQ(got.follower->contentType(), c.type) << c.path;
        EXPECT_EQ(got.follower->dlnaContentFeatures(), c.features.has_value()) << c.path;
        EXPECT_EQ(got.follower->dlnaContentFeaturesString(), c.features) << c.path;
        EXPECT_FALSE(got.follower->isResolving()) << c.path;
    }
    // The DLNA request fields and the player's user agent went out with every request.
    const auto requests = server.requests();
    // Without this, an empty request list would let the loop below pass having checked nothing.
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.headers.at("getcontentfeatures.dlna.org"), "1");
        EXPECT_EQ(request.headers.at("transfermode.dlna.org"), "Streaming");
        EXPECT_EQ(request.headers.at("proxied"), "YES");
        EXPECT_EQ(request.headers.at("user-agent"), KRVNRedirectFollower::kDefaultUserAgent);
    }
}

TEST(RedirectFollower, OnlyHttpAndHttpsAreFollowedAndFailuresReachTheDelegateOnly)
{
    FakeUPnPDevice server;
    // The file scheme is tried both as a redirect target and as the starting URL, so the scheme
    // has to be checked on each hop and not just at the start.
    server.serve("/to-file", "", {{"Location", "file:///etc/passwd"}}, 302);
    // Redirects to itself, so the follower must give up with an error within the receiver's ten
    // seconds.
    server.serve("/loop", "", {{"Location", "/loop"}}, 302);
    for (const std::string& url : {server.baseUrl() + "/to-file", std::string("file:///etc/passwd"),
                                  server.baseUrl() + "/loop", std::string("http://127.0.0.1:1/unreachable")}) {
        const auto got = resolve(url);
        EXPECT_TRUE(got.receiver->found.empty()) << url;
        EXPECT_EQ(got.receiver->failed.size(), 1u) << url;
    }
    // A follower resolved with a block hears nothing of a failure.
    std::atomic<int> calls{0};
    auto follower = KRVNRedirectFollower::initWithURL("file:///etc/passwd");
    follower->resolveWithBlock([&](const auto&, const auto&) { ++calls; }, nullptr);
    // Absence of a call can't be waited for, so the test allows a fixed pause and then expects the
    // count to be still zero.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.load(), 0);
}

TEST(RedirectFollower, AnHTMLPageIsLoadedBeforeItIsReported)
{
    FakeUPnPDevice server;
    server.serve("/page", "<html>moved on</html>", {{"Content-Type", "text/html; charset=utf-8"}});
    const auto got = resolve(server.baseUrl() + "/page");
    ASSERT_EQ(got.receiver->found.size(), 1u);
    // The type is compared whole, including the charset parameter.
    EXPECT_EQ(got.follower->contentType(), "text/html; charset=utf-8");
    EXPECT_EQ(got.follower->httpStatus(), 200);
}

TEST(RedirectFollower, ABlockFollowerReportsEvenWhenNobodyKeepsIt)
{
    FakeUPnPDevice server;
    server.serve("/a.mp4", "", {{"Content-Type", "video/mp4"}});
    std::mutex mutex;
    std::condition_variable done;
    std::string destination;
    std::optional<std::string> type;
    // The returned pointer is a temporary that dies at the end of this statement, so the follower
    // must keep itself alive until the block has run. The type is read inside the block, as the
    // test holds no follower to ask later.
    KRVNRedirectFollower::initWithURL(server.baseUrl() + "/a.mp4")
        ->resolveWithBlock(
            [&](const std::shared_ptr<KRVNRedirectFollower>& follower, const std::string& url) {
                std::lock_guard lock(mutex);
                destination = url;
                type = follower->contentType();
                done.notify_all();
            },
            nullptr);
    std::unique_lock lock(mutex);
    // Fatal on timeout. Destination and type are set under one lock, so a non-empty destination
    // means the type has been stored too.
    ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return !destination.empty(); }));
    EXPECT_EQ(destination, server.baseUrl() + "/a.mp4");
    EXPECT_EQ(type, "video/mp4");
}

} // namespace
