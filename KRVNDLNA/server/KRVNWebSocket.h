#pragma once

#include "KRVNCommon/KRVNPeerLimit.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

class KRVNWebSocketServer;

// One websocket of a KRVNWebSocketServer: it reads the opening request, asks the server
// whether to accept it, completes the handshake and then reads whole messages and writes
// the texts it is given, one at a time, in order. Everything runs on its own strand;
// send and close may be called from any thread.
//
// Bounds: the opening request must come within 10 s (a receiver application sends it as
// soon as it has connected) and be at most 8 KiB, a message is
// at most 1 MiB, an idle connection is pinged and dropped when it stops answering, and at
// most 4 MiB of outgoing texts may wait for a slow reader (beyond that the websocket is
// dropped as failed).
class KRVNWebSocket : public std::enable_shared_from_this<KRVNWebSocket> {
public:
    using tcp = boost::asio::ip::tcp;

    static constexpr size_t kMaxRequestSize = 8 * 1024;
    static constexpr size_t kMaxMessageSize = 1024 * 1024;
    static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
    static constexpr std::chrono::seconds kHandshakeTimeout{10};
    static constexpr std::chrono::seconds kCloseTimeout{2};

    // The socket must have been accepted on a strand of its own.
    KRVNWebSocket(std::weak_ptr<KRVNWebSocketServer> server, tcp::socket socket);
    ~KRVNWebSocket();
    KRVNWebSocket(const KRVNWebSocket&) = delete;
    KRVNWebSocket& operator=(const KRVNWebSocket&) = delete;

    void start();
    // The websocket's place among its peer's connections, freed when it ends.
    void holdPlace(KRVNPeerLimit::Ticket place) { place_ = std::move(place); }
    // Sends the text as one text message; dropped when the websocket is not open.
    void send(std::string text);
    // Closes with a normal close frame (the peer gets kCloseTimeout to answer).
    void close();
    // Closes the connection at once, without a close frame.
    void abort();

    bool isOpen() const { return open_.load(); }
    uint64_t identifier() const { return identifier_; }
    const std::string& peerAddress() const { return peerAddress_; }
    uint16_t peerPort() const { return peerPort_; }
    bool peerIsLoopback() const { return peerIsLoopback_; }

private:
    void onRequest(boost::system::error_code ec);
    void refuse(boost::beast::http::status status);
    void readMessage();
    void onMessage(boost::system::error_code ec);
    void writeNext();
    void finish();

    std::weak_ptr<KRVNWebSocketServer> server_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> refusal_;
    std::deque<std::string> outbox_;
    size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    bool finished_ = false;
    std::atomic<bool> open_{false};
    const uint64_t identifier_;
    std::string peerAddress_;
    uint16_t peerPort_ = 0;
    bool peerIsLoopback_ = false;
    KRVNPeerLimit::Ticket place_;
};
