#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNCommon/KRVNWebSocketClient.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONCMAFStreamer.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDeviceDelegate.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KorvaneTVDelegate;
class KRVNRendererDevice;
class OONDevice;
class OONSendGate;
namespace platform {
class MainLoop;
class SerialQueue;
class UserDefaults;
} // namespace platform

// The relay client: one secure websocket to the maker's relay service, through which the
// device layer reaches players (receiver applications on televisions) that need not be on
// the local network. It joins sessions by id, learns which players are in them, turns each
// into a relay device (OONDevice, kind 7) that it offers to the renderer list when the
// player is not local, and sends every relay message of the device layer: the devices'
// commands, their streamers' pieces, and the connect requests of the Fire TV and LG devices
// found through it.
//
// The connection: opened at creation and again by stopAll(), never on its own. Its
// reports, and with them all parsing of what the service sends, run on the serial queue
// "queue_identifier". Sends pass one send gate per connection: they wait (at most
// `sendOpenWait`) until the connection opens and leave one at a time in the order they
// came; after a failure or a close they fail at once. The relay's address is the setting
// "relayServiceAddress" (wss only; certificate and host name are checked).
//
// Sessions joined by the application are recorded under "ONN.sessions" in the app-group
// settings, which the start clears; an extension joins the recorded ones again at start.
//
// The devices are kept by the player's connection id under the finder's own lock; the
// renderer list is changed on the main loop while the calling thread waits.
class OONFinder : public OONDeviceDelegate,
                  public KRVNWebSocketClient::Delegate,
                  public std::enable_shared_from_this<OONFinder> {
public:
    using Device = std::shared_ptr<OONDevice>;
    using Renderer = std::shared_ptr<KRVNRendererDevice>;

    static constexpr const char* kRelayServiceKey = KRVNSettingsKeys::kRelayServiceAddress;
    static constexpr const char* kDefaultRelayService = "wss://relay.korvanetv.com";
    static constexpr const char* kSessionsKey = KRVNSettingsKeys::kRelaySessions;
    static constexpr const char* kQueueLabel = "queue_identifier";
    static constexpr const char* kFireTVModelName = "KorvaneTV FireTV DLNA DMR";
    static constexpr std::chrono::seconds kSendOpenWait{10};

    struct Options {
        // The relay's secure websocket address; the setting (else the default) when empty.
        std::string relayAddress;
        // Certificate authorities trusted in place of the system's (tests).
        std::optional<std::string> caFile;
        // The app-group settings (the suite named by "SettingsGroupID" when null).
        platform::UserDefaults* sharedSettings = nullptr;
        // The device layer's extension mode, read once at creation (off when empty).
        std::function<bool()> isExtension;
        // The device layer's delegate, which the streamers read the stream from.
        std::function<KorvaneTVDelegate*()> streamSource;
        // Where the streamers' pacing timers run (a loop of the relay's own when null).
        platform::MainLoop* pacingLoop = nullptr;
        std::chrono::milliseconds sendOpenWait = kSendOpenWait;
        std::chrono::milliseconds openTimeout{10000};
        size_t streamQueueBound = OONCMAFStreamer::kDefaultQueueBound;
    };

    // The process's relay client, made on first use with the options set before.
    static std::shared_ptr<OONFinder> onlyInstance();
    static void setOnlyInstanceOptions(Options options);
    static Options onlyInstanceOptions();
    // A relay client of its own (tests); it opens its connection at once.
    static std::shared_ptr<OONFinder> create(Options options);
    ~OONFinder() override;
    OONFinder(const OONFinder&) = delete;
    OONFinder& operator=(const OONFinder&) = delete;

    // --- Sessions ---
    void connectToDeviceWithSessionID(const std::string& sessionID);
    void requestNearbySessionsIDs();

    // --- Sending (OONDeviceDelegate) ---
    bool sendMesageDict(const nlohmann::json& message) override;

    // --- Devices ---
    // Offers the recorded players that are not local to the renderer list again.
    void reloadDevices();
    void playMedia(const std::string& url, const std::string& contentType, const Renderer& onDevice);
    void pauseMediaOnDevice(const Renderer& device);
    void resumeMediaOnDevice(const Renderer& device);
    void seekMedia(uint64_t seconds, const Renderer& onDevice);
    void stopMediaOnDevice(const Renderer& device);
    void getPositionFromDevice(const Renderer& device);
    // Closes the connection, forgets every player and opens a new connection.
    void stopAll();
    void onStop() {}

    Device deviceForRemoteID(const std::string& remoteID) const;
    Device deviceWithUUID(const std::optional<std::string>& uuid) const;
    Device deviceWithProxyID(const std::string& proxyID) const;
    Device deviceWithSessionID(const std::string& sessionID) const;
    std::vector<Device> devices() const;
    bool isExtension() const { return isExtension_; }
    // Senders that wait for the connection to open now.
    size_t sendersWaiting() const;
    platform::UserDefaults& sharedSettings() const;

    // --- The connection's reports (its queue) ---
    void webSocketDidOpen(const std::shared_ptr<KRVNWebSocketClient>& client) override;
    void webSocketDidReceiveMessage(const std::shared_ptr<KRVNWebSocketClient>& client,
                                    const std::string& text) override;
    void webSocketDidFail(const std::shared_ptr<KRVNWebSocketClient>& client, const std::string& error) override;
    void webSocketDidClose(const std::shared_ptr<KRVNWebSocketClient>& client, int code, const std::string& reason,
                           bool wasClean) override;
    // A text message of the current connection (what webSocketDidReceiveMessage hands on):
    // a JSON message of the relay is acted on, any other text is logged.
    void processStringMessage(const std::string& text);

private:
    struct Connection {
        std::shared_ptr<KRVNWebSocketClient> socket;
        std::shared_ptr<OONSendGate> sem;
        bool dropLogged = false; // a send turned away by the ended connection was logged
    };

    explicit OONFinder(Options options);
    void start();
    void setupInitialConnection();
    void disconnectWS();
    bool isCurrent(const std::shared_ptr<KRVNWebSocketClient>& client) const;
    std::string relayAddress() const;

    void clearPreviousSessionIDs();
    void connectToPreviousSessions();
    void rememberSessionID(const std::string& sessionID);
    bool sendMessageString(const std::string& text);

    void parseReceivedData(const nlohmann::json& message);
    Device makeDevice(const std::string& remoteID, const std::string& sessionID);
    void foundNewDevice(const Device& device);
    void lostDevice(const Device& device);
    void addMediaRenderer(const Device& device);
    void removeMediaRenderer(const Device& device);
    // The recorded device of a device of the renderer list (by uuid).
    Device recordedDeviceFor(const Renderer& device) const;

    const Options options_;
    bool isExtension_ = false;
    std::shared_ptr<platform::SerialQueue> queue_;
    std::unique_ptr<platform::SerialQueue> workQueue_;

    mutable std::mutex connectionMutex_;
    std::shared_ptr<Connection> connection_;

    mutable std::recursive_mutex devicesMutex_;
    std::map<std::string, Device> OONDevices_;
};
