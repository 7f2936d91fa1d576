#pragma once

#include "KRVNCommon/KRVNPeerLimit.h"
#include "KRVNDLNA/server/KRVNProxyConnection.h"
#include "platform/NotificationCenter.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class KRVNAcceptLoop;
class KRVNMediaItem;
class KRVNProxyContext;
class KRVNProxyTokenTable;

// The media proxy: a second, small HTTP listener through which a DLNA television plays a
// remote media item via this computer. The playback task asks for a context for the item
// (createContextForMediaItem), names the television that asks, and hands the television
// the context's proxy URL, "http://<LAN address>:<port>/proxy/<token>". Each connection
// a television opens becomes a KRVNProxyConnection.
//
// Only URLs the program registered are ever fetched: those of living contexts, and those
// handed out by mangledUrlForRealUrl; anything else answers 404, so the proxy is no
// open relay. Only http and https are fetched.
//
// Threads: the service runs its own I/O threads; each connection works on a strand of
// its own. The token table, the pool of contexts and the list of connections are safe
// to use from any thread.
class KRVNProxyService {
public:
    static constexpr uint16_t kFirstPort = 8081;
    static constexpr uint16_t kLastPort = 8090;
    // Contexts kept alive by the service, newest last.
    static constexpr size_t kPoolLimit = 20;
    // Connections open at once; a further one is answered 503 and closed, unless it comes
    // from a known television (one a living context was made for).
    static constexpr size_t kMaxConnections = 16;
    // Connections one peer address may hold (loopback: no bound): no single machine takes
    // all places; a further one is closed at once. A known television's is admitted
    // beyond the bound, up to twice it (see KRVNPeerLimit): a connection here serves one
    // request and never waits idle for another, so none of the television's connections
    // is closed to make room, not even one whose request has not been read yet.
    static constexpr size_t kConnectionsPerPeer = 8;
    // Scheme-form URLs remembered.
    static constexpr size_t kRegisteredURLLimit = 64;

    struct Options {
        // The ports tried, in order; a first port of 0 lets the system choose (tests).
        uint16_t firstPort = kFirstPort;
        uint16_t lastPort = kLastPort;
        // The address to listen on; empty: all interfaces.
        std::string bindAddress;
        // The LAN address; empty: KRVNNetworking's.
        std::function<std::optional<std::string>()> lanAddress;
        // A PEM file of certificate authorities trusted for https in place of the system's.
        std::optional<std::string> caFile;
        size_t ioThreads = 2;
        KRVNProxyConnection::Settings connection;
        // Called on the accepting thread as soon as a connection is in the service's
        // list, where a close can reach it, and before it opens (tests).
        std::function<void(const std::shared_ptr<KRVNProxyConnection>&)> connectionPublished;
    };

    KRVNProxyService();
    explicit KRVNProxyService(Options options);
    ~KRVNProxyService();
    KRVNProxyService(const KRVNProxyService&) = delete;
    KRVNProxyService& operator=(const KRVNProxyService&) = delete;

    // Binds the first free port of the range; answers whether the service runs.
    bool start();
    // Closes every connection, releases the listener and stops observing.
    void stop();
    bool running() const { return running_.load(); }
    // 8081 until a port is bound, then the bound port.
    uint16_t portNumber() const { return portNumber_.load(); }

    // The base URL "http://<address>:<port>"; none while no LAN address is known.
    std::optional<std::string> URLString() const;
    std::optional<std::string> URL() const { return URLString(); }
    void setIP(const std::optional<std::string>& IP);
    void setPortNumber(uint16_t port);
    void didReceiveNotification(const platform::Notification& notification);

    // A new context for the item, registered under its token (the MD5 of the item's URI
    // in hexadecimal, a dot and its file name's extension) with its proxy URL set. The
    // caller keeps its own reference; the pool keeps one of the newest 20.
    std::shared_ptr<KRVNProxyContext> createContextForMediaItem(const std::shared_ptr<KRVNMediaItem>& mediaItem);
    std::shared_ptr<KRVNProxyContext> contextForToken(const std::string& token) const;
    static std::string tokenForMediaItem(KRVNMediaItem& mediaItem);
    std::shared_ptr<KRVNProxyTokenTable> mappingDict() const { return mappingDict_; }

    // The scheme-form proxy URL of a remote http or https URL ("<base>/http/host/path"),
    // which the proxy then answers; the URL itself while the service does not run; none
    // for no URL, a URL without a scheme or one the proxy does not fetch.
    std::optional<std::string> mangledUrlForRealUrl(const std::optional<std::string>& realURL);
    // Whether a scheme-form request may fetch this URL.
    bool isRegisteredRemoteURL(const std::string& url) const;
    // Whether the address is that of a television a kept context was made for.
    bool isKnownHost(const std::string& host) const;

    void closeAllConnections();
    // Closes the connections that this television (its IP address) opened.
    void closeAllConnectionsFromHost(const std::string& host);
    void openProxyConnection(const std::shared_ptr<KRVNProxyConnection>& connection);
    void closeProxyConnection(KRVNProxyConnection* connection);

    size_t connectionCount() const;
    // The I/O context the connections run on.
    std::shared_ptr<boost::asio::io_context> ioContext() const { return context_; }
    // Body bytes all connections hold for their televisions.
    uint64_t bufferedBytes() const;
    // The largest bufferedBytes() any single connection reached (tests and benchmarks).
    uint64_t peakConnectionBufferedBytes() const { return peakBuffered_.load(); }
    void noteBufferedBytes(uint64_t bytes);

private:
    std::optional<std::string> currentLANAddress() const;
    bool listenOn(uint16_t port);
    void accepted(boost::asio::ip::tcp::socket socket);
    void refuse(boost::asio::ip::tcp::socket socket);

    Options options_;
    std::shared_ptr<KRVNProxyTokenTable> mappingDict_;
    boost::asio::ssl::context tls_;

    mutable std::mutex mutex_; // everything below that other threads reach
    std::optional<std::string> IP_;
    std::deque<std::shared_ptr<KRVNProxyContext>> proxyMappingPool_;
    std::deque<std::string> registeredURLs_;
    std::vector<std::shared_ptr<KRVNProxyConnection>> connections_;

    std::atomic<uint16_t> portNumber_{kFirstPort};
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> peakBuffered_{0};
    std::mutex lifecycleMutex_;
    std::shared_ptr<boost::asio::io_context> context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_; // until the accept loop takes it
    std::shared_ptr<KRVNAcceptLoop> acceptLoop_;
    KRVNPeerLimit peerLimit_{"the media proxy", {kConnectionsPerPeer, 0}};
    uint64_t refusedInARow_ = 0; // on the accept loop's executor
    std::vector<std::thread> threads_;
};
