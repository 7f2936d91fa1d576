/*
 * Runs the media proxy's listener and hands out the URLs that lead televisions to it. start()
 * binds a port and spawns threads for one io_context; accepted sockets pass the limits in
 * accepted() and become connections, which are kept in a list until closeProxyConnection() removes
 * them. Items are published either as contexts looked up by token or as rewritten URLs that are
 * remembered as registered. lifecycleMutex_ keeps start() and stop() apart, while mutex_ guards
 * the address, the connection list, the context pool and the registered URLs.
 */
#include "KRVNDLNA/server/KRVNProxyService.h"

#include "KRVNDLNA/server/KRVNListeningSocket.h"

#include "KRVNDLNA/server/KRVNProxyContext.h"
#include "KRVNDLNA/server/KRVNProxyTokenTable.h"
#include "KRVNCommon/KRVNAcceptLoop.h"
#include "KRVNCommon/KRVNIOLoop.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNCommon/KRVNNotifications.h"
#include "KRVNCommon/KRVNSecurityUtils.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <pthread.h>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

KRVNProxyService::KRVNProxyService() : KRVNProxyService(Options()) {}

KRVNProxyService::KRVNProxyService(Options options)
    : options_(std::move(options)), mappingDict_(std::make_shared<KRVNProxyTokenTable>()),
      tls_(asio::ssl::context::tls_client)
{
    boost::system::error_code ec;
    if (options_.caFile) {
        tls_.load_verify_file(*options_.caFile, ec);
    } else {
        tls_.set_default_verify_paths(ec);
    }
    // A failure is logged and the service still comes up. Verification stays on, so https servers
    // whose authority was not loaded are refused while plain http works.
    if (ec) {
        KRVNLog(this, "ERROR: the certificate authorities for https could not be loaded: {}", ec.message());
    }
    tls_.set_verify_mode(asio::ssl::verify_peer);
}

KRVNProxyService::~KRVNProxyService()
{
    stop();
    KRVNNotifications::UnregisterObserver(this);
}

// The address source in the options, when set, replaces the system's Wi-Fi address entirely, even
// when it returns none.
std::optional<std::string> KRVNProxyService::currentLANAddress() const
{
    if (options_.lanAddress) {
        return options_.lanAddress();
    }
    return KRVNNetworking::instance().wifiIPAddress();
}

// Returns true when the proxy runs afterwards, also when it was running before. On failure the
// observer and the context are taken back, so a later call can try again.
bool KRVNProxyService::start()
{
    std::lock_guard lifecycle(lifecycleMutex_);
    if (running_.load()) {
        KRVNLog(this, "Proxy already running.");
        return true;
    }
    setIP(currentLANAddress());
    KRVNNotifications::RegisterObserver(this, KRVNNetworking::kWiFiIPAddressChangedNotification,
                                        [this](const platform::Notification& n) { didReceiveNotification(n); });
    context_ = std::make_shared<asio::io_context>();
    bool bound = false;
    // A first port of 0 asks the system for a free port, so the loop runs once, whatever lastPort
    // says. The 32-bit counter lets a range end at 65535 without wrapping round to 0.
    const uint32_t last = options_.firstPort == 0 ? 0 : options_.lastPort;
    for (uint32_t port = options_.firstPort; port <= last && !bound; ++port) {
        bound = listenOn(static_cast<uint16_t>(port));
    }
    if (!bound) {
        KRVNLog(this, "ERROR: Proxy couldn't start!");
        KRVNNotifications::UnregisterObserver(this);
        context_.reset();
        return false;
    }
    // Asked from the socket, since the number chosen by the system is not known before.
    setPortNumber(acceptor_->local_endpoint().port());
    // Must be set before the accept loop starts, because accepted() drops sockets while it is
    // false.
    running_.store(true);
    // Keeps the threads inside the context while no operation is pending; stop() releases it so
    // they can return.
    work_.emplace(context_->get_executor());
    // Each new socket gets a strand of its own, so handlers of one connection do not overlap even
    // with several threads. The raw context pointer holds because stop() drops the loop before the
    // context.
    acceptLoop_ = KRVNAcceptLoop::make(
        std::move(*acceptor_), [context = context_.get()] { return asio::any_io_executor(asio::make_strand(*context)); },
        [this](tcp::socket socket) { accepted(std::move(socket)); }, "proxy connections");
    acceptor_.reset();
    // At least one thread runs, even when the options say 0. Each thread keeps its own reference
    // to the context.
    for (size_t i = 0; i < std::max<size_t>(1, options_.ioThreads); ++i) {
        threads_.emplace_back([context = context_] {
            pthread_setname_np(pthread_self(), "KRVNProxy");
            KRVNIOLoop::run(*context, "KRVNProxy");
        });
    }
    acceptLoop_->start();
    KRVNLog(this, "Proxy started on port: {}", portNumber());
    return true;
}

// Tries a single port. acceptor_ is set just on success, so a false result leaves nothing behind
// and start() can go on to the next port.
bool KRVNProxyService::listenOn(uint16_t port)
{
    boost::system::error_code ec;
    if (!options_.bindAddress.empty()) {
        asio::ip::make_address(options_.bindAddress, ec);
        if (ec) {
            KRVNLog(this, "ERROR: bad listening address {}", options_.bindAddress);
            return false;
        }
    }
    auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(*context_));
    if (!KRVNListeningSocket::listen(*acceptor, options_.bindAddress, port, ec)) {
        return false;
    }
    acceptor_ = std::move(acceptor);
    return true;
}

// Decides about one new socket in stages: is the proxy running, can the peer be named, does the
// peer limit admit it, is there room in total. Sockets turned down by returning are closed as they
// go out of scope.
void KRVNProxyService::accepted(tcp::socket socket)
{
    if (!running_.load()) {
        return;
    }
    boost::system::error_code remoteError;
    const auto remote = socket.remote_endpoint(remoteError);
    if (remoteError) {
        KRVNPeerLimit::refuse(socket);
        return;
    }
    const std::string host = KRVNPeerLimit::plain(remote.address()).to_string();
    std::optional<bool> knownHost;
    // Looked up when first asked for and then remembered, because the search walks all pooled
    // contexts and both limits below may want the answer.
    const auto known = [&] {
        if (!knownHost) {
            knownHost = isKnownHost(host);
        }
        return *knownHost;
    };
    auto place = peerLimit_.admit(socket, known);
    if (!place) {
        return;
    }
    // The total limit does not hold for a host that a pooled context names as its television, so
    // other clients cannot use up the room it needs to play.
    if (connectionCount() >= kMaxConnections && !known()) {
        refuse(std::move(socket));
        return;
    }
    // Refusals are logged in summary: after three in a row there is one warning from refuse(), and
    // the next admitted connection logs the count of 3 and resets it.
    if (refusedInARow_ > 0) {
        KRVNLog(this, "{} proxy connections were refused while {} were open", refusedInARow_, kMaxConnections);
        refusedInARow_ = 0;
    }
    boost::system::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    KRVNLog(this, "[KRVNProxyService] new proxy connection from: {}",
            peerError ? std::string("(unknown)") : KRVNPeerLimit::plain(peer.address()).to_string());
    auto connection = std::make_shared<KRVNProxyConnection>(std::move(socket), *this, tls_, options_.connection);
    // The place from the peer limit moves into the connection, so it is not given back when this
    // method returns.
    connection->holdPlace(std::move(*place));
    openProxyConnection(connection);
}

void KRVNProxyService::refuse(tcp::socket socket)
{
    if (refusedInARow_++ == 0) {
        KRVNLog(this, "WARNING: {} proxy connections are open already; refusing further ones.", kMaxConnections);
    }
    // Static because the asynchronous write refers to the text after this method has returned.
    static const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The handler's copy of this pointer keeps the socket alive until the answer is written, then
    // closes it.
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    asio::async_write(*held, asio::buffer(answer), [held](boost::system::error_code, size_t) {
        boost::system::error_code ignored;
        held->shutdown(tcp::socket::shutdown_both, ignored);
        held->close(ignored);
    });
}

// Ends everything in a fixed order: no new connections, close the open ones, let the threads run
// out of work, join them, then free the context. It must not be called from one of the proxy's own
// threads, as that thread would have to join itself.
void KRVNProxyService::stop()
{
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!running_.load() || !context_) {
        return;
    }
    // Cleared first, so a socket accepted from now on is dropped by accepted() and not added
    // behind the snapshot that is being closed.
    running_.store(false);
    closeAllConnections();
    acceptLoop_->close();
    work_.reset();
    // The connections end their operations as their sockets close; a bounded wait, then
    // whatever is left is stopped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The context counts as stopped once its threads find no work left. That is polled every 5 ms
    // for at most 3 seconds.
    while (!context_->stopped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!context_->stopped()) {
        KRVNLog(this, "WARNING: proxy connections did not end in time; stopping the proxy's threads");
        context_->stop();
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
        std::lock_guard lock(mutex_);
        // Releases connections that joined the list after the snapshot was taken. Their sockets
        // belong to the context, so this comes before the context is reset.
        connections_.clear();
    }
    context_.reset();
    KRVNNotifications::UnregisterObserver(this);
    KRVNLog(this, "Proxy stopped");
}

std::optional<std::string> KRVNProxyService::URLString() const
{
    std::lock_guard lock(mutex_);
    if (!IP_ || IP_->empty()) {
        return std::nullopt;
    }
    const std::string host = IP_->find(':') != std::string::npos ? "[" + *IP_ + "]" : *IP_;
    return "http://" + host + ":" + std::to_string(portNumber_.load());
}

void KRVNProxyService::setIP(const std::optional<std::string>& IP)
{
    KRVNLog(this, "Proxy IP is: {}", IP.value_or("(null)"));
    std::lock_guard lock(mutex_);
    IP_ = IP;
}

void KRVNProxyService::setPortNumber(uint16_t port) { portNumber_.store(port); }

// Changes the address used for URLs made from now on; the listening socket stays as it is.
void KRVNProxyService::didReceiveNotification(const platform::Notification& notification)
{
    if (notification.name == KRVNNetworking::kWiFiIPAddressChangedNotification) {
        setIP(currentLANAddress());
    }
}

// The digest of the URI plus the file's extension, so "song.mp3" gives "<digest>.mp3". A name
// without an extension leaves a token that ends in the dot. Equal URI and extension give equal
// tokens.
std::string KRVNProxyService::tokenForMediaItem(KRVNMediaItem& mediaItem)
{
    const std::string digest = KRVNSecurityUtils::stringToMD5(mediaItem.uri().value_or(std::string()));
    const std::string filename = mediaItem.filename().value_or(std::string());
    std::string extension = std::filesystem::path(filename).extension().string();
    if (!extension.empty()) {
        extension.erase(0, 1);
    }
    return digest + "." + extension;
}

// Registers a new context under its token and returns it. The pool holds a reference too, so the
// context outlives the caller's use until kPoolLimit newer ones have pushed it out.
std::shared_ptr<KRVNProxyContext> KRVNProxyService::createContextForMediaItem(
    const std::shared_ptr<KRVNMediaItem>& mediaItem)
{
    if (!mediaItem) {
        KRVNLog(this, "ERROR: no media item to proxy");
        return nullptr;
    }
    const std::string token = tokenForMediaItem(*mediaItem);
    auto context = KRVNProxyContext::initWithMediaItem(mediaItem, token);
    mappingDict_->setContext(token, context);
    std::shared_ptr<KRVNProxyContext> dropped;
    {
        std::lock_guard lock(mutex_);
        proxyMappingPool_.push_back(context);
        if (proxyMappingPool_.size() > kPoolLimit) {
            dropped = std::move(proxyMappingPool_.front());
            proxyMappingPool_.pop_front();
        }
    }
    // The oldest context goes (outside the lock: it unregisters itself as it goes).
    dropped.reset();
    context->setMappingDict(mappingDict_);
    const auto base = URLString();
    if (base) {
        // Put together from the address known at this moment; an address change handled by setIP()
        // does not rewrite it.
        context->setProxyURL(*base + "/proxy/" + token);
    } else {
        KRVNLog(this, "ERROR: the proxy knows no LAN address; the context for {} has no proxy URL", token);
    }
    return context;
}

std::shared_ptr<KRVNProxyContext> KRVNProxyService::contextForToken(const std::string& token) const
{
    return mappingDict_->contextForToken(token);
}

std::optional<std::string> KRVNProxyService::mangledUrlForRealUrl(const std::optional<std::string>& realURL)
{
    if (!realURL) {
        KRVNLog(this, "{} : ERROR: URL is nil! There must be a bug somewhere.", "mangledUrlForRealUrl");
        return std::nullopt;
    }
    if (!running()) {
        return realURL;
    }
    const size_t separator = realURL->find("://");
    if (separator == std::string::npos || separator == 0) {
        return std::nullopt;
    }
    const std::string scheme = realURL->substr(0, separator);
    const std::string rest = realURL->substr(separator + 3);
    const std::string path = "/" + scheme + "/" + rest;
    // Run through the connection's own parsing, so the form that gets registered is the one a
    // request for this path yields.
    const auto remote = KRVNProxyConnection::remoteURLForSchemePath(path);
    const auto base = URLString();
    if (!remote || !base) {
        KRVNLog(this, "WARNING: {} is not proxied", *realURL);
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        // A URL already in the list keeps its place and is not moved to the back. Past the limit
        // the oldest entry goes, and isRegisteredRemoteURL() then answers false for it.
        if (std::find(registeredURLs_.begin(), registeredURLs_.end(), *remote) == registeredURLs_.end()) {
            registeredURLs_.push_back(*remote);
            if (registeredURLs_.size() > kRegisteredURLLimit) {
                registeredURLs_.pop_front();
            }
        }
    }
    return *base + path;
}

// A host counts as known while some pooled context has it as its requesting device. The contexts
// are copied first, so they and their devices are queried without holding mutex_.
bool KRVNProxyService::isKnownHost(const std::string& host) const
{
    std::vector<std::shared_ptr<KRVNProxyContext>> contexts;
    {
        std::lock_guard lock(mutex_);
        contexts.assign(proxyMappingPool_.begin(), proxyMappingPool_.end());
    }
    return std::any_of(contexts.begin(), contexts.end(), [&](const auto& context) {
        const auto device = context->requestingRendererDevice();
        return device && device->host() == host;
    });
}

// Compares whole strings, so the URL must be in the form that mangledUrlForRealUrl() stored.
bool KRVNProxyService::isRegisteredRemoteURL(const std::string& url) const
{
    std::lock_guard lock(mutex_);
    return std::find(registeredURLs_.begin(), registeredURLs_.end(), url) != registeredURLs_.end();
}

// The connection gets its base URL and enters the list before open(), so that
// closeProxyConnection() can find it however early it ends.
void KRVNProxyService::openProxyConnection(const std::shared_ptr<KRVNProxyConnection>& connection)
{
    connection->setProxyURL(URLString().value_or(std::string()));
    {
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
    }
    if (options_.connectionPublished) {
        options_.connectionPublished(connection);
    }
    connection->open();
}

// May be called more than once for a connection: the later calls find no entry and log nothing. If
// it is not in the list, the caller must keep it alive for the call to close().
void KRVNProxyService::closeProxyConnection(KRVNProxyConnection* connection)
{
    std::shared_ptr<KRVNProxyConnection> found;
    size_t remaining = 0;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(connections_.begin(), connections_.end(),
                                     [&](const auto& held) { return held.get() == connection; });
        if (it != connections_.end()) {
            // This reference keeps the connection alive after its entry is erased, for the close
            // and the log line below.
            found = *it;
            connections_.erase(it);
        }
        remaining = connections_.size();
    }
    // Called after mutex_ is released, so closing may call back into the service.
    connection->close();
    if (found) {
        KRVNLog(this, "Proxy connection closed: {} (open connections: {})", connection->description(), remaining);
    }
}

void KRVNProxyService::closeAllConnections()
{
    std::vector<std::shared_ptr<KRVNProxyConnection>> snapshot;
    {
        std::lock_guard lock(mutex_);
        // A copy is walked because closeProxyConnection() takes mutex_ itself and erases from the
        // list. It also keeps the connections alive meanwhile.
        snapshot = connections_;
    }
    for (const auto& connection : snapshot) {
        closeProxyConnection(connection.get());
    }
}

void KRVNProxyService::closeAllConnectionsFromHost(const std::string& host)
{
    std::vector<std::shared_ptr<KRVNProxyConnection>> snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot = connections_;
    }
    for (const auto& connection : snapshot) {
        // The host must match the connection's text exactly; accepted() derives its host text from
        // the plain form of the address.
        if (connection->requestingHost() == host) {
            closeProxyConnection(connection.get());
        }
    }
}

size_t KRVNProxyService::connectionCount() const
{
    std::lock_guard lock(mutex_);
    return connections_.size();
}

// Adds up the connections while holding mutex_, so a connection's bufferedBytes() must not call a
// service method that takes it.
uint64_t KRVNProxyService::bufferedBytes() const
{
    std::lock_guard lock(mutex_);
    uint64_t total = 0;
    for (const auto& connection : connections_) {
        total += connection->bufferedBytes();
    }
    return total;
}

// Raises the recorded peak without a lock. When another thread changes the value first, the failed
// exchange loads the new one into peak and the comparison is repeated: with 700 and 900 reported
// at once, 900 remains.
void KRVNProxyService::noteBufferedBytes(uint64_t bytes)
{
    uint64_t peak = peakBuffered_.load();
    while (bytes > peak && !peakBuffered_.compare_exchange_weak(peak, bytes)) {
    }
}
