// Fire TV receivers found through the relay: their devices, the connect request over the
// relay, the receivers' websocket exchanges (fake receiver applications on loopback
// addresses of their own against our websocket server), and the sender registration
// against the HTTPS fixture server.
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVReceiverDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVReceiverFinder.h"
#include "KRVNDLNA/server/WSReceiverRegistry.h"
#include "KRVNDLNA/server/WSServer.h"

#include "platform/HttpClient.h"

#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/RelayClientFixture.h"
#include "tests/fakes/FakeReceiverApp.h"
#include "tests/support/LogReader.h"

#include <algorithm>
#include <future>
#include <sstream>

using namespace std::chrono_literals;
using json = nlohmann::json;
using tavtest::FakeReceiverApp;

namespace {

json fireTVReceiver(const std::string& uuid, const std::string& name, const std::string& host)
{
    return {{"modelName", "KorvaneTV FireTV DLNA DMR"}, {"uuid", uuid}, {"friendlyName", name}, {"host", host},
            {"localnetwork", "yes"}};
}

// Adds our websocket server to the relay client fixture. A test calls connect(), then
// makeServer(), and startServer() at the moment it wants the server to run, so what the devices do
// before, during and after that moment can be told apart. Time for the devices is virtual and
// moves through advance(); the sockets run in real time.
class FireTVRelay : public tavtest::RelayClient {
protected:
    void SetUp() override
    {
        RelayClient::SetUp();
        // Has to be in place before a server is made, because makeServer() hands this registry to
        // the server, which looks up the devices behind incoming connections there.
        registry->setFinder(WSReceiverDevice::Family::FireTV, std::make_shared<FireTVReceiverFinder>(fireTV));
    }
    void TearDown() override
    {
        // The server goes first and the loop is turned once more, so that reports it has already
        // queued run while the fixture's members still exist. The base class takes its own parts
        // down after that.
        webSocketServer.reset();
        loop.runPending();
        RelayClient::TearDown();
    }

    // Our websocket server on 127.0.0.1, started once `startServer` is called; televisions
    // are played by other loopback addresses, which count as no machine of ours.
    void makeServer()
    {
        // Cleared here as well as at construction, because a test may make a second server after
        // starting the first, and that one has to begin without an address too.
        serverAddressKnown = false;
        WSServer::Options options;
        // Port 0 as both ends of the range lets the system pick a free port, so parallel runs do
        // not collide. The real number is known after the start and is read back through port().
        options.minPort = 0;
        options.maxPort = 0;
        options.bindAddress = "127.0.0.1";
        options.trustLoopback = false;
        options.registry = registry;
        // No address means the server cannot start, which is how a test holds it back. The flag is
        // atomic so that the answer does not depend on which thread asks.
        options.lanAddress = [this]() -> std::optional<std::string> {
            if (!serverAddressKnown.load()) return std::nullopt;
            return std::string("127.0.0.1");
        };
        webSocketServer = WSServer::create(options);
    }
    void startServer()
    {
        // The flag is set before the update, so that a server asking lanAddress during the update
        // gets the same address it is being told.
        serverAddressKnown = true;
        webSocketServer->_updateServerURLWithIPAddress(std::string("127.0.0.1"));
        // A failed assertion in this helper leaves the helper but not the calling test, which then
        // goes on with a server that is not running.
        ASSERT_TRUE(settle([&] { return webSocketServer->started(); }));
    }
    std::string serverURL() const { return "ws://127.0.0.1:" + std::to_string(webSocketServer->port()) + "/"; }

    // Runs the main loop for that long in virtual time, serving what arrives meanwhile.
    void advance(std::chrono::milliseconds by)
    {
        // Steps of 100 ms let socket traffic in between the timers: a timer at 500 ms sees what
        // arrived at 400 ms. The condition never holds, so each settle uses up its 5 ms, and
        // advance(61000ms) makes 610 steps, about three real seconds. A span that is no multiple
        // of 100 ms is rounded up, 250 ms to 300 ms.
        for (auto step = 0ms; step < by; step += 100ms) {
            loop.advance(100ms);
            settle([] { return false; }, 5ms);
        }
    }
    // The connect requests that reached the relay for the peer; a request sent through the
    // relay client after them marks that every earlier one arrived.
    std::vector<json> connectRequests(const std::string& peer)
    {
        const auto scans = [](const std::vector<json>& all) {
            return std::count(all.begin(), all.end(), json{{"action", "scan"}});
        };
        // Counted before the new scan is sent, so that a scan left by an earlier call cannot pass
        // for this one's marker.
        const auto before = scans(server.received());
        finder->requestNearbySessionsIDs();
        EXPECT_TRUE(server.waitFor([&](const auto& all) { return scans(all) > before; }));
        return server.sentTo(peer, "CONNECTSOCKET");
    }
    // The loop that runs the websocket server's reports, turned while a receiver waits.
    std::function<void()> turn()
    {
        // Handed to the fake receivers' waits: without it the main loop would stand still while
        // the test thread blocks, and the reply being waited for might never be sent. The function
        // holds the fixture's pointer and must not outlive the test.
        return [this] { loop.runPending(); };
    }
    static bool heardJSON(const std::vector<std::string>& all)
    {
        // Orders are JSON objects, so a text that begins with "{" is taken for one; other texts on
        // the socket do not end the wait.
        return std::any_of(all.begin(), all.end(), [](const std::string& text) { return text.starts_with("{"); });
    }
    std::shared_ptr<FireTVDevice> relayFireTV(const std::string& peer, const json& properties)
    {
        // player() announces the peer and delivers its properties, after which the Fire TV
        // registry should know the uuid. The result may be null, so tests that go on to use the
        // device assert it first.
        player(peer, properties);
        return fireTV->receiverWithUUID(properties.at("uuid").get<std::string>());
    }

    std::shared_ptr<WSReceiverRegistry> registry = std::make_shared<WSReceiverRegistry>();
    std::atomic<bool> serverAddressKnown{false};
};

TEST_F(FireTVRelay, ARelaySightingMakesADeviceOfItsOwnUnlessAFireTVOfItsUuidIsListed)
{
    connect();
    // The box seen through DIAL only, and another merged with its receiver's renderer.
    registries->fireTVAddFireTVDialDevice(tavtest::dialSighting("dial-1", "Den", "10.0.0.5"));
    registries->fireTVAddFireTVDialDevice(tavtest::dialSighting("dial-2", "Attic", "10.0.0.6"));
    // Same host as "dial-2", so the two sightings merge into one device under the renderer's uuid.
    // The table below therefore starts from two devices, not three.
    wrapper->addMediaRenderer(tavtest::rendererSighting("dmr-2", "Attic", "10.0.0.6"));
    loop.runPending();
    ASSERT_EQ(fireTV->deviceWithUUID(std::string("dial-1"))->alias(), "FIRETVDIAL");
    ASSERT_EQ(fireTV->deviceWithUUID(std::string("dmr-2"))->alias(), "FireTV");

    struct Row {
        std::string uuid;
        size_t devicesAfter;
        bool made;
    };
    // The rows build on each other and must keep their order. From two devices, "dmr-2" adds none,
    // "dial-1" makes a third, its repetition finds that third one and adds none, and "far-9" makes
    // the fourth.
    const std::vector<Row> rows = {
        {"dmr-2", 2, false},  // the listed "FireTV"
        {"dial-1", 3, true},  // a "FIRETVDIAL": a second device
        {"dial-1", 3, false}, // now a "FireTVOON" of that uuid is listed
        {"far-9", 4, true},   // unknown to the registry
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uuid);
        // A new peer for each row, f1 to f4, so that a device can be traced to its row by name:
        // the second row's device is called "Box f2local".
        const std::string peer = "f" + std::to_string(++n);
        player(peer, fireTVReceiver(row.uuid, "Box " + peer, "198.51.100.7"));
        EXPECT_EQ(fireTV->fireTVDevices().size(), row.devicesAfter);
        if (!row.made) continue;
        // New devices go to the end of the list, so the last one is the device this row made.
        const auto device = fireTV->fireTVDevices().back();
        EXPECT_EQ(device->friendlyName(), "Box " + peer + "local");
        // A relay device shows a fixed text as its host and keeps the receiver's real address
        // apart in receiverHost(). Code that needs an address to connect to must not take host()
        // for one.
        EXPECT_EQ(device->host(), "FireTVFlingNoIP");
        EXPECT_EQ(device->receiverHost(), "198.51.100.7");
        EXPECT_EQ(device->alias(), "FireTVOON");
        EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeUPnP);
        EXPECT_EQ(device->uuid(), row.uuid);
        EXPECT_EQ(device->manufacturer(), "FIRETV");
        EXPECT_EQ(device->modelName(), "KorvaneTV DMR App");
        EXPECT_FALSE(device->isActive()) << "until its receiver reports \"connected\"";
    }
    EXPECT_FALSE(listed("far-9")) << "listed once its receiver has connected";
    EXPECT_EQ(fireTV->deviceWithUUID(std::string("dial-1"))->alias(), "FIRETVDIAL") << "the DIAL device stays";
}

TEST_F(FireTVRelay, TheConnectRequestWaitsForOurWebsocketServerAndLeavesOnce)
{
    connect();
    makeServer();
    ASSERT_FALSE(webSocketServer->started());
    relayFireTV("f1", fireTVReceiver("ftv-1", "Den", "198.51.100.7"));
    // Two seconds give a request that did not wait for the server ample time to leave before the
    // check.
    advance(2000ms);
    EXPECT_TRUE(connectRequests("f1").empty()) << "nothing while the server does not run";

    startServer();
    advance(500ms);
    // Fetching the requests sends a scan of its own and waits for it, so the count of one cannot
    // be an early reading with a second request still on its way.
    const auto requests = connectRequests("f1");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("action"), "send");
    EXPECT_EQ(requests[0].at("sequencenumber"), 0);
    // The content is JSON written as text inside the outer JSON message, so it is parsed before
    // comparing. That keeps the check independent of key order.
    EXPECT_EQ(json::parse(requests[0].at("content").get<std::string>()),
              (json{{"ip", "127.0.0.1"}, {"port", std::to_string(webSocketServer->port())}}))
        << "the port as text";
    // The relay server keeps what it received, so a repeated request would make this count two.
    advance(2000ms);
    EXPECT_EQ(connectRequests("f1").size(), 1u);
}

TEST_F(FireTVRelay, APlayWaitingForTheServerIsReplacedByANewerOneAndEndsAfterAMinute)
{
    connect();
    makeServer();
    // The host is the loopback address the fake receiver connects from further down; with another
    // host the server would refuse it.
    const auto device = relayFireTV("f1", fireTVReceiver("ftv-1", "Den", "127.0.0.5"));
    ASSERT_TRUE(device);
    // The server has no address yet, so this play can only wait. The second play comes a second
    // later, while the first is still pending.
    device->playMedia("http://10.0.0.1:8080/mirror/old", "video/mp2t");
    advance(1000ms);
    device->playMedia("http://10.0.0.1:8080/mirror/new", "video/mp2t");
    startServer();
    FakeReceiverApp receiver({serverURL(), "127.0.0.5"});
    ASSERT_TRUE(receiver.connect());
    advance(500ms);
    ASSERT_TRUE(receiver.waitFor(heardJSON, 10s, turn()));
    // Comparing the whole list, not just its last entry, shows that the old address was never
    // sent, neither before nor after the new one.
    EXPECT_EQ(receiver.receivedJSON(), std::vector<json>{json({{"command", "PLAY"}, {"uri", "http://10.0.0.1:8080/mirror/new"}})});

    // A server that never starts: the chain gives up.
    auto late = relayFireTV("f2", fireTVReceiver("ftv-2", "Attic", "127.0.0.6"));
    // The running server is dropped and a new one made that has no address yet, so the play below
    // has nothing to leave through.
    webSocketServer.reset();
    makeServer();
    late->playMedia("http://10.0.0.1:8080/mirror/late", "video/mp2t");
    // One second beyond the minute, so the waiting play has ended by the time the server starts.
    advance(61000ms);
    startServer();
    FakeReceiverApp attic({serverURL(), "127.0.0.6"});
    ASSERT_TRUE(attic.connect());
    advance(1000ms);
    // Checking for silence needs a round trip first: once its answer is back, an order sent
    // earlier on the same connection would have arrived too.
    ASSERT_TRUE(attic.roundTrip(10s, turn()));
    EXPECT_TRUE(attic.receivedJSON().empty()) << "a play given up never leaves";
}

TEST_F(FireTVRelay, ReceiversSpeakOnlyForTheirOwnDeviceAndHearOnlyTheirOwnOrders)
{
    connect();
    makeServer();
    startServer();
    // Each device gets a loopback address of its own, since the address is what ties a connection
    // to a device.
    const auto den = relayFireTV("f1", fireTVReceiver("ftv-den", "Den", "127.0.0.5"));
    const auto attic = relayFireTV("f2", fireTVReceiver("ftv-attic", "Attic", "127.0.0.6"));
    ASSERT_TRUE(den && attic);

    FakeReceiverApp stranger({serverURL(), "127.0.0.9"});
    EXPECT_FALSE(stranger.connect()) << "an address of no known device is refused";

    FakeReceiverApp denApp({serverURL(), "127.0.0.5"});
    FakeReceiverApp atticApp({serverURL(), "127.0.0.6"});
    ASSERT_TRUE(denApp.connect());
    ASSERT_TRUE(atticApp.connect());
    // Sends a message in the name of the given uuid, which need not be the app's own, and waits
    // for a round trip with the loop turning. When it returns, the server has dealt with the
    // message, so the checks that follow need no waiting.
    const auto speak = [&](FakeReceiverApp& app, const std::string& uuid, const json& message) {
        app.sendEnvelope(uuid, message);
        ASSERT_TRUE(app.roundTrip(10s, turn()));
    };
    speak(denApp, "ftv-den", {{"status", "playing"}});
    speak(denApp, "ftv-den", {{"msg", "ready"}});
    EXPECT_FALSE(den->isActive()) << "only \"connected\" counts";
    // The connection comes from the attic's address but the envelope names the den's uuid. Without
    // comparing the two, one television could switch another one on.
    speak(atticApp, "ftv-den", {{"msg", "connected"}});
    EXPECT_FALSE(den->isActive()) << "another television speaking for it is dropped";
    EXPECT_FALSE(listed("ftv-den"));

    speak(denApp, "ftv-den", {{"msg", "connected"}});
    EXPECT_TRUE(den->isActive());
    // The device is active as soon as the message is handled, but its entry in the renderer list
    // may need further turns of the loop, hence the settle.
    EXPECT_TRUE(settle([&] { return listed("ftv-den"); }));
    speak(atticApp, "ftv-attic", {{"msg", "connected"}});
    EXPECT_TRUE(settle([&] { return listed("ftv-attic"); }));

    fireTV->playMedia("http://127.0.0.1:8080/mirror/abc", "video/mp2t", den);
    ASSERT_TRUE(denApp.waitFor(heardJSON, 10s, turn()));
    EXPECT_EQ(denApp.receivedJSON(), std::vector<json>{json({{"command", "PLAY"}, {"uri", "http://127.0.0.1:8080/mirror/abc"}})});
    // The round trip flushes the attic's connection, so the empty list below means nothing was
    // sent and not that it is still under way.
    ASSERT_TRUE(atticApp.roundTrip(10s, turn()));
    EXPECT_TRUE(atticApp.receivedJSON().empty()) << "the other receiver hears nothing";

    json information{{"deviceType", "MacOS"}, {"orientation", "landscape"}, {"ABTestScenario", 0}};
    // The dictionary is passed by reference and gains the "instruction" entry. The comparison with
    // the received message relies on this, as the message carries that entry as well.
    EXPECT_TRUE(attic->sendAppInformationUpdate(information));
    EXPECT_EQ(information.value("instruction", ""), "UPDATE") << "left in the caller's dictionary";
    ASSERT_TRUE(atticApp.waitFor(heardJSON, 10s, turn()));
    EXPECT_EQ(atticApp.receivedJSON(), std::vector<json>{information});
}

// Runs the registration over HTTPS: the device reads the registry's address from the user
// defaults, asks it to write our websocket address, and counts an answer with "OK" in it as
// success. The fixture server notes each request in a file, which is how the tests see what really
// left.
class SenderRegistration : public FireTVRelay {
protected:
    void SetUp() override
    {
        FireTVRelay::SetUp();
        // The fixture server answers /files/write from this folder, so the file has to hold the
        // "OK" that a successful registration looks for.
        std::filesystem::create_directories(files);
        tavtest::writeFile(files / "write", "OK");
        // The "&" is there on purpose: unescaped in the query, it would end the uuid value and
        // begin a new parameter.
        features->fireTVID = "tv&1";
        // The server is passed as a function and not as a pointer, so a device asks for the
        // current one each time and a server replaced in mid-test is picked up.
        FireTVDevice::setEnvironment({[this] { return webSocketServer; }, &client});
        makeServer();
        startServer();
    }
    void TearDown() override
    {
        // The user defaults are shared by the whole process, so an address left here would reach
        // the tests that run afterwards.
        platform::UserDefaults::standardUserDefaults().removeObjectForKey(FireTVDevice::kSenderRegistryKey);
        FireTVRelay::TearDown();
    }
    bool publish(const std::shared_ptr<FireTVDevice>& device, const std::string& registryAddress)
    {
        platform::UserDefaults::standardUserDefaults().setString(FireTVDevice::kSenderRegistryKey, registryAddress);
        std::promise<bool> published;
        device->publishSenderInfo([&](bool result) { published.set_value(result); });
        auto answer = published.get_future();
        // The main loop is not turned during this wait, so the completion has to come without its
        // help. The 30 seconds turn a lost completion into a failure instead of a hang.
        if (answer.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the registration never completed";
            return false;
        }
        return answer.get();
    }
    std::vector<std::string> requestedPaths() const
    {
        std::vector<std::string> paths;
        std::istringstream lines(tavtest::readFile(dir / "record"));
        // The record holds one JSON object per line, in the order the requests came.
        for (std::string line; std::getline(lines, line);) paths.push_back(json::parse(line).at("path"));
        return paths;
    }

    // Must stay above registryServer: members are initialised in the order they are declared, and
    // the server's environment is built from this path.
    std::filesystem::path files = dir / "files";
    tavtest::HttpFixtureServer registryServer{{tavtest::pki().path("server.pem"), tavtest::pki().path("server.key")},
                                              {{"TAV_FIXTURE_RECORD", (dir / "record").string()},
                                               {"TAV_FIXTURE_DIR", files.string()}}};
    platform::HttpClient client{platform::HttpClient::Options{tavtest::pki().path("ca.pem"), "KorvaneTV"}};
};

TEST_F(SenderRegistration, TheWebsocketServerIsPublishedForTheTelevisionsAddress)
{
    ASSERT_GT(registryServer.port(), 0);
    tavtest::LogReader log;
    const auto den = FireTVDevice::initWithFireTVDMRDevice(tavtest::rendererSighting("dmr-1", "Den", "10.0.0.5"));
    EXPECT_TRUE(publish(den, registryServer.url("https", "/files"))) << log.sinceStart();
    const std::string expected = "/files/write?uuid=10.0.0.5_tv%261&ip=127.0.0.1&port=" +
                                 std::to_string(webSocketServer->port());
    EXPECT_EQ(requestedPaths(), std::vector<std::string>{expected}) << "\"&\" in a value stays inside it";

    EXPECT_FALSE(publish(den, registryServer.url("https", "/ok"))) << "the answer \"ok\" holds no \"OK\"";
    EXPECT_FALSE(publish(den, registryServer.url("https", "/status/500/OK")));
    // Counted before the plain http attempt below, so the two lines belong to the answer "ok" and
    // to the status 500.
    EXPECT_EQ(log.count("FireTVDevice : No Internet!!!! Cannot publish websocket details"), 2u);
    EXPECT_FALSE(publish(den, registryServer.url("http", "/files"))) << "https only";
    // Three requests came in: the successful one, the "ok" and the status 500. The http attempt
    // was turned down before it could reach the server.
    EXPECT_EQ(requestedPaths().size(), 3u);

    // Asked before the server runs, the registration is made once it starts with this
    // device as the current one.
    webSocketServer.reset();
    makeServer();
    // The server names no device when it starts; it asks for the current one. Without this source
    // the waiting registration would have no device to run for.
    registry->setCurrentDeviceSource([&] { return std::make_shared<FireTVReceiverDevice>(den); });
    platform::UserDefaults::standardUserDefaults().setString(FireTVDevice::kSenderRegistryKey,
                                                             registryServer.url("https", "/files"));
    // With no running server, the call leaves its work in socketServerReady(). The start takes it
    // from there, which is why it is empty at the end.
    ASSERT_TRUE(den->startWSServer());
    ASSERT_TRUE(den->socketServerReady());
    startServer();
    EXPECT_TRUE(tavtest::eventually([&] { return requestedPaths().size() == 4; }, 20s));
    // The new server has picked its own port, so the expected address is put together again and
    // not reused from above.
    EXPECT_EQ(requestedPaths().back(), "/files/write?uuid=10.0.0.5_tv%261&ip=127.0.0.1&port=" +
                                           std::to_string(webSocketServer->port()));
    EXPECT_FALSE(den->socketServerReady()) << "the work runs once";
}

TEST_F(SenderRegistration, ARogueRegistryAndAFireTVWithoutAddressPublishNothing)
{
    // It writes to a record of its own, so requestedPaths() speaks for the regular registry server
    // alone.
    tavtest::HttpFixtureServer rogue({tavtest::pki().path("rogue.pem"), tavtest::pki().path("rogue.key")},
                                     {{"TAV_FIXTURE_RECORD", (dir / "rogue-record").string()}});
    const auto den = FireTVDevice::initWithFireTVDMRDevice(tavtest::rendererSighting("dmr-1", "Den", "10.0.0.5"));
    EXPECT_FALSE(publish(den, rogue.url("https", "/ok")));

    connect();
    // A device found through the relay has "FireTVFlingNoIP" for a host, so there is no address to
    // build the registration's uuid from. It gives up with its own log line before sending a
    // request.
    const auto far = relayFireTV("f1", fireTVReceiver("ftv-1", "Den", "198.51.100.7"));
    ASSERT_TRUE(far);
    tavtest::LogReader log;
    EXPECT_FALSE(publish(far, registryServer.url("https", "/files")));
    EXPECT_EQ(log.count("FireTVDevice : Its Fling device!!!! Cannot publish websocket details"), 1u);
    EXPECT_TRUE(requestedPaths().empty());
}

} // namespace
