#pragma once

#include "KRVNCommon/KRVNPeerLimit.h"
#include "KRVNDLNA/upnp/NPT_HttpRequestHandler.h"
#include "KRVNDLNA/upnp/UPnPResult.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// A small HTTP/1.1 server for the UPnP runtime (the control point's event server): one
// request per connection, answered by the handler on the server's thread. Requests are
// bounded in head and body size and in time; connections beyond maxConnectionsPerPeer
// from one address, and beyond maxConnections of all peers (loopback: no bound), are
// closed at once, unless they come from a known device (Limits::isKnownHost), which is
// admitted beyond maxConnections, and beyond its own bound up to twice it (see
// KRVNPeerLimit): each connection serves one request, so none of the device's connections
// is closed to make room, not even one whose request has not been read yet. A handler
// that throws gets the request answered 500; the connection closes and gives its place
// back. A failed accept is tried again after a pause.
class KRVNAcceptLoop;

class PLT_HttpServer {
public:
    struct Limits {
        size_t maxConnections = 50;
        size_t maxConnectionsPerPeer = 16;
        size_t maxHeaderBytes = 8 * 1024;
        size_t maxBodyBytes = 64 * 1024;
        std::chrono::milliseconds requestTimeout{10'000};
        std::string bindAddress = "0.0.0.0"; // all local IPv4 addresses
        // Whether the address is a device's that the server is to hear (asked only when a
        // bound is reached, on the server's thread); none: every peer is a stranger.
        std::function<bool(const std::string& host)> isKnownHost;
    };

    // Listens on all local IPv4 addresses on a port picked at random from the range.
    PLT_HttpServer(NPT_HttpRequestHandler* handler, uint16_t firstPort, uint16_t lastPort);
    PLT_HttpServer(NPT_HttpRequestHandler* handler, uint16_t firstPort, uint16_t lastPort, Limits limits);
    ~PLT_HttpServer();
    PLT_HttpServer(const PLT_HttpServer&) = delete;
    PLT_HttpServer& operator=(const PLT_HttpServer&) = delete;

    // Binds and starts the server thread. 0, or NPT_FAILURE when no port could be bound.
    NPT_Result Start();
    // Closes the listener and every connection and joins the thread.
    void Stop();
    uint16_t GetPort() const { return port_.load(); }
    size_t ActiveConnections() const { return active_ ? active_->load() : 0; }

private:
    class Session;
    void accepted(boost::asio::ip::tcp::socket socket);

    NPT_HttpRequestHandler* handler_;
    uint16_t firstPort_;
    uint16_t lastPort_;
    Limits limits_;
    boost::asio::io_context io_;
    std::shared_ptr<KRVNAcceptLoop> acceptLoop_;
    std::unique_ptr<KRVNPeerLimit> peerLimit_;
    std::thread thread_;
    std::atomic<uint16_t> port_{0};
    std::shared_ptr<std::atomic<size_t>> active_;
};
