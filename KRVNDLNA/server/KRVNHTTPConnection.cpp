/*
 * Serves one client socket over HTTP: reads a request head, gets a response object from a route, a
 * delegate or a file, writes head and body, and then reads the next request or closes. Each answer
 * is laid out as a list of segments, and one asynchronous write at a time works through it, so a
 * finished write drives the next step. Waiting handlers hold a shared pointer to the connection,
 * which keeps it alive until they have run. Calls meant for other threads take the state mutex and
 * post to the strand; one timer, re-armed for each kind of wait, bounds how long a peer may take.
 */
#include "KRVNDLNA/server/KRVNHTTPConnection.h"

#include "KRVNCommon/KRVNGuardedStep.h"
#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/KRVNDocumentRoot.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPDeviceDirectory.h"
#include "KRVNDLNA/server/KRVNHTTPFileResponse.h"
#include "KRVNDLNA/server/KRVNHTTPHeaderPolicy.h"
#include "KRVNDLNA/server/KRVNHTTPRanges.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KorvaneTVDelegate.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "platform/Bundle.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include <array>
#include <exception>
#include <filesystem>
#include <random>


#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

namespace {

// The process-wide connection counter; the first connection is "1".
std::atomic<uint32_t> connectionCounter{0};

bool startsWith(const std::string& text, const char* prefix)
{
    // With position 0, rfind can match only at index 0, so the rest of a long text is not
    // searched.
    return text.rfind(prefix, 0) == 0;
}

// "^/mirror/[a-z0-9]*$": the short form of the mirror URL.
bool isShortMirrorPath(const std::string& path)
{
    static const std::string prefix = "/mirror/";
    if (!startsWith(path, prefix.c_str())) {
        return false;
    }
    // Nothing after the prefix also passes: "/mirror/" and "/mirror/ab12" are short, while
    // "/mirror/AB", "/mirror/ws/1" and "/mirror/ab?x=1" are not.
    for (size_t i = prefix.size(); i < path.size(); ++i) {
        const char c = path[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// Trailing slashes are dropped first, so "/bundle/a.png/" gives "a.png". The loop keeps a lone
// "/", which then yields an empty text; a path without a slash comes back whole.
std::string lastPathComponent(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// A new UUID text in upper case, as the multipart boundary.
std::string newUUID()
{
    std::array<uint8_t, 16> bytes{};
    // A short or failed read counts as a failure, and then all 16 bytes are drawn afresh from the
    // other source.
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        std::random_device device;
        for (auto& byte : bytes) {
            byte = static_cast<uint8_t>(device());
        }
    }
    // The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10, the version and
    // variant marks of a random UUID: 0xAB turns into 0x4B, and 0xFF into 0xBF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Dashes ahead of bytes 4, 6, 8 and 10 group the digits 8-4-4-4-12, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text += fmt::format("{:02X}", bytes[i]);
    }
    return text;
}

} // namespace

// The connection keeps a share of the io_context, so the context is not destroyed while a
// connection on it still exists.
KRVNHTTPConnection::KRVNHTTPConnection(KRVNHTTPServer& server, tcp::socket socket,
                                       std::shared_ptr<asio::io_context> context)
    : server_(server), context_(std::move(context)), strand_(socket.get_executor()),
      socket_(std::move(socket)), deadline_(strand_)
{
    // A peer that has already gone makes this fail; the address, port and loopback flag then keep
    // their initial values.
    boost::system::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
        auto address = remote.address();
        // On a dual-stack socket an IPv4 peer shows up as ::ffff:a.b.c.d. Unwrapping it gives the
        // plain IPv4 text that the host lookups compare, and lets is_loopback() recognise an IPv4
        // loopback peer.
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            address = address.to_v6().to_v4();
        }
        peerAddress_ = address.to_string();
        peerPort_ = remote.port();
        peerIsLoopback_ = address.is_loopback();
    }
    // Small writes, such as a head or a short chunk, go out at once instead of waiting for the
    // peer to acknowledge earlier ones. A failure here is ignored.
    socket_.set_option(tcp::no_delay(true), ec);
}

KRVNHTTPConnection::~KRVNHTTPConnection() = default;

// The connection must already be owned by a shared_ptr, because shared_from_this() is used here.
// The counter is atomic, so connections started on different threads get different numbers.
void KRVNHTTPConnection::start()
{
    setSequenceID(std::to_string(++connectionCounter));
    asio::dispatch(strand_, [self = shared_from_this()] { self->guarded([&] { self->readRequest(); }); });
}

void KRVNHTTPConnection::holdPlace(KRVNPeerLimit::Ticket place)
{
    // The callback is stored in a ticket this connection owns, so a shared pointer in it would
    // keep the connection alive through itself. It calls stop(), which posts, and so need not run
    // on the strand.
    place_ = std::move(place);
    // A known device's newer connection took this one's place while it was idle.
    place_.onReclaim([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->stop();
        }
    });
}

// Runs a step so that a failure reported by KRVNRunGuarded ends only this connection, through
// failed(). The lambda holds a bare pointer, so the caller must keep the connection alive, as the
// handlers do with self.
template <typename Step>
void KRVNHTTPConnection::guarded(Step&& step)
{
    KRVNRunGuarded(std::forward<Step>(step), [this](const std::string& what) { failed(what); });
}

void KRVNHTTPConnection::failed(const std::string& what)
{
    KRVNLog(this, "ERROR: connection #{} from {} failed: {}; closing it", sequenceID(), peerAddress_, what);
    close();
}

// False means that the place was already taken and the connection has just been closed here; the
// caller must return without starting another read or wait.
bool KRVNHTTPConnection::setWaitingForRequest(bool waiting)
{
    if (place_.setIdle(waiting)) {
        return true;
    }
    KRVNLog(this, "Connection #{} from {} gave its place to a newer one of that device; closing it", sequenceID(),
            peerAddress_);
    close();
    return false;
}

// These peers may leave a response unread for as long as they like. The answer can change while a
// response is sent, so an expired stall deadline asks again.
bool KRVNHTTPConnection::holdsStalledResponses() const
{
    return peerIsLoopback_ || server_.isOwnAddress(peerAddress_) || server_.isKnownDeviceHost(peerAddress_);
}

void KRVNHTTPConnection::armStallDeadline(std::chrono::steady_clock::duration limit)
{
    armDeadline(limit, Wait::Stall);
}

std::string KRVNHTTPConnection::sequenceID() const
{
    std::lock_guard lock(stateMutex_);
    return sequenceID_;
}

void KRVNHTTPConnection::setSequenceID(const std::string& sequenceID)
{
    std::lock_guard lock(stateMutex_);
    sequenceID_ = sequenceID;
}

void KRVNHTTPConnection::setIsDead(bool dead)
{
    std::lock_guard lock(stateMutex_);
    // A dead connection never comes back.
    if (dead) {
        dead_.store(true);
    }
}

// Reads from the kernel the milliseconds since the last ACK arrived. A quiet connection shows a
// growing value too, so a large one need not mean a lost peer. The mutex and the dead flag keep
// the descriptor from being closed during the call; close() sets the flag under the same mutex
// first.
std::optional<std::chrono::milliseconds> KRVNHTTPConnection::sinceHeardFromPeer() const
{
    std::lock_guard lock(stateMutex_);
    if (dead_.load()) {
        return std::nullopt;
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(const_cast<tcp::socket&>(socket_).native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(info.tcpi_last_ack_recv);
}

std::string KRVNHTTPConnection::path() const
{
    std::lock_guard lock(stateMutex_);
    return path_;
}

// Sets only the flag: the socket stays open, and later calls to stop() or
// responseHasAvailableData() return without posting anything.
void KRVNHTTPConnection::die()
{
    setIsDead(true);
}

void KRVNHTTPConnection::stop()
{
    std::lock_guard lock(stateMutex_);
    if (dead_.load()) {
        return;
    }
    // Posted, not dispatched: close() takes stateMutex_, which is held here, and post does not run
    // the handler inside this call.
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
}

void KRVNHTTPConnection::responseHasAvailableData(const KRVNHTTPResponse* response)
{
    std::lock_guard lock(stateMutex_);
    if (dead_.load()) {
        return;
    }
    asio::post(strand_, [self = shared_from_this(), response] {
        // The pointer serves only for this comparison and is not dereferenced, so a late notice
        // from a response that has since been finished or replaced does nothing.
        if (self->response_.get() != response || self->closed_) {
            return;
        }
        self->guarded([&] {
            // If neither flag is set, a write is under way and its completion calls pump() anyway,
            // so the notice can be dropped.
            if (self->waitingForHead_) {
                self->beginResponse(self->response_);
            } else if (self->waitingForData_) {
                self->pump();
            }
        });
    });
}

std::string KRVNHTTPConnection::dateAsString(std::chrono::system_clock::time_point date)
{
    return KRVNCommon::dateAsString(date);
}

void KRVNHTTPConnection::logPrefixed(const std::string& text) const
{
    KRVNCommon::logDataContents(text, fmt::format("<KRVNHTTPConnection:{} #{}>", static_cast<const void*>(this),
                                                  sequenceID()));
}

// Arming replaces whatever wait was pending, since expires_after() cancels it. Two deadlines can
// therefore not run side by side, and each new wait must be armed after the earlier one has ended.
void KRVNHTTPConnection::armDeadline(std::chrono::steady_clock::duration limit, Wait wait)
{
    deadline_.expires_after(limit);
    // A deadline that passed just as its wait ended (its handler queued already) is no
    // longer the current one and does nothing.
    const uint64_t armed = ++deadlineArmed_;
    deadline_.async_wait([self = shared_from_this(), limit, wait, armed](boost::system::error_code ec) {
        if (ec || self->closed_ || armed != self->deadlineArmed_) {
            return;
        }
        const double seconds = std::chrono::duration<double>(limit).count();
        if (wait == Wait::Stall) {
            // Progress within the piece moves the deadline; a peer that became a known
            // device meanwhile keeps its connection.
            const auto timeout = self->server_.stalledResponseTimeout();
            const auto since = std::chrono::steady_clock::now() - self->lastProgress_;
            if (self->holdsStalledResponses()) {
                // No new deadline is armed, and the flag leaves the later pieces of this response
                // unwatched as well. beginResponse() decides afresh for the next one.
                self->stallExempt_ = true;
                return;
            }
            // Progress only updates lastProgress_, and the timer catches up here: with a timeout
            // of 30 s and the last bytes taken 10 s ago, it is armed again for the remaining 20 s.
            if (since < timeout) {
                self->armStallDeadline(timeout - since);
                return;
            }
        }
        switch (wait) {
        case Wait::Head:
            if (self->parser_ && !self->parser_->got_some() && self->buffer_.size() == 0) {
                // The same line for every such connection of a peer: a flood of them
                // collapses in the log.
                KRVNLog(self.get(), "WARNING: a connection from {} sent no request within {:g} s; closing it",
                        self->peerAddress_, seconds);
            } else {
                KRVNLog(self.get(), "WARNING: connection #{} from {} sent no complete request head within {:g} s; "
                                    "closing it",
                        self->sequenceID(), self->peerAddress_, seconds);
            }
            break;
        case Wait::NextRequest:
            KRVNLog(self.get(), "Connection #{} from {} was idle for {:g} s; closing it", self->sequenceID(),
                    self->peerAddress_, seconds);
            break;
        case Wait::Stall:
            // After a re-arm the limit is only the remainder, so the full timeout is logged
            // instead.
            KRVNLog(self.get(), "WARNING: connection #{} from {} took no bytes of its response for {:g} s; closing it",
                    self->sequenceID(), self->peerAddress_,
                    std::chrono::duration<double>(self->server_.stalledResponseTimeout()).count());
            break;
        case Wait::Write:
        case Wait::Linger:
            KRVNLog(self.get(), "WARNING: connection #{} from {} timed out", self->sequenceID(), self->peerAddress_);
            break;
        }
        // Closing the socket aborts the operation being waited for; its handler then sees closed_
        // or an error and stops.
        self->close();
    });
}

// cancel() cannot recall a handler that is already queued, so the number is raised too and such a
// handler finds itself out of date.
void KRVNHTTPConnection::cancelDeadline()
{
    ++deadlineArmed_;
    deadline_.cancel();
}

void KRVNHTTPConnection::readRequest()
{
    if (closed_) {
        return;
    }
    // A parser serves a single message, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    request_.reset();
    parser_.emplace();
    KRVNHTTPRequestHead::configure(*parser_);
    // A pipelined request is read at once. The first request is read without waiting
    // idle: the peer may have sent it already.
    if (answeredOne_ && buffer_.size() == 0) {
        waitForNextRequest();
        return;
    }
    readHead();
}

void KRVNHTTPConnection::waitForNextRequest()
{
    // Between complete responses: a known device's newer connection may take the place.
    if (!setWaitingForRequest(true)) {
        return;
    }
    armDeadline(server_.idleTimeout(), Wait::NextRequest);
    // This waits only until the socket is readable and takes no bytes; readHead() reads them. A
    // peer that closes also makes the socket readable, and the read then reports the end.
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        self->cancelDeadline();
        if (self->closed_) {
            return;
        }
        // The next request is coming (or the peer has closed): no longer idle.
        if (!self->setWaitingForRequest(false)) {
            // The place may have been reclaimed just as the request arrived. The connection is
            // then already closed and the request goes unread.
            return;
        }
        if (ec) {
            self->close();
            return;
        }
        self->guarded([&] { self->readHead(); });
    });
}

void KRVNHTTPConnection::readHead()
{
    // The deadline covers the whole read and is not extended by single bytes, so a head that
    // trickles in slowly is cut off as well.
    armDeadline(server_.headerTimeout(), Wait::Head);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, size_t) {
                         self->guarded([&] { self->onRead(ec); });
                     });
}

void KRVNHTTPConnection::onRead(boost::system::error_code ec)
{
    cancelDeadline();
    if (closed_) {
        return;
    }
    if (ec) {
        // The peer has left, or the socket was closed on this side: nobody is there to answer, and
        // this is ordinary enough to go unlogged.
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            close();
            return;
        }
        if (ec == http::error::partial_message) {
            KRVNLog(this, "WARNING: connection #{} from {} closed in the middle of a request", sequenceID(),
                    peerAddress_);
            close();
            return;
        }
        KRVNLog(this, "ERROR: bad request on connection #{} from {}: {}", sequenceID(), peerAddress_, ec.message());
        // After a parse error it is unknown where the next request would begin in the byte stream,
        // so the connection closes after the answer.
        sendSimple(ec == http::error::bad_version ? 505 : 400, true);
        return;
    }
    request_.emplace(parser_->get());
    parser_.reset();
    // Set once a head is in, before it is answered. From now on readRequest() waits idle whenever
    // the buffer is empty.
    answeredOne_ = true;
    // Zero means the request is acceptable; other values are the status to send. Only a 405 can
    // leave the connection open, and only if the client asked for that; a 400, for example, closes
    // it.
    if (const int status = request_->check()) {
        KRVNLog(this, "WARNING: {} {} from {} answered {}", request_->method(), request_->uri(), peerAddress_, status);
        sendSimple(status, status != 405 || !request_->keepAlive());
        return;
    }
    handleRequest();
}

void KRVNHTTPConnection::handleRequest()
{
    std::shared_ptr<KRVNHTTPResponse> response;
    try {
        response = httpResponseForMethod(request_->method(), request_->uri());
    } catch (const std::exception& error) {
        KRVNLog(this, "ERROR: answering {} failed: {}", request_->uri(), error.what());
        sendSimple(500, true);
        return;
    }
    // A null response is the common way for routes and defaultRoute() to refuse; it becomes a 404
    // here, and the connection may go on.
    if (!response) {
        sendSimple(404, !request_->keepAlive());
        return;
    }
    beginResponse(std::move(response));
}

void KRVNHTTPConnection::sendSimple(int status, bool closeAfter)
{
    KRVNHTTPMessageHead head(status);
    head.set("Content-Length", "0");
    head.set("Date", dateAsString(std::chrono::system_clock::now()));
    if (closeAfter) {
        head.set("Connection", "close");
    }
    // Must be set before the write starts, because finishResponse() reads it once the head is out.
    // The explicit zero length lets a client that stays connected see that no body follows.
    closeAtEnd_ = closeAfter;
    response_.reset();
    writeHead(head.encode(), true);
}

// Builds the head and plan_, the list of segments that pump() sends: literal bytes, the whole
// body, or a byte range of it. A response with a delayed head comes through here again from the
// top, so everything an earlier pass set is reset first.
void KRVNHTTPConnection::beginResponse(std::shared_ptr<KRVNHTTPResponse> response)
{
    response_ = std::move(response);
    plan_.clear();
    planIndex_ = 0;
    waitingForData_ = false;
    stallExempt_ = holdsStalledResponses();
    waitingForHead_ = response_->delayResponeHeaders();
    if (waitingForHead_) {
        // The response does not know its head yet (a fetch under way); it calls
        // responseHasAvailableData once it does, and the head is written then.
        return;
    }
    chunked_ = response_->isChunked();
    // A chunked body has no length up front; the 0 is a placeholder and must be read together with
    // chunked_.
    const uint64_t length = chunked_ ? 0 : response_->contentLength();

    KRVNHTTPMessageHead head(response_->status());
    bool multipart = false;
    bool hasLength = false;
    std::optional<std::vector<KRVNHTTPRanges::Range>> ranges;
    const auto rangeHeader = request_->header("Range");
    // A range needs a known size to count from, so chunked bodies skip it. When parse() yields
    // nothing, the whole body goes out with the response's own status.
    if (rangeHeader && !chunked_ && request_->uri().find("mirror/ws") == std::string::npos) {
        ranges = KRVNHTTPRanges::parse(*rangeHeader, length);
        if (!ranges) {
            KRVNLog(this, "Ignoring the range {} of a body of {} bytes", *rangeHeader, length);
        }
    }
    if (ranges && ranges->size() == 1) {
        const auto& range = ranges->front();
        head.setStatus(206);
        // For bytes 100 to 199 of a 1000-byte body the length is 100 and the field reads "bytes
        // 100-199/1000".
        head.set("Content-Length", std::to_string(range.length));
        head.set("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last(), length));
        plan_.push_back({{}, true, false, range.first, range.length, 0});
        hasLength = true;
    } else if (ranges) {
        multipart = true;
        const std::string boundary = newUUID();
        head.setStatus(206);
        // The total must match the bytes written exactly, part heads included. For ranges 0-9 and
        // 20-29 of 1000 bytes, with a 36-character boundary, that is 75 + 10 + 77 + 10 + 44 = 216.
        uint64_t total = 0;
        for (const auto& range : *ranges) {
            Segment part;
            part.literal = fmt::format("\r\n--{}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", boundary, range.first,
                                       range.last(), length);
            total += part.literal.size() + range.length;
            plan_.push_back(part);
            plan_.push_back({{}, true, false, range.first, range.length, 0});
        }
        Segment closing;
        closing.literal = fmt::format("\r\n--{}--\r\n", boundary);
        total += closing.literal.size();
        plan_.push_back(closing);
        head.set("Content-Type", fmt::format("multipart/byteranges; boundary={}", boundary));
        if (length != KRVNHTTPResponse::kUnknownLength) {
            head.set("Content-Length", std::to_string(total));
            hasLength = true;
        }
    } else {
        if (chunked_) {
            head.set("Transfer-Encoding", "chunked");
        } else {
            head.set("Access-Control-Allow-Origin", "*");
            // Every answer of known length says so: the "DLNA.ORG_OP=01" the files carry
            // promises byte seeking, which a TV can only do knowing the size, and a length
            // keeps the connection usable for the next request.
            if (length != KRVNHTTPResponse::kUnknownLength) {
                head.set("Content-Length", std::to_string(length));
                hasLength = true;
            } else if (length == 0) {
                // An empty body says so; without it a client would wait for the close.
                head.set("Content-Length", "0");
                hasLength = true;
            }
        }
        Segment whole;
        whole.fromResponse = true;
        whole.wholeBody = true;
        plan_.push_back(whole);
    }
    preprocessResponse(head, *response_, multipart);
    // preprocessResponse() may have added a length, so the head is asked again before deciding
    // whether the body's end has to be marked by closing.
    if (!chunked_ && head.has("Content-Length")) {
        hasLength = true;
    }
    if (hasLength && !multipart && !plan_.empty() && plan_.front().wholeBody) {
        // The body's length is promised: a response that ends short of it (a file that
        // shrinks while it is sent) must not leave the client waiting for the rest.
        plan_.front().length = length;
    }
    // With neither chunks nor a length, the end of the connection is the only sign that the body
    // is over.
    closeAtEnd_ = (!chunked_ && !hasLength) || !request_->keepAlive();
    if (response_->contentLength() == KRVNHTTPResponse::kUnknownLength && !request_->isHead()) {
        // A live stream: a small kernel send buffer keeps what waits for a slow reader
        // (and the stream's delay) small; pulls then follow what the reader takes.
        boost::system::error_code ignored;
        socket_.set_option(asio::socket_base::send_buffer_size(kLiveSendBuffer), ignored);
    }
    const std::string encoded = head.encode();
    logPrefixed(encoded);
    // An empty body has nothing for pump() to send. The test on chunked_ is needed because length
    // is 0 for chunked bodies too, which would otherwise lose their content.
    const bool headOnly = request_->isHead() || (!chunked_ && length == 0);
    // A HEAD answer has no body whose end must be marked, so the connection can stay open even
    // when the length is unknown.
    if (headOnly && request_->isHead()) {
        closeAtEnd_ = !request_->keepAlive();
    }
    writeHead(encoded, headOnly);
}

void KRVNHTTPConnection::preprocessResponse(KRVNHTTPMessageHead& head, const KRVNHTTPResponse& response,
                                            bool multipart)
{
    const std::string currentPath = path();
    // A multipart answer keeps its own type, which names the boundary; without it the client could
    // not split the parts.
    if (contentType_ && !multipart) {
        head.set("Content-type", *contentType_);
    }
    const bool jpeg = contentType_ && *contentType_ == "image/jpeg";
    // Short mirror paths get neither a length nor Accept-Ranges from this block; the remaining
    // fields below apply to them as well.
    if (!isShortMirrorPath(currentPath)) {
        if (response.isChunked()) {
            // Placed ahead of "Transfer-Encoding": a client that reads the fields in order
            // (FFmpeg's) lets the chunked coding decide the body's end.
            head.setBefore("Content-Length", "0", "Transfer-Encoding");
            if (!jpeg) {
                head.set("Accept-Ranges", "bytes");
            }
        } else if (startsWith(currentPath, "/hls_native/") || startsWith(currentPath, "/hlswrapper/")) {
            // The whole document's length, unless a byte range or parts of it are sent.
            if (!multipart && !head.has("Content-Range")) {
                head.set("Content-Length", std::to_string(response.contentLength()));
            }
        } else if (!jpeg) {
            head.set("Accept-Ranges", "bytes");
        }
    }
    head.set("transferMode.dlna.org", "Streaming");
    if (contentFeatures_) {
        head.set("contentFeatures.dlna.org", *contentFeatures_);
    }
    if (auto range = head.get("Content-Range")) {
        KRVNLog(this, "{} : range {}", sequenceID(), *range);
    }
    head.set("Connection", "Keep-Alive");
    head.set("Date", dateAsString(std::chrono::system_clock::now()));
    for (const auto& [name, value] : response.httpHeaders()) {
        // A line break in a value would start a new field or end the head early, and a colon in a
        // name would shift where the value begins. Such a field is skipped and the others are
        // still sent.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            KRVNLog(this, "ERROR: a response field with a line break was left out: {}", name);
            continue;
        }
        head.set(name, value);
    }
}

std::shared_ptr<KRVNHTTPResponse> KRVNHTTPConnection::httpResponseForMethod(const std::string& method,
                                                                            const std::string& URI)
{
    if (request_) {
        logPrefixed(request_->rawHead());
    }
    {
        // path() may be called from other threads, hence the lock. The path is stored before the
        // route runs, since handlers and preprocessResponse() read it.
        std::lock_guard lock(stateMutex_);
        path_ = URI;
    }
    const auto route = server_.routes().routeForURI(URI);
    if (!route) {
        return defaultRoute(method, URI);
    }
    if (route->streamRoute) {
        const auto devices = server_.devices();
        // Without a device directory stream routes are refused altogether. The peer sees the same
        // 404 as for an unknown path.
        if (!devices || !devices->isAllowedStreamPeer(peerAddress_, peerIsLoopback_)) {
            KRVNLog(this, "WARNING: {} asked for {} but is no known device; answering 404", peerAddress_, URI);
            return nullptr;
        }
    }
    // A route without a handler ends in a 404; it does not fall back to defaultRoute().
    if (!route->handler) {
        return nullptr;
    }
    return route->handler(shared_from_this(), method, URI);
}

// Works out the content type and DLNA features for this peer's device, then looks for the content
// in the bundle, at the delegate, among the published files and under the document root, in that
// order. The mapped path decides only type and features; the content is looked up by the original
// URI.
std::shared_ptr<KRVNHTTPResponse> KRVNHTTPConnection::defaultRoute(const std::string& method, const std::string& uri)
{
    const auto devices = server_.devices();
    const auto policy = server_.headerPolicy();
    // An unknown peer gives a null device, and the policy calls below receive that null.
    const auto device = devices ? devices->rendererDeviceWithHost(peerAddress_) : nullptr;
    const std::string alias = device ? device->alias().value_or(std::string()) : std::string();
    const std::string filePath = KRVNDocumentRoot::decodedPath(uri).value_or(std::string());

    const std::string mapped = policy->mappedPath(filePath, device.get());
    KRVNLog(this, "\n{} : \n{} {}\nRequest from: {}:{}\nRenderer {})", sequenceID(), method, uri, peerAddress_,
            peerPort_, device ? device->description() : std::string("(null)"));
    if (mapped != filePath) {
        KRVNLog(this, "{} : mapped path: {}", sequenceID(), mapped);
    }
    const std::string mimeType = KRVNCommon::GetMIMETypeForFileAtPath(mapped);
    const std::string featuresForPath = policy->dlnaExtensionsForFileAtPath(mapped, alias);
    const std::string mappedType = policy->mappedContentType(mimeType, device.get());
    contentType_ = mappedType;
    // If the device mapping changed the type, the features derived from the path no longer
    // describe it and are taken from the new type instead.
    contentFeatures_ = mappedType == mimeType ? featuresForPath : policy->dlnaExtensionsForContentType(mappedType);
    KRVNLog(this, "{} : mimeType: {}, contentFeaturesForPath: {}, mappedContentType: {}, "
                  "contentFeaturesForMappedContentType: {}",
            sequenceID(), mimeType, featuresForPath, mappedType, *contentFeatures_);
    // The workaround excludes the general table: while it is on, types other than these two keep
    // the features found above.
    if (policy->isWorkaroundEnabled("ToshibaSpecificContentFeatures", device.get())) {
        if (*contentType_ == "video/mp4") {
            contentFeatures_ = "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
        } else if (*contentType_ == "audio/mp4") {
            contentFeatures_ = "DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
        }
    } else if (auto fixed = policy->contentTypeAndFeatures(*contentType_, device.get())) {
        contentType_ = fixed->first;
        contentFeatures_ = fixed->second;
    }

    auto self = shared_from_this();
    if (startsWith(uri, "/bundle") || startsWith(uri, "/_bundle")) {
        // The resource named by the last path component; folders in the URI play no part.
        const std::string component = lastPathComponent(filePath);
        // Split at the last dot: "logo.tar.gz" gives the name "logo.tar" and the type "gz", and a
        // component without a dot has an empty type.
        const size_t dot = component.rfind('.');
        const std::string name = dot == std::string::npos ? component : component.substr(0, dot);
        const std::string type = dot == std::string::npos ? std::string() : component.substr(dot + 1);
        // ".hidden" and "." leave an empty name, ".." leaves "." and "..." leaves "..", so all of
        // these are refused.
        if (name.empty() || name == "." || name == "..") {
            return nullptr;
        }
        const auto resource = platform::Bundle::pathForResource(name, type);
        if (!resource) {
            return nullptr;
        }
        std::error_code ec;
        // Both paths are resolved through symbolic links before they are compared, so a link in
        // the resources folder that points outside it does not count as inside.
        const auto canonical = fs::canonical(*resource, ec);
        const auto folder = fs::canonical(platform::Bundle::resourcesDirectory(), ec);
        if (ec || !KRVNDocumentRoot::isInside(canonical, folder) || !fs::is_regular_file(canonical, ec)) {
            return nullptr;
        }
        return KRVNHTTPFileResponse::initWithFilePath(canonical.string(), 0, self);
    }
    if (auto* delegate = server_.delegate()) {
        // The delegate must both claim the URI and deliver a response; if either fails, the search
        // goes on with the files.
        if (delegate->willRespondWithResponse(uri).value_or(false)) {
            if (auto response = delegate->responseForPath(uri, self, false)) {
                return response;
            }
        }
    }
    auto file = server_.publishedFiles().fileForURI(uri);
    if (!file) {
        file = KRVNDocumentRoot(server_.documentRoot()).resolve(uri);
    }
    if (!file) {
        KRVNLog(this, "{} : no file for {} under the document root", sequenceID(), uri);
        return nullptr;
    }
    return KRVNHTTPFileResponse::initWithFilePath(file->string(), 0, self);
}

void KRVNHTTPConnection::writeHead(std::string head, bool headOnly)
{
    writing_ = true;
    // asio does not copy the bytes, so the handler holds the text until the write has ended.
    auto text = std::make_shared<std::string>(std::move(head));
    armDeadline(kHeadWriteTimeout, Wait::Write);
    asio::async_write(socket_, asio::buffer(*text),
                      [self = shared_from_this(), text, headOnly](boost::system::error_code ec, size_t) {
                          self->cancelDeadline();
                          self->writing_ = false;
                          if (ec || self->closed_) {
                              self->close();
                              return;
                          }
                          self->guarded([&] {
                              if (headOnly) {
                                  self->finishResponse();
                              } else {
                                  self->pump();
                              }
                          });
                      });
}

// Sends at most one piece per call, and the completion handler of that write calls it again. The
// writing_ test keeps a second write from starting, as two at once could mix their bytes on the
// socket.
void KRVNHTTPConnection::pump()
{
    if (writing_ || closed_ || !response_) {
        return;
    }
    waitingForData_ = false;
    while (planIndex_ < plan_.size()) {
        Segment& segment = plan_[planIndex_];
        if (!segment.fromResponse) {
            // The index moves on before the write, so the next turn begins with the segment after
            // this literal.
            ++planIndex_;
            std::vector<uint8_t> literal(segment.literal.begin(), segment.literal.end());
            writeBody(std::move(literal), false);
            return;
        }
        if (segment.wholeBody) {
            auto piece = response_->readDataOfLength(kMaxPiece);
            const bool promised = segment.length != 0 && segment.length != KRVNHTTPResponse::kUnknownLength;
            // Bytes beyond the announced length would be read by the client as the start of the
            // next answer. With 1000 promised, 900 sent and 200 read, only 100 go out.
            if (promised && piece.size() > segment.length - segment.sent) {
                piece.resize(static_cast<size_t>(segment.length - segment.sent));
            }
            segment.sent += piece.size();
            const bool shortOfPromise = promised && segment.sent < segment.length;
            if (piece.empty()) {
                if (response_->isDone()) {
                    if (shortOfPromise) {
                        // The client counts on the announced length: only the end of the
                        // connection tells it that no more comes.
                        KRVNLog(this, "ERROR: the body ended {} bytes short of its length; closing the connection",
                                segment.length - segment.sent);
                        closeAtEnd_ = true;
                        finishResponse();
                        return;
                    }
                    ++planIndex_;
                    continue;
                }
                // Nothing to send yet, but not the end: responseHasAvailableData() resumes from
                // here. No deadline is armed meanwhile, so a slow source does not cost the peer
                // its connection.
                waitingForData_ = true;
                return;
            }
            // A piece that ends the response short of its length is sent on its own; the
            // next turn finds the end and closes.
            const bool last = response_->isDone() && !shortOfPromise;
            if (last) {
                ++planIndex_;
            }
            writeBody(std::move(piece), last);
            return;
        }
        // A byte range of the response.
        if (segment.sent == segment.length) {
            ++planIndex_;
            continue;
        }
        // The response is positioned once, and later reads carry on from there. While nothing has
        // been read sent stays 0, so a resumed call sets the same offset again.
        if (segment.sent == 0) {
            response_->setOffset(segment.offset);
        }
        const uint64_t want = std::min<uint64_t>(kMaxPiece, segment.length - segment.sent);
        auto piece = response_->readDataOfLength(static_cast<size_t>(want));
        if (piece.empty()) {
            if (response_->isDone()) {
                KRVNLog(this, "ERROR: the body ended {} bytes short of the range", segment.length - segment.sent);
                // The head has already promised the full range, so the missing bytes can only be
                // signalled by ending the connection.
                close();
                return;
            }
            waitingForData_ = true;
            return;
        }
        if (piece.size() > want) {
            piece.resize(static_cast<size_t>(want));
        }
        segment.sent += piece.size();
        writeBody(std::move(piece), false);
        return;
    }
    endBody();
}

void KRVNHTTPConnection::writeBody(std::vector<uint8_t> data, bool lastPiece)
{
    writing_ = true;
    // The buffers only point at pending_ and chunkHead_, so both are members and must stay
    // untouched until the write completes.
    pending_ = std::move(data);
    buffered_.store(pending_.size());
    std::vector<asio::const_buffer> buffers;
    // An empty piece must not be framed, because a chunk of size zero would end the body.
    const bool framed = chunked_ && !pending_.empty();
    if (framed) {
        // The size is written in hexadecimal: a piece of 300 bytes is preceded by "12c".
        chunkHead_ = fmt::format("{:x}\r\n", pending_.size());
        buffers.push_back(asio::buffer(chunkHead_));
    }
    buffers.push_back(asio::buffer(pending_));
    if (framed) {
        static const char crlf[] = "\r\n";
        buffers.push_back(asio::buffer(crlf, 2));
    }
    // A peer that takes no byte of the body for the stall timeout loses the connection,
    // unless its responses may stall (a television's paused stream).
    const bool watched = !stallExempt_;
    if (watched) {
        lastProgress_ = std::chrono::steady_clock::now();
        progressMark_ = 0;
        armStallDeadline(server_.stalledResponseTimeout());
    }
    // Called on the strand before each write to the socket, with what has gone so far.
    const auto progress = [this, watched](const boost::system::error_code& ec, size_t written) -> size_t {
        if (ec) {
            return 0;
        }
        if (watched && written > progressMark_) {
            progressMark_ = written;
            lastProgress_ = std::chrono::steady_clock::now();
        }
        // The result caps the next write to the socket, so progress is noted at least every 64
        // KiB; returning 0 on an error ends the operation. The bare this is valid because the
        // completion handler holds self.
        return 64 * 1024;
    };
    asio::async_write(socket_, buffers, progress,
                      [self = shared_from_this(), lastPiece, watched](boost::system::error_code ec, size_t) {
                          if (watched) {
                              self->cancelDeadline();
                          }
                          self->writing_ = false;
                          self->buffered_.store(0);
                          // Swapping with an empty vector gives the memory back, which clear()
                          // would not do, so a waiting connection does not hold on to a whole
                          // piece.
                          std::vector<uint8_t>().swap(self->pending_);
                          if (ec || self->closed_) {
                              self->close();
                              return;
                          }
                          self->guarded([&] {
                              if (lastPiece && self->planIndex_ >= self->plan_.size()) {
                                  self->endBody();
                                  return;
                              }
                              self->pump();
                          });
                      });
}

void KRVNHTTPConnection::endBody()
{
    if (!chunked_) {
        finishResponse();
        return;
    }
    writing_ = true;
    // The zero-size chunk and an empty line end a chunked body. The length is given as 5 because
    // the array also has a terminating null that must not be sent.
    static const char terminator[] = "0\r\n\r\n";
    armDeadline(kHeadWriteTimeout, Wait::Write);
    asio::async_write(socket_, asio::buffer(terminator, 5), [self = shared_from_this()](boost::system::error_code ec, size_t) {
        self->cancelDeadline();
        self->writing_ = false;
        if (ec || self->closed_) {
            self->close();
            return;
        }
        self->guarded([&] { self->finishResponse(); });
    });
}

void KRVNHTTPConnection::finishResponse()
{
    if (response_) {
        // Called at the end of each response, even when the socket stays open for another request,
        // so a response can let go of what it holds.
        response_->connectionDidClose();
        response_.reset();
    }
    plan_.clear();
    planIndex_ = 0;
    waitingForData_ = false;
    if (closeAtEnd_) {
        lingerThenClose();
        return;
    }
    readRequest();
}

void KRVNHTTPConnection::lingerThenClose()
{
    // The end of a close-delimited body: the sending side closes first, and whatever the
    // peer still sends is read and dropped until it closes too (bounded), so that the
    // close never turns into a reset that could cost the peer the body's last bytes.
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        close();
        return;
    }
    armDeadline(kLingerTimeout, Wait::Linger);
    auto scratch = std::make_shared<std::array<char, 4096>>();
    // Each completed read moves the functor into the next one, taking self and the scratch array
    // along. The array is on the heap, so the buffer stays valid across the move. The peer's own
    // close arrives as an error and is the normal way out.
    struct Drain {
        std::shared_ptr<KRVNHTTPConnection> self;
        std::shared_ptr<std::array<char, 4096>> scratch;
        void operator()(boost::system::error_code ec, size_t)
        {
            if (ec || self->closed_) {
                self->close();
                return;
            }
            self->socket_.async_read_some(asio::buffer(*scratch), std::move(*this));
        }
    };
    socket_.async_read_some(asio::buffer(*scratch), Drain{shared_from_this(), scratch});
}

// Can be called repeatedly and from several failing handlers; only the first call has an effect.
// It touches the socket and timer, so other threads go through stop() instead.
void KRVNHTTPConnection::close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    {
        // Set under the mutex before the socket closes, so that sinceHeardFromPeer() cannot query
        // a descriptor that is gone or already reused.
        std::lock_guard lock(stateMutex_);
        dead_.store(true);
    }
    cancelDeadline();
    boost::system::error_code ec;
    socket_.close(ec);
    // Moving the pointer out first empties response_, so a call back into the connection during
    // connectionDidClose() finds no response to close twice.
    if (auto response = std::move(response_)) {
        // An exception must not escape here: the place still has to be released and the server
        // told, or both would go on counting this connection.
        try {
            response->connectionDidClose();
        } catch (const std::exception& error) {
            KRVNLog(this, "ERROR: the response of connection #{} failed as it closed: {}", sequenceID(), error.what());
        } catch (...) {
            KRVNLog(this, "ERROR: the response of connection #{} failed as it closed", sequenceID());
        }
    }
    buffered_.store(0);
    place_.release();
    // Kept last, because the server may drop its reference here; no member is touched afterwards.
    server_.connectionDidDie(this);
}
