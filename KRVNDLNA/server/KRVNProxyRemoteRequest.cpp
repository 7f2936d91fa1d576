/*
 * Fetches one remote resource as a chain of asynchronous steps, where the handler of one step
 * starts the next: resolve, connect, TLS handshake for https, send the head, look at the first
 * bytes. From there an HTTP answer goes through the Beast parser, piece by piece, while a
 * Shoutcast answer is passed on raw. The handlers hold a shared pointer to the request, so it
 * lives as long as a step is pending. Two flags steer the ending: cancelled_ silences handlers
 * that still arrive, and ended_ lets just one final callback through.
 */
#include "KRVNDLNA/server/KRVNProxyRemoteRequest.h"
#include "platform/AsciiText.h"

#include "KRVNCommon/KRVNLog.h"
#include "platform/OfflineSwitch.h"

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Beast streams report their own timeout code when expires_after() runs out. The Asio code comes
// from the system or from onResolved(), which uses it for a lookup that our timer ended.
bool isTimeout(const boost::system::error_code& ec)
{
    return ec == beast::error::timeout || ec == asio::error::timed_out;
}

} // namespace

std::optional<std::string> KRVNProxyRemoteRequest::Response::field(const std::string& name) const
{
    for (const auto& [key, value] : fields) {
        if (platform::AsciiText::equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<KRVNProxyRemoteRequest::Target> KRVNProxyRemoteRequest::parseURL(const std::string& url)
{
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        return std::nullopt;
    }
    Target target;
    target.scheme = platform::AsciiText::lowered(url.substr(0, schemeEnd));
    if (target.scheme != "http" && target.scheme != "https") {
        return std::nullopt;
    }
    std::string rest = url.substr(schemeEnd + 3);
    // The fragment goes first: it is not sent to a server, and a '#' straight after the host would
    // otherwise end up in the authority.
    if (const size_t hash = rest.find('#'); hash != std::string::npos) {
        rest.erase(hash);
    }
    const size_t authorityEnd = rest.find_first_of("/?");
    std::string authority = rest.substr(0, authorityEnd);
    target.target = authorityEnd == std::string::npos ? "/" : rest.substr(authorityEnd);
    // A query may follow the host directly, but a request target has to begin with a slash, so
    // "?x=1" becomes "/?x=1". The target holds at least one character here, which front() needs.
    if (target.target.front() == '?') {
        target.target.insert(0, "/");
    }
    // User information is dropped and not sent. The last '@' counts, so one inside the password
    // does not cut the host short.
    if (const size_t at = authority.rfind('@'); at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    std::string portText;
    // An IPv6 host has colons of its own, so its brackets mark where it ends: "[::1]:8080" gives
    // host "::1" and port text "8080". After the bracket, nothing but a colon may follow.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        target.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                return std::nullopt;
            }
            portText = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.rfind(':');
        // Without a colon the position is npos, and substr() then takes the whole authority as the
        // host.
        target.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
        }
    }
    if (target.host.empty() || target.host.find_first_of(" \t\r\n/\\") != std::string::npos) {
        return std::nullopt;
    }
    if (!portText.empty()) {
        // The length is checked before the conversion, so std::stoul sees at most five digits and
        // cannot overflow or throw. Port 0 and numbers above 65535 are refused; an empty port, as
        // in "host:", takes the scheme's default below.
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit) ||
            std::stoul(portText) == 0 || std::stoul(portText) > 65535) {
            return std::nullopt;
        }
        target.port = portText;
        target.portNamed = true;
    } else {
        target.port = target.scheme == "https" ? "443" : "80";
    }
    // sendHead() copies the target into the request line as it stands. A space or line break in it
    // would split that line or add fields to the head.
    if (target.target.find_first_of(" \r\n") != std::string::npos) {
        return std::nullopt;
    }
    return target;
}

// The constructor is private, so std::make_shared cannot reach it. The object has to be owned by a
// shared_ptr before start(), since shared_from_this() needs an owner.
std::shared_ptr<KRVNProxyRemoteRequest> KRVNProxyRemoteRequest::create(asio::any_io_executor executor,
                                                                       asio::ssl::context& tls, Request request,
                                                                       Callbacks callbacks)
{
    return std::shared_ptr<KRVNProxyRemoteRequest>(
        new KRVNProxyRemoteRequest(std::move(executor), tls, std::move(request), std::move(callbacks)));
}

// The resolver and the timer are built from the member executor_, as the parameter has been moved
// from by then. This relies on executor_ being declared before them.
KRVNProxyRemoteRequest::KRVNProxyRemoteRequest(asio::any_io_executor executor, asio::ssl::context& tls,
                                               Request request, Callbacks callbacks)
    : executor_(std::move(executor)), tlsContext_(tls), request_(std::move(request)),
      callbacks_(std::move(callbacks)), resolver_(executor_), resolveTimer_(executor_)
{
}

KRVNProxyRemoteRequest::~KRVNProxyRemoteRequest() = default;

// One of the two streams must exist, which holds once start() has accepted the URL. For https this
// is the TCP layer beneath TLS, where the time limits and the socket live.
beast::tcp_stream& KRVNProxyRemoteRequest::tcp() { return tls_ ? tls_->next_layer() : *plain_; }

// The plain and TLS streams have different types, so callers pass a generic lambda that is
// compiled once for each of them.
template <class Function> void KRVNProxyRemoteRequest::withStream(Function&& function)
{
    if (tls_) {
        function(*tls_);
    } else {
        function(*plain_);
    }
}

// Picks the stream type from the scheme and starts the lookup. It is meant to be called once per
// object, since target, streams and flags are not reset.
void KRVNProxyRemoteRequest::start()
{
    target_ = parseURL(request_.url);
    if (!target_ || !platform::OfflineSwitch::allowsURL(request_.url)) {
        const std::string reason =
            target_ ? platform::OfflineSwitch::refusal(request_.url) : "the URL is not an http or https URL";
        // Reported from the executor, never from inside start().
        asio::post(executor_, [self = shared_from_this(), reason] {
            // cancel() may run between the post and this handler. The callback is called directly,
            // not through fail(), because fail() closes a socket and no stream has been made yet.
            if (!self->cancelled_ && !self->ended_) {
                self->ended_ = true;
                self->callbacks_.didFailWithError(reason, false);
            }
        });
        return;
    }
    if (target_->scheme == "https") {
        tls_.emplace(executor_, tlsContext_);
        // The server's name goes out for virtual hosting and must match its certificate.
        SSL_set_tlsext_host_name(tls_->native_handle(), target_->host.c_str());
        // verify_peer checks the certificate chain, and the callback below adds the check that the
        // certificate belongs to this host. Both are needed: a valid certificate for another host
        // would pass the first alone.
        tls_->set_verify_mode(asio::ssl::verify_peer);
        tls_->set_verify_callback(asio::ssl::host_name_verification(target_->host));
    } else {
        plain_.emplace(executor_);
    }
    // The resolver has no time limit of its own: a timer of ours ends it.
    resolveTimer_.expires_after(request_.timeout);
    resolveTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        // Cancelling the timer completes this wait with an error, so the body runs just when the
        // time is really up. The flag is set before the resolver is cancelled, because
        // onResolved() reads it to tell a timeout from other errors.
        if (!ec && !self->cancelled_) {
            self->resolveTimedOut_ = true;
            self->resolver_.cancel();
        }
    });
    resolver_.async_resolve(target_->host, target_->port,
                            [self = shared_from_this()](boost::system::error_code ec, auto results) {
                                self->onResolved(ec, std::move(results));
                            });
}

void KRVNProxyRemoteRequest::cancel()
{
    if (cancelled_) {
        return;
    }
    // Set before anything is closed: the pending operations then complete with an abort error, and
    // their handlers see the flag and return without a callback.
    cancelled_ = true;
    resolver_.cancel();
    resolveTimer_.cancel();
    // Before start() has made a stream, or when the URL was refused, there is nothing to close and
    // tcp() must not be called.
    if (plain_ || tls_) {
        tcp().cancel();
        boost::system::error_code ignored;
        tcp().socket().close(ignored);
    }
}

void KRVNProxyRemoteRequest::onResolved(boost::system::error_code ec, asio::ip::tcp::resolver::results_type results)
{
    if (cancelled_) {
        return;
    }
    resolveTimer_.cancel();
    if (ec) {
        // The cancelled lookup itself reports an abort. It is turned into timed_out so that fail()
        // passes timedOut as true.
        fail(resolveTimedOut_ ? boost::system::error_code(asio::error::timed_out) : ec, "resolving the host");
        return;
    }
    // One limit covers the whole connect, however many resolved addresses are tried in turn.
    tcp().expires_after(request_.timeout);
    tcp().async_connect(results, [self = shared_from_this()](boost::system::error_code ec, const auto&) {
        self->onConnected(ec);
    });
}

void KRVNProxyRemoteRequest::onConnected(boost::system::error_code ec)
{
    if (cancelled_) {
        return;
    }
    if (ec) {
        fail(ec, "connecting");
        return;
    }
    if (!tls_) {
        sendHead();
        return;
    }
    // The limit set for connecting is replaced, so the handshake gets the full time again.
    tcp().expires_after(request_.timeout);
    tls_->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](boost::system::error_code ec) {
        if (self->cancelled_) {
            return;
        }
        if (ec) {
            self->fail(ec, "the TLS handshake");
            return;
        }
        self->sendHead();
    });
}

// Writes the request line and the given fields, for instance "GET /a.mp3 HTTP/1.1". Nothing is
// added here, so the Host field that HTTP/1.1 requires must be among the request's fields.
void KRVNProxyRemoteRequest::sendHead()
{
    head_ = request_.method + " " + target_->target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request_.fields) {
        head_ += name + ": " + value + "\r\n";
    }
    head_ += "\r\n";
    tcp().expires_after(request_.timeout);
    withStream([this](auto& stream) {
        // The write refers to the text without copying it, which is why head_ is a member and not
        // a local: it must stay unchanged until the handler runs.
        asio::async_write(stream, asio::buffer(head_),
                          [self = shared_from_this()](boost::system::error_code ec, size_t) {
                              if (self->cancelled_) {
                                  return;
                              }
                              if (ec) {
                                  self->fail(ec, "sending the request");
                                  return;
                              }
                              self->readFirstBytes();
                          });
    });
}

// Calls itself through its read handler until four bytes are there; a first read may bring just
// "IC". The bytes stay in buffer_, so readHead() parses the answer from its beginning.
void KRVNProxyRemoteRequest::readFirstBytes()
{
    // Enough of the answer to tell a Shoutcast status line from an HTTP one.
    if (buffer_.size() >= 4) {
        const auto* bytes = static_cast<const char*>(buffer_.data().data());
        if (std::memcmp(bytes, "ICY ", 4) == 0) {
            Response response;
            response.status = 200;
            response.shoutcast = true;
            callbacks_.didReceiveResponse(response);
            // A callback may call cancel(). The flag is therefore checked again after each one
            // that is followed by more work.
            if (cancelled_) {
                return;
            }
            const auto* data = static_cast<const uint8_t*>(buffer_.data().data());
            // Copied before consume() gives the buffer space back. These bytes include the "ICY"
            // line and whatever followed it in the same read, and they must be delivered before
            // readRaw() fetches more.
            Bytes first(data, data + buffer_.size());
            buffer_.consume(buffer_.size());
            callbacks_.didReceiveData(std::move(first));
            if (!cancelled_) {
                readRaw();
            }
            return;
        }
        readHead();
        return;
    }
    tcp().expires_after(request_.timeout);
    withStream([this](auto& stream) {
        stream.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](boost::system::error_code ec,
                                                                                  size_t n) {
            if (self->cancelled_) {
                return;
            }
            // Committed before the error check, since n is valid, possibly zero, in either case. A
            // server that closes before sending four bytes ends in the failure below.
            self->buffer_.commit(n);
            if (ec) {
                self->fail(ec, "reading the response");
                return;
            }
            self->readFirstBytes();
        });
    });
}

void KRVNProxyRemoteRequest::readHead()
{
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // No limit: the body is relayed piece by piece. (Boost 1.74 compares a disabled
    // limit wrongly, so the largest value stands for none.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The answer to HEAD may name a Content-Length although no body follows. Without skip() the
    // parser would wait for those bytes until the time ran out.
    if (platform::AsciiText::equalsIgnoringCase(request_.method, "HEAD")) {
        parser_->skip(true);
    }
    tcp().expires_after(request_.timeout);
    withStream([this](auto& stream) {
        http::async_read_header(stream, buffer_, *parser_,
                                [self = shared_from_this()](boost::system::error_code ec, size_t) {
                                    if (self->cancelled_) {
                                        return;
                                    }
                                    if (ec) {
                                        self->fail(ec, "reading the response head");
                                        return;
                                    }
                                    Response response;
                                    const auto& message = self->parser_->get();
                                    response.status = static_cast<int>(message.result_int());
                                    // Repeated fields are kept as separate entries, in the
                                    // parser's order.
                                    for (const auto& field : message) {
                                        response.fields.emplace_back(std::string(field.name_string()),
                                                                     std::string(field.value()));
                                    }
                                    self->callbacks_.didReceiveResponse(response);
                                    if (self->cancelled_) {
                                        return;
                                    }
                                    // True when no body is to come, as for HEAD, status 204 or
                                    // "Content-Length: 0".
                                    if (self->parser_->is_done()) {
                                        self->finish();
                                        return;
                                    }
                                    self->readBody();
                                });
    });
}

// Reads one piece and calls itself from the handler until the parser is done. The time limit is
// renewed for each read, so a long stream may run on as long as data keeps coming.
void KRVNProxyRemoteRequest::readBody()
{
    // The socket is read as far as the buffer has room: room for a whole piece keeps the
    // reads large.
    buffer_.reserve(kPieceSize);
    piece_.resize(kPieceSize);
    // The parser writes straight into piece_ and moves this pointer and size along as it fills, so
    // both are set anew before each read.
    parser_->get().body().data = piece_.data();
    parser_->get().body().size = piece_.size();
    parser_->get().body().more = true;
    tcp().expires_after(request_.timeout);
    withStream([this](auto& stream) {
        // Whatever arrives is handed on at once (a slow live stream must not wait for a
        // whole piece).
        http::async_read_some(stream, buffer_, *parser_, [self = shared_from_this()](boost::system::error_code ec,
                                                                                     size_t) {
            if (self->cancelled_) {
                return;
            }
            // The parser reports a full piece this way. It is no failure: the piece is delivered
            // and the next call offers fresh room.
            if (ec == http::error::need_buffer) {
                ec = {};
            }
            if (ec) {
                self->fail(ec, "reading the response body");
                return;
            }
            // The body size now holds the room left over: of 65536 bytes with 61440 still free,
            // 4096 were produced. Zero is possible, for example when just chunk framing arrived,
            // and then no callback is made.
            const size_t produced = self->piece_.size() - self->parser_->get().body().size;
            if (produced > 0) {
                Bytes data(self->piece_.begin(), self->piece_.begin() + static_cast<std::ptrdiff_t>(produced));
                self->callbacks_.didReceiveData(std::move(data));
                if (self->cancelled_) {
                    return;
                }
            }
            if (self->parser_->is_done()) {
                self->finish();
                return;
            }
            self->readBody();
        });
    });
}

// Relays a stream that has no head fields and no stated length, bypassing the parser, until the
// server closes.
void KRVNProxyRemoteRequest::readRaw()
{
    piece_.resize(kPieceSize);
    tcp().expires_after(request_.timeout);
    withStream([this](auto& stream) {
        stream.async_read_some(asio::buffer(piece_), [self = shared_from_this()](boost::system::error_code ec,
                                                                                 size_t n) {
            if (self->cancelled_) {
                return;
            }
            // Bytes that came along with an error are delivered before the error is looked at.
            if (n > 0) {
                self->callbacks_.didReceiveData(Bytes(self->piece_.begin(),
                                                      self->piece_.begin() + static_cast<std::ptrdiff_t>(n)));
                if (self->cancelled_) {
                    return;
                }
            }
            // With no length given, the closing of the connection is the regular end. Over TLS
            // that includes a server that closes without the closing message.
            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                self->finish();
                return;
            }
            if (ec) {
                self->fail(ec, "reading the stream");
                return;
            }
            self->readRaw();
        });
    });
}

// Ends the exchange with a text such as "connecting: timed out". The stream must exist, as tcp()
// is used.
void KRVNProxyRemoteRequest::fail(boost::system::error_code ec, const char* step)
{
    if (ended_) {
        return;
    }
    // Set before the callback, so that nothing the callback sets off can report a second ending.
    ended_ = true;
    const bool timedOut = isTimeout(ec);
    boost::system::error_code ignored;
    tcp().socket().close(ignored);
    callbacks_.didFailWithError(std::string(step) + ": " + (timedOut ? std::string("timed out") : ec.message()),
                                timedOut);
}

// The counterpart of fail() for a complete answer. The socket is closed and not reused, so each
// exchange opens its own connection.
void KRVNProxyRemoteRequest::finish()
{
    if (ended_) {
        return;
    }
    ended_ = true;
    boost::system::error_code ignored;
    tcp().socket().close(ignored);
    callbacks_.didFinishLoading();
}
