#pragma once

#include "platform/SerialQueue.h"

#include <boost/asio/ssl/verify_context.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// A secure websocket client (Boost.Beast over Asio SSL) for one connection to a "wss://"
// address: it opens once, sends texts in the order they are given, reads whole messages,
// and reports its opening, each text message, a failure and a close to its delegate on the
// serial queue it was given. It never reconnects.
//
// TLS: the peer's certificate chain is checked against the system's trust store (or the
// certificate authorities of `caFile`) and its name against the address's host; a peer that
// pins its own certificate gives `verify` instead. Nothing turns the checks off.
//
// Bounds: the opening (name lookup, connection, TLS and websocket handshakes) must end
// within `openTimeout`; a message is at most `maxMessageSize` bytes; a connection that stops
// answering pings is dropped as failed.
//
// Each client runs one I/O thread of its own. Pending operations keep it alive: a client
// lives until it fails, closes or is aborted. Every member may be called from any thread.
class KRVNWebSocketClient : public std::enable_shared_from_this<KRVNWebSocketClient> {
public:
    struct Options {
        std::string url;
        // A PEM file of certificate authorities trusted in place of the system's.
        std::optional<std::string> caFile;
        // Replaces the chain and host-name check (called on the client's I/O thread).
        std::function<bool(bool preverified, boost::asio::ssl::verify_context& context)> verify;
        std::chrono::milliseconds openTimeout{10000};
        size_t maxMessageSize = 4u * 1024u * 1024u;
    };

    // What the client reports, each on the client's serial queue, in the order it happened;
    // after a failure or a close nothing more is reported.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void webSocketDidOpen(const std::shared_ptr<KRVNWebSocketClient>& client) = 0;
        virtual void webSocketDidReceiveMessage(const std::shared_ptr<KRVNWebSocketClient>& client,
                                                const std::string& text) = 0;
        virtual void webSocketDidFail(const std::shared_ptr<KRVNWebSocketClient>& client, const std::string& error) = 0;
        virtual void webSocketDidClose(const std::shared_ptr<KRVNWebSocketClient>& client, int code,
                                       const std::string& reason, bool wasClean) = 0;
    };

    static std::shared_ptr<KRVNWebSocketClient> create(Options options, std::weak_ptr<Delegate> delegate,
                                                       std::shared_ptr<platform::SerialQueue> queue);
    ~KRVNWebSocketClient();
    KRVNWebSocketClient(const KRVNWebSocketClient&) = delete;
    KRVNWebSocketClient& operator=(const KRVNWebSocketClient&) = delete;

    // Starts the opening (once).
    void open();
    // Queues the text as one text message; false (nothing sent) when the websocket is not open.
    bool send(std::string text);
    // Closes with a normal close frame; the delegate hears the close.
    void close();
    // Drops the connection at once; the delegate hears of it as a failure, unless it was
    // told of the end already.
    void abort();

    bool isOpen() const { return state_.load() == State::Open; }
    const std::string& url() const { return options_.url; }

private:
    enum class State { Idle, Opening, Open, Closing, Ended };
    struct Connection;

    using Report = std::function<void(Delegate&, const std::shared_ptr<KRVNWebSocketClient>&)>;

    KRVNWebSocketClient(Options options, std::weak_ptr<Delegate> delegate, std::shared_ptr<platform::SerialQueue> queue);
    void connect();
    void handshake();
    void fail(const std::string& what, const boost::system::error_code& ec);
    void readNext();
    void writeNext();
    // Runs the report on the delegate's queue, after the client's earlier reports.
    void report(Report task);
    // The last report: a failure or a close, once.
    void reportEnd(Report task);

    const Options options_;
    std::weak_ptr<Delegate> delegate_;
    std::shared_ptr<platform::SerialQueue> queue_;
    std::atomic<State> state_{State::Idle};
    std::unique_ptr<Connection> connection_; // touched on the I/O thread only, after open()
    std::atomic<bool> endReported_{false};
};
