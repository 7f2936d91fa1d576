#pragma once

#include "KRVNCommon/KRVNPeerLimit.h"
#include "KRVNDLNA/server/KRVNHTTPMessageHead.h"
#include "KRVNDLNA/server/KRVNHTTPRequestHead.h"
#include "KRVNDLNA/server/KRVNHTTPResponse.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KRVNHTTPServer;

// One accepted TCP connection of the local HTTP server. It reads one request after
// another, asks the router for a response object, writes the head through the DLNA
// header step and then the body piece by piece: chunked, close-delimited, one byte range
// or several as a multipart answer. Everything runs on the connection's own strand.
//
// Back-pressure: a body piece is at most 512 KiB and the next one is asked for only when
// the previous one has gone to the socket, so a slow reader holds at most one piece here
// and throttles the pulls from the live sources.
class KRVNHTTPConnection : public std::enable_shared_from_this<KRVNHTTPConnection> {
public:
    using tcp = boost::asio::ip::tcp;
    // The socket's executor: a strand of the server's io_context made at accept time.
    using Strand = boost::asio::any_io_executor;

    static constexpr size_t kMaxPiece = 512 * 1024;
    // The kernel's send buffer for live streams (the kernel doubles it for its own use).
    static constexpr int kLiveSendBuffer = 128 * 1024;
    static constexpr std::chrono::seconds kHeadWriteTimeout{30};
    // How long a closing connection waits for the peer to close its side.
    static constexpr std::chrono::seconds kLingerTimeout{5};

    KRVNHTTPConnection(KRVNHTTPServer& server, tcp::socket socket, std::shared_ptr<boost::asio::io_context> context);
    ~KRVNHTTPConnection();
    KRVNHTTPConnection(const KRVNHTTPConnection&) = delete;
    KRVNHTTPConnection& operator=(const KRVNHTTPConnection&) = delete;

    // The socket must have been accepted on a strand of its own.
    // Takes the next number of the process's connection counter as sequence id and
    // starts reading requests. The first request head must be complete within the
    // server's header timeout from now; later ones may wait for the idle timeout before
    // their first byte, then have the header timeout for the rest. While a response is
    // being sent neither applies: a television's stream is never cut by them. A peer that
    // is neither a known device nor this computer loses the connection when its response
    // makes no progress (the socket takes none of its bytes) for the server's stall timeout.
    // While it waits for its next request after a complete response the connection is
    // idle for its place (holdPlace): a known device's newer connection may take that
    // place, and this one then closes. Before its first request has been read, and from
    // the first byte of each further one until its response is complete, it is not idle.
    void start();
    // The connection's place among its peer's connections, freed when it closes; with it
    // the step that closes the connection when a newer one takes the place. Called before
    // the connection is published in the server's list (where a stop reaches it) and
    // before start.
    void holdPlace(KRVNPeerLimit::Ticket place);

    std::string sequenceID() const;
    void setSequenceID(const std::string& sequenceID);
    bool isDead() const { return dead_.load(); }
    void setIsDead(bool dead);
    // The URI of the current (or last) request.
    std::string path() const;
    // Marks the connection dead; the socket closes in stop/teardown.
    void die();
    // Ends the connection: the socket is closed on the connection's strand. Any thread.
    void stop();
    // The response has data again; the connection asks it on its strand. Any thread.
    void responseHasAvailableData(const KRVNHTTPResponse* response);

    std::string peerAddress() const { return peerAddress_; }
    uint16_t peerPort() const { return peerPort_; }
    bool peerIsLoopback() const { return peerIsLoopback_; }
    // Body bytes held here for the socket.
    uint64_t bufferedBytes() const { return buffered_.load(); }
    // How long ago the peer was last heard on this connection, as the kernel counts it: its
    // last segment (acknowledging what we sent, or carrying a request). Bytes our send buffer
    // takes say nothing of the peer: a peer that lost its power keeps none of them. None once
    // the connection is closed. Any thread.
    std::optional<std::chrono::milliseconds> sinceHeardFromPeer() const;
    KRVNHTTPServer& server() const { return server_; }

    // The "Date" header value.
    static std::string dateAsString(std::chrono::system_clock::time_point date);

    // Router: the response for a request, or null (404). On the strand.
    std::shared_ptr<KRVNHTTPResponse> httpResponseForMethod(const std::string& method, const std::string& URI);
    // Header step applied to every response head before it is written. On the strand.
    void preprocessResponse(KRVNHTTPMessageHead& head, const KRVNHTTPResponse& response, bool multipart);

    // What the header step writes as "Content-type" and "contentFeatures.dlna.org"; the
    // routes set them. They stay from one request to the next on the connection.
    void setContentType(std::optional<std::string> contentType) { contentType_ = std::move(contentType); }
    const std::optional<std::string>& contentType() const { return contentType_; }
    void setContentFeatures(std::optional<std::string> features) { contentFeatures_ = std::move(features); }
    const std::optional<std::string>& contentFeatures() const { return contentFeatures_; }
    // The request being answered; null between requests.
    const KRVNHTTPRequestHead* currentRequest() const { return request_ ? &*request_ : nullptr; }

private:
    struct Segment {
        std::string literal; // bytes of our own (multipart part heads)
        bool fromResponse = false;
        bool wholeBody = false; // the response until it is done
        uint64_t offset = 0;
        uint64_t length = 0;
        uint64_t sent = 0;
    };

    // What a connection waits for when its deadline passes.
    enum class Wait { Head, NextRequest, Write, Stall, Linger };

    void readRequest();
    void waitForNextRequest();
    void readHead();
    void onRead(boost::system::error_code ec);
    void handleRequest();
    void sendSimple(int status, bool closeAfter);
    void beginResponse(std::shared_ptr<KRVNHTTPResponse> response);
    std::shared_ptr<KRVNHTTPResponse> defaultRoute(const std::string& method, const std::string& uri);
    void writeHead(std::string head, bool headOnly);
    void pump();
    void writeBody(std::vector<uint8_t> data, bool lastPiece);
    void endBody();
    void finishResponse();
    void lingerThenClose();
    void close();
    void armDeadline(std::chrono::steady_clock::duration limit, Wait wait);
    void cancelDeadline();
    void logPrefixed(const std::string& text) const;
    // Marks the wait for the next request after a complete response; false when the
    // place was taken meanwhile (the connection is then closed).
    bool setWaitingForRequest(bool waiting);
    // Runs a step on the strand; a step that throws closes the connection.
    template <typename Step>
    void guarded(Step&& step);
    void failed(const std::string& what);
    // Whether the peer's stalled responses are held without a time limit.
    bool holdsStalledResponses() const;
    void armStallDeadline(std::chrono::steady_clock::duration limit);

    KRVNHTTPServer& server_;
    std::shared_ptr<boost::asio::io_context> context_; // outlives the socket
    Strand strand_;
    tcp::socket socket_;
    boost::asio::steady_timer deadline_;
    uint64_t deadlineArmed_ = 0;
    boost::beast::flat_buffer buffer_;
    std::optional<KRVNHTTPRequestHead::Parser> parser_;
    std::optional<KRVNHTTPRequestHead> request_;

    // The texts read from other threads, and dead_ with posting; the socket is read from other
    // threads under it while dead_ is not set (close() sets it before closing the socket).
    mutable std::mutex stateMutex_;
    std::string sequenceID_;
    std::string path_;
    std::atomic<bool> dead_{false};
    bool closed_ = false;
    bool answeredOne_ = false; // a request was read; the next one may wait idle first
    KRVNPeerLimit::Ticket place_;

    std::string peerAddress_;
    uint16_t peerPort_ = 0;
    bool peerIsLoopback_ = false;

    std::optional<std::string> contentType_;
    std::optional<std::string> contentFeatures_;

    // The response being sent.
    std::shared_ptr<KRVNHTTPResponse> response_;
    std::vector<Segment> plan_;
    size_t planIndex_ = 0;
    bool chunked_ = false;
    bool closeAtEnd_ = false;
    bool writing_ = false;
    bool waitingForData_ = false;
    bool waitingForHead_ = false; // the response delays its head
    std::vector<uint8_t> pending_; // the piece being written
    bool stallExempt_ = false;     // the peer's responses may stall without a time limit
    std::chrono::steady_clock::time_point lastProgress_; // the socket last took bytes of the body
    size_t progressMark_ = 0;      // bytes of the piece written when last seen
    std::string chunkHead_;
    std::atomic<uint64_t> buffered_{0};
};
