#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNCommon/KRVNPeerLimit.h"
#include "KRVNDLNA/server/KRVNHTTPRouteTable.h"
#include "KRVNDLNA/server/KRVNPublishedFiles.h"
#include "platform/NotificationCenter.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class FeatureProtocol;
class KorvaneTVDelegate;
class KRVNAcceptLoop;
class KRVNHLSClient;
class KRVNHLSHandler;
class KRVNHTTPConnection;
class KRVNHTTPDeviceDirectory;
class KRVNHTTPHeaderPolicy;

// The device layer's local HTTP server, from which televisions, receiver applications and
// players pull the live streams and local files. It listens on all interfaces on the
// first free port from 8080 to 8090 and publishes "http://<LAN address>:<port>" as its
// URL, following the LAN address as it changes.
//
// Peers are bounded: a connection that sends no complete request head within the header
// timeout is closed, and so is a kept-alive one that waits longer than the idle timeout
// for its next request; one address holds at most `connectionsPerPeer` connections, and
// beyond `connectionsInAll` only known televisions get one (see KRVNPeerLimit); loopback
// and this computer's LAN address are not bounded. A known television is never refused
// for its own count: at its bound its kept-alive connection idle longest makes room (one
// that has not had its first request read never does), and with none idle it gets
// connections beyond the bound, up to twice it. A response that
// a peer other than a known television or this computer stops reading is closed after the
// stall timeout. A failed accept (no descriptor left) is tried again after a pause, never
// ends the server.
//
// Threads: the server runs its own I/O threads; every connection works on a strand of
// its own, so no connection waits for another. Reads that may block (the engine's
// stream pulls) run on the stream contexts' pull threads, never on the I/O threads.
class KRVNHTTPServer {
public:
    static constexpr uint16_t kFirstPort = 8080;
    static constexpr uint16_t kLastPort = 8090;
    static constexpr const char* kDidStopPlayingContentNotification = KRVNNotificationNames::kKRVNDidStopPlayingContent;
    // A television sends its request head in one piece as soon as it has connected; ten
    // seconds leave room for a loaded TV and a few TCP retransmissions on Wi-Fi (1, 2 and
    // 4 s), and hold a silent connection a sixth as long as nginx's 60 s, which waits for
    // clients on the internet's slow links: this server serves the local network only.
    static constexpr std::chrono::milliseconds kHeaderTimeout{10'000};
    // Between requests: nginx's keep-alive time. A TV that reads a file in ranges pauses
    // between them while its buffer is full; a closed connection costs it a new one.
    static constexpr std::chrono::milliseconds kIdleTimeout{75'000};
    // A response whose socket takes no byte for this long, to a peer that is neither a
    // known television nor this computer: the peer has stopped reading and holds a place
    // for nothing. Thrice the head timeout: TCP's retransmissions over a bad Wi-Fi link
    // (1 + 2 + 4 + 8 + 16 s) fit within it, and a stalled stranger holds its place half a
    // minute at most. A television's paused stream is never cut by it.
    static constexpr std::chrono::milliseconds kStalledResponseTimeout{30'000};
    static constexpr size_t kConnectionsPerPeer = 32;
    // At most this many connections of all peers but loopback, and at most a quarter of
    // the descriptor limit, before only known televisions get further ones.
    static constexpr size_t kConnectionsInAll = 256;

    struct Options {
        // The ports tried, in order. A first port of 0 lets the system choose one (tests).
        uint16_t firstPort = kFirstPort;
        uint16_t lastPort = kLastPort;
        // The address to listen on; empty: all interfaces.
        std::string bindAddress;
        // Files are served from inside this folder; empty: the application's "MediaFiles".
        std::string documentRoot;
        // The host application's delegate (not owned) and the feature switches; both may be null.
        KorvaneTVDelegate* delegate = nullptr;
        std::shared_ptr<FeatureProtocol> features;
        // Per-television header decisions and the known devices; defaults when null.
        std::shared_ptr<KRVNHTTPHeaderPolicy> headerPolicy;
        std::shared_ptr<KRVNHTTPDeviceDirectory> devices;
        // The stream-context registry; null: the process's.
        KRVNHLSClient* hlsClient = nullptr;
        // The live segmenter behind "/korvane_streaming" and "/thinstream"; null: the process's.
        KRVNHLSHandler* hlsHandler = nullptr;
        // The LAN address; empty: KRVNNetworking's.
        std::function<std::optional<std::string>()> lanAddress;
        size_t ioThreads = 2;
        std::chrono::milliseconds headerTimeout = kHeaderTimeout;
        std::chrono::milliseconds idleTimeout = kIdleTimeout;
        std::chrono::milliseconds stalledResponseTimeout = kStalledResponseTimeout;
        size_t connectionsPerPeer = kConnectionsPerPeer;
        // 0: kConnectionsInAll, or a quarter of the descriptor limit when that is less.
        size_t connectionsInAll = 0;
        // Called on the accepting thread as soon as a connection is in the server's list,
        // where a stop can reach it, and before it starts reading (tests).
        std::function<void(const std::shared_ptr<KRVNHTTPConnection>&)> connectionPublished;
    };

    KRVNHTTPServer();
    explicit KRVNHTTPServer(Options options);
    // Stops the server and removes it as observer of all notifications.
    ~KRVNHTTPServer();
    KRVNHTTPServer(const KRVNHTTPServer&) = delete;
    KRVNHTTPServer& operator=(const KRVNHTTPServer&) = delete;

    // Starts listening on the first free port of the range; true once it listens. On
    // failure the error text of the last attempt goes to `error` when given.
    bool start(std::string* error = nullptr);
    // Closes the listening socket and every connection and ends the I/O threads.
    void stop();
    bool isRunning() const { return running_.load(); }

    // "http://<LAN address>:<port>", none until an address is known.
    std::optional<std::string> serverURL() const;
    uint16_t port() const { return port_.load(); }
    // The URL under which a local file is answered: inside the document root, or inside
    // the application's resources (under "/_bundle"); none for other and relative paths.
    std::optional<std::string> URLForLocalPath(const std::string& path) const;
    // On "KRVNNetworkingWiFiIPAddressChangedNotification" the URL follows the new address.
    void didReceiveNotification(const platform::Notification& notification);

    std::string documentRoot() const;
    void setDocumentRoot(const std::string& documentRoot);
    // Publishes one file outside the document root; the URL under which it is answered,
    // none before the server has a URL or when the path names no regular file.
    std::optional<std::string> publishFile(const std::string& path);
    const KRVNPublishedFiles& publishedFiles() const { return publishedFiles_; }

    KRVNHTTPRouteTable& routes() { return routes_; }
    KorvaneTVDelegate* delegate() const { return delegate_.load(); }
    void setDelegate(KorvaneTVDelegate* delegate) { delegate_.store(delegate); }
    std::shared_ptr<FeatureProtocol> features() const;
    void setFeatures(std::shared_ptr<FeatureProtocol> features);
    std::shared_ptr<KRVNHTTPHeaderPolicy> headerPolicy() const;
    void setHeaderPolicy(std::shared_ptr<KRVNHTTPHeaderPolicy> policy);
    std::shared_ptr<KRVNHTTPDeviceDirectory> devices() const;
    void setDevices(std::shared_ptr<KRVNHTTPDeviceDirectory> devices);
    KRVNHLSClient& hlsClient() const { return *hlsClient_; }
    KRVNHLSHandler& hlsHandler() const { return *hlsHandler_; }

    std::chrono::milliseconds headerTimeout() const { return options_.headerTimeout; }
    std::chrono::milliseconds idleTimeout() const { return options_.idleTimeout; }
    std::chrono::milliseconds stalledResponseTimeout() const { return options_.stalledResponseTimeout; }
    // Whether the address is a known television's (its host), or this computer's LAN address.
    bool isKnownDeviceHost(const std::string& host) const;
    bool isOwnAddress(const std::string& host) const;
    // The bounds on peers' connections while the server runs; none before.
    const KRVNPeerLimit* peerLimit() const { return peerLimit_.get(); }
    // Accepts that failed (no descriptor left, say) since the start.
    uint64_t failedAccepts() const;

    // Open connections, and the body bytes they hold in memory waiting for their sockets.
    size_t connectionCount() const;
    uint64_t bufferedBytes() const;
    // Whether the peer at that address was heard on a connection of ours within the last
    // `within`: it acknowledged bytes we sent it (a television that reads its stream), or sent
    // a request. Any thread.
    bool peerHeardWithin(const std::string& host, std::chrono::milliseconds within) const;

    // Called by a connection when it ends (on its strand).
    void connectionDidDie(KRVNHTTPConnection* connection);

private:
    void _updateServerURLWithIPAddress(const std::optional<std::string>& address);
    std::optional<std::string> currentLANAddress() const;
    bool listenOn(uint16_t port, std::string* error);
    void accepted(boost::asio::ip::tcp::socket socket);
    void installBuiltInRoutes();
    std::shared_ptr<class KRVNHTTPResponse> mirrorRoute(const std::shared_ptr<KRVNHTTPConnection>& connection,
                                                        const std::string& method, const std::string& uri);
    // "/hls/" (a context's HLS source as one stream) and "/hls_native/" (its playlist).
    std::shared_ptr<class KRVNHTTPResponse> hlsRoute(const std::shared_ptr<KRVNHTTPConnection>& connection,
                                                     const std::string& method, const std::string& uri, bool native);

    Options options_;
    KRVNHTTPRouteTable routes_;
    KRVNPublishedFiles publishedFiles_;
    KRVNHLSClient* hlsClient_;
    KRVNHLSHandler* hlsHandler_;
    std::atomic<KorvaneTVDelegate*> delegate_;
    mutable std::mutex settingsMutex_;
    std::string documentRoot_;
    std::shared_ptr<FeatureProtocol> features_;
    std::shared_ptr<KRVNHTTPHeaderPolicy> headerPolicy_;
    std::shared_ptr<KRVNHTTPDeviceDirectory> devices_;
    std::optional<std::string> serverURL_;

    std::atomic<uint16_t> port_{0};
    std::atomic<bool> running_{false};
    std::mutex lifecycleMutex_; // start and stop
    std::shared_ptr<boost::asio::io_context> context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::shared_ptr<KRVNAcceptLoop> acceptLoop_;
    std::unique_ptr<KRVNPeerLimit> peerLimit_;
    std::vector<std::thread> threads_;
    std::mutex threadsMutex_;
    std::condition_variable threadsEnded_;
    size_t runningThreads_ = 0;

    mutable std::mutex connectionsMutex_;
    std::set<std::shared_ptr<KRVNHTTPConnection>> connections_;
};
