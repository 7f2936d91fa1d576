#pragma once

// A relay client connected to a fake relay service (a TLS websocket server with a
// certificate of the test's own authority), over a renderer list with the Fire TV and DIAL
// registries, on a virtual main loop.
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONFinder.h"

#include "platform/SystemLog.h"

#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverTestSupport.h"
#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/RelayTestSupport.h"
#include "tests/fakes/FakeRelayServer.h"
#include "tests/support/HttpFixture.h"

namespace tavtest {

// One certificate authority for the whole test process.
inline TestPki& pki()
{
    static auto* made = new TestPki();
    return *made;
}

inline FakeRelayServer::Options serverOptions(bool rogue = false, bool hold = false)
{
    return {pki().path(rogue ? "rogue.pem" : "server.pem"), pki().path(rogue ? "rogue.key" : "server.key"), hold};
}

// The registries, noting the relay players handed to the Fire TV and LG registries before
// they take them as the facade's do.
class RelayRegistries : public ReceiverRegistries {
public:
    using ReceiverRegistries::ReceiverRegistries;
    void lgAddDeviceFromOON(const Device& device) override
    {
        handed.add("lg " + device->friendlyName().value_or("?"));
        ReceiverRegistries::lgAddDeviceFromOON(device);
    }
    void fireTVAddDeviceFromOON(const Device& device) override
    {
        handed.add("firetv " + device->friendlyName().value_or("?"));
        ReceiverRegistries::fireTVAddDeviceFromOON(device);
    }
    EventLog handed;
};

class RelayClient : public ReceiverFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pki().ok);
        ReceiverFixture::SetUp();
        KRVNDriverRegistries::install(relayRegistries);
        // Fire TV devices found through the relay use the test's websocket server (none
        // unless the test makes one).
        FireTVDevice::setEnvironment({[this] { return webSocketServer; }, nullptr});
    }
    void TearDown() override
    {
        finder.reset();
        FireTVDevice::setEnvironment({});
        ReceiverFixture::TearDown();
    }

    OONFinder::Options options(const FakeRelayServer& relay)
    {
        OONFinder::Options made;
        made.relayAddress = relay.url();
        made.caFile = pki().path("ca.pem");
        made.sharedSettings = &groupSettings;
        made.streamSource = [this] { return &engine; };
        made.pacingLoop = &pacing;
        return made;
    }
    // A finder whose connection is open (its first join went out).
    void connect()
    {
        finder = OONFinder::create(options(server));
        finder->connectToDeviceWithSessionID("S1");
        ASSERT_TRUE(server.waitForCount(1));
    }
    // Sends the message and turns the main loop until the finder has handled it and `done`
    // holds. The finder reads one message after the other: once it has read a note sent
    // after the message, the message is handled.
    bool deliver(const nlohmann::json& message, const std::function<bool()>& done = [] { return true; })
    {
        const std::string note = nlohmann::json{{"note", ++notes}}.dump();
        server.send(message);
        server.sendText(note);
        return settle([&] { return systemLog.contains("OON: JSON Received: " + note) && done(); });
    }
    bool listed(const std::string& uuid)
    {
        loop.runPending();
        for (const auto& device : wrapper->rendererDevices()) {
            if (device->uuid() == uuid) return true;
        }
        return false;
    }
    // A player of session "S1" that answered with these properties.
    std::shared_ptr<OONDevice> player(const std::string& peer, const nlohmann::json& properties)
    {
        EXPECT_TRUE(deliver({{"PEER", {{"connection", peer}, {"roles", {"player"}}}}, {"SESSION_ID", "S1"}},
                            [&] { return finder->deviceForRemoteID(peer) != nullptr; }));
        const auto device = finder->deviceForRemoteID(peer);
        if (!device) return nullptr;
        EXPECT_TRUE(deliver({{"contenttype", "INFORESPONSE"}, {"peer", peer}, {"content", properties.dump()}},
                            [&] { return device->uuid() == properties.value("uuid", std::string("?")); }));
        return device;
    }

    platform::SystemLog::Capture systemLog;
    platform::VirtualMainLoop pacing;
    ScriptedStreamSource engine;
    platform::UserDefaults groupSettings{dir / "group.json"};
    std::shared_ptr<RelayRegistries> relayRegistries = std::make_shared<RelayRegistries>(features, fireTV, dial);
    FakeRelayServer server{serverOptions()};
    std::shared_ptr<OONFinder> finder;
    std::shared_ptr<WSServer> webSocketServer;
    int notes = 0;
};

} // namespace tavtest
