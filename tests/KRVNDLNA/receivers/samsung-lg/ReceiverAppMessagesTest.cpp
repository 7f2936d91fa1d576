// The receiver-application messages: the instructions as the receivers read them, the
// status words as playback states, and the sending on a television's own websocket of our
// websocket server, with a fake receiver application connected from a loopback address.
#include "KRVNDLNA/receivers/samsung-lg/ReceiverAppMessages.h"

#include "KRVNCommon/KRVNLogger.h"
#include "KRVNDLNA/server/WSReceiverFinder.h"
#include "KRVNDLNA/server/WSReceiverRegistry.h"
#include "KRVNDLNA/server/WSServer.h"
#include "platform/AsioMainLoop.h"

#include "tests/fakes/FakeReceiverApp.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The text is compared character by character, so key order counts here as well as content:
// "instruction" has to come first in what the receiver gets.
TEST(ReceiverAppMessages, InstructionsAsTheReceiverReadsThem)
{
    struct Case {
        // The ordered kind of JSON keeps keys as they were inserted; plain nlohmann::json sorts
        // them, which would put "type" before "url" and fail the LOAD case.
        nlohmann::ordered_json instruction;
        std::string text;
    };
    // The seek cases fix the rounding: 12.9 is cut to 12, not rounded to 13, and -3 is held at 0,
    // so a receiver never gets a fraction or a negative position.
    const Case cases[] = {
        {ReceiverAppMessages::load("http://10.99.0.1:8080/spiegel", "video/mp4"),
         R"({"instruction":"LOAD","url":"http://10.99.0.1:8080/spiegel","type":"video/mp4"})"},
        {ReceiverAppMessages::play(), R"({"instruction":"PLAY"})"},
        {ReceiverAppMessages::pause(false), R"({"instruction":"PAUSE"})"},
        {ReceiverAppMessages::pause(true), R"({"instruction":"PLAY"})"}, // a paused receiver resumes
        {ReceiverAppMessages::seek(12.9), R"({"instruction":"SEEK","position":12})"},
        {ReceiverAppMessages::seek(-3), R"({"instruction":"SEEK","position":0})"},
        {ReceiverAppMessages::stop(), R"({"instruction":"STOP"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReceiverAppMessages::toJSon(c.instruction), c.text);
        // Compact, and an object the receiver parses back to the same keys.
        EXPECT_EQ(json::parse(ReceiverAppMessages::toJSon(c.instruction)), json::parse(c.text));
    }
    // Here both sides are plain JSON, so only the keys and values count, not their order. The
    // caller's fields sit beside "instruction" in one flat object, not nested under a key of their
    // own.
    const json information = {{"deviceType", "MacOS"}, {"orientation", "landscape"}, {"ABTestScenario", 2}};
    EXPECT_EQ(ReceiverAppMessages::update(information),
              (json{{"instruction", "UPDATE"}, {"deviceType", "MacOS"}, {"orientation", "landscape"}, {"ABTestScenario", 2}}));
    // Information that is not an object has no fields to merge, so the instruction goes out alone.
    EXPECT_EQ(ReceiverAppMessages::update(json::array()), (json{{"instruction", "UPDATE"}}));
    // Text that is not UTF-8 cannot be sent: nothing, rather than an exception.
    EXPECT_EQ(ReceiverAppMessages::toJSon(ReceiverAppMessages::load("http://tv/\xff", "file")), "");
}

TEST(ReceiverAppMessages, StatusWordsAsPlaybackStates)
{
    // An empty result differs from 0: "none" is a real state, 0, while an empty result means the
    // message says nothing about playback. Words match by exact case, and a number is not taken as
    // a state, so {"status", 2} gives nothing although 2 is the state for "playing".
    const std::pair<json, std::optional<int>> cases[] = {
        {{{"status", "none"}, {"msg", "init"}}, 0},
        {{{"status", "ready"}}, 1},
        {{{"status", "playing"}, {"position", 3.5}}, 2},
        {{{"status", "buffering"}}, 3},
        {{{"status", "paused"}}, 4},
        {{{"status", "finished"}}, 5},
        {{{"status", "stopped"}}, 6},
        {{{"status", "error"}}, 7},
        {{{"msg", "sendHeartBeat"}}, std::nullopt}, // no status: the state stays
        {{{"status", "PLAYING"}}, std::nullopt},
        {{{"status", 2}}, std::nullopt},
        {json::array(), std::nullopt},
    };
    for (const auto& [message, state] : cases) EXPECT_EQ(ReceiverAppMessages::playbackStateForStatus(message), state) << message;
}

// A television at a loopback address, known to the server through the LG finder.
class Television : public WSReceiverDevice {
public:
    explicit Television(std::string host) : host_(std::move(host)) {}
    Family family() const override { return Family::LG; }
    std::string uuid() const override { return "uuid-" + host_; }
    std::string host() const override { return host_; }
    KRVNMediaRendererType mrType() const override { return KRVNMediaRendererTypeNativeApp; }
    bool isActive() const override { return true; }

private:
    std::string host_;
};

// Stands in for the LG finder: the registry looks a television up by the exact text of its
// address, and an unknown address gives null.
class Televisions : public WSReceiverFinder {
public:
    std::shared_ptr<WSReceiverDevice> deviceWithHost(const std::string& host) const override
    {
        for (const auto& tv : tvs)
            if (tv->host() == host) return tv;
        return nullptr;
    }
    // Two addresses, so that one television can have a receiver connected while the other has none
    // on the same server.
    std::vector<std::shared_ptr<Television>> tvs{std::make_shared<Television>("127.0.0.5"),
                                                 std::make_shared<Television>("127.0.0.6")};
};

TEST(ReceiverAppMessages, SentOnTheTelevisionsOwnWebsocketAndDroppedWithoutOne)
{
    KRVNLogger::instance().setStderrLoggingEnabled(false);
    platform::AsioMainLoop loop;
    platform::MainLoop::setMain(&loop);
    // The loop needs its own thread because the test's thread blocks below in sleeps and waits; it
    // is installed as the main loop before the server is created.
    std::thread mainThread([&] { loop.run(); });
    auto finder = std::make_shared<Televisions>();
    auto registry = std::make_shared<WSReceiverRegistry>();
    registry->setFinder(WSReceiverDevice::Family::LG, finder);
    WSServer::Options options;
    // Port 0 lets the system pick a free port, so the test cannot collide with another server; the
    // chosen port is read back from the server once it has started.
    options.minPort = options.maxPort = 0;
    options.bindAddress = "127.0.0.1";
    options.trustLoopback = false;
    options.registry = registry;
    options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
    auto server = WSServer::create(options);
    // The start completes asynchronously; this waits at most 1000 times 10 ms, ten seconds, and
    // the assertion after it reports a start that never came.
    for (int i = 0; i < 1000 && !server->started(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server->started());

    {
        tavtest::FakeReceiverApp receiver(tavtest::FakeReceiverApp::Options{
            "ws://127.0.0.1:" + std::to_string(server->port()) + "/", finder->tvs[0]->host()});
        ASSERT_TRUE(receiver.connect());
        // The round trip shows that the server answers on this connection before anything is sent
        // to it. It also leaves "__pong__" as the first text received, which the final comparison
        // counts.
        ASSERT_TRUE(receiver.roundTrip());

        const auto play = ReceiverAppMessages::toJSon(ReceiverAppMessages::play());
        EXPECT_TRUE(ReceiverAppMessages::sendToDevice(*finder->tvs[0], play, server.get()));
        EXPECT_TRUE(ReceiverAppMessages::sendToDevice(*finder->tvs[0], ReceiverAppMessages::kHeartbeat, server.get()));
        // The other television has no receiver connected: nothing goes anywhere.
        EXPECT_FALSE(ReceiverAppMessages::sendToDevice(*finder->tvs[1], ReceiverAppMessages::toJSon(ReceiverAppMessages::stop()),
                                                       server.get()));
        ASSERT_TRUE(receiver.waitFor([](const auto& texts) { return texts.size() >= 3; }));
        // A wrongly delivered STOP could arrive after the third text; the pause gives it time to
        // show up in the exact comparison below.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(receiver.received(), (std::vector<std::string>{"__pong__", play, "heartbeat"}));
    }
    // The server goes while its loop still runs, then the loop stops and its thread is joined. The
    // main-loop pointer is cleared last, since the loop is a local that dies with this test.
    server.reset();
    loop.stop();
    mainThread.join();
    platform::MainLoop::setMain(nullptr);
}

} // namespace
