#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

class KRVNWebSocket;
class KRVNWebSocketServer;

// The opening request of a websocket, as the server's delegate sees it before accepting.
struct KRVNWebSocketRequest {
    std::string target;
    std::string hostField;
    std::string origin;
    std::string peerAddress;
    uint16_t peerPort = 0;
    bool peerIsLoopback = false;
};

// What a KRVNWebSocketServer reports. Every operation runs on the main loop except the
// question whether to accept a websocket, which the server asks on its own I/O thread
// while the handshake waits for the answer. A report of a server or websocket that the
// delegate has already let go of may still arrive; the delegate tells them apart by the
// objects passed.
class KRVNWebSocketServerDelegate {
public:
    using Server = std::shared_ptr<KRVNWebSocketServer>;
    using WebSocket = std::shared_ptr<KRVNWebSocket>;

    virtual ~KRVNWebSocketServerDelegate() = default;

    virtual void serverDidStart(const Server& server) = 0;
    virtual void serverDidStop(const Server& server) = 0;
    // The server could not listen, or stopped listening because of the error.
    virtual void server(const Server& server, const boost::system::error_code& didFailWithError) = 0;
    // I/O thread. False refuses the websocket (its request gets 403).
    virtual bool server(const Server& server, const KRVNWebSocketRequest& acceptWebSocketWithRequest) = 0;
    virtual void server(const Server& server, const WebSocket& webSocketDidOpen) = 0;
    // A whole message; `isText` false for a binary one.
    virtual void server(const Server& server, const WebSocket& webSocket, const std::string& didReceiveMessage,
                        bool isText) = 0;
    virtual void server(const Server& server, const WebSocket& webSocket,
                        const boost::system::error_code& didFailWithError) = 0;
    virtual void server(const Server& server, const WebSocket& webSocket, int didCloseWithCode,
                        const std::string& reason, bool wasClean) = 0;
};
