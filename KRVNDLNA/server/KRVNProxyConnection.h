#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNCommon/KRVNPeerLimit.h"
#include "KRVNDLNA/server/KRVNProxyDataChunk.h"
#include "KRVNDLNA/server/KRVNProxyRemoteRequest.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class KRVNProxyContext;
class KRVNProxyService;

// One television request to the media proxy. It reads the request head, maps its path
// to the remote URL, forwards the request (with a fixed user agent), turns the remote
// response head into one for the television with the DLNA fields of the requesting
// renderer, and relays the body through a queue of chunks, one write at a time. It
// measures both directions every tick, restarts a silent download, stops the download
// when the television reads too slowly (and resumes it with a byte range), understands
// Shoutcast answers, and closes itself when the response is complete or has failed.
// Each connection serves exactly one request.
//
// Threads: all state of a connection (television socket, remote request, timers, queue
// and counters) lives on the connection's own strand; the public calls that other
// threads make either post there or read values kept for them under a lock.
class KRVNProxyConnection : public std::enable_shared_from_this<KRVNProxyConnection> {
public:
    using tcp = boost::asio::ip::tcp;
    using Bytes = std::vector<uint8_t>;
    using Fields = std::vector<std::pair<std::string, std::string>>;

    static constexpr const char* kConnectionStartedNotification = KRVNNotificationNames::kKRVNProxyConnectionStartedNotification;
    static constexpr const char* kUserAgent = "AppleCoreMedia/1.0.0.9A334 (iPad; U; CPU OS 5_0 like Mac OS X; en_us)";
    static constexpr size_t kRequestHeadLimit = 16 * 1024;

    // Timing and bounds; the defaults are the product's, tests shorten the times.
    struct Settings {
        std::chrono::milliseconds requestReadTimeout{1000};
        std::chrono::milliseconds firstTick{5000};
        std::chrono::milliseconds tick{2000};
        // Silence of the remote server that fails a request.
        std::chrono::milliseconds remoteTimeout{10000};
        // Queued body bytes above which the download stops, and below which it resumes.
        uint64_t throttleAbove = 8u * 1024u * 1024u;
        uint64_t resumeBelow = 1u * 1024u * 1024u;
        int retries = 3;
        int maxRedirects = 10;
    };

    // The 11-byte ID3v2 tag sent ahead of Shoutcast audio.
    static const Bytes& dummyID3v2Header();
    // Whether the URL's text ends with ";" and the default Shoutcast file name.
    static bool isShoutcastURL(const std::string& url);
    // A first chunk starting "ICY " holds a Shoutcast head: answers the head (through the
    // blank line, or the whole chunk when the head does not end in it) and the rest.
    static std::optional<std::pair<Bytes, Bytes>> tryExtractShoutcastResponseFromChunk(const Bytes& chunk);
    // Reads a "Range" field: the first byte into `position`, the last into `rangeTo`
    // (a side that is no number leaves its value). False when the unit is not bytes.
    static bool parseRange(const std::string& field, uint64_t& position, uint64_t& rangeTo);
    // The remote URL of a scheme-form path ("/http/host:port/a/b.mp4;p?q"); none when the
    // path is no such form or its scheme is not http or https.
    static std::optional<std::string> remoteURLForSchemePath(const std::string& target);

    // The socket must have been accepted on a strand of its own; the service and the
    // TLS context outlive the connection.
    KRVNProxyConnection(tcp::socket socket, KRVNProxyService& proxyService, boost::asio::ssl::context& tls,
                        Settings settings);
    ~KRVNProxyConnection();
    KRVNProxyConnection(const KRVNProxyConnection&) = delete;
    KRVNProxyConnection& operator=(const KRVNProxyConnection&) = delete;

    // Starts reading the request; true. Any thread.
    bool open();
    // The connection's place among its peer's connections, freed when it closes. Its one
    // request makes it never idle for the place: it is never closed for a newer connection
    // of the same television (which is admitted beyond the bound instead, see
    // KRVNPeerLimit). Called before the connection is published in the service's list.
    void holdPlace(KRVNPeerLimit::Ticket place) { place_ = std::move(place); }
    // Ends the connection at once (on its strand). Any thread.
    void close();
    // Records the reason and asks the service to close this connection. On the strand.
    void closeWithReason(const std::string& reason);
    // Close once everything queued has been written. On the strand.
    void setShouldCloseWithReason(const std::string& reason);
    void setClosureReason(const std::string& reason) { closureReason_ = reason; }

    // The television's IP address.
    const std::string& requestingHost() const { return requestingHost_; }
    // The service's base URL when the connection opened ("http://<address>:<port>").
    std::string proxyURL() const;
    void setProxyURL(std::string proxyURL);
    // The request target as the television sent it, and its path alone.
    std::string reqURL() const;
    std::string reqPath() const;
    KRVNProxyService& proxyService() const { return proxyService_; }
    // "[KRVNProxyConnection 0x…] (pos=<file position>)".
    std::string description() const;

    // Body bytes waiting for the television (queued and being written), and written.
    uint64_t bufferedBytes() const { return bufferedBytes_.load(); }
    uint64_t totalBytesSent() const { return totalBytesSentShared_.load(); }
    bool isClosed() const { return closedShared_.load(); }

private:
    struct RemoteRequest {
        std::string url;
        std::string method;
        Fields fields;
        void setField(const std::string& name, const std::string& value);
        void removeField(const std::string& name);
    };

    void readRequestHead();
    void parseRequest(const std::string& head);
    void drainTelevisionInput();
    void openConnectionForHTTPMessage(const std::string& method, const std::string& target, Fields fields);
    std::optional<std::string> URLFromProxyPath(const std::string& target);
    RemoteRequest URLRequestWithURL(const std::string& url, Fields fields, const std::string& method) const;
    void openConnectionWithRequest(const RemoteRequest& request);
    void startRemote(const RemoteRequest& request);
    std::string rangeForCurrentRequest() const;
    void resumeExternalConnection();
    void restartConnection();
    void closeConnectionToExternalServer();

    void didReceiveResponse(const KRVNProxyRemoteRequest::Response& response);
    bool followRedirect(const KRVNProxyRemoteRequest::Response& response);
    bool checkContinuation(const KRVNProxyRemoteRequest::Response& response);
    std::string createResponseHead(const KRVNProxyRemoteRequest::Response& response);
    void didReceiveData(Bytes data);
    void didFinishLoading();
    void didFailWithError(const std::string& error, bool timedOut);

    void sendResponseWithCode(int code);
    void enqueueDataChunk(KRVNProxyDataChunk chunk, bool startSending = true);
    void sendDataToRequester();
    void didWrite(boost::system::error_code ec);
    void socketDidDisconnect(const boost::system::error_code& ec);

    void setupTimer();
    void armTimer(std::chrono::milliseconds delay);
    void _measureConnectionSpeed();
    void setLocalConnectionStalled(bool stalled);
    void setInternetConnectionStalled(bool stalled);
    void closeOnStrand();
    void logPrefixed(const std::string& text) const;
    // Runs a step on the strand; a step that throws closes the connection (and gives its
    // place back).
    template <typename Step>
    void guarded(Step&& step);
    void failed(const std::string& what);

    KRVNProxyService& proxyService_;
    boost::asio::ssl::context& tls_;
    const Settings settings_;
    // Keeps the I/O context alive while the socket and timers exist: a connection handed
    // out with a notification may be released after its service is gone.
    std::shared_ptr<boost::asio::io_context> ioContext_;
    tcp::socket socket_;
    boost::asio::any_io_executor strand_;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer readDeadline_;
    std::string requestingHost_;
    std::string headBuffer_;
    std::vector<uint8_t> drainBuffer_;

    // Read by other threads.
    mutable std::mutex sharedMutex_;
    std::string proxyURL_;
    std::string reqURL_;
    std::atomic<uint64_t> bufferedBytes_{0};
    std::atomic<uint64_t> totalBytesSentShared_{0};
    std::atomic<uint64_t> filePositionShared_{0};
    std::atomic<bool> closedShared_{false};
    KRVNPeerLimit::Ticket place_;

    // The remote side.
    std::shared_ptr<KRVNProxyRemoteRequest> urlConnection_;
    RemoteRequest urlRequest_;          // as last opened
    RemoteRequest effectiveURLRequest_; // as sent, after redirects
    int redirects_ = 0;
    std::shared_ptr<KRVNProxyContext> context_;
    bool shoutcast_ = false;
    bool remoteHasLength_ = false;
    // Of the current opening: whether it continues a response already sent, where the
    // body then had to continue, and bytes of its answer still to be skipped.
    bool reopening_ = false;
    bool firstDataOfOpening_ = true;
    uint64_t skipBytes_ = 0;

    // The television side.
    std::deque<KRVNProxyDataChunk> dataChunks_;
    std::optional<KRVNProxyDataChunk> currentDataChunk_;
    std::string response_; // the head prepared for the first body bytes
    bool responsePrepared_ = false;
    std::string httpMethod_;
    int retryCounter_ = 0;
    int noTransferCounter_ = 0;
    uint64_t totalBytesSent_ = 0;
    uint64_t bytesCurrentlyEnqueued_ = 0;
    uint64_t sentBytesCounter_ = 0;
    uint64_t receivedBytesCounter_ = 0;
    uint64_t filePosition_ = 0;
    uint64_t rangeTo_ = 0;
    bool responseSent_ = false;
    bool throttling_ = false;
    bool useIcyProtocol_ = false;
    bool localConnectionStalledWarningShown_ = false;
    bool internetConnectionStalledWarningShown_ = false;
    bool shouldCloseConnection_ = false;
    bool didFinishLoading_ = false;
    bool closeRequested_ = false;
    bool closed_ = false;
    std::string closureReason_;
};
