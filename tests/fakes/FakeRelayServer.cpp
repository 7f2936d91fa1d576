/*
 * Runs a TLS websocket server on a loopback port for tests, with one thread running every network
 * callback. A connection passes from accept() through the TLS handshake, the reading of its HTTP
 * upgrade request and the websocket accept into a read loop; while holding is set it is parked
 * before the websocket accept until releaseHandshakes(). The public senders post to that thread,
 * so connection state needs no lock. What tests read and the scripted info answers sit behind one
 * mutex, and a condition variable wakes the waiting calls. Wait for a connection before sending: a
 * broadcast reaches only those open at that moment.
 */
#include "tests/fakes/FakeRelayServer.h"

#include "KRVNCommon/KRVNBase64.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using json = nlohmann::json;

namespace tavtest {

namespace {

// One client connection, used on the I/O thread only. Callbacks of pending operations hold a
// shared_ptr to it, so it outlives its removal from the sessions list until the last of them has
// run.
struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket socket, ssl::context& tls) : ws(std::move(socket), tls) {}
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    beast::flat_buffer buffer;
    // Kept in the session because a held handshake is answered long after its request was read.
    http::request<http::string_body> request;
    // Texts not yet fully written; the front one is in flight while writing is true. push_back on
    // a deque leaves the other elements in place, so the buffer given to async_write stays valid
    // as texts are added.
    std::deque<std::string> outbox;
    bool writing = false;
    // True from the finished websocket accept until the first failed read.
    bool open = false;
};

} // namespace

// Owned jointly by the server object and the pending callbacks. shared_from_this() works only once
// a shared_ptr owns the object, so accept() must not be called from this constructor.
struct FakeRelayServer::Impl : std::enable_shared_from_this<FakeRelayServer::Impl> {
    explicit Impl(Options given) : options(std::move(given)) {}

    Options options;
    asio::io_context context;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{context};
    std::thread thread;
    // ok and port are set before the I/O thread starts and stay unchanged, so they are read
    // without the lock.
    bool ok = false;
    uint16_t port = 0;

    // On the I/O thread only.
    std::vector<std::shared_ptr<Session>> sessions;
    // Connections whose upgrade request was read but not yet answered.
    std::vector<std::shared_ptr<Session>> held;
    bool holding = false;

    // Guards the fields below. `waiting` repeats the size of held for the test's thread, which
    // must not touch held itself.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<json> received;
    std::map<std::string, json> infoAnswers;
    // opened and refused are running totals: a connection that ends is not subtracted.
    size_t opened = 0;
    size_t refused = 0;
    size_t waiting = 0;

    void accept()
    {
        acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
            if (ec) {
                return; // closed
            }
            auto session = std::make_shared<Session>(std::move(socket), self->tls);
            self->handshake(session);
            // Accepts the next client without waiting for this one's handshake, so a slow client
            // does not block others.
            self->accept();
        });
    }

    void handshake(const std::shared_ptr<Session>& session)
    {
        session->ws.next_layer().async_handshake(ssl::stream_base::server,
                                                 [self = shared_from_this(), session](boost::system::error_code ec) {
                                                     // The client turned the certificate down or broke
                                                     // off. The session is in no list yet, so returning
                                                     // drops the last reference to it and its socket
                                                     // closes.
                                                     if (ec) {
                                                         std::lock_guard lock(self->mutex);
                                                         ++self->refused;
                                                         self->changed.notify_all();
                                                         return;
                                                     }
                                                     self->readUpgrade(session);
                                                 });
    }

    void readUpgrade(const std::shared_ptr<Session>& session)
    {
        // Reads the HTTP request from the TLS layer itself, which gives a point between request
        // and answer where the connection can be held.
        http::async_read(session->ws.next_layer(), session->buffer, session->request,
                         [self = shared_from_this(), session](boost::system::error_code ec, size_t) {
                             if (ec) {
                                 return;
                             }
                             if (self->holding) {
                                 self->held.push_back(session);
                                 std::lock_guard lock(self->mutex);
                                 ++self->waiting;
                                 self->changed.notify_all();
                                 return;
                             }
                             self->upgrade(session);
                         });
    }

    void upgrade(const std::shared_ptr<Session>& session)
    {
        session->ws.async_accept(session->request, [self = shared_from_this(), session](boost::system::error_code ec) {
            if (ec) {
                return;
            }
            session->open = true;
            // Listed before it is counted: once waitForConnections() has returned, a text sent
            // afterwards finds this connection in sessions.
            self->sessions.push_back(session);
            {
                std::lock_guard lock(self->mutex);
                ++self->opened;
                self->changed.notify_all();
            }
            self->read(session);
        });
    }

    void read(const std::shared_ptr<Session>& session)
    {
        session->ws.async_read(session->buffer, [self = shared_from_this(), session](boost::system::error_code ec, size_t) {
            if (ec) {
                // A close by either side ends up here as a failed read, and this is where a
                // session leaves the list in normal running.
                session->open = false;
                std::erase(self->sessions, session);
                return;
            }
            const std::string text = beast::buffers_to_string(session->buffer.data());
            // async_read appends to the buffer; without this the next message would begin with the
            // text of this one.
            session->buffer.consume(session->buffer.size());
            // With exceptions turned off, text that is not JSON gives a discarded value. It is
            // then recorded as a JSON string, so nothing received is lost.
            json message = json::parse(text, nullptr, false);
            if (message.is_discarded()) {
                message = text;
            }
            // Answered before it is recorded, so a test that sees the request in received() knows
            // a scripted answer is already queued.
            self->answer(message);
            {
                std::lock_guard lock(self->mutex);
                self->received.push_back(std::move(message));
                self->changed.notify_all();
            }
            self->read(session);
        });
    }

    // Answers an "INFOREQUEST" for which the test set properties.
    void answer(const json& message)
    {
        // value() throws on anything but an object, hence the first check. Reading the field as
        // json lets a number there compare unequal instead of throwing.
        if (!message.is_object() || message.value("contenttype", json()) != "INFOREQUEST") {
            return;
        }
        const std::string peer = message.value("peer", std::string());
        json properties;
        {
            // The test's thread may replace the properties at any time, so they are copied under
            // the lock and sent after it is released.
            std::lock_guard lock(mutex);
            const auto found = infoAnswers.find(peer);
            if (found == infoAnswers.end()) {
                return;
            }
            properties = found->second;
        }
        // Goes to every open connection, not just the one that asked. The properties travel as
        // text within the message: {"a":1} becomes "content":"{\"a\":1}".
        broadcast(json{{"contenttype", "INFORESPONSE"}, {"peer", peer}, {"content", properties.dump()}}.dump());
    }

    // On the I/O thread.
    void broadcast(const std::string& text)
    {
        for (const auto& session : sessions) {
            if (!session->open) {
                continue;
            }
            session->outbox.push_back(text);
            // A websocket stream allows one async_write at a time. If one is running, its callback
            // goes on to the text just queued.
            if (!session->writing) {
                write(session);
            }
        }
    }

    void write(const std::shared_ptr<Session>& session)
    {
        session->writing = true;
        session->ws.text(true);
        session->ws.async_write(asio::buffer(session->outbox.front()),
                                [self = shared_from_this(), session](boost::system::error_code ec, size_t) {
                                    session->writing = false;
                                    if (ec) {
                                        return;
                                    }
                                    // Popped only now, because the write's buffer pointed into
                                    // this string.
                                    session->outbox.pop_front();
                                    if (!session->outbox.empty()) {
                                        self->write(session);
                                    }
                                });
    }
};

// Each step runs only if those before it succeeded; after a failure ok() stays false, port() stays
// 0 and no thread starts. Binding to port 0 lets the system pick a free port, so several servers
// can run side by side.
FakeRelayServer::FakeRelayServer(Options options) : impl_(std::make_shared<Impl>(std::move(options)))
{
    Impl& impl = *impl_;
    boost::system::error_code ec;
    impl.tls.use_certificate_chain_file(impl.options.certificateFile, ec);
    if (!ec) {
        impl.tls.use_private_key_file(impl.options.keyFile, ssl::context::pem, ec);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    if (!ec) impl.acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl.acceptor.bind(endpoint, ec);
    if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return;
    }
    impl.port = impl.acceptor.local_endpoint().port();
    impl.holding = impl.options.holdHandshakes;
    impl.ok = true;
    // Must come before run(), which returns at once when it has no work.
    impl.accept();
    impl.thread = std::thread([&impl] { impl.context.run(); });
}

FakeRelayServer::~FakeRelayServer()
{
    // The sockets belong to the I/O thread, so they are closed there, and the join below waits for
    // it.
    asio::post(impl_->context, [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        for (auto& session : impl->sessions) {
            beast::get_lowest_layer(session->ws).socket().close(ignored);
        }
        for (auto& session : impl->held) {
            beast::get_lowest_layer(session->ws).socket().close(ignored);
        }
        impl->sessions.clear();
        impl->held.clear();
        // Every operation ends with an error now, and the thread's run() returns.
    });
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

bool FakeRelayServer::ok() const
{
    return impl_->ok;
}

uint16_t FakeRelayServer::port() const
{
    return impl_->port;
}

std::string FakeRelayServer::url() const
{
    return "wss://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeRelayServer::releaseHandshakes()
{
    asio::post(impl_->context, [impl = impl_] {
        // Changed on the I/O thread, so no connection can be added to held between the loop and
        // the clear.
        impl->holding = false;
        for (auto& session : impl->held) {
            impl->upgrade(session);
        }
        impl->held.clear();
        std::lock_guard lock(impl->mutex);
        impl->waiting = 0;
    });
}

void FakeRelayServer::send(const json& message)
{
    sendText(message.dump());
}

void FakeRelayServer::sendText(const std::string& text)
{
    // Returns before anything is written. Posted calls run in order, so texts from one thread go
    // out in the order it sent them.
    asio::post(impl_->context, [impl = impl_, text] { impl->broadcast(text); });
}

void FakeRelayServer::closeConnections()
{
    asio::post(impl_->context, [impl = impl_] {
        for (auto& session : impl->sessions) {
            if (session->open) {
                // The callback never runs inside this call, so sessions does not change under the
                // loop. The session is removed when its pending read fails.
                session->ws.async_close(websocket::close_code::normal, [session](boost::system::error_code) {});
            }
        }
    });
}

void FakeRelayServer::announcePeers(const std::string& sessionID,
                                    const std::vector<std::pair<std::string, std::vector<std::string>>>& peers)
{
    // Made an array explicitly so that no peers gives [] and not null.
    json list = json::array();
    for (const auto& [connection, roles] : peers) {
        list.push_back({{"connection", connection}, {"roles", roles}});
    }
    send({{"PEERS", list}, {"SESSION_ID", sessionID}});
}

void FakeRelayServer::announcePeer(const std::string& sessionID, const std::string& connection,
                                   const std::vector<std::string>& roles)
{
    send({{"PEER", {{"connection", connection}, {"roles", roles}}}, {"SESSION_ID", sessionID}});
}

void FakeRelayServer::announceLost(const std::string& connection)
{
    send({{"LOST_CONNECTION", connection}});
}

void FakeRelayServer::answerInfo(const std::string& peer, const json& properties)
{
    send({{"contenttype", "INFORESPONSE"}, {"peer", peer}, {"content", properties.dump()}});
}

// Replaces earlier properties for the peer and stays in force for every later request, where
// answerInfo() sends a single message unasked.
void FakeRelayServer::answerInfoRequests(const std::string& peer, json properties)
{
    std::lock_guard lock(impl_->mutex);
    impl_->infoAnswers[peer] = std::move(properties);
}

void FakeRelayServer::reportPlaybackState(const std::string& peer, const json& content)
{
    // The content goes in as an object here, not as JSON text as in the info answers.
    send({{"contenttype", "PLAYBACKSTATE"}, {"peer", peer}, {"content", content}});
}

size_t FakeRelayServer::connectionsOpened() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->opened;
}

size_t FakeRelayServer::handshakesRefused() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->refused;
}

size_t FakeRelayServer::handshakesWaiting() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->waiting;
}

std::vector<json> FakeRelayServer::received() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<json> FakeRelayServer::sentTo(const std::string& peer, const std::string& contentType) const
{
    std::vector<json> out;
    for (const auto& message : received()) {
        // A missing field reads as null, which equals no string, so such messages are passed over.
        if (message.is_object() && message.value("peer", json()) == peer &&
            message.value("contenttype", json()) == contentType) {
            out.push_back(message);
        }
    }
    return out;
}

bool FakeRelayServer::waitFor(const std::function<bool(const std::vector<json>&)>& condition,
                              std::chrono::milliseconds limit) const
{
    std::unique_lock lock(impl_->mutex);
    // Checks the condition at once and then after each notification, with the mutex held.
    // Connections and refusals notify too, so it may run again with nothing new received.
    return impl_->changed.wait_for(lock, limit, [&] { return condition(impl_->received); });
}

bool FakeRelayServer::waitForCount(size_t count, std::chrono::milliseconds limit) const
{
    return waitFor([count](const std::vector<json>& all) { return all.size() >= count; }, limit);
}

bool FakeRelayServer::waitForConnections(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->opened >= count; });
}

// Rebuilds units from a snapshot of the messages. Pieces arriving as 1, 0, 2 with 2 the
// "lastvideofragment" give sequenceNumbers 1, 0, 2 and one unit with the bytes of 0, 1, 2.
FakeRelayServer::Units FakeRelayServer::streamedTo(const std::string& peer) const
{
    Units result;
    std::vector<json> pieces;
    for (const auto& message : received()) {
        if (!message.is_object() || message.value("peer", json()) != peer) continue;
        const auto type = message.value("contenttype", json());
        if (type == "videofragment" || type == "lastvideofragment") pieces.push_back(message);
    }
    // Taken before the sort to keep the arrival order. A piece without a number is listed as -1,
    // though it sorts as 0.
    for (const auto& piece : pieces) result.sequenceNumbers.push_back(piece.value("sequencenumber", int64_t{-1}));
    // Stable, so pieces with equal numbers stay in arrival order.
    std::stable_sort(pieces.begin(), pieces.end(), [](const json& a, const json& b) {
        return a.value("sequencenumber", int64_t{0}) < b.value("sequencenumber", int64_t{0});
    });
    std::vector<uint8_t> unit;
    for (const auto& piece : pieces) {
        const auto bytes = KRVNBase64::decode(piece.value("content", std::string()));
        if (!bytes) {
            result.ok = false;
            return result;
        }
        unit.insert(unit.end(), bytes->begin(), bytes->end());
        if (piece.value("contenttype", json()) == "lastvideofragment") {
            result.units.push_back(std::move(unit));
            // A moved-from vector has no promised content, so it is emptied before the next unit.
            // Pieces after the final "lastvideofragment" are left out of the result.
            unit.clear();
        }
    }
    return result;
}

} // namespace tavtest
