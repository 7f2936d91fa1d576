// A Samsung Tizen device's receiver-application session through a real websocket server,
// with a fake receiver application connected from the television's loopback address:
// the launch, the UPDATE and LOAD its announcement brings, the commands, the statuses it
// reports, and the server's stop.
#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGReceiverFace.h"
#include "KRVNDLNA/server/WSReceiverRegistry.h"
#include "KRVNDLNA/server/WSServer.h"
#include "platform/UserDefaults.h"

#include "tests/KRVNDLNA/receivers/samsung-lg/SamsungTestSupport.h"
#include "tests/fakes/FakeReceiverApp.h"

#include <future>

using namespace tavtest;
using namespace tavtest::samsung;
using json = nlohmann::json;

namespace {

// This text only feeds the device options and the expected LOADs; the websocket server in these
// tests listens on a port of its own.
const std::string kServerURL = "http://127.0.0.1:8080";
const std::string kMirrorURL = kServerURL + "/mirror/ws/ctx1";

// The member current ties the parts together: the registry's source turns it into a receiver face
// on each request, so a test switches devices by assigning it.
class SamsungSession : public SamsungFixture {
protected:
    void SetUp() override
    {
        SamsungFixture::SetUp();
        // The expected UPDATE repeats these two values. No aspectRatio is registered, so it
        // appears only when a case sets one.
        platform::UserDefaults::standardUserDefaults().registerDefaults(
            {{"deviceType", "MacOS"}, {"orientation", "landscape"}});
        // With current null the source offers no device, which is the state before chosenDevice()
        // and after TearDown().
        registry->setCurrentDeviceSource([this]() -> std::shared_ptr<WSReceiverDevice> {
            return current ? std::make_shared<SAMSUNGReceiverFace>(current) : nullptr;
        });
        WSServer::Options options;
        // Zero for both ends lets the system pick a free port; receiverConnects() reads the real
        // one from port().
        options.minPort = options.maxPort = 0;
        options.bindAddress = "127.0.0.1";
        options.trustLoopback = false;
        options.registry = registry;
        options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
        server = WSServer::create(options);
        // Starting finishes only while the loop runs, and port() is needed later, so the fixture
        // waits here.
        ASSERT_TRUE(settle([&] { return server->started(); }));
    }
    void TearDown() override
    {
        // The receiver's connection closes first, while its server still exists; the base fixture,
        // on which all of this was built, goes last.
        app.reset();
        current.reset();
        server.reset();
        SamsungFixture::TearDown();
    }
    SAMSUNGWSDevice::Options deviceOptions() override
    {
        auto options = SamsungFixture::deviceOptions();
        options.server = server;
        options.httpServerURL = [] { return std::optional<std::string>(kServerURL); };
        return options;
    }
    // The television's device, found and chosen, with that URL set.
    std::shared_ptr<SAMSUNGWSDevice> chosenDevice(const std::string& url = kMirrorURL)
    {
        // The order matters: the device is registered, then marked active, then given a URL. Only
        // an active device with a suitable URL reports the native kind checked below.
        auto device = SAMSUNGWSDevice::initWithDevice(renderer(), finder, deviceOptions());
        finder->WSDeviceDetected(device, false);
        finder->WSDeviceDidBecomeActive(device);
        device->setPlaybackURL(url);
        EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeNativeApp);
        current = device;
        return device;
    }
    // The receiver application starts on the television and connects back.
    void receiverConnects()
    {
        // The second option is the television's address, from which the application connects, so
        // that the server can match the connection to the current device.
        app = std::make_unique<FakeReceiverApp>(
            FakeReceiverApp::Options{"ws://127.0.0.1:" + std::to_string(server->port()) + "/", address});
        // connect() blocks, so it runs on another thread while settle() keeps the loop turning.
        // The future's destructor waits for that thread, so app outlives the call even if an
        // assertion fails.
        auto connected = std::async(std::launch::async, [&] { return app->connect(); });
        ASSERT_TRUE(settle([&] { return connected.wait_for(0s) == std::future_status::ready; }, 10s));
        ASSERT_TRUE(connected.get());
    }
    void say(const json& message)
    {
        // The round trip after the envelope means the message has been handled when say() returns,
        // so callers can check state at once. A failed assertion here leaves only say(), not the
        // calling test.
        app->sendEnvelope(address, message);
        ASSERT_TRUE(app->roundTrip(10s, [&] { loop.runPending(); }));
    }
    static std::vector<json> instructionsIn(const std::vector<std::string>& texts, const std::string& which = "")
    {
        std::vector<json> found;
        for (const auto& text : texts) {
            // Parsing without exceptions turns bad text into a discarded value, which is_object()
            // then filters out. An empty kind accepts each object.
            const auto message = json::parse(text, nullptr, false);
            if (message.is_object() && (which.empty() || message.value("instruction", "") == which))
                found.push_back(message);
        }
        return found;
    }
    std::vector<json> instructions(const std::string& which = "") const
    {
        return instructionsIn(app->received(), which);
    }
    // Waits until that many instructions of the kind arrived.
    bool received(const std::string& which, size_t count)
    {
        // The count is a total since this application connected, not the number of new arrivals:
        // after one LOAD, waiting for the next means asking for 2.
        return app->waitFor([&](const auto& texts) { return instructionsIn(texts, which).size() >= count; }, 10s,
                            [&] { loop.runPending(); });
    }

    std::shared_ptr<WSReceiverRegistry> registry = std::make_shared<WSReceiverRegistry>();
    std::shared_ptr<WSServer> server;
    std::shared_ptr<SAMSUNGWSDevice> current;
    std::unique_ptr<FakeReceiverApp> app;
    Posted posted;
};

TEST_F(SamsungSession, TheAnnouncementBringsUpdateAndLoad)
{
    struct Case {
        std::string url;
        bool cmaf;
        std::optional<std::string> aspectRatio;
        json load;
    };
    // The same "video/mp2t" is passed in each case, yet the .m3u8 URL yields the HLS type. CMAF
    // swaps the address and adds orientation and aspect ratio only for the mirror URL: the last
    // case announces CMAF too and keeps its own URL.
    const Case cases[] = {
        {kMirrorURL, false, std::nullopt,
         {{"instruction", "LOAD"}, {"url", kMirrorURL}, {"type", "video/vnd.dlna.mpeg-tts"}}},
        {kServerURL + "/media/trip.m3u8", false, std::nullopt,
         {{"instruction", "LOAD"}, {"url", kServerURL + "/media/trip.m3u8"}, {"type", "application/vnd.apple.mpegurl"}}},
        {kMirrorURL, true, "16:9",
         {{"instruction", "LOAD"},
          {"url", kServerURL + "/spiegel?chunked=true"},
          {"type", "video/vnd.dlna.mpeg-tts"},
          {"orientation", "landscape"},
          {"aspectRatio", "16:9"}}},
        // Only the playback's mirror URL is the mirror, not any text naming one.
        {kServerURL + "/media/mirror_party.ts", true, std::nullopt,
         {{"instruction", "LOAD"}, {"url", kServerURL + "/media/mirror_party.ts"}, {"type", "video/vnd.dlna.mpeg-tts"}}},
    };
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.aspectRatio) defaults.setString("aspectRatio", *c.aspectRatio);
        // The fake television keeps counting across cases, so a launch shows as one more POST than
        // before.
        const size_t posts = tv->count("POST", kReceiverApp);
        const auto device = chosenDevice(c.url);
        device->playMedia(c.url, "video/mp2t");
        EXPECT_FALSE(device->socketServerReady()); // the server listens: nothing waits
        ASSERT_TRUE(settle([&] { return tv->count("POST", kReceiverApp) > posts; }));
        receiverConnects();
        // This must precede the "none" status, because that status triggers the LOAD whose URL
        // depends on the flag.
        if (c.cmaf) say({{"isCMAF", true}});
        say({{"status", "none"}});
        ASSERT_TRUE(received("LOAD", 1));
        json update = {{"instruction", "UPDATE"}, {"deviceType", "MacOS"}, {"orientation", "landscape"}};
        if (c.aspectRatio) update["aspectRatio"] = *c.aspectRatio;
        // The whole list is compared, so UPDATE has to come first and nothing else may be sent.
        EXPECT_EQ(instructions(), (std::vector<json>{update, c.load}));
        EXPECT_EQ(device->nativeAppState(), SAMSUNGWSDevice::kAppConnected);
        EXPECT_TRUE(device->shouldPlayOnReady());
        // Left in place, the value from the third case would turn up in the fourth case's UPDATE.
        defaults.removeObjectForKey("aspectRatio");
        // A fresh application starts the next case with an empty list of received texts, which the
        // exact comparison above relies on.
        app.reset();
    }
}

TEST_F(SamsungSession, StatusesAndCommands)
{
    const auto device = chosenDevice();
    // Without a receiver nothing leaves, and a "none" only changes the state.
    device->play();
    device->stopMedia();
    receiverConnects();
    say({{"status", "paused"}});
    say({{"status", "none"}});
    EXPECT_EQ(device->playbackState(), 0);
    // This also shows that the play and stop given before the connection were dropped, not queued
    // for delivery.
    EXPECT_TRUE(instructions().empty());
    ASSERT_EQ(posted.progress.size(), 2u);
    // Once playback has been requested, the same "none" that sent nothing before brings UPDATE and
    // LOAD.
    device->playMedia(kMirrorURL, "video/mp2t");
    say({{"status", "none"}});
    ASSERT_TRUE(received("LOAD", 1));

    say({{"status", "ready"}, {"rotation", true}, {"original_resolution", true}});
    ASSERT_TRUE(received("PLAY", 1));
    EXPECT_EQ(device->playbackState(), 1);
    EXPECT_EQ(device->doesNativePlayerHandleStreamOrientation(), true);
    EXPECT_FALSE(device->isOriginalResolutionRequired());

    struct Step {
        json status;
        std::function<void()> command;
        json sent;
    };
    // pauseMedia() is a toggle that follows the last status: after "paused" it sends PLAY, after
    // "playing" it sends PAUSE. Each status must therefore be handled before its command runs.
    const Step steps[] = {
        {{{"status", "paused"}}, [&] { device->pauseMedia(); }, {{"instruction", "PLAY"}}},
        {{{"status", "playing"}, {"position", 3.5}}, [&] { device->pauseMedia(); }, {{"instruction", "PAUSE"}}},
        {{{"status", "buffering"}}, [&] { device->seekMedia(12); }, {{"instruction", "SEEK"}, {"position", 12}}},
        {{{"status", "finished"}}, [&] { device->stopMedia(); }, {{"instruction", "STOP"}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.status.dump());
        say(step.status);
        // The status is posted whole, extra fields such as position included.
        EXPECT_EQ(posted.progress.back(), step.status);
        const size_t before = instructions().size();
        step.command();
        ASSERT_TRUE(app->waitFor([&](const auto& texts) { return instructionsIn(texts).size() > before; }, 10s));
        EXPECT_EQ(instructions().back(), step.sent);
    }
    EXPECT_EQ(device->playbackState(), 5);
    // One PLAY answered "ready", the other came from pauseMedia() while paused.
    EXPECT_EQ(instructions("PLAY").size(), 2u);

    // Each later announcement sends UPDATE and LOAD again.
    say({{"status", "none"}});
    ASSERT_TRUE(received("LOAD", 2));
    EXPECT_EQ(instructions("UPDATE").size(), 2u);

    // The server stops while the receiver plays.
    server->stop();
    // The state is checked without running the loop, so stop() has to update the device before it
    // returns.
    EXPECT_EQ(device->nativeAppState(), SAMSUNGWSDevice::kAppNotConnected);
}

TEST_F(SamsungSession, ALaunchWaitsForTheServerToListen)
{
    // It differs from the fixture's server only in its LAN address source, which yields nothing,
    // so it does not get as far as listening.
    auto idle = WSServer::create(WSServer::Options{0, 0, "127.0.0.1", false, registry, [] {
                                                       return std::optional<std::string>();
                                                   }});
    auto options = deviceOptions();
    options.server = idle;
    const auto device = SAMSUNGWSDevice::initWithDevice(renderer(), finder, options);
    device->playMedia(kMirrorURL, "video/mp2t");
    // The condition is never true, so the loop runs for the full 100 ms and a premature launch
    // would have time to show in the count.
    settle([] { return false; }, 100ms);
    EXPECT_EQ(tv->count("POST", kReceiverApp), 0u);
    // The face is a temporary, gone before ready is called, so the callback cannot depend on it.
    const auto ready = SAMSUNGReceiverFace(device).socketServerReady();
    ASSERT_TRUE(ready);
    ready(); // as the server does once it listens
    EXPECT_TRUE(settle([&] { return tv->count("POST", kReceiverApp) == 1; }));
}

} // namespace
