// The Cast controller against fake receivers: what URL and content type a play request
// loads, the session from connection to LOAD and its forwards, the watchdog of the latest
// request, reconnection and its alerts, and the end of a session.
#include "KRVNDLNA/Opencast/OCNamespaces.h"
#include "KRVNDLNA/renderer/KRVNPlaybackOptions.h"
#include "KRVNCommon/KRVNBase64.h"

#include "tests/KRVNDLNA/Opencast/CastControllerTestSupport.h"
#include "tests/support/LogReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace casttest;
using namespace std::chrono_literals;
using nlohmann::json;
using tavtest::FakeCastReceiver;
using tavtest::FakeCastReceiverApp;

namespace {

// Keeps a loopback port that a fake has given up closed: bound without listening, so that
// connections to it are refused and no other process (tests run side by side) listens there
// meanwhile.
class ClosedPort {
public:
    explicit ClosedPort(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~ClosedPort()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

std::shared_ptr<KRVNPlaybackOptions> options(bool forceNativeHLS, std::optional<std::string> contentType)
{
    return std::make_shared<KRVNPlaybackOptions>(false, false, forceNativeHLS, std::move(contentType), std::nullopt);
}

TEST(ChromecastMedia, WhatAPlayRequestLoads)
{
    const auto services = std::make_shared<CastServices>();
    KRVNRendererServices::install(services);
    const int owner = 0;
    HLSm3u8Proxy::setServerURLProvider(&owner, [] { return std::optional<std::string>(kServerURL); });
    const std::string playlist = "http://cdn.example/live/Index.m3u8?token=1";
    const std::string proxied = HLSm3u8Proxy::encodeToLocalURL(playlist, true, kServerURL);
    struct Case {
        std::string name;
        std::string url;
        std::shared_ptr<KRVNPlaybackOptions> options;
        std::string mediaURL, contentType;
    };
    const std::vector<Case> cases = {
        {"an HLS playlist goes through the local proxy", playlist, nullptr, proxied, "application/vnd.apple.mpegurl"},
        {"an HLS playlist forced native goes as it is", playlist, options(true, std::nullopt), playlist,
         "application/vnd.apple.mpegurl"},
        {"the mirror stream with its alias", "mirror://VovEduvir?alias=CAST", nullptr,
         "http://10.0.0.5:8080/spiegel?alias=CAST&chunked=true", "video/mp4"},
        {"the mirror stream whatever type is forced", "mirror://VovEduvir?alias=CAST", options(false, "video/mp2t"),
         "http://10.0.0.5:8080/spiegel?alias=CAST&chunked=true", "video/mp4"},
        {"the mirror stream without a query", "mirror://VovEduvir", nullptr,
         "http://10.0.0.5:8080/spiegel?chunked=true", "video/mp4"},
        {"the scheme in capitals", "MIRROR://VovEduvir?alias=CAST", nullptr,
         "http://10.0.0.5:8080/spiegel?alias=CAST&chunked=true", "video/mp4"},
        {"a file whose name says mirror", "http://10.0.0.5:8080/MediaFiles/mirror_party.mp4", nullptr,
         "http://10.0.0.5:8080/MediaFiles/mirror_party.mp4", "video/mp4"},
        {"a file with a forced type", "http://10.0.0.5:8080/MediaFiles/mirror.mkv", options(false, "video/x-matroska"),
         "http://10.0.0.5:8080/MediaFiles/mirror.mkv", "video/x-matroska"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto media = ChromecastController::mediaForURL(c.url, c.options.get());
        ASSERT_TRUE(media);
        EXPECT_EQ(media->first, c.mediaURL);
        EXPECT_EQ(media->second, c.contentType);
    }
    EXPECT_NE(proxied.find("/hlswrapper/index.m3u8?src="), std::string::npos) << proxied;
    // Without a local server the mirror stream cannot be loaded.
    services->serverURL.reset();
    EXPECT_FALSE(ChromecastController::mediaForURL("mirror://VovEduvir?alias=CAST", nullptr));
    HLSm3u8Proxy::removeServerURLProvider(&owner);
    KRVNRendererServices::install(nullptr);
}

class ChromecastSession : public CastControllerFixture {
protected:
    FakeCastReceiver receiver{receiverOptions()};
};

TEST_F(ChromecastSession, APlayRequestConnectsLaunchesJoinsAndLoads)
{
    FakeCastReceiverApp app(receiver, {kAppId, "web-5", std::string("PLAYING"), 60});
    const auto device = deviceFor(receiver);
    playUpToLoad(receiver, device, "mirror://VovEduvir?alias=CAST");

    const auto frames = receiver.frames();
    std::vector<std::string> sequence;
    for (const auto& frame : frames) {
        sequence.push_back(frame.type());
    }
    // PING, CONNECT, LAUNCH, the join's CONNECT and GET_STATUS, then the LOAD.
    ASSERT_GE(sequence.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(sequence.begin(), sequence.begin() + 6),
              (std::vector<std::string>{"PING", "CONNECT", "LAUNCH", "CONNECT", "GET_STATUS", "LOAD"}));
    const auto launch = receiver.framesOn(OCNamespaces::kReceiver).front().json();
    EXPECT_EQ(launch["appId"], kAppId);
    const auto load = receiver.framesOn(OCNamespaces::kMedia).back().json();
    EXPECT_EQ(load["media"]["contentId"], "http://10.0.0.5:8080/spiegel?alias=CAST&chunked=true");
    EXPECT_EQ(load["media"]["contentType"], "video/mp4");
    EXPECT_EQ(load["autoplay"], true);

    // The receiver's PLAYING reaches the facade's notification with the duration.
    // (The status changes on the network thread; its notification follows on the main loop.)
    const auto lastPostedPlayerState = [&] {
        const auto posted = notifications.posted();
        return posted.empty() ? nlohmann::json() : posted.back().second.value("KRVNChromecastRendererState", nlohmann::json::object()).value("playerState", nlohmann::json());
    };
    ASSERT_TRUE(pumpUntil([&] {
        return controller->status() && controller->status()->playerState() == OCMediaStatus::kPlayerStatePlaying;
    }));
    ASSERT_TRUE(pumpUntil([&] { return lastPostedPlayerState() == 2; }));
    const auto posted = notifications.posted();
    const auto& last = posted.back();
    EXPECT_EQ(last.first, ChromecastController::kStateChangedNotification);
    EXPECT_EQ(last.second.value("KRVNChromecastCurrentMediaDuration", nlohmann::json()), 60);

    // Pause toggles by the player state; seek and application details are forwarded.
    controller->pause();
    ASSERT_TRUE(pumpUntil([&] { return controller->status()->playerState() == OCMediaStatus::kPlayerStatePaused; }));
    controller->pause();
    controller->seekToPosition(12.5);
    json information = {{"deviceType", "MacOS"}};
    ASSERT_TRUE(device->sendAppInformationUpdate(information));
    controller->stop();
    ASSERT_TRUE(pumpUntil([&] { return sent(receiver, OCNamespaces::kMedia, "STOP") == 1; }));
    std::vector<json> tail;
    for (const auto& frame : receiver.frames()) {
        if (frame.type() == "PAUSE" || frame.type() == "PLAY" || frame.type() == "SEEK" ||
            frame.type() == "APP_UPDATE" || (frame.type() == "STOP" && frame.ns == OCNamespaces::kMedia)) {
            auto message = frame.json();
            message.erase("requestId");
            message.erase("mediaSessionId");
            tail.push_back(message);
        }
    }
    EXPECT_EQ(tail, (std::vector<json>{{{"type", "PAUSE"}},
                                       {{"type", "PLAY"}},
                                       {{"type", "SEEK"}, {"currentTime", 12.5}},
                                       {{"type", "APP_UPDATE"},
                                        {"appDetails", R"({"action":"appupdate","deviceType":"MacOS"})"}},
                                       {{"type", "APP_UPDATE"}, {"stop", 1}},
                                       {{"type", "STOP"}}}));
    // A status with duration 0 carries no duration entry.
    app.broadcast("IDLE", "CANCELLED");
    ASSERT_TRUE(pumpUntil([&] { return controller->status()->idleReason() == 2; }));
    EXPECT_EQ(ChromecastController::stateUserInfo(OCMediaStatus(1, nullptr)),
              (json{{"KRVNChromecastRendererState",
                     {{"playerState", 0}, {"idleReason", 0}, {"streamPosition", 0.0}, {"mediaSessionId", 1}}}}));
}

TEST_F(ChromecastSession, OnlyTheLatestRequestsWatchdogEndsASilentSession)
{
    FakeCastReceiverApp app(receiver, {kAppId, "web-5", std::nullopt, 0}); // a LOAD is never answered
    const auto device = deviceFor(receiver);
    playUpToLoad(receiver, device, "http://10.0.0.5:8080/MediaFiles/a.mp4"); // t = 2 s
    loop.advance(8s);
    // A second request on the connection that is up loads at once, without a new launch.
    controller->playOnDevice(device, "http://10.0.0.5:8080/MediaFiles/b.mp4", "KorvaneTV", nullptr); // t = 10 s
    ASSERT_TRUE(pumpUntil([&] { return sent(receiver, OCNamespaces::kMedia, "LOAD") == 2; }));
    EXPECT_EQ(sent(receiver, OCNamespaces::kReceiver, "LAUNCH"), 1u);

    loop.advance(10s); // t = 20 s: the first request's watchdog does nothing
    settle();
    EXPECT_EQ(sent(receiver, OCNamespaces::kAppStatus, "APP_UPDATE"), 0u);
    EXPECT_EQ(sent(receiver, OCNamespaces::kMedia, "STOP"), 0u);
    EXPECT_TRUE(receiver.connectionOpen());

    const size_t before = notifications.posted().size();
    loop.advance(10s); // t = 30 s: the second's ends the session
    ASSERT_TRUE(pumpUntil([&] { return sent(receiver, OCNamespaces::kReceiver, "STOP") == 1; }));
    EXPECT_EQ(sent(receiver, OCNamespaces::kAppStatus, "APP_UPDATE"), 1u);
    EXPECT_EQ(sent(receiver, OCNamespaces::kMedia, "STOP"), 1u);
    EXPECT_TRUE(receiver.waitForDisconnect());
    // The end of the session is a state notification without user info. The receiver's
    // answer to the STOP may still come in before the connection has closed, with its state.
    EXPECT_TRUE(pumpUntil([&] {
        const auto posted = notifications.posted();
        return std::any_of(posted.begin() + static_cast<std::ptrdiff_t>(before), posted.end(), [](const auto& entry) {
            return entry.first == ChromecastController::kStateChangedNotification && entry.second.empty();
        });
    })) << "the end of the session carries no user info";
    loop.advance(1s);
    EXPECT_FALSE(controller->deviceManager());
}

TEST_F(ChromecastSession, FailuresReconnectOnceAtATimeWithOneAlertPerRequest)
{
    FakeCastReceiverApp app(receiver, {kAppId, "web-5", std::string("PLAYING"), 0});
    const auto device = deviceFor(receiver);
    playUpToLoad(receiver, device, "http://10.0.0.5:8080/MediaFiles/a.mp4");
    const auto first = controller->deviceManager();
    const OCError error{"stream", 8, "Failed to open stream"};
    controller->deviceManagerDidFailToConnectWithError(*first, error);
    controller->deviceManagerDidFailToConnectWithError(*first, std::nullopt);
    EXPECT_EQ(notifications.count(ChromecastController::kPlaybackFailureNotification), 1u);
    loop.advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return receiver.handshakes() == 2 && sessionUp(); }));
    // The new connection replaced the first, which is closed; one reconnection only.
    ASSERT_TRUE(pumpUntil([&] { return receiver.openConnections() == 1; }));
    EXPECT_NE(controller->deviceManager(), first);
    // The new session launches and joins again, then asks for the media status it had.
    const auto statusRequests = [&] {
        const auto frames = receiver.framesOn(OCNamespaces::kMedia);
        return std::count_if(frames.begin(), frames.end(),
                             [](const auto& frame) { return frame.connection == 2 && frame.type() == "GET_STATUS"; });
    };
    loop.advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return statusRequests() == 1; }));
    loop.advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return statusRequests() >= 2; }));
    loop.advance(5s);
    settle();
    EXPECT_EQ(receiver.handshakes(), 2);
    // A report from the connection that was replaced changes nothing.
    controller->deviceManagerDidFailToConnectWithError(*first, error);
    loop.advance(2s);
    settle();
    EXPECT_EQ(receiver.handshakes(), 2);
}

TEST_F(CastControllerFixture, ARefusingDeviceIsRetriedLessAndLessOften)
{
    tavtest::LogReader log;
    auto receiver = std::make_unique<FakeCastReceiver>(receiverOptions());
    auto app = std::make_unique<FakeCastReceiverApp>(
        *receiver, FakeCastReceiverApp::Options{kAppId, "web-5", std::string("PLAYING"), 0});
    const auto device = deviceFor(*receiver);
    playUpToLoad(*receiver, device, "http://10.0.0.5:8080/MediaFiles/a.mp4");
    const std::string connecting = "Connecting to Cast device 127.0.0.1:" + std::to_string(receiver->port());
    // The device goes away: its end of the stream, then refused connections.
    const uint16_t port = receiver->port();
    app.reset();
    receiver.reset();
    const ClosedPort closed(port);
    ASSERT_TRUE(closed.held()) << "another process took the fake's port";
    ASSERT_TRUE(pumpUntil([&] { return notifications.count(ChromecastController::kPlaybackFailureNotification) == 1; }));
    const auto attempts = [&] {
        settle(100ms);
        return log.count(connecting);
    };
    EXPECT_EQ(attempts(), 1u);
    const std::vector<std::pair<std::chrono::seconds, size_t>> steps = {
        {1s, 2}, {1s, 2}, {1s, 3}, {3s, 3}, {1s, 4}, {8s, 5}, {16s, 6}, {30s, 7}, {30s, 8}};
    for (const auto& step : steps) {
        const auto delay = step.first;
        const size_t expected = step.second;
        // Each attempt's failure has timed the next one.
        ASSERT_TRUE(pumpUntil([&] { return log.count("connecting again in") >= log.count(connecting); }));
        loop.advance(delay);
        ASSERT_TRUE(pumpUntil([&] { return log.count(connecting) >= expected; }, 3s)) << log.sinceStart();
        EXPECT_EQ(attempts(), expected);
    }
    EXPECT_EQ(notifications.count(ChromecastController::kPlaybackFailureNotification), 1u);
    // A disconnection ends the retries.
    controller->disconnect();
    loop.advance(60s);
    EXPECT_EQ(attempts(), 8u);
}

TEST_F(ChromecastSession, AnotherDeviceOrACurrentDeviceChangeEndsTheSession)
{
    FakeCastReceiverApp app(receiver, {kAppId, "web-5", std::string("PLAYING"), 0});
    auto secondOptions = receiverOptions();
    FakeCastReceiver second(secondOptions);
    FakeCastReceiverApp secondApp(second, {kAppId, "web-9", std::string("PLAYING"), 0});
    playUpToLoad(receiver, deviceFor(receiver), "http://10.0.0.5:8080/MediaFiles/a.mp4");

    // Playing on another device closes the first connection.
    playUpToLoad(second, deviceFor(second, "Second Cast"), "http://10.0.0.5:8080/MediaFiles/a.mp4");
    EXPECT_TRUE(receiver.waitForDisconnect());
    EXPECT_TRUE(second.connectionOpen());

    // Another current device: STOP and the connection closes.
    platform::NotificationCenter::defaultCenter().post(ChromecastController::kCurrentDeviceChangedNotification);
    ASSERT_TRUE(pumpUntil([&] { return sent(second, OCNamespaces::kReceiver, "STOP") == 1; }));
    EXPECT_TRUE(second.waitForDisconnect());
}

} // namespace
