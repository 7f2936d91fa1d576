// The relay client against a fake relay service (a TLS websocket server with a certificate
// of the test's own authority): the connection and its send gate, the session bookkeeping,
// the receive checks, the offers to the renderer list, proxies and playback states.
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONFinder.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONTSStreamer.h"

#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"

#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/RelayClientFixture.h"
#include "tests/support/LogReader.h"

#include <future>

using namespace std::chrono_literals;
using json = nlohmann::json;
using tavtest::FakeRelayServer;
using tavtest::pki;

namespace {

using tavtest::RelayClient;
using tavtest::serverOptions;

// The message with which the client joins a session, used both as something to send and as the
// expected value on the server's side.
json join(const std::string& session)
{
    return {{"action", "connect"}, {"message", {{"session", session}, {"roles", {"observer", "sender"}}}}};
}

// --- The connection ---

TEST_F(RelayClient, SendsMadeBeforeTheHandshakeLeaveAfterItInTheirOrder)
{
    // The second argument makes the server hold its handshakes back, so the connection stays
    // between started and open for as long as the test needs.
    FakeRelayServer held(serverOptions(false, true));
    auto made = options(held);
    // Well above the time the test takes to line up three senders, so none of them gives up before
    // the handshakes are released.
    made.sendOpenWait = 30s;
    groupSettings.setObject(OONFinder::kSessionsKey, json::array({"from an earlier run"}));
    finder = OONFinder::create(made);
    EXPECT_EQ(groupSettings.objectForKey(OONFinder::kSessionsKey), json::array()) << "the start clears the list";
    ASSERT_TRUE(tavtest::eventually([&] { return held.handshakesWaiting() == 1; }));

    std::vector<std::future<void>> senders;
    const std::vector<std::string> sessions = {"S1", "S2", "S1"};
    for (size_t i = 0; i < sessions.size(); ++i) {
        // Each send blocks until the connection opens, so each needs a thread of its own.
        senders.push_back(std::async(std::launch::async, [&, i] { finder->connectToDeviceWithSessionID(sessions[i]); }));
        // The next sender starts only when this one is counted as waiting. That fixes the order
        // S1, S2, S1, which the threads alone would leave to chance.
        ASSERT_TRUE(tavtest::eventually([&] { return finder->sendersWaiting() == i + 1; }));
    }
    EXPECT_TRUE(held.received().empty());
    held.releaseHandshakes();
    for (auto& sender : senders) {
        ASSERT_EQ(sender.wait_for(20s), std::future_status::ready);
    }
    ASSERT_TRUE(held.waitForCount(3));
    // The repeated S1 is sent again and not merged with the first, in the order in which the
    // senders began to wait.
    EXPECT_EQ(held.received(), (std::vector<json>{join("S1"), join("S2"), join("S1")}));
    // Each sender records its join once it went out: the three may record in any order.
    auto recorded = groupSettings.objectForKey(OONFinder::kSessionsKey).get<std::vector<std::string>>();
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, (std::vector<std::string>{"S1", "S1", "S2"})) << "every join is recorded, a repeated one too";
    EXPECT_TRUE(systemLog.contains("OON: The websocket handshake completed and is now open!"));
}

TEST_F(RelayClient, ARogueCertificateIsRefusedAndAWaitingSendReturns)
{
    FakeRelayServer rogue(serverOptions(true));
    auto made = options(rogue);
    // Twice as long as the 30 seconds allowed below, so a send that comes back in time was woken
    // by the refusal and not by its own bound.
    made.sendOpenWait = 60s;
    finder = OONFinder::create(made);
    auto send = std::async(std::launch::async, [&] { return finder->sendMesageDict(join("S1")); });
    ASSERT_EQ(send.wait_for(30s), std::future_status::ready) << "the refusal ends the wait, not its bound";
    EXPECT_FALSE(send.get());
    EXPECT_TRUE(systemLog.contains("OON: The websocket handshake/connection failed with an error: "));
    EXPECT_TRUE(systemLog.contains("certificate verify failed")) << ::testing::PrintToString(systemLog.lines());
    // The server notices the failed handshake on its own thread, perhaps a little later than the
    // client, hence the wait.
    EXPECT_TRUE(tavtest::eventually([&] { return rogue.handshakesRefused() == 1; }));
    EXPECT_EQ(rogue.connectionsOpened(), 0u);
    EXPECT_FALSE(finder->sendMesageDict(join("S2"))) << "later sends fail at once";
}

TEST_F(RelayClient, ASendWaitsForTheOpeningOnlyUpToItsBound)
{
    FakeRelayServer held(serverOptions(false, true));
    auto made = options(held);
    made.sendOpenWait = 300ms;
    finder = OONFinder::create(made);
    // The handshake is still held, so this returns false after about 300 ms.
    EXPECT_FALSE(finder->sendMesageDict(join("S1")));
    held.releaseHandshakes();
    ASSERT_TRUE(held.waitForConnections(1));
    // The server may count the connection before the client knows that it is open, so a single
    // send could still fail. Repeating it is harmless here, because a failed send leaves nothing
    // behind.
    EXPECT_TRUE(tavtest::eventually([&] { return finder->sendMesageDict(join("S2")); }));
    ASSERT_TRUE(held.waitForCount(1));
    EXPECT_EQ(held.received(), std::vector<json>{join("S2")}) << "the message that gave up never leaves";
}

TEST_F(RelayClient, AClosedConnectionStaysClosedAndTurnsSendsAway)
{
    connect();
    server.closeConnections();
    ASSERT_TRUE(tavtest::eventually([&] { return systemLog.contains("OON: The websocket closed with code: 1000"); }));
    EXPECT_TRUE(systemLog.contains("wasClean: YES"));
    EXPECT_FALSE(finder->sendMesageDict(join("S2")));
    // An absence can only be shown by waiting: this gives an automatic reconnection time to reach
    // the server before the count is read.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.connectionsOpened(), 1u) << "no reconnection";

    // Despite its name, the call also opens a new connection, the second one the server counts,
    // and sends work again afterwards.
    finder->stopAll();
    ASSERT_TRUE(server.waitForConnections(2));
    EXPECT_TRUE(tavtest::eventually([&] { return finder->sendMesageDict(join("S3")); }));
    EXPECT_TRUE(server.waitFor([](const auto& all) { return !all.empty() && all.back() == join("S3"); }));
}

// --- What the service sends ---

TEST_F(RelayClient, SessionPeersBecomePlayerDevicesThatAskForTheirProperties)
{
    connect();
    // One message announces a player and an observer, and one device comes of it: only the role
    // "player" makes a device.
    ASSERT_TRUE(deliver({{"PEERS", {{{"connection", "p1"}, {"roles", {"player"}}}, {{"connection", "o1"}, {"roles", {"observer"}}}}},
                         {"SESSION_ID", "S1"}},
                        [&] { return finder->devices().size() == 1; }));
    const auto p1 = finder->deviceForRemoteID("p1");
    ASSERT_TRUE(p1);
    // These are the values of a device whose properties have not come yet; it asks for them as
    // soon as it is made.
    EXPECT_EQ(p1->sessionID(), "S1");
    EXPECT_EQ(p1->alias(), "OONTS");
    EXPECT_EQ(p1->host(), "0.0.0.0");
    EXPECT_EQ(p1->mrType(), KRVNMediaRendererTypeRelay);
    ASSERT_TRUE(server.waitFor([](const auto& all) { return all.size() == 2; }));
    EXPECT_EQ(server.sentTo("p1", "INFOREQUEST"),
              std::vector<json>{json({{"action", "send"},
                                      {"peer", "p1"},
                                      {"content", json{{"pingurl", OONDevice::kDefaultPingURL}}.dump()},
                                      {"contenttype", "INFOREQUEST"},
                                      {"sequencenumber", 0}})});

    struct Row {
        const char* what;
        json message;
        std::vector<std::string> players; // remote ids recorded afterwards
    };
    tavtest::LogReader log;
    // The rows run against the same client, so each list of players is what remains after the rows
    // before it: p1 stays, then p2 replaces it, and the last three change nothing.
    const std::vector<Row> rows = {
        {"peers without a session id", {{"PEERS", {{{"connection", "p9"}, {"roles", {"player"}}}}}}, {"p1"}},
        {"a new player and a lost one", {{"PEER", {{"connection", "p2"}, {"roles", {"player", "observer"}}}}, {"SESSION_ID", "S1"}, {"LOST_CONNECTION", "p1"}}, {"p2"}},
        {"a player that is lost at once", {{"PEER", {{"connection", "p3"}, {"roles", {"player"}}}}, {"SESSION_ID", "S1"}, {"LOST_CONNECTION", "p3"}}, {"p2"}},
        {"a peer that is no player", {{"PEER", {{"connection", "o2"}, {"roles", {"observer"}}}}, {"SESSION_ID", "S1"}}, {"p2"}},
        {"no JSON object", json::array({1, 2}), {"p2"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // No condition is passed, as some rows should change nothing that could be waited for.
        ASSERT_TRUE(deliver(row.message));
        std::vector<std::string> players;
        for (const auto& device : finder->devices()) players.push_back(device->remoteID());
        EXPECT_EQ(players, row.players);
    }
    // The player lost in the message that announced it was made first; the peers without a
    // session made nothing.
    EXPECT_EQ(log.count("initWithRemoteID p3 andSessionID S1"), 1u);
    EXPECT_EQ(log.count("initWithRemoteID p9"), 0u);
    // Keeping the old device alive here also keeps its address in use, so the new one cannot be
    // given the same address and the comparison is sound.
    const auto p2 = finder->deviceForRemoteID("p2");
    ASSERT_TRUE(deliver({{"PEER", {{"connection", "p2"}, {"roles", {"player"}}}}, {"SESSION_ID", "S1"}}));
    EXPECT_NE(finder->deviceForRemoteID("p2"), p2) << "a player seen again is recorded anew";

    // The log already holds the strings received so far, so the check looks for exactly one more.
    // Text that is no JSON is still logged before it is dropped.
    const size_t strings = systemLog.count("OON: String Received: ");
    server.sendText("not JSON");
    EXPECT_TRUE(settle([&] { return systemLog.count("OON: String Received: not JSON") == strings + 1; }));
}

TEST_F(RelayClient, ThePlayersPropertiesDecideItsOfferAliasStreamerAndRegistry)
{
    connect();
    struct Row {
        json properties;
        bool offered;
        const char* alias;
        bool cmaf;
        std::string handedTo;
    };
    // A player is offered to the renderer list unless localnetwork is exactly "yes"; "YES", "no"
    // and a missing value all leave it offered. Being handed to the LG or Fire TV registry is a
    // separate decision, so the LG players are both offered and handed over.
    const std::vector<Row> rows = {
        {{{"manufacturer", "LG"}, {"CMAF", "yes"}, {"localnetwork", "no"}}, true, "OONCMAFLG", true, "lg"},
        {{{"manufacturer", "LG"}, {"CMAF", "NO"}}, true, "OONTSLG", false, "lg"},
        {{{"manufacturer", "Samsung"}, {"localnetwork", "YES"}}, true, "OONTS", false, ""},
        {{{"manufacturer", "ROKU"}, {"localnetwork", "yes"}}, false, "OONRoku", false, ""},
        {{{"modelName", "KorvaneTV FireTV DLNA DMR"}, {"localnetwork", "yes"}}, false, "OONTS", false, "firetv"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.properties.dump());
        const std::string peer = "p" + std::to_string(++n);
        json properties = row.properties;
        properties["uuid"] = "relay-" + peer;
        properties["friendlyName"] = "TV " + peer;
        // Emptied for each row, so that the comparison below sees this row's player alone.
        relayRegistries->handed.clear();
        const auto device = player(peer, properties);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->alias(), row.alias);
        EXPECT_EQ(device->cMAF(), row.cmaf);
        EXPECT_EQ(std::dynamic_pointer_cast<OONTSStreamer>(device->streamer()) == nullptr, row.cmaf);
        EXPECT_EQ(listed("relay-" + peer), row.offered);
        // The record is the registry's name followed by the player's friendly name, for example
        // "lg TV p1" for the first row.
        EXPECT_EQ(relayRegistries->handed.all(),
                  row.handedTo.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.handedTo + " TV " + peer});
    }

    // Withdrawn when the player leaves.
    ASSERT_TRUE(listed("relay-p1"));
    ASSERT_TRUE(deliver({{"LOST_CONNECTION", "p1"}}, [&] { return !listed("relay-p1"); }));

    // A reload offers the players that are not local, again.
    wrapper->removeDeviceWithUUID(std::string("relay-p2"));
    ASSERT_FALSE(listed("relay-p2"));
    finder->reloadDevices();
    EXPECT_TRUE(listed("relay-p2"));
    // p4 was the ROKU player with localnetwork "yes", so a reload must pass it over just as the
    // first offer did.
    EXPECT_FALSE(listed("relay-p4"));

    // An answer from a peer nobody announced changes nothing.
    EXPECT_TRUE(deliver({{"contenttype", "INFORESPONSE"}, {"peer", "nobody"}, {"content", "{\"uuid\":\"x\"}"}}));
    // An answer may fill in a device but never make one: the peer must have been announced with
    // the player role first.
    EXPECT_FALSE(finder->deviceWithUUID(std::string("x")));
}

TEST_F(RelayClient, AProxyCarriesTheStreamUntilItLeaves)
{
    connect();
    const auto device = player("px", {{"uuid", "relay-px"}, {"proxyrequired", "YES"}, {"friendlyName", "Far TV"}});
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->proxyrequired());
    // The "PLAY" goes to the player at once, but the stream has to wait for a proxy, so the device
    // must remember that it is playing.
    finder->playMedia("http://ignored/", "video/mp2t", device);
    ASSERT_TRUE(tavtest::eventually([&] { return server.sentTo("px", "PLAYBACKCONTROL").size() == 1; }));
    EXPECT_EQ(server.sentTo("px", "PLAYBACKCONTROL")[0].at("content"), "PLAY");
    EXPECT_FALSE(device->streamer()->isReading()) << "no stream before a proxy comes";

    // The proxy names no player. It is matched through the session, and S1 is the session px
    // belongs to.
    ASSERT_TRUE(deliver({{"PEER", {{"connection", "x1"}, {"roles", {"playerproxy"}}}}, {"SESSION_ID", "S1"}},
                        [&] { return device->proxyID() == "x1"; }));
    // Kept for the comparison below: when the proxy leaves, this streamer is stopped and replaced,
    // not redirected.
    const auto streaming = device->streamer();
    EXPECT_EQ(streaming->peer(), "x1");
    EXPECT_TRUE(tavtest::eventually([&] { return streaming->isReading() && engine.reads() > 0; }));

    ASSERT_TRUE(deliver({{"LOST_CONNECTION", "x1"}}, [&] { return device->streamer() != streaming; }));
    EXPECT_TRUE(streaming->isStopped());
    // The new streamer is addressed to the player again and stays idle until another proxy comes.
    EXPECT_EQ(device->streamer()->peer(), "px");
    EXPECT_FALSE(device->streamer()->isReading());
    EXPECT_TRUE(finder->deviceForRemoteID("px")) << "the player stays";

    // No device belongs to session S404, so this proxy finds no player and must not set the
    // waiting stream going.
    EXPECT_TRUE(deliver({{"PEER", {{"connection", "x2"}, {"roles", {"playerproxy"}}}}, {"SESSION_ID", "S404"}}));
    EXPECT_FALSE(device->streamer()->isReading());
}

TEST_F(RelayClient, PlaybackStatesReachTheProgressNotification)
{
    connect();
    const auto device = player("pp", {{"uuid", "relay-pp"}});
    ASSERT_TRUE(device);
    std::mutex mutex;
    std::vector<json> posted;
    // Limited to notifications posted for this device. They are delivered on the thread that posts
    // them, which need not be the test's, so the list is guarded by the mutex. The registration is
    // held in a variable so that it lasts until the end of the test.
    auto registration = platform::NotificationCenter::defaultCenter().addObserver(
        OONDevice::kProgressNotification,
        [&](const platform::Notification& n) {
            std::lock_guard lock(mutex);
            posted.push_back(n.userInfo);
        },
        platform::NotificationCenter::Delivery::PostingThread, device.get());
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return posted.size();
    };
    struct Row {
        json content;
        int state;
    };
    // The order matters for the unknown "rewinding": it follows "buffering", so an unchanged state
    // reads 3. After "playing" it would read 2.
    const std::vector<Row> rows = {
        {{{"status", "playing"}, {"position", 12}, {"duration", 0}}, 2},
        {{{"status", "buffering"}}, 3},
        {{{"status", "rewinding"}}, 3}, // unknown: unchanged, still posted
        {{{"status", "paused"}}, 4},
        {{{"status", "finished"}}, 5},
        {{{"status", "stopped"}}, 6},
        {{{"status", "error"}}, 7},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        // Each state posts one notification, so the count after row i is i + 1. Waiting for it
        // ties the checks below to this row's message.
        ASSERT_TRUE(deliver({{"contenttype", "PLAYBACKSTATE"}, {"peer", "pp"}, {"content", rows[i].content}},
                            [&] { return count() == i + 1; }));
        EXPECT_EQ(device->playbackState(), rows[i].state) << rows[i].content.dump();
        std::lock_guard lock(mutex);
        EXPECT_EQ(posted.back(), rows[i].content);
    }
    EXPECT_TRUE(deliver({{"contenttype", "PLAYBACKSTATE"}, {"peer", "pp"}, {"content", 5}}));
    EXPECT_EQ(count(), rows.size()) << "a state that is no object is dropped";
    // Messages and states nested a million levels deep overflowed the stack where the
    // client copies and writes them; they are dropped as no JSON, and the next one counts.
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    server.sendText(R"({"contenttype": "PLAYBACKSTATE", "peer": "pp", "content": )" + deep + "}");
    server.sendText(json({{"contenttype", "PLAYBACKSTATE"}, {"peer", "pp"}, {"content", deep}}).dump());
    // With seven rows the count has to reach exactly eight, which shows that the two deep messages
    // posted nothing and that the client still works after them.
    ASSERT_TRUE(deliver({{"contenttype", "PLAYBACKSTATE"}, {"peer", "pp"}, {"content", rows[0].content}},
                        [&] { return count() == rows.size() + 1; }));
    // JSON objects keep their keys sorted here, so the log shows "duration" first although the row
    // names "status" first.
    EXPECT_TRUE(systemLog.contains("OON: received playerstate: {\"duration\":0,\"position\":12,\"status\":\"playing\"}"));
}

} // namespace
