/*
 * Serves one television request by fetching a remote URL and passing its body on through a queue
 * of chunks. The request head is parsed, its path is turned into a URL, and the remote request is
 * opened; the callbacks of that request fill the queue, and each finished write to the television
 * starts the next one. A queue that grows too large drops the remote request, and a Range request
 * from the file position reopens it once the queue has drained. An orderly end sets a flag and
 * lets the queue run empty before the socket is closed. A timer watches both sides for stalls.
 */
#include "KRVNDLNA/server/KRVNProxyConnection.h"
#include "platform/AsciiText.h"

#include "KRVNDLNA/server/KRVNHTTPMessageHead.h"
#include "KRVNDLNA/server/KRVNHTTPRequestHead.h"
#include "KRVNDLNA/server/KRVNProxyContext.h"
#include "KRVNDLNA/server/KRVNProxyService.h"
#include "KRVNDLNA/server/KRVNURLResolver.h"
#include "KRVNCommon/KRVNGuardedStep.h"
#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNNotifications.h"
#include "KRVNCommon/NSStringUtilities.h"
#include "KRVNModel/KRVNRendererCapabilitiesManager.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/MediaItems/KRVNAppType.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>

namespace asio = boost::asio;

namespace {

// Optional whitespace around HTTP field values: spaces and tabs.
std::string trimBlanks(std::string_view text) { return platform::AsciiText::trimmed(text, " \t"); }

// Reads the whole text as an unsigned decimal number. Empty text, a sign, blanks, trailing
// characters or a value beyond 64 bits give nothing: "12x" stops before the end of the text and is
// refused rather than read as 12.
std::optional<uint64_t> number(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The path of a request target (an origin-form path or an absolute URL), without query.
std::string pathOfTarget(const std::string& target)
{
    std::string path = target;
    if (const size_t scheme = path.find("://"); scheme != std::string::npos && path.front() != '/') {
        const size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    return path.substr(0, path.find_first_of("?#"));
}

// Splits at slashes and drops empty parts, so "/proxy//abc/" yields "proxy" and "abc", and "/"
// yields an empty list.
std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty()) {
            parts.push_back(part);
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

} // namespace

// --- Fixed data and pure steps ---

const KRVNProxyConnection::Bytes& KRVNProxyConnection::dummyID3v2Header()
{
    // One static copy serves all connections. didReceiveData sends it between the response head
    // and the first body bytes when the remote answer began with an ICY head.
    static const Bytes tag{0x49, 0x44, 0x33, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
    return tag;
}

// Recognizes a Shoutcast URL by its end: a semicolon followed by the default filename of that
// media type. The length test comes first because the subtraction in the comparison would wrap for
// a URL shorter than the suffix.
bool KRVNProxyConnection::isShoutcastURL(const std::string& url)
{
    const auto name = KRVNMediaItem::defaultFilenameForAppType(KRVNAppTypeShoutcast);
    if (!name) {
        return false;
    }
    const std::string suffix = ";" + *name;
    return url.size() >= suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Splits a chunk that begins with "ICY " into its head, closing blank line included, and the bytes
// after it; other chunks yield nothing. Only this one chunk is examined, so without a blank line
// in it the whole chunk counts as head and the rest is empty.
std::optional<std::pair<KRVNProxyConnection::Bytes, KRVNProxyConnection::Bytes>>
KRVNProxyConnection::tryExtractShoutcastResponseFromChunk(const Bytes& chunk)
{
    if (chunk.size() < 4 || std::memcmp(chunk.data(), "ICY ", 4) != 0) {
        return std::nullopt;
    }
    KRVNLog(KRVNLogClass<KRVNProxyConnection>(), "Shoutcast response detected.");
    static const char kEnd[] = "\r\n\r\n";
    // The end pointer kEnd + 4 leaves out the terminating zero of the literal, which would
    // otherwise have to match as well.
    const auto found = std::search(chunk.begin() + 4, chunk.end(), kEnd, kEnd + 4);
    if (found == chunk.end()) {
        KRVNLog(KRVNLogClass<KRVNProxyConnection>(), "ERROR! Shoutcast response header does not end in this chunk!");
        return std::make_pair(chunk, Bytes());
    }
    return std::make_pair(Bytes(chunk.begin(), found + 4), Bytes(found + 4, chunk.end()));
}

// Returns false, with both arguments untouched, when there is no "=" or the unit is not "bytes".
// Otherwise a number that is missing or unreadable leaves its argument as it was: "bytes=100-"
// sets the position to 100 and keeps `rangeTo`, while "bytes=100-199,300-399" is cut at the comma
// and gives 100 and 199.
bool KRVNProxyConnection::parseRange(const std::string& field, uint64_t& position, uint64_t& rangeTo)
{
    const size_t equals = field.find('=');
    if (equals == std::string::npos || !platform::AsciiText::equalsIgnoringCase(trimBlanks(field.substr(0, equals)), "bytes")) {
        return false;
    }
    std::string ranges = trimBlanks(field.substr(equals + 1));
    if (const size_t comma = ranges.find(','); comma != std::string::npos) {
        KRVNLog(KRVNLogClass<KRVNProxyConnection>(),
                "WARNING: MULTIPLE RANGES REQUESTED! This is very rare and therefore unhandled by the proxy");
        ranges = trimBlanks(ranges.substr(0, comma));
    }
    const size_t dash = ranges.find('-');
    const std::string from = trimBlanks(ranges.substr(0, dash));
    const std::string to = dash == std::string::npos ? std::string() : trimBlanks(ranges.substr(dash + 1));
    if (auto value = number(from)) {
        position = *value;
    }
    if (auto value = number(to)) {
        rangeTo = *value;
    }
    KRVNLog(KRVNLogClass<KRVNProxyConnection>(), "Requested range {}-{}", position, rangeTo);
    return true;
}

std::optional<std::string> KRVNProxyConnection::remoteURLForSchemePath(const std::string& target)
{
    std::string pathAndParameters = pathOfTarget(target);
    std::string query;
    if (const size_t mark = target.find('?'); mark != std::string::npos) {
        query = target.substr(mark + 1);
        if (const size_t hash = query.find('#'); hash != std::string::npos) {
            query.erase(hash);
        }
    }
    // The parameter string follows the first ";" of the path.
    std::string parameters;
    if (const size_t semicolon = pathAndParameters.find(';'); semicolon != std::string::npos) {
        parameters = pathAndParameters.substr(semicolon + 1);
        pathAndParameters.erase(semicolon);
    }
    const auto parts = components(pathAndParameters);
    if (parts.size() < 2) {
        return std::nullopt;
    }
    const std::string scheme = platform::AsciiText::lowered(parts[0]);
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    // Only one slash here: the loop puts another before each part, and the first one it adds
    // completes the "//" before the host.
    std::string url = scheme + ":/";
    for (size_t i = 1; i < parts.size(); ++i) {
        url += "/" + parts[i];
    }
    if (!parameters.empty()) {
        url += ";" + parameters;
    }
    if (!query.empty()) {
        url += "?" + query;
    }
    return url;
}

// Replaces the value of the first field with this name, compared without regard to case, and keeps
// its place; without such a field a new one is appended. removeField, in contrast, drops all
// fields of the name.
void KRVNProxyConnection::RemoteRequest::setField(const std::string& name, const std::string& value)
{
    for (auto& field : fields) {
        if (platform::AsciiText::equalsIgnoringCase(field.first, name)) {
            field.second = value;
            return;
        }
    }
    fields.emplace_back(name, value);
}

void KRVNProxyConnection::RemoteRequest::removeField(const std::string& name)
{
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [&](const auto& field) { return platform::AsciiText::equalsIgnoringCase(field.first, name); }),
                 fields.end());
}

// --- Life ---

KRVNProxyConnection::KRVNProxyConnection(tcp::socket socket, KRVNProxyService& proxyService, asio::ssl::context& tls,
                                         Settings settings)
    : proxyService_(proxyService), tls_(tls), settings_(settings), ioContext_(proxyService.ioContext()),
      socket_(std::move(socket)),
      strand_(socket_.get_executor()), timer_(strand_), readDeadline_(strand_)
{
    boost::system::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) {
        auto address = peer.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        }
        requestingHost_ = address.to_string();
    }
}

KRVNProxyConnection::~KRVNProxyConnection() { logPrefixed("Deallocated."); }

// Reads the atomic copy of the file position rather than filePosition_, so the text can be built
// outside the strand. Each change of filePosition_ must therefore be stored to the copy too.
std::string KRVNProxyConnection::description() const
{
    return fmt::format("[KRVNProxyConnection {}] (pos={})", static_cast<const void*>(this), filePositionShared_.load());
}

void KRVNProxyConnection::logPrefixed(const std::string& text) const { KRVNLog(nullptr, "{} {}", description(), text); }

std::string KRVNProxyConnection::proxyURL() const
{
    // The string is returned as a copy made under the lock, so the caller holds nothing that
    // setProxyURL could change meanwhile.
    std::lock_guard lock(sharedMutex_);
    return proxyURL_;
}

void KRVNProxyConnection::setProxyURL(std::string proxyURL)
{
    std::lock_guard lock(sharedMutex_);
    proxyURL_ = std::move(proxyURL);
}

std::string KRVNProxyConnection::reqURL() const
{
    std::lock_guard lock(sharedMutex_);
    return reqURL_;
}

std::string KRVNProxyConnection::reqPath() const { return pathOfTarget(reqURL()); }

// Only posts the start to the strand, so true means that the start was queued, not that it
// succeeded. The handler holds a shared pointer to keep the connection alive, and does nothing if
// a close ran first.
bool KRVNProxyConnection::open()
{
    asio::post(strand_, [self = shared_from_this()] {
        if (self->closed_) {
            return;
        }
        self->guarded([&] {
            self->setupTimer();
            self->readRequestHead();
        });
    });
    return true;
}

// Runs a step of an asynchronous handler and routes its failure to failed(), so that the error
// ends this one connection. Handlers that do real work go through here.
template <typename Step>
void KRVNProxyConnection::guarded(Step&& step)
{
    KRVNRunGuarded(std::forward<Step>(step), [this](const std::string& what) { failed(what); });
}

void KRVNProxyConnection::failed(const std::string& what)
{
    logPrefixed(fmt::format("ERROR: the connection failed: {}; closing it", what));
    closeRequested_ = false; // a close asked for before the failure may not have happened
    closeWithReason("failure: " + what);
}

// Posts the teardown instead of doing it in place, so it can be asked for from another thread, or
// from a handler of this connection that is still running.
void KRVNProxyConnection::close()
{
    asio::post(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

void KRVNProxyConnection::closeOnStrand()
{
    if (closed_) {
        return;
    }
    // Set before anything is cancelled: the cancelled waits, reads and writes still complete, and
    // their handlers return early when they see this flag.
    closed_ = true;
    closedShared_.store(true);
    timer_.cancel();
    readDeadline_.cancel();
    closeConnectionToExternalServer();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    dataChunks_.clear();
    currentDataChunk_.reset();
    bufferedBytes_.store(0);
    place_.release();
    logPrefixed(fmt::format("Connection closed. Reason: {}. Downloaded: {} bytes, uploaded: {} bytes", closureReason_,
                            filePosition_, totalBytesSent_));
}

// Asks the service to close this connection at once, without waiting for queued chunks.
// closeRequested_ lets only the first request through, while the reason is passed on each time.
// For an end that first delivers the queue, use setShouldCloseWithReason.
void KRVNProxyConnection::closeWithReason(const std::string& reason)
{
    setClosureReason(reason);
    if (closeRequested_) {
        return;
    }
    closeRequested_ = true;
    proxyService_.closeProxyConnection(this);
}

// Only marks the connection as ending. sendDataToRequester closes it when it finds the queue empty
// and no write under way, so callers follow this with a call that reaches sendDataToRequester, or
// the end would wait for a later event.
void KRVNProxyConnection::setShouldCloseWithReason(const std::string& reason)
{
    shouldCloseConnection_ = true;
    setClosureReason(reason);
}

// --- The television's request ---

void KRVNProxyConnection::readRequestHead()
{
    // The deadline does not close the connection itself. It cancels the socket operation, the read
    // below completes with an error, and that error takes the usual way through
    // socketDidDisconnect.
    readDeadline_.expires_after(settings_.requestReadTimeout);
    readDeadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && !self->closed_) {
            self->logPrefixed("No complete request head in time.");
            boost::system::error_code ignored;
            self->socket_.cancel(ignored);
        }
    });
    // The buffer limit bounds how much a peer can send without a blank line: at the limit the read
    // ends with an error.
    asio::async_read_until(socket_, asio::dynamic_buffer(headBuffer_, kRequestHeadLimit), "\r\n\r\n",
                           [self = shared_from_this()](boost::system::error_code ec, size_t length) {
                               self->readDeadline_.cancel();
                               if (self->closed_) {
                                   return;
                               }
                               if (ec) {
                                   self->socketDidDisconnect(ec);
                                   return;
                               }
                               self->guarded([&] {
                                   // The read may have taken in bytes beyond the blank line.
                                   // `length` ends just after it, and the rest is dropped with the
                                   // buffer.
                                   const std::string head = self->headBuffer_.substr(0, length);
                                   self->headBuffer_.clear();
                                   self->parseRequest(head);
                                   if (!self->closed_) {
                                       self->drainTelevisionInput();
                                   }
                               });
                           });
}

void KRVNProxyConnection::drainTelevisionInput()
{
    // The only request has been read. Reading on notices a television that goes away
    // while nothing is being written; what it sends is dropped, and a half-close keeps
    // the connection open.
    drainBuffer_.resize(4096);
    socket_.async_read_some(asio::buffer(drainBuffer_), [self = shared_from_this()](boost::system::error_code ec,
                                                                                    size_t) {
        if (self->closed_) {
            return;
        }
        // No further read is started after the end of the stream, since it would complete with the
        // same result at once.
        if (ec == asio::error::eof) {
            self->logPrefixed("Read stream closed on socket.");
            return;
        }
        if (ec) {
            if (ec != asio::error::operation_aborted) {
                self->socketDidDisconnect(ec);
            }
            return;
        }
        self->guarded([&] { self->drainTelevisionInput(); });
    });
}

void KRVNProxyConnection::parseRequest(const std::string& head)
{
    KRVNCommon::logDataContents(head, description());
    int errorStatus = 0;
    const auto request = KRVNHTTPRequestHead::parse(head, &errorStatus);
    if (!request) {
        logPrefixed("ERROR: The request head could not be read.");
        // A parse failure that names no status leaves errorStatus at 0, which is answered as 400.
        sendResponseWithCode(errorStatus ? errorStatus : 400);
        return;
    }
    // Remembers that the television asked for Shoutcast metadata. didReceiveData then passes on
    // the remote server's own ICY head instead of the HTTP head built here.
    if (auto icy = request->header("icy-metadata"); icy && trimBlanks(*icy) == "1") {
        useIcyProtocol_ = true;
    }
    httpMethod_ = request->method();
    if (httpMethod_ != "GET" && httpMethod_ != "HEAD") {
        // Nothing but the head is read, so no request with a body can be forwarded.
        logPrefixed(fmt::format("ERROR: Method {} is not proxied.", httpMethod_));
        sendResponseWithCode(405);
        return;
    }
    openConnectionForHTTPMessage(httpMethod_, request->uri(), request->fields());
}

// Accepts two forms of path: "/proxy/" with exactly one token after it, which is looked up at the
// service, and a path that spells out the remote URL. On success with a token, context_ is set as
// well, and later code takes the filename, the content type and the renderer from it. Without a
// result the caller answers 404.
std::optional<std::string> KRVNProxyConnection::URLFromProxyPath(const std::string& target)
{
    const auto parts = components(pathOfTarget(target));
    if (parts.empty()) {
        return std::nullopt;
    }
    if (parts[0] == "proxy") {
        if (parts.size() != 2) {
            return std::nullopt;
        }
        // A token that cannot be decoded is looked up as it came.
        const std::string token = NSStringUtilities::stringByURLDecoding(parts[1]).value_or(parts[1]);
        auto context = proxyService_.contextForToken(token);
        if (!context) {
            return std::nullopt;
        }
        if (!KRVNProxyRemoteRequest::parseURL(context->URL())) {
            logPrefixed(fmt::format("ERROR: The media item's URL {} is no http or https URL; it is not fetched.",
                                    context->URL()));
            return std::nullopt;
        }
        context_ = std::move(context);
        return context_->URL();
    }
    auto url = remoteURLForSchemePath(target);
    if (!url) {
        return std::nullopt;
    }
    // The path comes from the network and could name an arbitrary host, so only a URL registered
    // with the service is fetched.
    if (!proxyService_.isRegisteredRemoteURL(*url)) {
        logPrefixed(fmt::format("WARNING: {} was never handed out by this proxy; it is not fetched.", *url));
        return std::nullopt;
    }
    return url;
}

// Sets "Host" from the URL, replacing the one the television sent, which names this proxy. An IPv6
// host gets its brackets back, and the port is added only if the URL named one: host "::1" with
// port 8080 becomes "[::1]:8080".
KRVNProxyConnection::RemoteRequest KRVNProxyConnection::URLRequestWithURL(const std::string& url, Fields fields,
                                                                          const std::string& method) const
{
    RemoteRequest request;
    request.url = url;
    request.method = method;
    request.fields = std::move(fields);
    if (const auto target = KRVNProxyRemoteRequest::parseURL(url)) {
        std::string host = target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host;
        if (target->portNamed) {
            host += ":" + target->port;
        }
        request.setField("Host", host);
    }
    return request;
}

void KRVNProxyConnection::openConnectionForHTTPMessage(const std::string& method, const std::string& target,
                                                       Fields fields)
{
    {
        // The lock covers only this assignment. proxyURL() and reqPath() take the same mutex
        // further down, so it must be free again by then.
        std::lock_guard lock(sharedMutex_);
        reqURL_ = target;
    }
    const auto url = URLFromProxyPath(target);
    if (!url) {
        logPrefixed("Invalid URL. Sending 404 response.");
        sendResponseWithCode(404);
        return;
    }
    // The renderer that handed this URL to its television knows the request by the proxy's
    // address and the path asked for: its watch for the television's fetch starts over.
    KRVNNotifications::Post(kConnectionStartedNotification, std::static_pointer_cast<void>(shared_from_this()), true,
                            nlohmann::json{{"proxyURL", proxyURL()}, {"reqURL", reqPath()}});
    closeConnectionToExternalServer();

    RemoteRequest request;
    request.fields = std::move(fields);
    std::string remoteMethod = method;
    // A media item can say that it is a Shoutcast stream, and otherwise the URL decides. For such
    // a stream the television's Range is dropped and GET is sent even for a HEAD request;
    // didReceiveData then ends a HEAD request after the head.
    shoutcast_ = (context_ && context_->applicationType() == KRVNAppTypeShoutcast) || isShoutcastURL(*url);
    if (shoutcast_) {
        request.removeField("Range");
        request.removeField("X-REMOVED");
        remoteMethod = "GET";
    } else {
        request.removeField("X-REMOVED");
        if (auto range = std::find_if(request.fields.begin(), request.fields.end(),
                                      [](const auto& field) { return platform::AsciiText::equalsIgnoringCase(field.first, "Range"); });
            range != request.fields.end()) {
            // The file position starts at the requested offset, not at zero, so positions count
            // from the start of the resource. "bytes=1000-1999" gives filePosition_ 1000 and
            // rangeTo_ 1999, and after 300 body bytes a reopened request asks for
            // "bytes=1300-1999".
            parseRange(range->second, filePosition_, rangeTo_);
            filePositionShared_.store(filePosition_);
        }
    }
    request.setField("User-Agent", kUserAgent);
    request = URLRequestWithURL(*url, std::move(request.fields), remoteMethod);
    retryCounter_ = settings_.retries;
    openConnectionWithRequest(request);
}

// --- The remote request ---

void KRVNProxyConnection::openConnectionWithRequest(const RemoteRequest& request)
{
    // Must be cleared before data arrives, because enqueueDataChunk drops chunks while throttling_
    // is set.
    throttling_ = false;
    // urlRequest_ keeps the request as opened, whose fields and method a redirect reuses;
    // effectiveURLRequest_ follows the redirects and is the one that a resume or restart repeats.
    urlRequest_ = request;
    effectiveURLRequest_ = request;
    redirects_ = 0;
    startRemote(request);
}

void KRVNProxyConnection::startRemote(const RemoteRequest& request)
{
    // At most one remote request is kept, so the previous one is cancelled before the state for
    // the new one is set.
    closeConnectionToExternalServer();
    // Tells didReceiveData that the television already has a head. A skip left over from an
    // earlier request must not eat bytes of this one, so checkContinuation computes it anew.
    reopening_ = responseSent_;
    firstDataOfOpening_ = true;
    skipBytes_ = 0;
    KRVNProxyRemoteRequest::Request remote;
    remote.url = request.url;
    remote.method = request.method;
    remote.fields = request.fields;
    remote.timeout = settings_.remoteTimeout;
    std::weak_ptr<KRVNProxyConnection> weak = weak_from_this();
    // Each callback first checks that it comes from the request still in progress (known
    // by its address only: the request owns its callbacks).
    auto connection = std::make_shared<const KRVNProxyRemoteRequest*>(nullptr);
    // Returns the connection only if it is alive, open and still uses the request that is calling
    // back. The weak pointer avoids a cycle, since the connection owns the request and the request
    // owns its callbacks. The shared cell is needed because the callbacks are built before the
    // request's address is known.
    auto current = [weak, connection]() -> std::shared_ptr<KRVNProxyConnection> {
        auto self = weak.lock();
        if (!self || self->closed_ || self->urlConnection_.get() != *connection) {
            return nullptr;
        }
        return self;
    };
    KRVNProxyRemoteRequest::Callbacks callbacks;
    callbacks.didReceiveResponse = [current](const KRVNProxyRemoteRequest::Response& response) {
        if (auto self = current()) {
            self->guarded([&] { self->didReceiveResponse(response); });
        }
    };
    callbacks.didReceiveData = [current](Bytes data) {
        if (auto self = current()) {
            self->guarded([&] { self->didReceiveData(std::move(data)); });
        }
    };
    callbacks.didFinishLoading = [current] {
        if (auto self = current()) {
            // The finished request is let go before the handler runs, so a handler that closes or
            // restarts the remote side does not cancel a request that has already ended.
            self->urlConnection_.reset();
            self->guarded([&] { self->didFinishLoading(); });
        }
    };
    callbacks.didFailWithError = [current](const std::string& error, bool timedOut) {
        if (auto self = current()) {
            self->urlConnection_.reset();
            self->guarded([&] { self->didFailWithError(error, timedOut); });
        }
    };
    urlConnection_ = KRVNProxyRemoteRequest::create(strand_, tls_, std::move(remote), std::move(callbacks));
    *connection = urlConnection_.get();
    // Started only after urlConnection_ and the shared cell both hold the request; before that the
    // callbacks could not recognize it.
    urlConnection_->start();
}

void KRVNProxyConnection::closeConnectionToExternalServer()
{
    if (urlConnection_) {
        // The member is emptied before the cancel, so a callback made during it no longer matches
        // the current request and is ignored.
        auto connection = std::move(urlConnection_);
        urlConnection_.reset();
        connection->cancel();
    }
}

std::string KRVNProxyConnection::rangeForCurrentRequest() const
{
    // A rangeTo_ of 0 stands for an open end: position 1000 gives "bytes=1000-", and with rangeTo_
    // 1999 it gives "bytes=1000-1999".
    return fmt::format("bytes={}-{}", filePosition_, rangeTo_ != 0 ? std::to_string(rangeTo_) : std::string());
}

// Reopens a download that was dropped because the queue was full. The file position already counts
// the bytes still queued, so the new range begins right after the last queued byte. This is no
// failure, so the full number of retries is granted again.
void KRVNProxyConnection::resumeExternalConnection()
{
    retryCounter_ = settings_.retries;
    const std::string range = rangeForCurrentRequest();
    logPrefixed(fmt::format("Resuming download. Range: {}", range));
    RemoteRequest request = effectiveURLRequest_;
    request.setField("Range", range);
    openConnectionWithRequest(request);
}

// Opens the remote request again after a timeout or stall and uses up one retry; with none left it
// does nothing. Before the head has gone out the request is repeated unchanged, with the
// television's own Range if it sent one.
void KRVNProxyConnection::restartConnection()
{
    if (retryCounter_ <= 0 || closed_) {
        return;
    }
    --retryCounter_;
    RemoteRequest request = effectiveURLRequest_;
    if (responseSent_ && !shoutcast_) {
        // The television has the head and the body up to the file position: the new
        // request continues from there rather than starting the resource again.
        request.setField("Range", rangeForCurrentRequest());
    }
    const auto range = std::find_if(request.fields.begin(), request.fields.end(),
                                    [](const auto& field) { return platform::AsciiText::equalsIgnoringCase(field.first, "Range"); });
    logPrefixed(fmt::format("Restarting download ({} restarts left). Range: {}", retryCounter_,
                            range == request.fields.end() ? std::string("none") : range->second));
    throttling_ = false;
    urlRequest_ = request;
    effectiveURLRequest_ = request;
    startRemote(request);
}

// Returns true when the response was dealt with here, also if the redirect was refused, and the
// caller must then leave it alone. A redirect status without a "Location" gives false and goes to
// the television like an ordinary response.
bool KRVNProxyConnection::followRedirect(const KRVNProxyRemoteRequest::Response& response)
{
    const int status = response.status;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
        return false;
    }
    const auto location = response.field("Location");
    if (!location) {
        return false;
    }
    closeConnectionToExternalServer();
    // "Location" may be relative, so it is resolved against the URL fetched last, not the one the
    // television asked for.
    const auto resolved = KRVNURLResolver::resolve(effectiveURLRequest_.url, trimBlanks(*location));
    if (!resolved || !KRVNProxyRemoteRequest::parseURL(*resolved)) {
        logPrefixed(fmt::format("ERROR: Redirect to {} is not followed (no http or https URL).", *location));
        didFailWithError("redirect to a URL that is not fetched", false);
        return true;
    }
    // The count is raised before the test, so maxRedirects of them are followed: with a limit of 5
    // the sixth is refused.
    if (++redirects_ > settings_.maxRedirects) {
        logPrefixed("ERROR: Too many redirects.");
        didFailWithError("too many redirects", false);
        return true;
    }
    logPrefixed(fmt::format("Redirected to {}", *resolved));
    // The redirected request keeps the fields and method of the request as last opened;
    // "Host" follows the new URL.
    effectiveURLRequest_ = URLRequestWithURL(*resolved, urlRequest_.fields, urlRequest_.method);
    const int redirects = redirects_;
    startRemote(effectiveURLRequest_);
    redirects_ = redirects;
    return true;
}

bool KRVNProxyConnection::checkContinuation(const KRVNProxyRemoteRequest::Response& response)
{
    // A request reopened after the head went out must continue the body at the file
    // position. A server that starts earlier (or at the beginning) is skipped forward.
    if (response.shoutcast || shoutcast_) {
        return true;
    }
    if (response.status == 206) {
        const auto contentRange = response.field("Content-Range");
        uint64_t first = 0;
        bool known = false;
        if (contentRange) {
            const std::string text = trimBlanks(*contentRange);
            const size_t space = text.find(' ');
            const size_t dash = text.find('-');
            if (space != std::string::npos && dash != std::string::npos && dash > space) {
                // For "bytes 800-1999/2000" the space is at index 5 and the dash at 9, so the
                // three characters between them are read as 800.
                if (auto value = number(trimBlanks(text.substr(space + 1, dash - space - 1)))) {
                    first = *value;
                    known = true;
                }
            }
        }
        // An earlier start is made good by skipping: at file position 1000 a body that starts at
        // 800 has its first 200 bytes dropped. A later start would leave a gap in what the
        // television receives, so it is refused.
        if (known && first <= filePosition_) {
            skipBytes_ = filePosition_ - first;
            return true;
        }
        logPrefixed(fmt::format("ERROR: The remote server continued at an unexpected place ({}).",
                                contentRange.value_or("no Content-Range")));
        return false;
    }
    if (response.status == 200) {
        // A full answer starts the resource at its beginning, so everything before the file
        // position is skipped. Without a length in the first response nothing is skipped, and the
        // new data is appended as it comes.
        if (remoteHasLength_) {
            logPrefixed(fmt::format("WARNING: The remote server ignored the range; skipping {} bytes.", filePosition_));
            skipBytes_ = filePosition_;
        }
        return true;
    }
    logPrefixed(fmt::format("ERROR: The remote server answered {} when the download was continued.", response.status));
    return false;
}

void KRVNProxyConnection::didReceiveResponse(const KRVNProxyRemoteRequest::Response& response)
{
    if (followRedirect(response)) {
        return;
    }
    // The television has its head already, so a later response is only checked and its own head is
    // not passed on. If it does not fit, the chunks still queued are delivered before the
    // connection ends.
    if (responseSent_) {
        if (!checkContinuation(response)) {
            closeConnectionToExternalServer();
            setShouldCloseWithReason("The remote server did not continue the resource");
            sendDataToRequester();
        }
        return;
    }
    // The head is only prepared here. didReceiveData queues it with the first data, because that
    // data may show a Shoutcast answer whose own head has to be sent instead.
    response_ = createResponseHead(response);
    responsePrepared_ = true;
    // A HEAD answer has no body whose arrival could trigger the head, so it is queued now and
    // written when didFinishLoading starts the sending. Setting responseSent_ keeps it from being
    // queued a second time there.
    if (platform::AsciiText::equalsIgnoringCase(effectiveURLRequest_.method, "HEAD")) {
        enqueueDataChunk(KRVNProxyDataChunk::headerChunkWithData(Bytes(response_.begin(), response_.end())), false);
        logPrefixed("Queued the response head:\n" + response_);
        responseSent_ = true;
    }
}

std::string KRVNProxyConnection::createResponseHead(const KRVNProxyRemoteRequest::Response& response)
{
    auto& capabilities = KRVNRendererCapabilitiesManager::defaultManager();
    const auto device = context_ ? context_->requestingRendererDevice() : nullptr;

    std::string filename;
    if (context_) {
        filename = context_->filename().value_or(std::string());
    } else if (shoutcast_) {
        // The whole URL is kept for a Shoutcast stream, while the branch below uses only the path
        // and cuts the query.
        filename = effectiveURLRequest_.url;
    } else if (const auto target = KRVNProxyRemoteRequest::parseURL(effectiveURLRequest_.url)) {
        filename = target->target.substr(0, target->target.find('?'));
    }

    std::optional<std::string> contentType;
    std::optional<std::string> features;
    const auto resourceType = context_ ? context_->mainResourceContentType() : std::nullopt;
    // A content type named by the media item comes first, after the renderer's mapping. Without
    // one, type and features are both derived from the filename, which is mapped for the renderer
    // too.
    if (resourceType && !resourceType->empty()) {
        const std::string mapped = device ? capabilities.mappedContentType(*resourceType, *device) : *resourceType;
        std::optional<std::string> fixedType;
        std::optional<std::string> fixedFeatures;
        if (device) {
            capabilities.getContentType(fixedType, fixedFeatures, mapped, *device);
        }
        // The renderer's fixed values count only as a pair; if either is absent, both are worked
        // out below.
        if (fixedType && fixedFeatures) {
            contentType = fixedType;
            features = fixedFeatures;
        } else {
            contentType = mapped;
            const auto profile = context_->mainResourceDLNA_PN();
            // The item's own profile describes its original type, so it is used only if the
            // mapping left the type unchanged. Otherwise the features are derived from the mapped
            // type.
            if (mapped == *resourceType && profile && !profile->empty()) {
                features = profile;
            } else {
                features = KRVNMediaItem::dlnaExtensionsForContentType(mapped);
            }
        }
    } else {
        const std::string mapped = device ? capabilities.mappedPath(filename, *device) : filename;
        contentType = KRVNCommon::GetMIMETypeForFileAtPath(mapped);
        features = KRVNMediaItem::dlnaExtensionsForFileAtPath(mapped);
    }

    KRVNHTTPMessageHead head(response.status);
    // The remote fields go in first, so that the values set and removed below win over them.
    for (const auto& [name, value] : response.fields) {
        head.set(name, value);
    }
    // Kept beyond this method: checkContinuation uses it to decide whether a full answer to a
    // reopened request must be skipped forward.
    remoteHasLength_ = head.has("Content-Length");
    // The body goes to the television as it was decoded from the remote framing.
    head.remove("Transfer-Encoding");
    if (contentType && !contentType->empty()) {
        head.set("Content-type", *contentType);
    }
    if (features && !features->empty()) {
        head.set("contentFeatures.dlna.org", *features);
    } else {
        head.remove("contentFeatures.dlna.org");
    }
    head.set("transferMode.dlna.org", "Streaming");
    head.set("Connection", "Keep-Alive");
    head.set("Date", KRVNCommon::dateAsString(std::chrono::system_clock::now()));
    head.remove("Etag");
    // Seeking is offered to the television only for a resource of known length, and a remote claim
    // without a length is taken out.
    if (remoteHasLength_) {
        head.set("Accept-Ranges", "bytes");
    } else {
        head.remove("Accept-Ranges");
    }
    return head.encode();
}

void KRVNProxyConnection::didReceiveData(Bytes data)
{
    if (firstDataOfOpening_) {
        firstDataOfOpening_ = false;
        if (reopening_ && shoutcast_) {
            // A reopened Shoutcast stream starts with its head again, which the
            // television already has.
            if (auto icy = tryExtractShoutcastResponseFromChunk(data)) {
                data = std::move(icy->second);
            }
        }
    }
    if (skipBytes_ > 0) {
        // The skip can span several chunks. With 200 bytes to skip, a first chunk of 150 is
        // dropped whole and leaves 50; a second chunk of 100 loses its first 50 and passes on the
        // rest. File position and counters see only what remains.
        const size_t skipped = static_cast<size_t>(std::min<uint64_t>(skipBytes_, data.size()));
        data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(skipped));
        skipBytes_ -= skipped;
        if (data.empty()) {
            return;
        }
    }
    if (responseSent_) {
        // Once the connection is ending, new data is discarded and only the queue is worked off.
        if (shouldCloseConnection_) {
            sendDataToRequester();
            return;
        }
        enqueueDataChunk(KRVNProxyDataChunk::bodyChunkWithData(std::move(data)));
        return;
    }
    auto icy = tryExtractShoutcastResponseFromChunk(data);
    // Both heads are queued without starting a write. An ICY head that the television did not ask
    // for is replaced by the prepared HTTP head, and in either case it is cut from the body.
    if (icy && useIcyProtocol_) {
        enqueueDataChunk(KRVNProxyDataChunk::headerChunkWithData(icy->first), false);
        logPrefixed("Queued the Shoutcast head:\n" + std::string(icy->first.begin(), icy->first.end()));
    } else {
        enqueueDataChunk(KRVNProxyDataChunk::headerChunkWithData(Bytes(response_.begin(), response_.end())), false);
        logPrefixed("Queued the response head:\n" + response_);
    }
    responseSent_ = true;
    // Reached when a HEAD request was sent to the remote server as GET, as for Shoutcast. The
    // ending flag is set before the sending starts, so the connection closes once the head is
    // written.
    if (httpMethod_ == "HEAD") {
        setShouldCloseWithReason("Closing after sending HTTP header");
        closeConnectionToExternalServer();
        sendDataToRequester();
        return;
    }
    if (icy) {
        // Queued as a header chunk so that it does not advance the file position, which counts
        // bytes of the remote stream only.
        enqueueDataChunk(KRVNProxyDataChunk::headerChunkWithData(dummyID3v2Header()), false);
        enqueueDataChunk(KRVNProxyDataChunk::bodyChunkWithData(std::move(icy->second)));
    } else {
        enqueueDataChunk(KRVNProxyDataChunk::bodyChunkWithData(std::move(data)));
    }
    // An empty rest queues nothing; the sending starts all the same.
    sendDataToRequester();
}

void KRVNProxyConnection::didFinishLoading()
{
    didFinishLoading_ = true;
    if (!responseSent_ && responsePrepared_) {
        // A response without body bytes (an error page without text, an empty file)
        // still owes the television its head.
        enqueueDataChunk(KRVNProxyDataChunk::headerChunkWithData(Bytes(response_.begin(), response_.end())), false);
        logPrefixed("Queued the response head:\n" + response_);
        responseSent_ = true;
    }
    // The end of the download is not yet the end of the connection: queued chunks are still
    // written, and sendDataToRequester closes when none are left.
    setShouldCloseWithReason("Finished loading data");
    sendDataToRequester();
}

void KRVNProxyConnection::didFailWithError(const std::string& error, bool timedOut)
{
    logPrefixed(fmt::format("An error occurred while trying to get {} : {} ({})", effectiveURLRequest_.url, error,
                            timedOut ? "timed out" : "failed"));
    // Only a timeout is worth another attempt here; other errors end the request straight away.
    if (timedOut && retryCounter_ > 0) {
        restartConnection();
        return;
    }
    closeConnectionToExternalServer();
    if (!responseSent_) {
        sendResponseWithCode(500);
        return;
    }
    // The head and part of the body went out: a status line now would only corrupt the
    // body; the television sees the connection end instead.
    setShouldCloseWithReason("The remote request failed: " + error);
    sendDataToRequester();
}

// --- Sending to the television ---

void KRVNProxyConnection::sendResponseWithCode(int code)
{
    const std::string head = KRVNHTTPMessageHead(code).encode();
    // The ending flag is set before the chunk is queued, because queueing starts the write and the
    // connection should close as soon as it completes. The remote request is stopped so that no
    // body follows the status.
    setShouldCloseWithReason(fmt::format("Sent {} response", code));
    closeConnectionToExternalServer();
    responseSent_ = true;
    enqueueDataChunk(KRVNProxyDataChunk::headerChunkWithData(Bytes(head.begin(), head.end())), true);
}

void KRVNProxyConnection::enqueueDataChunk(KRVNProxyDataChunk chunk, bool startSending)
{
    // Chunks are dropped while throttling, when empty and after the close. Dropping them while
    // throttling loses nothing: the file position does not advance, so the resumed request fetches
    // those bytes again.
    if (!throttling_ && chunk.length() > 0 && !closed_) {
        // The position is taken before the length is added, so it is that of the chunk's first
        // byte. Header chunks leave position and counters alone.
        chunk.setPosition(filePosition_);
        if (chunk.isBody()) {
            receivedBytesCounter_ += chunk.length();
            bytesCurrentlyEnqueued_ += chunk.length();
            filePosition_ += chunk.length();
            filePositionShared_.store(filePosition_);
            bufferedBytes_.fetch_add(chunk.length());
            proxyService_.noteBufferedBytes(bufferedBytes_.load());
        }
        dataChunks_.push_back(std::move(chunk));
        // The chunk that crosses the limit stays queued, as the file position already counts it.
        // With throttleAbove at 1000, 900 queued bytes and a chunk of 200 make 1100: the remote
        // request is cancelled, and sendDataToRequester reopens it when less than resumeBelow is
        // left.
        if (bytesCurrentlyEnqueued_ > settings_.throttleAbove) {
            logPrefixed("Queue full.");
            throttling_ = true;
            closeConnectionToExternalServer();
        }
    }
    if (startSending) {
        sendDataToRequester();
    }
}

// Takes the next chunk from the queue and writes it. It may be called at any moment on the strand:
// while a write is under way or nothing is queued it returns, and didWrite calls it again after
// each chunk. An ending connection with nothing left to send is closed here.
void KRVNProxyConnection::sendDataToRequester()
{
    if (closed_) {
        return;
    }
    if (dataChunks_.empty() && !currentDataChunk_ && (shouldCloseConnection_ || didFinishLoading_)) {
        closeWithReason(closureReason_);
        return;
    }
    if (currentDataChunk_ || dataChunks_.empty()) {
        return;
    }
    // The chunk moves into a member because the asynchronous write refers to its data until it
    // completes. Its presence also marks a write as under way, which keeps two writes from mixing
    // on the socket.
    currentDataChunk_ = std::move(dataChunks_.front());
    dataChunks_.pop_front();
    if (currentDataChunk_->isBody()) {
        // Subtracted when the write starts, whereas bufferedBytes_ falls only when it has
        // completed. A chunk of 500 being written is therefore gone from this count but still in
        // bufferedBytes_.
        bytesCurrentlyEnqueued_ -= currentDataChunk_->length();
        // The gap between resumeBelow and throttleAbove keeps the remote request from being closed
        // and reopened for each chunk. An ending connection is not resumed, since it takes no more
        // data.
        if (bytesCurrentlyEnqueued_ < settings_.resumeBelow && throttling_ && !shouldCloseConnection_) {
            resumeExternalConnection();
        }
    }
    asio::async_write(socket_, asio::buffer(currentDataChunk_->data()),
                      [self = shared_from_this()](boost::system::error_code ec, size_t) {
                          self->guarded([&] { self->didWrite(ec); });
                      });
}

void KRVNProxyConnection::didWrite(boost::system::error_code ec)
{
    if (closed_) {
        return;
    }
    if (ec) {
        socketDidDisconnect(ec);
        return;
    }
    // Only body chunks enter the totals and the stall check, as in enqueueDataChunk, so
    // bufferedBytes_ loses exactly what was added there.
    if (currentDataChunk_ && currentDataChunk_->isBody()) {
        totalBytesSent_ += currentDataChunk_->length();
        totalBytesSentShared_.store(totalBytesSent_);
        sentBytesCounter_ += currentDataChunk_->length();
        bufferedBytes_.fetch_sub(currentDataChunk_->length());
        if (localConnectionStalledWarningShown_) {
            logPrefixed("Sending data to the MediaRenderer is working again.");
            localConnectionStalledWarningShown_ = false;
        }
    }
    // Must come before the next call, which would otherwise take this chunk for a write still
    // under way and return.
    currentDataChunk_.reset();
    sendDataToRequester();
}

// Closes without working off the queue, since the television can no longer be reached.
void KRVNProxyConnection::socketDidDisconnect(const boost::system::error_code& ec)
{
    logPrefixed(fmt::format("Socket disconnected with error: {}", ec.message()));
    closeWithReason(ec.message());
}

// --- Measuring ---

void KRVNProxyConnection::setupTimer() { armTimer(settings_.firstTick); }

void KRVNProxyConnection::armTimer(std::chrono::milliseconds delay)
{
    timer_.expires_after(delay);
    // The wait holds only a weak pointer, so the timer does not keep a connection alive that is
    // otherwise done. The timer fires once, and each measurement arms it for the next.
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->closed_) {
            return;
        }
        self->guarded([&] {
            self->_measureConnectionSpeed();
            self->armTimer(self->settings_.tick);
        });
    });
}

void KRVNProxyConnection::_measureConnectionSpeed()
{
    // Television side.
    if (sentBytesCounter_ == 0) {
        ++noTransferCounter_;
        // The third tick in a row without a completed body write counts as a stall. The sending is
        // then started again, which does nothing if a write is still pending and closes the
        // connection if it was ending and the queue is empty.
        if (noTransferCounter_ > 2) {
            setLocalConnectionStalled(true);
            sendDataToRequester();
        }
    } else {
        noTransferCounter_ = 0;
        setLocalConnectionStalled(false);
    }
    // Remote side. A complete download, or one ending anyway, is not watched.
    if (!didFinishLoading_ && !shouldCloseConnection_) {
        // The remote side is healthy if body bytes were queued since the last tick and the head is
        // out, or if throttling stopped the download on purpose. Waiting for the first response
        // therefore counts as a stall.
        const bool stalled = !((receivedBytesCounter_ > 0 && responseSent_) || throttling_);
        if (stalled) {
            if (!internetConnectionStalledWarningShown_) {
                setInternetConnectionStalled(true);
            } else {
                // The first stalled tick only warns. While the warning stands, each further
                // stalled tick uses up one retry, until data arrives or none are left.
                restartConnection();
            }
        } else {
            setInternetConnectionStalled(false);
        }
    }
    // The rates count whole units of 1024 bytes, cut off before the division by the tick: 3000
    // bytes in a tick of 2000 ms give 2, divided by 2.0, which is shown as 1.00.
    const double factor = static_cast<double>(settings_.tick.count()) / 1000.0;
    logPrefixed(fmt::format("DL {:.2f}kB/s, UL {:.2f}kB/s [sent: {} bytes, buffer: {} bytes ({} chunks)]",
                            static_cast<double>(receivedBytesCounter_ / 1024) / factor,
                            static_cast<double>(sentBytesCounter_ / 1024) / factor, totalBytesSent_,
                            bytesCurrentlyEnqueued_, dataChunks_.size()));
    // Both counters cover one tick only and are cleared last, after the stall checks and the log
    // line have used them.
    receivedBytesCounter_ = 0;
    sentBytesCounter_ = 0;
}

void KRVNProxyConnection::setLocalConnectionStalled(bool stalled)
{
    // Logs only when the state changes, so a long stall does not repeat the message on each tick.
    // didWrite clears the same flag as soon as a body chunk has gone out.
    if (stalled && !localConnectionStalledWarningShown_) {
        logPrefixed("There seems to be a problem with sending data to the MediaRenderer.");
        localConnectionStalledWarningShown_ = true;
    } else if (!stalled && localConnectionStalledWarningShown_) {
        logPrefixed("Connection to the MediaRenderer is working again!");
        localConnectionStalledWarningShown_ = false;
    }
}

void KRVNProxyConnection::setInternetConnectionStalled(bool stalled)
{
    // The flag does more than limit the log: _measureConnectionSpeed restarts the download only if
    // it was already set by an earlier tick.
    if (stalled && !internetConnectionStalledWarningShown_) {
        logPrefixed(responseSent_ ? "There seems to be a problem downloading data from the remote server!"
                                  : "Didn't receive a response from the remote server. Still waiting.");
        internetConnectionStalledWarningShown_ = true;
    } else if (!stalled && internetConnectionStalledWarningShown_) {
        logPrefixed("Connection to the remote server is working again!");
        internetConnectionStalledWarningShown_ = false;
    }
}
