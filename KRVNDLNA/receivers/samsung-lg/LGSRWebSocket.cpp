/*
 * Runs a TLS websocket client to a television: connect, TLS handshake, fingerprint check,
 * websocket handshake, the hello message, then a loop of reads beside a queue of writes. Each step
 * starts the next from its completion handler, and a failure ends the chain through fail(). The
 * connection is touched only by handlers on io_ and has no lock, so these must not run at the same
 * time. Events for the delegate are posted to loop_ instead. The mutex covers just the delegate
 * and the fingerprint, which other threads may set or read.
 */
#include "KRVNDLNA/receivers/samsung-lg/LGSRWebSocket.h"

#include "KRVNCommon/KRVNCertificateFingerprints.h"
#include "KRVNCommon/KRVNNetworking.h"
#include "platform/JsonText.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

// The state of one connection attempt. tls must stay declared before stream, which is built from
// it and must be destroyed first. outbox holds each text until its write has completed, and open
// is true only between the websocket handshake and the first close or error.
struct LGSRWebSocket::Connection {
    explicit Connection(asio::io_context& io) : tls(makeContext()), stream(io, tls) {}

    static ssl::context makeContext()
    {
        ssl::context context(ssl::context::tls_client);
        context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        // Sets the floor of the version range, so a peer that offers nothing above TLS 1.1 fails
        // the handshake.
        SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
        // The television's certificate is self-signed: it is pinned by fingerprint instead.
        context.set_verify_mode(ssl::verify_none);
        return context;
    }

    ssl::context tls;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> stream;
    beast::flat_buffer buffer;
    std::deque<std::string> outbox;
    bool writing = false;
    bool open = false;
    bool failed = false;
};

// The socket has to be owned by a shared_ptr, because its handlers keep it alive through
// shared_from_this().
std::shared_ptr<LGSRWebSocket> LGSRWebSocket::initWithOptions(Options options)
{
    return std::shared_ptr<LGSRWebSocket>(new LGSRWebSocket(std::move(options)));
}

// The later initializers read options_, not the moved-from parameter, so options_ must be declared
// before them. When no loop is given, the main loop must already exist, as its pointer is
// dereferenced here.
LGSRWebSocket::LGSRWebSocket(Options options)
    : options_(std::move(options)),
      url_("wss://" + options_.host + ":" + std::to_string(options_.port)),
      loop_(options_.loop ? *options_.loop : *platform::MainLoop::main()),
      io_(options_.io ? *options_.io : KRVNNetworking::networkRunLoop())
{
}

// Defaulted here rather than in the header because deleting the connection needs the complete
// Connection type.
LGSRWebSocket::~LGSRWebSocket() = default;

void LGSRWebSocket::setDelegate(std::weak_ptr<LGSRWebSocketDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::string LGSRWebSocket::certificateFingerprint() const
{
    std::lock_guard lock(mutex_);
    return fingerprint_;
}

// Takes the delegate that is set now, so a later setDelegate does not redirect events already
// queued. closed_ is tested again on the loop: once close() has been called, events still waiting
// there are dropped.
template <class Event>
void LGSRWebSocket::toDelegate(Event event)
{
    std::weak_ptr<LGSRWebSocketDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_;
    }
    loop_.post([self = shared_from_this(), delegate, event = std::move(event)] {
        if (self->closed_) return;
        if (auto listener = delegate.lock()) event(*listener, *self);
    });
}

void LGSRWebSocket::open()
{
    asio::post(io_, [self = shared_from_this()] {
        // A second open() does nothing, even after a failed attempt, because fail() leaves
        // connection_ in place. Trying again takes a new socket.
        if (self->closed_ || self->connection_) return;
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(self->options_.host, ec);
        // Only literal addresses are accepted and no name is looked up. connection_ is still null
        // at this point, which fail() allows for.
        if (ec) {
            self->fail("not an IP address: " + self->options_.host);
            return;
        }
        self->connection_ = std::make_unique<Connection>(self->io_);
        auto& stream = self->connection_->stream;
        // One deadline covers both the TCP connect and the TLS handshake: with a limit of 5 s, a
        // connect that takes 3 s leaves 2 s for TLS.
        beast::get_lowest_layer(stream).expires_after(self->options_.openTimeout);
        beast::get_lowest_layer(stream).async_connect(
            asio::ip::tcp::endpoint(address, self->options_.port), [self](const boost::system::error_code& ec) {
                if (self->ended()) return;
                if (ec) return self->fail("connection failed: " + ec.message());
                auto& stream = self->connection_->stream;
                stream.next_layer().async_handshake(ssl::stream_base::client, [self](const boost::system::error_code& ec) {
                    if (self->ended()) return;
                    if (ec) return self->fail("TLS handshake failed: " + ec.message());
                    auto& stream = self->connection_->stream;
                    std::string fingerprint;
                    // The call hands over a reference that X509_free returns, and i2d_X509
                    // allocates the DER buffer that OPENSSL_free releases. If there is no
                    // certificate or the encoding fails, the fingerprint stays empty.
                    if (X509* certificate = SSL_get1_peer_certificate(stream.next_layer().native_handle())) {
                        unsigned char* der = nullptr;
                        const int length = i2d_X509(certificate, &der);
                        if (length > 0) {
                            fingerprint = KRVNCertificateFingerprints::fingerprintOfCertificate(
                                std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(length)));
                        }
                        OPENSSL_free(der);
                        X509_free(certificate);
                    }
                    {
                        std::lock_guard lock(self->mutex_);
                        self->fingerprint_ = fingerprint;
                    }
                    // Queued before the pin is compared, so the delegate is given the fingerprint
                    // even when the connection is then refused.
                    self->toDelegate([fingerprint](LGSRWebSocketDelegate& delegate, LGSRWebSocket& socket) {
                        delegate.webSocketDidGetCertificates(socket, fingerprint);
                    });
                    // This comparison is what turns away a wrong certificate, as the handshake
                    // accepts any. Without a pin the connection goes on. The flag is set before
                    // fail(), so it is already up when the delegate hears of the failure.
                    if (self->options_.pinnedFingerprint && *self->options_.pinnedFingerprint != fingerprint) {
                        self->refusedCertificate_ = true;
                        return self->fail("the television's certificate is not the one it was paired with");
                    }
                    // The websocket layer keeps its own timeouts, and the connect deadline would
                    // otherwise still run and cut the live connection. The suggested client
                    // settings limit the handshake but not idle time.
                    beast::get_lowest_layer(stream).expires_never();
                    stream.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
                    // A longer message makes the read fail, which readNext reports as a close.
                    stream.read_message_max(self->options_.maxMessageBytes);
                    const std::string hostHeader = self->options_.host + ":" + std::to_string(self->options_.port);
                    stream.async_handshake(hostHeader, "/", [self](const boost::system::error_code& ec) {
                        if (self->ended()) return;
                        if (ec) return self->fail("websocket handshake failed: " + ec.message());
                        auto& connection = *self->connection_;
                        connection.stream.text(true);
                        // Must be set before startWriting(), which does nothing while the
                        // connection is not open.
                        connection.open = true;
                        // The hello leaves before anything the delegate sends after hearing of the opening.
                        connection.outbox.push_front(platform::JsonText::dump(self->options_.hello));
                        self->startWriting();
                        self->readNext();
                        self->toDelegate([](LGSRWebSocketDelegate& delegate, LGSRWebSocket& socket) {
                            delegate.webSocketDidOpen(socket);
                        });
                    });
                });
            });
    });
}

// Asked first by the connect, handshake and read handlers. Counting failed here keeps the
// operations that fail() aborts from reporting a second error.
bool LGSRWebSocket::ended() const
{
    return closed_ || !connection_ || connection_->failed;
}

void LGSRWebSocket::fail(const std::string& error)
{
    if (connection_) {
        // The connection stays until this socket goes: its pending handlers end on the flag.
        connection_->failed = true;
        connection_->open = false;
        boost::system::error_code ignored;
        // Closing the socket makes the pending operations complete with an error; their handlers
        // still refer to the stream, so it may not be destroyed here.
        beast::get_lowest_layer(connection_->stream).socket().close(ignored);
    }
    toDelegate([error](LGSRWebSocketDelegate& delegate, LGSRWebSocket& socket) {
        delegate.webSocketDidFailWithError(socket, error);
    });
}

void LGSRWebSocket::readNext()
{
    auto& connection = *connection_;
    connection.stream.async_read(connection.buffer, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                                 size_t) {
        if (self->ended()) return;
        auto& connection = *self->connection_;
        // Any read error ends the loop and is reported as a close. It is clean only when the
        // websocket close handshake took place; a dropped connection without a close frame gives
        // code 0, an empty text and clean false.
        if (ec) {
            connection.open = false;
            const auto reason = connection.stream.reason();
            const bool clean = ec == websocket::error::closed;
            self->toDelegate([code = static_cast<int>(reason.code), text = std::string(reason.reason.c_str()),
                              clean](LGSRWebSocketDelegate& delegate, LGSRWebSocket& socket) {
                delegate.webSocketDidClose(socket, code, text, clean);
            });
            return;
        }
        std::string message = beast::buffers_to_string(connection.buffer.data());
        // The buffer must be emptied, or the next message would be appended to this one. The next
        // read starts only afterwards, since a stream allows one read at a time.
        connection.buffer.consume(connection.buffer.size());
        self->toDelegate([message = std::move(message)](LGSRWebSocketDelegate& delegate, LGSRWebSocket& socket) {
            delegate.webSocketDidReceiveMessage(socket, message);
        });
        self->readNext();
    });
}

// May be called from any thread, since the text is copied into the posted handler. Texts sent
// before the opening or after the end are dropped without notice, not kept for later.
void LGSRWebSocket::send(const std::string& text)
{
    asio::post(io_, [self = shared_from_this(), text] {
        if (self->ended() || !self->connection_->open) return;
        self->connection_->outbox.push_back(text);
        self->startWriting();
    });
}

// The stream allows one write at a time, so writing holds back the rest. If b and c are queued
// while a is being sent, the handler removes a and calls this again for b, then c. The buffer
// points into the front string, which therefore stays in the deque until its write completes;
// adding at the back does not move it.
void LGSRWebSocket::startWriting()
{
    auto& connection = *connection_;
    if (connection.writing || connection.outbox.empty() || !connection.open) return;
    connection.writing = true;
    connection.stream.async_write(asio::buffer(connection.outbox.front()),
                                  [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                                      if (!self->connection_) return;
                                      auto& connection = *self->connection_;
                                      connection.writing = false;
                                      connection.outbox.pop_front();
                                      if (ec || self->closed_) return; // the read side reports the close
                                      self->startWriting();
                                  });
}

void LGSRWebSocket::close()
{
    // The flag goes up at once on the caller's thread, so the delegate gets no close event for a
    // close it asked for, and an open() still queued on io_ never connects. A repeated call
    // returns here.
    if (closed_.exchange(true)) return;
    asio::post(io_, [self = shared_from_this()] {
        if (!self->connection_) return;
        auto& connection = *self->connection_;
        if (connection.open) {
            connection.open = false;
            // Starts the websocket close handshake; the handler is empty but its self keeps the
            // socket alive until that ends. Before the opening there is no websocket to close, so
            // the other branch shuts the TCP socket and thereby aborts the pending connect or
            // handshake.
            connection.stream.async_close(websocket::close_code::normal, [self](const boost::system::error_code&) {});
        } else {
            boost::system::error_code ignored;
            beast::get_lowest_layer(connection.stream).socket().close(ignored);
        }
    });
}
