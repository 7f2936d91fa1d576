/*
 * Binds a port, accepts connections and answers one request on each, with a single thread running
 * all of it. Start() finds the port, then starts the accept loop and the thread; accepted() asks
 * the peer limit for a place and creates a Session, which reads the request, calls the handler,
 * writes the answer and closes. As the callbacks of all sessions run on that one thread, session
 * state needs no lock, while the port and the connection count are atomic so that other threads
 * can read them. Stop() has to end the thread before it touches the accept loop.
 */
#include "KRVNDLNA/upnp/PLT_HttpServer.h"

#include "KRVNCommon/KRVNAcceptLoop.h"
#include "KRVNCommon/KRVNIOLoop.h"
#include "KRVNCommon/KRVNLog.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <pthread.h>
#include <random>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// One connection, from read to close. Nothing but the pending read or write holds it, through the
// `self` in its callback, so it is destroyed once no callback is left.
class PLT_HttpServer::Session : public std::enable_shared_from_this<PLT_HttpServer::Session> {
public:
    Session(tcp::socket socket, NPT_HttpRequestHandler* handler, const Limits& limits,
            std::shared_ptr<std::atomic<size_t>> active, KRVNPeerLimit::Ticket place)
        : stream_(std::move(socket)), handler_(handler), limits_(limits), active_(std::move(active)),
          place_(std::move(place))
    {
        // The counter is shared rather than a reference into the server: sessions still pending in
        // io_ are destroyed with it, after the server's own active_ member, and count down then.
        ++*active_;
        // Both limits must be set before the read starts, as the parser applies them while bytes
        // arrive; going over one ends the read with an error that onRead() answers with 413.
        parser_.header_limit(static_cast<uint32_t>(limits_.maxHeaderBytes));
        parser_.body_limit(limits_.maxBodyBytes);
    }
    ~Session() { --*active_; }

    // The connection serves one request: it never waits idle between responses, so its
    // place is never taken for a newer connection of the same device.
    void run()
    {
        // One deadline for the whole request, not renewed as bytes arrive, so a slowly trickling
        // request ends on time too.
        stream_.expires_after(limits_.requestTimeout);
        http::async_read(stream_, buffer_, parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
    }

private:
    void onRead(beast::error_code ec)
    {
        // The peer has left, was too slow or the read was cancelled: nobody waits for an answer,
        // so none is written.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted)
            return close();
        if (ec) {
            const bool tooLarge = ec == http::error::body_limit || ec == http::error::header_limit;
            KRVNLog(KRVNLogClass<PLT_HttpServer>(), "WARNING: event server dropped a request from {}: {}", remote(),
                    ec.message());
            return reply(tooLarge ? 413 : 400, tooLarge ? "Request Entity Too Large" : "Bad Request");
        }
        const auto& in = parser_.get();
        UPnPHttpMessage request = UPnPHttpMessage::request(std::string(in.method_string()), std::string(in.target()),
                                                           in.version() == 10 ? "HTTP/1.0" : "HTTP/1.1");
        for (const auto& field : in) request.addHeader(std::string(field.name_string()), std::string(field.value()));
        request.setBody(in.body());
        UPnPPacketContext context;
        beast::error_code ignored;
        const auto remoteEndpoint = stream_.socket().remote_endpoint(ignored);
        const auto localEndpoint = stream_.socket().local_endpoint(ignored);
        context.remoteAddress = remoteEndpoint.address().to_string();
        context.remotePort = remoteEndpoint.port();
        context.localAddress = localEndpoint.address().to_string();
        context.localPort = localEndpoint.port();
        // The handler starts from 200 "OK", so one that leaves the response alone answers with
        // that.
        UPnPHttpMessage response = UPnPHttpMessage::response(200, "OK");
        try {
            // Runs on the server's thread: while the handler works, no other connection is read or
            // answered. An exception must not leave this callback, or it would go up into the
            // thread's event loop.
            handler_->SetupResponse(request, context, response);
        } catch (const std::exception& error) {
            KRVNLog(KRVNLogClass<PLT_HttpServer>(), "ERROR: event server failed to answer {} from {}: {}",
                    request.method(), context.remoteAddress, error.what());
            return reply(500, "Internal Server Error");
        } catch (...) {
            KRVNLog(KRVNLogClass<PLT_HttpServer>(), "ERROR: event server failed to answer {} from {}",
                    request.method(), context.remoteAddress);
            return reply(500, "Internal Server Error");
        }
        send(response);
    }

    void reply(int status, const char* reason)
    {
        send(UPnPHttpMessage::response(status, reason));
    }

    void send(const UPnPHttpMessage& message)
    {
        // async_write() only refers to the message, so the callback holds it until the write is
        // done.
        auto response = std::make_shared<http::response<http::string_body>>();
        response->version(11);
        response->result(static_cast<unsigned>(message.status()));
        response->reason(message.reason());
        // insert() keeps several headers of one name, where set() would leave only the last.
        for (const auto& [name, value] : message.headers()) response->insert(name, value);
        response->body() = message.body();
        response->keep_alive(false);
        // Works out Content-Length from the body, so it has to come after the body is set.
        response->prepare_payload();
        // Gives the write its own full time instead of what the read left over.
        stream_.expires_after(limits_.requestTimeout);
        http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code, size_t) {
            self->close();
        });
    }

    void close()
    {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
        // Given back here rather than in the destructor, so the place is free as soon as the
        // socket is closed.
        place_.release();
    }

    std::string remote()
    {
        beast::error_code ignored;
        return stream_.socket().remote_endpoint(ignored).address().to_string();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    NPT_HttpRequestHandler* handler_;
    Limits limits_;
    std::shared_ptr<std::atomic<size_t>> active_;
    KRVNPeerLimit::Ticket place_;
};

PLT_HttpServer::PLT_HttpServer(NPT_HttpRequestHandler* handler, uint16_t firstPort, uint16_t lastPort)
    : PLT_HttpServer(handler, firstPort, lastPort, Limits{})
{
}

PLT_HttpServer::PLT_HttpServer(NPT_HttpRequestHandler* handler, uint16_t firstPort, uint16_t lastPort, Limits limits)
    : handler_(handler), firstPort_(firstPort), lastPort_(lastPort), limits_(limits),
      active_(std::make_shared<std::atomic<size_t>>(0))
{
}

PLT_HttpServer::~PLT_HttpServer()
{
    Stop();
}

NPT_Result PLT_HttpServer::Start()
{
    // A joinable thread means the server is running; Stop() must come before another Start().
    if (thread_.joinable()) return NPT_ERROR_INVALID_STATE;
    std::random_device seed;
    std::mt19937 random(seed());
    // Both ends are included, and firstPort_ must not be above lastPort_, or the distribution is
    // undefined.
    std::uniform_int_distribution<unsigned> pick(firstPort_, lastPort_);
    const unsigned span = static_cast<unsigned>(lastPort_ - firstPort_) + 1;
    beast::error_code ec;
    tcp::acceptor acceptor(io_);
    // Random picks first, then every port of the range in turn from a random start.
    const unsigned start = pick(random);
    // From attempt 20 on, `span` consecutive values modulo `span` reach every port once. For 5000
    // to 5003 with start 5002, attempts 20 to 23 give (2 + 20) % 4 = 2 and then 3, 0, 1: ports
    // 5002, 5003, 5000, 5001.
    for (unsigned attempt = 0; attempt < 20 + span; ++attempt) {
        const uint16_t port = attempt < 20 ? static_cast<uint16_t>(pick(random))
                                           : static_cast<uint16_t>(firstPort_ + (start - firstPort_ + attempt) % span);
        ec = {};
        // A failed bind or listen leaves the acceptor open, and opening an open one is an error,
        // so it is closed before the next try.
        if (acceptor.is_open()) acceptor.close(ec);
        acceptor.open(tcp::v4(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address_v4(limits_.bindAddress, ec), port), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) {
            port_ = port;
            break;
        }
    }
    // Holds the error of the last attempt, or none if the loop ended at its break.
    if (ec) {
        KRVNLog(this, "ERROR: event server found no free port from {} to {}: {}", firstPort_, lastPort_, ec.message());
        acceptor.close(ec);
        return NPT_FAILURE;
    }
    // A stopped io_context returns from run() at once until restarted; without this a second
    // Start() after Stop() would serve nothing.
    io_.restart();
    peerLimit_ = std::make_unique<KRVNPeerLimit>(
        "the event server", KRVNPeerLimit::Bounds{limits_.maxConnectionsPerPeer, limits_.maxConnections});
    acceptLoop_ = KRVNAcceptLoop::make(
        std::move(acceptor), [this] { return asio::any_io_executor(io_.get_executor()); },
        [this](tcp::socket socket) { accepted(std::move(socket)); }, "event connections");
    acceptLoop_->start();
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "upnp-http");
        KRVNIOLoop::run(io_, "upnp-http");
    });
    return NPT_SUCCESS;
}

void PLT_HttpServer::accepted(tcp::socket socket)
{
    // Reading the peer's address fails when it has already disconnected; without an address there
    // is no peer to count the connection against.
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return KRVNPeerLimit::refuse(socket);
    const std::string host = KRVNPeerLimit::plain(peer.address()).to_string();
    // The callback refers to the local `host`, so it may be called only before accepted() returns.
    auto place = peerLimit_->admit(socket, [this, &host] { return limits_.isKnownHost && limits_.isKnownHost(host); });
    if (!place) return;
    std::make_shared<Session>(std::move(socket), handler_, limits_, active_, std::move(*place))->run();
}

void PLT_HttpServer::Stop()
{
    if (!thread_.joinable()) return;
    io_.stop();
    // Stop() may be called from a handler, on the server's own thread. A thread can't join itself,
    // so it is detached and its run ends after the current callback.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
    // No other thread runs the context now (or this is its thread): the port is given
    // back at once. Sessions still waiting are released with the io_context.
    acceptLoop_->closeNow();
    acceptLoop_.reset();
    port_ = 0;
}
