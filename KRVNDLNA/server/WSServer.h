#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNDLNA/server/KRVNWebSocketServerDelegate.h"
#include "platform/NotificationCenter.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class KRVNWebSocket;
class KRVNWebSocketServer;
class WSReceiverDevice;
class WSReceiverRegistry;

// The websocket server that our receiver applications on Fire TV, Samsung and LG
// televisions connect back to. It listens on all interfaces on the first free port from
// 9001 to 9010 and starts again from 9001 when the LAN address changes; it posts
// "WSServerStarted" whenever it listens, answers "__ping__" with "__pong__", and routes
// every JSON status ({"uuid", "host", "message"}) to the device it speaks for, through the
// finders the drivers register in the WSReceiverRegistry. The drivers send their
// instructions on the websocket of their own television (socketForHost).
//
// Who may speak: a websocket is accepted only from loopback and from the address of a
// device the device layer knows, it belongs to the television at its peer address, and
// its messages reach only that television's device (a device whose host or alternate host
// is the peer address; loopback peers may speak for any device).
//
// Threads: the library reports on the main loop, so routing and the report flags change
// there; an address change stops and starts the library server on the thread that reports
// it. The drivers may read the properties from any thread.
class WSServer : public KRVNWebSocketServerDelegate, public std::enable_shared_from_this<WSServer> {
public:
    static constexpr int32_t kMinPort = 9001;
    static constexpr int32_t kMaxPort = 9010;
    static constexpr const char* kStartedNotification = KRVNNotificationNames::kWSServerStarted;

    struct Options {
        int32_t minPort = kMinPort;
        int32_t maxPort = kMaxPort;
        // The address to listen on; empty: all interfaces.
        std::string bindAddress;
        // Whether loopback peers are taken as this machine's own programs (tests turn it
        // off to play televisions on loopback addresses).
        bool trustLoopback = true;
        // Null: the process's registry.
        std::shared_ptr<WSReceiverRegistry> registry;
        // The LAN address; null: KRVNNetworking's.
        std::function<std::optional<std::string>()> lanAddress;
    };

    // The one server of the process, created (and started once an address is known) on
    // first use.
    static const std::shared_ptr<WSServer>& sharedInstance();
    // A server of its own (tests); it starts once an address is known.
    static std::shared_ptr<WSServer> create(Options options);
    ~WSServer() override;
    WSServer(const WSServer&) = delete;
    WSServer& operator=(const WSServer&) = delete;

    // Makes a library server on `port` for all interfaces (or the bind address) and starts it.
    void start();
    // Stops the library server; tells a current Samsung device playing through its
    // receiver application that the socket closed.
    void stop();
    // Stops, and starts again on the same port once the stop is reported.
    void restartServer();
    void handleFail(const boost::system::error_code& error);

    // "ws://<address>:<port>".
    std::string serverURL() const;
    // The newest open websocket of the current renderer's device (from its host or its
    // alternate host); none when that device has none open.
    std::shared_ptr<KRVNWebSocket> socket() const;
    // The newest open websocket from that address; none when there is none.
    std::shared_ptr<KRVNWebSocket> socketForHost(const std::string& host) const;
    // The newest open websocket of the device (its host, else its alternate host).
    std::shared_ptr<KRVNWebSocket> socketForDevice(const WSReceiverDevice& device) const;
    // Sends the text on the device's own websocket; false when it has none open.
    bool sendToDevice(const WSReceiverDevice& device, const std::string& text) const;
    bool started() const { return started_.load(); }
    bool connectionEstablished() const { return connectionEstablished_.load(); }
    bool restartOnFail() const { return restartOnFail_.load(); }
    bool startAfterStop() const { return startAfterStop_.load(); }
    int32_t port() const { return port_.load(); }
    int32_t minPort() const { return options_.minPort; }
    int32_t maxPort() const { return options_.maxPort; }
    // (Spelled as the drivers know it.) The LAN address the server is announced under.
    std::string ipadress() const;
    std::shared_ptr<KRVNWebSocketServer> server() const;

    // On "KRVNNetworkingWiFiIPAddressChangedNotification": follows the new LAN address.
    void didReceiveNotification(const platform::Notification& notification);
    void _updateServerURLWithIPAddress(const std::optional<std::string>& address);

    // The application information a Fire TV receiver is sent: "deviceType" and
    // "orientation" from the user defaults, "ABTestScenario" as a number.
    static nlohmann::json appInformation();

    // The library's reports (main loop) and its question (its I/O thread).
    void serverDidStart(const Server& server) override;
    void serverDidStop(const Server& server) override;
    void server(const Server& server, const boost::system::error_code& didFailWithError) override;
    bool server(const Server& server, const KRVNWebSocketRequest& acceptWebSocketWithRequest) override;
    void server(const Server& server, const WebSocket& webSocketDidOpen) override;
    void server(const Server& server, const WebSocket& webSocket, const std::string& didReceiveMessage,
                bool isText) override;
    void server(const Server& server, const WebSocket& webSocket,
                const boost::system::error_code& didFailWithError) override;
    void server(const Server& server, const WebSocket& webSocket, int didCloseWithCode, const std::string& reason,
                bool wasClean) override;

private:
    explicit WSServer(Options options);
    void init();
    bool isCurrentServer(const Server& server) const;
    void routeMessage(const WebSocket& webSocket, const std::string& text);
    // Whether a message on the websocket may reach the device.
    bool maySpeakFor(const KRVNWebSocket& webSocket, const WSReceiverDevice& device) const;
    std::optional<std::string> currentLANAddress() const;

    Options options_;
    std::shared_ptr<WSReceiverRegistry> registry_;
    std::atomic<bool> connectionEstablished_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> restartOnFail_{false};
    std::atomic<bool> startAfterStop_{false};
    std::atomic<int32_t> port_;

    mutable std::mutex mutex_; // server_, ipadress_ and the websockets
    std::shared_ptr<KRVNWebSocketServer> server_;
    std::string ipadress_;
    // Open websockets by identifier, in the order they opened.
    std::map<uint64_t, std::shared_ptr<KRVNWebSocket>> webSockets_;
};
