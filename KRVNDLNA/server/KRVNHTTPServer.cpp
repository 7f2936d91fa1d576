/*
 * Runs an HTTP server on its own I/O threads. start finds a port, publishes the URL and hands the
 * acceptor to an accept loop; accepted admits or refuses a socket and lists it as a connection;
 * the route handlers turn a URI into a response, null meaning 404; connectionDidDie takes an ended
 * connection off the list. stop takes all this down and may be followed by another start. Separate
 * mutexes serialise start and stop, guard the settings that may change while running, guard the
 * connection list and count the running threads.
 */
#include "KRVNDLNA/server/KRVNHTTPServer.h"

#include "KRVNDLNA/server/KRVNListeningSocket.h"

#include "KRVNCommon/KRVNAcceptLoop.h"
#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNIOLoop.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNCommon/KRVNNotifications.h"
#include "KRVNDLNA/server/HLSm3u8Proxy.h"
#include "KRVNDLNA/server/KRVNCCHLSProxyResponse.h"
#include "KRVNDLNA/server/KRVNCMAFResponse.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHLSClientResponse.h"
#include "KRVNDLNA/server/KRVNHLSWrapperResponse.h"
#include "KRVNDLNA/server/KRVNHLSHandler.h"
#include "KRVNDLNA/server/KRVNHTTPConnection.h"
#include "KRVNDLNA/server/KRVNHTTPDeviceDirectory.h"
#include "KRVNDLNA/server/KRVNCapabilitiesHeaderPolicy.h"
#include "KRVNDLNA/server/KRVNHTTPHeaderPolicy.h"
#include "KRVNDLNA/server/KRVNPingResponse.h"
#include "KRVNDLNA/server/KRVNScreenClientResponse.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KorvaneTVDelegate.h"
#include "platform/AppDelegate.h"
#include "platform/Bundle.h"
#include "platform/DescriptorLimit.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <filesystem>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// Splits a path after resolving "." and ".." as text, without touching the disk. The empty part
// that a trailing slash leaves is dropped, so "/srv/media/" and "/srv/media" both give "/", "srv",
// "media".
std::vector<std::string> components(const fs::path& path)
{
    std::vector<std::string> parts;
    for (const auto& part : path.lexically_normal()) {
        if (!part.empty()) {
            parts.push_back(part.string());
        }
    }
    return parts;
}

// The components of `path` below `folder`, or none when it is not inside it.
std::optional<std::vector<std::string>> below(const std::vector<std::string>& path, const std::vector<std::string>& folder)
{
    // Whole components are compared, not characters: "/srv/media2/a" is not below "/srv/media",
    // though the text begins alike.
    if (path.size() < folder.size()) {
        return std::nullopt;
    }
    for (size_t i = 0; i < folder.size(); ++i) {
        if (path[i] != folder[i]) {
            return std::nullopt;
        }
    }
    return std::vector<std::string>(path.begin() + static_cast<std::ptrdiff_t>(folder.size()), path.end());
}

// The last path component of a request URI: the context id of the stream routes.
std::string contextIDOfURI(const std::string& uri)
{
    // "/hls/abc/?x=1" is cut to "/hls/abc/", then to "/hls/abc", and gives "abc". Without any
    // slash rfind answers npos, and npos + 1 is 0, so the whole text is the id.
    std::string id = uri.substr(0, uri.find_first_of("?#"));
    while (!id.empty() && id.back() == '/') {
        id.pop_back();
    }
    return id.substr(id.rfind('/') + 1);
}

} // namespace

KRVNHTTPServer::KRVNHTTPServer() : KRVNHTTPServer(Options()) {}

// options_ is declared before the members that read it here and so is initialised first; moving
// its declaration below them would make them read an unbuilt object. The client and handler
// pointers are not owned and must outlive the server.
KRVNHTTPServer::KRVNHTTPServer(Options options)
    : options_(std::move(options)),
      hlsClient_(options_.hlsClient ? options_.hlsClient : &KRVNHLSClient::sharedClient()),
      hlsHandler_(options_.hlsHandler ? options_.hlsHandler : &KRVNHLSHandler::defaultHLSHandler()),
      delegate_(options_.delegate), features_(options_.features),
      headerPolicy_(options_.headerPolicy ? options_.headerPolicy : std::make_shared<KRVNCapabilitiesHeaderPolicy>()),
      devices_(options_.devices ? options_.devices : std::make_shared<KRVNHTTPDeviceDirectory>())
{
    if (options_.documentRoot.empty()) {
        documentRoot_ = platform::AppDelegate::httpServerRootDirectory().value_or(std::string());
    } else {
        documentRoot_ = options_.documentRoot;
    }
    // With no thread nothing would run the context, and connections would be neither accepted nor
    // read.
    if (options_.ioThreads == 0) {
        options_.ioThreads = 1;
    }
    installBuiltInRoutes();
}

KRVNHTTPServer::~KRVNHTTPServer()
{
    // The provider that start installs captures this, and stop leaves it in place, so it has to be
    // removed here.
    HLSm3u8Proxy::removeServerURLProvider(this);
    stop();
    // stop returns early after a failed start, which has already registered the observer; this
    // call removes it in that case too.
    KRVNNotifications::UnregisterObserver(this);
}

// Fills in handlers for prefixes the route table already lists, so their order of testing stays
// the table's. The lambdas that capture this do not keep the server alive.
void KRVNHTTPServer::installBuiltInRoutes()
{
    routes_.setHandler("/ping", [](const std::shared_ptr<KRVNHTTPConnection>& connection, const std::string&,
                                   const std::string&) -> std::shared_ptr<KRVNHTTPResponse> {
        return KRVNPingResponse::initForConnection(connection, false);
    });
    routes_.setHandler("/mirror", [this](const std::shared_ptr<KRVNHTTPConnection>& connection,
                                         const std::string& method, const std::string& uri) {
        return mirrorRoute(connection, method, uri);
    });
    routes_.setHandler("/hls/", [this](const std::shared_ptr<KRVNHTTPConnection>& connection,
                                       const std::string& method, const std::string& uri) {
        return hlsRoute(connection, method, uri, false);
    });
    routes_.setHandler("/hls_native/", [this](const std::shared_ptr<KRVNHTTPConnection>& connection,
                                              const std::string& method, const std::string& uri) {
        return hlsRoute(connection, method, uri, true);
    });
    routes_.setHandler("/hlswrapper/", [](const std::shared_ptr<KRVNHTTPConnection>& connection, const std::string&,
                                          const std::string& uri) -> std::shared_ptr<KRVNHTTPResponse> {
        return KRVNCCHLSProxyResponse::initWithEncodedURL(uri, connection, false);
    });
    routes_.setHandler("/thinstream", [this](const std::shared_ptr<KRVNHTTPConnection>& connection,
                                             const std::string&, const std::string& uri) {
        return hlsHandler_->segmentResponseForURI(connection, uri);
    });
    routes_.setHandler("/korvane_streaming", [this](const std::shared_ptr<KRVNHTTPConnection>& connection,
                                                    const std::string&, const std::string&) {
        return hlsHandler_->playlistResponseForConnection(connection);
    });
    // Framed CMAF for the receiver applications; "chunked" anywhere in the URI asks for
    // the continuous form.
    routes_.setHandler("/spiegel", [](const std::shared_ptr<KRVNHTTPConnection>& connection, const std::string&,
                                      const std::string& uri) -> std::shared_ptr<KRVNHTTPResponse> {
        return KRVNCMAFResponse::initForConnection(connection, uri.find("chunked") != std::string::npos);
    });
}

std::shared_ptr<KRVNHTTPResponse> KRVNHTTPServer::hlsRoute(const std::shared_ptr<KRVNHTTPConnection>& connection,
                                                           const std::string& method, const std::string& uri,
                                                           bool native)
{
    // Only the id goes on to the response. The lookup here serves to answer 404 before a response
    // object is made for an unknown context.
    const std::string id = contextIDOfURI(uri);
    if (!hlsClient_->contextWithID(id)) {
        KRVNLog(this, "WARNING: no stream context {}; answering 404", id);
        return nullptr;
    }
    if (native) {
        return KRVNHLSWrapperResponse::initWithClientContextID(id, connection, true);
    }
    return KRVNHLSClientResponse::initWithClientContextID(id, connection, method != "HEAD");
}

std::shared_ptr<KRVNHTTPResponse> KRVNHTTPServer::mirrorRoute(const std::shared_ptr<KRVNHTTPConnection>& connection,
                                                              const std::string& method, const std::string& uri)
{
    if (auto* host = delegate()) {
        // The host's answer has three outcomes. None means it has no opinion and the context
        // lookup below decides; true asks it for the response; false, or true with a null
        // response, ends in null without trying the contexts.
        if (auto wants = host->willRespondWithResponse(uri)) {
            if (*wants) {
                if (auto response = host->responseForPath(uri, connection, method != "HEAD")) {
                    return response;
                }
            }
            // The host decided against answering: the plain file rule applies (a stream
            // path names no file, so this is a 404 in practice).
            return nullptr;
        }
    }
    const std::string id = contextIDOfURI(uri);
    if (!hlsClient_->contextWithID(id)) {
        KRVNLog(this, "WARNING: no stream context {}; answering 404", id);
        return nullptr;
    }
    return KRVNScreenClientResponse::initWithClientContextID(id, connection, method != "HEAD");
}

// Brings the parts up in the order they depend on each other: port, URL, work guard, peer bounds,
// accept loop, threads, and accepting last. When already running it changes nothing and answers
// true.
bool KRVNHTTPServer::start(std::string* error)
{
    std::lock_guard lifecycle(lifecycleMutex_);
    if (running_.load()) {
        return true;
    }
    KRVNLog(this, "Webserver startstop: Start");
    port_.store(options_.firstPort);
    KRVNNotifications::RegisterObserver(this, KRVNNetworking::kWiFiIPAddressChangedNotification,
                                        [this](const platform::Notification& n) { didReceiveNotification(n); });
    // This first URL carries the first port of the range. If 8080 is taken and 8081 is bound, the
    // second call below changes it from ":8080" to ":8081".
    _updateServerURLWithIPAddress(currentLANAddress());

    context_ = std::make_shared<asio::io_context>();
    bool started = false;
    uint32_t port = options_.firstPort;
    // With a first port of 0 the range is 0 to 0, so the system is asked once and not again for
    // ports 1, 2 and on.
    const uint32_t last = options_.firstPort == 0 ? 0 : options_.lastPort;
    // The counter is wider than a port: after 65535 it reaches 65536 and the loop ends, where 16
    // bits would wrap to 0 and go on.
    for (; port <= last && !started; ++port) {
        started = listenOn(static_cast<uint16_t>(port), error);
        if (started) {
            break;
        }
    }
    if (!started) {
        port_.store(static_cast<uint16_t>(std::min<uint32_t>(port, 65535)));
        KRVNLog(this, "ERROR: no free port from {} to {}", options_.firstPort, options_.lastPort);
        // A null context tells stop there is nothing to take down, and leaves the way free for
        // another start.
        context_.reset();
        return false;
    }
    // Read back from the socket, because for port 0 only the system knows the number.
    port_.store(acceptor_->local_endpoint().port());
    _updateServerURLWithIPAddress(currentLANAddress());
    // Set before accepting begins, since accepted drops sockets while this is false.
    running_.store(true);
    // Remote HLS URLs handed to receivers are wrapped into URLs of this server.
    HLSm3u8Proxy::setServerURLProvider(this, [this] { return serverURL(); });
    // Keeps the context from running out of work. The threads start before the accept loop does,
    // and without this guard they could find nothing to do and end at once.
    work_.emplace(context_->get_executor());
    KRVNPeerLimit::Bounds bounds;
    bounds.perPeer = options_.connectionsPerPeer;
    bounds.inAll = options_.connectionsInAll;
    // A descriptor limit of 1024 gives min(256, 256) = 256 connections; a limit of 512 gives 128.
    if (bounds.inAll == 0) {
        bounds.inAll = std::min<uint64_t>(kConnectionsInAll, platform::DescriptorLimit::softLimit() / 4);
    }
    peerLimit_ = std::make_unique<KRVNPeerLimit>("the HTTP server", bounds);
    // The loop takes over the socket, leaving acceptor_ a moved-from shell. The executor lambda
    // holds the context unowned, so stop drops the loop before its own reference to the context.
    acceptLoop_ = KRVNAcceptLoop::make(
        std::move(*acceptor_), [context = context_.get()] { return asio::any_io_executor(asio::make_strand(*context)); },
        [this](tcp::socket socket) { accepted(std::move(socket)); }, "connections");
    acceptor_.reset();
    // Set to the full count before any thread exists. If the threads counted themselves in, a
    // quick stop could see 0 and take them for ended.
    runningThreads_ = options_.ioThreads;
    for (size_t i = 0; i < options_.ioThreads; ++i) {
        // Each thread holds its own reference to the context, so the context outlasts its run.
        threads_.emplace_back([this, context = context_] {
            pthread_setname_np(pthread_self(), "KRVNHTTPServer");
            KRVNIOLoop::run(*context, "KRVNHTTPServer");
            std::lock_guard lock(threadsMutex_);
            --runningThreads_;
            threadsEnded_.notify_all();
        });
    }
    // Last, so that the peer bounds and the threads exist when the first socket arrives.
    acceptLoop_->start();
    KRVNLog(this, "HTTP Server started on port {}", port_.load());
    return true;
}

// Tries one port. The acceptor is kept only on success, so a failed attempt leaves no socket
// behind. error is written on failure and not cleared on success: after 8080 fails and 8081 works
// it still holds text, so the return value decides.
bool KRVNHTTPServer::listenOn(uint16_t port, std::string* error)
{
    boost::system::error_code ec;
    auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(*context_));
    if (!KRVNListeningSocket::listen(*acceptor, options_.bindAddress, port, ec)) {
        if (error) {
            *error = ec.message();
        }
        return false;
    }
    acceptor_ = std::move(acceptor);
    return true;
}

void KRVNHTTPServer::accepted(tcp::socket socket)
{
    // A socket that arrives during a stop is closed as it goes out of scope.
    if (!running_.load()) {
        return;
    }
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) {
        return; // gone already
    }
    const std::string host = KRVNPeerLimit::plain(peer.address()).to_string();
    std::optional<KRVNPeerLimit::Ticket> place;
    // An own address gets a default ticket that the peer limit did not issue; others must be
    // admitted, and an empty place means refusal.
    if (isOwnAddress(host)) {
        // This computer's own programs through its LAN address (the service manager's
        // check that the server answers among them) are as unbounded as loopback.
        place.emplace();
    } else {
        place = peerLimit_->admit(peer.address(), [this, host] { return isKnownDeviceHost(host); });
    }
    if (!place) {
        KRVNPeerLimit::refuse(socket);
        return;
    }
    auto connection = std::make_shared<KRVNHTTPConnection>(*this, std::move(socket), context_);
    // The ticket moves into the connection, which holds the place from here on.
    connection->holdPlace(std::move(*place));
    {
        // Listed before it starts, so that even a connection that ends at once is found by
        // connectionDidDie.
        std::lock_guard lock(connectionsMutex_);
        connections_.insert(connection);
    }
    if (options_.connectionPublished) {
        options_.connectionPublished(connection);
    }
    connection->start();
}

bool KRVNHTTPServer::isKnownDeviceHost(const std::string& host) const
{
    const auto known = devices();
    return known && known->rendererDeviceWithHost(host) != nullptr;
}

bool KRVNHTTPServer::isOwnAddress(const std::string& host) const
{
    // Comparing with an optional that holds nothing gives false, so no host counts as own while
    // the LAN address is unknown.
    return !host.empty() && host == currentLANAddress();
}

uint64_t KRVNHTTPServer::failedAccepts() const
{
    // The loop exists only between start and stop; outside that the count reads 0.
    return acceptLoop_ ? acceptLoop_->failedAccepts() : 0;
}

// Ends accepting first, then the connections, then the threads, and frees the context last. It
// joins the I/O threads, so it must not be called from one of them, for instance from a route
// handler.
void KRVNHTTPServer::stop()
{
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!context_) {
        return;
    }
    KRVNLog(this, "Webserver startstop: stop");
    KRVNNotifications::UnregisterObserver(this);
    KRVNLog(this, "HTTP Server stopped!!");
    running_.store(false);
    if (acceptLoop_) {
        acceptLoop_->close();
    }
    // Works on a copy. An ending connection calls connectionDidDie, which takes connectionsMutex_,
    // so stopping them under that lock could deadlock. The copy also keeps them alive meanwhile.
    std::vector<std::shared_ptr<KRVNHTTPConnection>> open;
    {
        std::lock_guard lock(connectionsMutex_);
        open.assign(connections_.begin(), connections_.end());
    }
    for (const auto& connection : open) {
        connection->stop();
    }
    // Without the guard the context runs dry once the last connection's handlers are done, and the
    // threads return by themselves.
    work_.reset();
    {
        // The block ends before the joins because each thread takes this mutex on its way out;
        // holding it while joining would deadlock. After three seconds the context is stopped, and
        // handlers still waiting are not run.
        std::unique_lock lock(threadsMutex_);
        if (!threadsEnded_.wait_for(lock, std::chrono::seconds(3), [this] { return runningThreads_ == 0; })) {
            KRVNLog(this, "WARNING: connections did not end in time; stopping the server's threads");
            context_->stop();
        }
    }
    for (auto& thread : threads_) {
        thread.join();
    }
    threads_.clear();
    // No thread runs the context now: closed here also when its threads were stopped
    // before they got to it.
    acceptLoop_->closeNow();
    acceptLoop_.reset();
    {
        std::lock_guard lock(connectionsMutex_);
        // Drops the references to connections whose ending did not get to run because the context
        // was stopped.
        connections_.clear();
    }
    context_.reset();
}

std::optional<std::string> KRVNHTTPServer::currentLANAddress() const
{
    if (options_.lanAddress) {
        return options_.lanAddress();
    }
    return KRVNNetworking::instance().wifiIPAddress();
}

void KRVNHTTPServer::_updateServerURLWithIPAddress(const std::optional<std::string>& address)
{
    // Losing the address keeps the last URL rather than clearing it, so serverURL goes on
    // answering through a network gap.
    if (!address || address->empty()) {
        return;
    }
    const std::string url = "http://" + *address + ":" + std::to_string(port_.load());
    std::lock_guard lock(settingsMutex_);
    if (serverURL_ != url) {
        serverURL_ = url;
        KRVNLog(this, "Server URL is now {}", url);
    }
}

std::optional<std::string> KRVNHTTPServer::serverURL() const
{
    std::lock_guard lock(settingsMutex_);
    return serverURL_;
}

void KRVNHTTPServer::didReceiveNotification(const platform::Notification& notification)
{
    if (notification.name == KRVNNetworking::kWiFiIPAddressChangedNotification) {
        // The address is asked for afresh, not taken from the notification.
        _updateServerURLWithIPAddress(currentLANAddress());
    }
}

// Works on the text of the path alone, so a URL says nothing about whether the file exists.
std::optional<std::string> KRVNHTTPServer::URLForLocalPath(const std::string& path) const
{
    const fs::path candidate(path);
    if (!candidate.is_absolute()) {
        return std::nullopt;
    }
    const auto url = serverURL();
    if (!url) {
        return std::nullopt;
    }
    const auto parts = components(candidate);
    for (const auto& part : parts) {
        if (part == "..") {
            return std::nullopt;
        }
    }
    auto join = [](const std::vector<std::string>& items) {
        std::string out;
        for (const auto& item : items) {
            out += "/" + item;
        }
        return out;
    };
    // With the root "/srv/media", the path "/srv/media/a/b.mp4" leaves "a" and "b.mp4" and gives
    // the server URL plus "/a/b.mp4". The document root is tried first, so it wins where the
    // resources folder lies inside it.
    if (auto rest = below(parts, components(documentRoot()))) {
        return *url + URLPathEncode(join(*rest));
    }
    if (auto rest = below(parts, components(platform::Bundle::resourcesDirectory()))) {
        return *url + "/_bundle" + URLPathEncode(join(*rest));
    }
    return std::nullopt;
}

std::string KRVNHTTPServer::documentRoot() const
{
    std::lock_guard lock(settingsMutex_);
    return documentRoot_;
}

void KRVNHTTPServer::setDocumentRoot(const std::string& documentRoot)
{
    // Normalised for the test only: "/srv/.." becomes "/" and is refused. The path is stored as
    // given, and on refusal the earlier root stays in force.
    const fs::path root = fs::path(documentRoot).lexically_normal();
    if (documentRoot.empty() || root == root.root_path()) {
        // The whole file system is never published.
        KRVNLog(this, "WARNING: refusing \"{}\" as document root", documentRoot);
        return;
    }
    std::lock_guard lock(settingsMutex_);
    documentRoot_ = documentRoot;
}

std::optional<std::string> KRVNHTTPServer::publishFile(const std::string& path)
{
    // Checked before publishing, so a call made too early enters nothing in the published files.
    const auto url = serverURL();
    if (!url) {
        return std::nullopt;
    }
    const auto uriPath = publishedFiles_.publish(path);
    if (!uriPath) {
        KRVNLog(this, "WARNING: cannot publish {}: no such file", path);
        return std::nullopt;
    }
    return *url + URLPathEncode(*uriPath);
}

std::shared_ptr<FeatureProtocol> KRVNHTTPServer::features() const
{
    // The caller gets its own reference, so an object in use survives being replaced by the
    // setter. The policy and the device directory are handed out likewise.
    std::lock_guard lock(settingsMutex_);
    return features_;
}

void KRVNHTTPServer::setFeatures(std::shared_ptr<FeatureProtocol> features)
{
    std::lock_guard lock(settingsMutex_);
    features_ = std::move(features);
}

std::shared_ptr<KRVNHTTPHeaderPolicy> KRVNHTTPServer::headerPolicy() const
{
    std::lock_guard lock(settingsMutex_);
    return headerPolicy_;
}

void KRVNHTTPServer::setHeaderPolicy(std::shared_ptr<KRVNHTTPHeaderPolicy> policy)
{
    std::lock_guard lock(settingsMutex_);
    // Null restores the default, so callers of headerPolicy can rely on an object being there.
    headerPolicy_ = policy ? std::move(policy) : std::make_shared<KRVNCapabilitiesHeaderPolicy>();
}

std::shared_ptr<KRVNHTTPDeviceDirectory> KRVNHTTPServer::devices() const
{
    std::lock_guard lock(settingsMutex_);
    return devices_;
}

void KRVNHTTPServer::setDevices(std::shared_ptr<KRVNHTTPDeviceDirectory> devices)
{
    std::lock_guard lock(settingsMutex_);
    devices_ = devices ? std::move(devices) : std::make_shared<KRVNHTTPDeviceDirectory>();
}

size_t KRVNHTTPServer::connectionCount() const
{
    std::lock_guard lock(connectionsMutex_);
    return connections_.size();
}

uint64_t KRVNHTTPServer::bufferedBytes() const
{
    // The connections are queried under the list's lock, so their bufferedBytes must not call back
    // into anything here that takes it.
    std::lock_guard lock(connectionsMutex_);
    uint64_t total = 0;
    for (const auto& connection : connections_) {
        total += connection->bufferedBytes();
    }
    return total;
}

bool KRVNHTTPServer::peerHeardWithin(const std::string& host, std::chrono::milliseconds within) const
{
    std::lock_guard lock(connectionsMutex_);
    // One matching connection is enough. The host must equal peerAddress as text, and a connection
    // with no time of hearing yet does not count.
    return std::any_of(connections_.begin(), connections_.end(), [&](const auto& connection) {
        if (connection->peerAddress() != host) {
            return false;
        }
        const auto heard = connection->sinceHeardFromPeer();
        return heard && *heard <= within;
    });
}

void KRVNHTTPServer::connectionDidDie(KRVNHTTPConnection* connection)
{
    std::shared_ptr<KRVNHTTPConnection> removed; // released outside the lock
    bool none = false;
    {
        std::lock_guard lock(connectionsMutex_);
        // The set is ordered by shared pointers and the caller has only a raw one, so the list is
        // searched through.
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (it->get() == connection) {
                removed = *it;
                connections_.erase(it);
                // Decided under the same lock as the removal: when two last connections end
                // together, the first sees one left and the second sees none, so one notification
                // goes out, not two or zero.
                none = connections_.empty();
                break;
            }
        }
    }
    // A second call for the same connection finds nothing and stops here.
    if (!removed || !none) {
        return;
    }
    const auto switches = features();
    // With this switch on, running out of connections is not reported as the end of playback.
    if (switches && switches->CHROMECAST_SUPPORT()) {
        return;
    }
    KRVNLog(this, "we now he zero connections");
    // Posted with the list's lock released, so an observer may call connectionCount or stop using
    // the server's list without waiting on this thread.
    platform::NotificationCenter::defaultCenter().post(
        platform::Notification{kDidStopPlayingContentNotification, nullptr, nlohmann::json()});
}
