#pragma once

#include "KRVNDLNA/receivers/samsung-lg/LGSRWebSocketDelegate.h"
#include "platform/MainLoop.h"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The secure websocket to an LG webOS television's second-screen interface
// (wss://<host>:3001). TLS 1.2 or later; the television's certificate is its own
// self-signed one, so no chain is checked: instead a caller that paired before gives the
// fingerprint it pinned, and a television showing another certificate is refused before
// a byte of the protocol is sent. Right after the handshakes the socket sends the
// protocol's hello (id 1) itself, before the delegate hears of the opening.
//
// The network work runs on an io_context thread; the delegate hears everything on the
// main loop. Held by shared_ptr; after close() the delegate hears nothing more.
class LGSRWebSocket : public std::enable_shared_from_this<LGSRWebSocket> {
public:
    struct Options {
        std::string host;
        uint16_t port = 3001;
        nlohmann::json hello;                   // the hello message sent after the handshakes
        std::optional<std::string> pinnedFingerprint; // refuse any other certificate
        platform::MainLoop* loop = nullptr;     // default: the process's main loop
        boost::asio::io_context* io = nullptr;  // default: the device layer's network thread
        std::chrono::milliseconds openTimeout{10'000};
        size_t maxMessageBytes = 1u << 20;
    };

    static std::shared_ptr<LGSRWebSocket> initWithOptions(Options options);
    ~LGSRWebSocket();
    LGSRWebSocket(const LGSRWebSocket&) = delete;
    LGSRWebSocket& operator=(const LGSRWebSocket&) = delete;

    void setDelegate(std::weak_ptr<LGSRWebSocketDelegate> delegate);
    // Connects; the outcome comes as webSocketDidOpen or webSocketDidFailWithError.
    void open();
    // Sends one text frame (dropped while not open).
    void send(const std::string& text);
    void close();

    const std::string& url() const { return url_; }
    // The fingerprint of the certificate of this connection ("" before the TLS handshake).
    std::string certificateFingerprint() const;
    // The last opening failed because the certificate differs from the pinned one.
    bool refusedCertificate() const { return refusedCertificate_.load(); }

private:
    struct Connection;
    explicit LGSRWebSocket(Options options);

    void fail(const std::string& error);
    bool ended() const; // io thread
    void startWriting();
    void readNext();
    template <class Event>
    void toDelegate(Event event);

    Options options_;
    std::string url_;
    platform::MainLoop& loop_;
    boost::asio::io_context& io_;
    std::unique_ptr<Connection> connection_; // touched on the io thread only
    std::atomic<bool> closed_{false};
    std::atomic<bool> refusedCertificate_{false};
    mutable std::mutex mutex_;
    std::weak_ptr<LGSRWebSocketDelegate> delegate_;
    std::string fingerprint_;
};
