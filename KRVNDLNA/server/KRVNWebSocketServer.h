#pragma once

#include "KRVNCommon/KRVNPeerLimit.h"
#include "KRVNDLNA/server/KRVNWebSocketServerDelegate.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class KRVNAcceptLoop;
class KRVNWebSocket;

// A websocket server on one port (Boost.Beast): it listens, asks its delegate whether to
// accept each websocket, and reports start, stop, failure and every websocket's opening,
// messages, failure and close to the delegate on the main loop (see
// KRVNWebSocketServerDelegate). Each server runs one I/O thread of its own; a server is
// started once and stopped once, and a new one is made for the next start. One peer
// address holds at most kConnectionsPerPeer connections (loopback: no bound); a failed
// accept is tried again after a pause.
class KRVNWebSocketServer : public std::enable_shared_from_this<KRVNWebSocketServer> {
public:
    using tcp = boost::asio::ip::tcp;

    static constexpr size_t kConnectionsPerPeer = 32;

    // `host` empty: all interfaces (IPv4 and IPv6); port 0: a port the system chooses.
    static std::shared_ptr<KRVNWebSocketServer> initWithHost(std::string host, uint16_t port,
                                                             std::weak_ptr<KRVNWebSocketServerDelegate> delegate);
    // Stops the server; waits for its I/O thread (at most the websockets' close time).
    ~KRVNWebSocketServer();
    KRVNWebSocketServer(const KRVNWebSocketServer&) = delete;
    KRVNWebSocketServer& operator=(const KRVNWebSocketServer&) = delete;

    // Listens; the delegate hears serverDidStart, or of the failure. Once only.
    void start();
    // Closes the listening socket and every websocket; the delegate hears serverDidStop
    // when the server had started. Any thread; harmless when repeated.
    void stop();

    bool isListening() const { return listening_.load(); }
    const std::string& host() const { return host_; }
    // The port asked for, or once listening the one bound.
    uint16_t port() const { return port_.load(); }
    // The websockets that are open now.
    std::vector<std::shared_ptr<KRVNWebSocket>> webSockets() const;

    // Called by the server's websockets on their strands.
    bool shouldAccept(const KRVNWebSocketRequest& request);
    void webSocketDidOpen(const std::shared_ptr<KRVNWebSocket>& webSocket);
    void webSocketDidReceiveMessage(const std::shared_ptr<KRVNWebSocket>& webSocket, std::string message, bool isText);
    void webSocketDidFail(const std::shared_ptr<KRVNWebSocket>& webSocket, boost::system::error_code error);
    void webSocketDidClose(const std::shared_ptr<KRVNWebSocket>& webSocket, int code, std::string reason, bool wasClean);

private:
    KRVNWebSocketServer(std::string host, uint16_t port, std::weak_ptr<KRVNWebSocketServerDelegate> delegate);
    bool listen(boost::system::error_code& ec);
    void accepted(tcp::socket socket);
    // Runs the report on the main loop with the delegate, when it is still there.
    void report(std::function<void(KRVNWebSocketServerDelegate&, const std::shared_ptr<KRVNWebSocketServer>&)> task);

    const std::string host_;
    std::atomic<uint16_t> port_;
    std::weak_ptr<KRVNWebSocketServerDelegate> delegate_;
    std::shared_ptr<boost::asio::io_context> context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::shared_ptr<KRVNAcceptLoop> acceptLoop_;
    KRVNPeerLimit peerLimit_{"the websocket server", {kConnectionsPerPeer, 0}};
    std::thread thread_;
    std::mutex lifecycleMutex_;
    bool started_ = false;
    bool stopped_ = false;
    std::atomic<bool> listening_{false};
    mutable std::mutex socketsMutex_;
    std::map<uint64_t, std::weak_ptr<KRVNWebSocket>> webSockets_;
};
