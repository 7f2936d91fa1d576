/*
 * Carries one connection from its HTTP upgrade request to its end. start reads the request,
 * onRequest either refuses it or completes the handshake, and from then on readMessage and
 * onMessage call each other while writeNext drains outbox_. Handlers hold a shared pointer to the
 * websocket, so it lives as long as an operation is pending. The flags and the queue are touched
 * on the stream's executor, which is why send, close and abort hop there first. The paths that end
 * the connection meet in finish.
 */
#include "KRVNDLNA/server/KRVNWebSocket.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/KRVNWebSocketServer.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

uint64_t nextIdentifier()
{
    // Numbers start at 1 and are unique in the process; the server uses them as keys of its
    // websocket map.
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1) + 1;
}

bool isLoopback(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    }
    return address.is_loopback();
}

std::string plainAddress(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

} // namespace

KRVNWebSocket::KRVNWebSocket(std::weak_ptr<KRVNWebSocketServer> server, tcp::socket socket)
    : server_(std::move(server)), ws_(std::move(socket)), identifier_(nextIdentifier())
{
    // The peer may already have gone, and then the lookup fails; the address stays empty, the port
    // 0 and the peer counts as not loopback.
    boost::system::error_code ec;
    const auto peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) {
        peerAddress_ = plainAddress(peer.address());
        peerPort_ = peer.port();
        peerIsLoopback_ = isLoopback(peer.address());
    }
}

KRVNWebSocket::~KRVNWebSocket() = default;

void KRVNWebSocket::start()
{
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
        self->parser_.emplace();
        self->parser_->header_limit(static_cast<uint32_t>(kMaxRequestSize));
        self->parser_->body_limit(kMaxRequestSize);
        beast::get_lowest_layer(self->ws_).expires_after(kHandshakeTimeout);
        // The request is read from the TCP layer beneath the websocket stream, because the
        // websocket exists only once async_accept has answered it.
        http::async_read(self->ws_.next_layer(), self->buffer_, *self->parser_,
                         [self](boost::system::error_code ec, size_t) { self->onRequest(ec); });
    });
}

void KRVNWebSocket::onRequest(boost::system::error_code ec)
{
    if (ec) {
        KRVNLog(this, "WARNING: no websocket request from {}: {}", peerAddress_, ec.message());
        finish();
        return;
    }
    auto request = parser_->release();
    parser_.reset();
    if (!websocket::is_upgrade(request)) {
        KRVNLog(this, "WARNING: {} sent a request that opens no websocket", peerAddress_);
        refuse(http::status::bad_request);
        return;
    }
    KRVNWebSocketRequest info;
    info.target = std::string(request.target());
    info.hostField = std::string(request[http::field::host]);
    info.origin = std::string(request[http::field::origin]);
    info.peerAddress = peerAddress_;
    info.peerPort = peerPort_;
    info.peerIsLoopback = peerIsLoopback_;
    // A server that has been destroyed refuses like a delegate that says no: the peer gets 403.
    const auto server = server_.lock();
    if (!server || !server->shouldAccept(info)) {
        refuse(http::status::forbidden);
        return;
    }
    // The websocket stream keeps its own timers, so the deadline set on the TCP stream for the
    // request must be off, or it would cut the open connection.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts;
    // Beast uses this limit for the opening and the closing handshake alike: 2 + 3 = 5 s.
    timeouts.handshake_timeout = kCloseTimeout + std::chrono::seconds(3);
    timeouts.idle_timeout = std::chrono::seconds(120);
    // With pings on, a quiet peer stays connected because its pong counts as activity; when
    // nothing arrives for the idle time, the pending read fails and onMessage ends the websocket.
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(kMaxMessageSize);
    ws_.async_accept(request, [self = shared_from_this()](boost::system::error_code error) {
        if (error) {
            KRVNLog(self.get(), "WARNING: the websocket handshake with {} failed: {}", self->peerAddress_,
                    error.message());
            self->finish();
            return;
        }
        // close or abort came during the handshake. The delegate has not heard of an opening, so
        // it hears of no close either.
        if (self->closing_) {
            self->finish();
            return;
        }
        self->open_.store(true);
        if (auto owner = self->server_.lock()) {
            owner->webSocketDidOpen(self);
        }
        self->readMessage();
        // send also queues texts before the websocket is open, when writeNext returns at once;
        // this call starts them.
        self->writeNext();
    });
}

void KRVNWebSocket::refuse(http::status status)
{
    // Kept in a member because async_write only refers to the response, which must last until the
    // handler runs. The 11 stands for HTTP/1.1.
    refusal_ = std::make_shared<http::response<http::string_body>>(status, 11);
    refusal_->set(http::field::connection, "close");
    refusal_->body() = std::string(http::obsolete_reason(status)) + "\n";
    refusal_->prepare_payload();
    beast::get_lowest_layer(ws_).expires_after(kCloseTimeout);
    http::async_write(ws_.next_layer(), *refusal_, [self = shared_from_this()](boost::system::error_code, size_t) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        self->finish();
    });
}

void KRVNWebSocket::readMessage()
{
    ws_.async_read(buffer_, [self = shared_from_this()](boost::system::error_code ec, size_t) { self->onMessage(ec); });
}

void KRVNWebSocket::onMessage(boost::system::error_code ec)
{
    if (ec) {
        const auto server = server_.lock();
        // Taking the flag and clearing it in one step means a websocket reports its close at most
        // once, and only if it had opened.
        const bool wasOpen = open_.exchange(false);
        if (ec == websocket::error::closed) {
            if (server && wasOpen) {
                server->webSocketDidClose(shared_from_this(), static_cast<int>(ws_.reason().code),
                                          std::string(ws_.reason().reason.c_str()), true);
            }
        } else if (!closing_ || ec != asio::error::operation_aborted) {
            // The connection broke without a completed close handshake. The failure is reported
            // before the close, but left out when this side was already closing; the close then
            // still goes out as abnormal (1006).
            if (server && wasOpen) {
                if (!closing_) {
                    server->webSocketDidFail(shared_from_this(), ec);
                }
                server->webSocketDidClose(shared_from_this(), static_cast<int>(websocket::close_code::abnormal),
                                          ec.message(), false);
            }
        } else if (server && wasOpen) {
            // The read was cancelled while this side was closing, so the end is reported as normal
            // (1000) and clean.
            server->webSocketDidClose(shared_from_this(), static_cast<int>(websocket::close_code::normal), {}, true);
        }
        finish();
        return;
    }
    const bool text = ws_.got_text();
    std::string message = beast::buffers_to_string(buffer_.data());
    // The next read appends to buffer_, so without this the following message would begin with the
    // bytes of this one.
    buffer_.consume(buffer_.size());
    if (auto server = server_.lock()) {
        server->webSocketDidReceiveMessage(shared_from_this(), std::move(message), text);
    }
    // The next read starts only after this message has been handed on, which keeps messages in
    // order and one read pending at a time.
    readMessage();
}

void KRVNWebSocket::send(std::string text)
{
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
        if (self->finished_ || self->closing_) {
            return;
        }
        // The count includes the text being written. With the limit at 4194304 bytes and 4194000
        // waiting, a text of 400 bytes makes 4194400 and drops the websocket.
        if (self->queuedBytes_ + text.size() > kMaxQueuedBytes) {
            KRVNLog(self.get(), "ERROR: {} does not take its messages ({} bytes wait); the websocket is dropped",
                    self->peerAddress_, self->queuedBytes_);
            self->abort();
            return;
        }
        self->queuedBytes_ += text.size();
        self->outbox_.push_back(std::move(text));
        self->writeNext();
    });
}

void KRVNWebSocket::writeNext()
{
    // Beast allows one write at a time, so writing_ holds back further texts until the handler
    // calls writeNext again. The text stays at the front of the queue during the write, because
    // the buffer passed to Beast points into it.
    if (writing_ || !open_.load() || closing_ || outbox_.empty()) {
        return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](boost::system::error_code ec, size_t) {
        self->writing_ = false;
        // finish may have cleared the queue while the write was pending, so there may be no front
        // to remove.
        if (!self->outbox_.empty()) {
            self->queuedBytes_ -= self->outbox_.front().size();
            self->outbox_.pop_front();
        }
        if (ec) {
            // The read side reports the failure when the connection is gone.
            return;
        }
        self->writeNext();
    });
}

void KRVNWebSocket::close()
{
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
        if (self->finished_ || self->closing_) {
            return;
        }
        // Set before the close frame goes out, so writeNext starts no further text; those still
        // queued are not sent.
        self->closing_ = true;
        // Before the handshake is complete no close frame can be sent, so the connection is simply
        // cut.
        if (!self->open_.load()) {
            self->abort();
            return;
        }
        self->ws_.async_close(websocket::close_code::going_away, [self](boost::system::error_code) {
            // The read side ends with the close; without an answer the timeout ends it.
        });
    });
}

void KRVNWebSocket::abort()
{
    // On the websocket's own executor this runs at once, so send and close return with closing_
    // set; from another thread it is queued. Closing the socket makes the pending operation fail,
    // and its handler then calls finish.
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->closing_ = true;
        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(self->ws_).close();
    });
}

void KRVNWebSocket::finish()
{
    if (finished_) {
        return;
    }
    finished_ = true;
    open_.store(false);
    outbox_.clear();
    queuedBytes_ = 0;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    // Released here and not left to the destructor, because the delegate may hold the websocket
    // long after the connection has ended.
    place_.release();
}
