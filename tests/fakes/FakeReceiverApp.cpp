/*
 * Acts as a receiver's app: a WebSocket client that records incoming messages, and an HTTP client
 * that measures a download. Work on the sockets is posted to one I/O thread, which owns the
 * stream, the read buffer and the outbox, so those need no lock. Results pass back to the test
 * through the received list and the open and ended flags, guarded by a mutex and signalled by a
 * condition variable. connect() comes first; after it a chain of reads fills the list, send()
 * feeds a queue of writes, and the waiting methods watch the list.
 */
#include "tests/fakes/FakeReceiverApp.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using json = nlohmann::json;

namespace tavtest {

namespace {

struct Address {
    std::string host, port, target;
};

// "scheme://host:port/path"; the port is required.
std::optional<Address> parse(const std::string& url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    const std::string rest = url.substr(scheme + 3);
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    return Address{authority.substr(0, colon), authority.substr(colon + 1),
                   slash == std::string::npos ? "/" : rest.substr(slash)};
}

} // namespace

// Pending handlers hold a shared pointer to this, so it outlives the call that started them.
struct FakeReceiverApp::Impl : std::enable_shared_from_this<FakeReceiverApp::Impl> {
    explicit Impl(Options given) : options(std::move(given)) {}

    Options options;
    asio::io_context context;
    // Keeps run() from returning while there is nothing to do, as before connect(); the thread
    // would otherwise end and later posts would not run.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    websocket::stream<beast::tcp_stream> ws{context};
    beast::flat_buffer buffer;
    // A message stays at the front until its write completes, because the write reads from that
    // string's memory. Appending to a deque does not move it.
    std::deque<std::string> outbox;
    // Beast allows one message write at a time on a stream, so further messages wait in the
    // outbox.
    bool writing = false;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> received;
    bool open = false;
    bool ended = false;

    // The final state, reached by a failed connection as well as by a closed one. `ended` is not
    // set back, so one object serves one connection.
    void finish()
    {
        std::lock_guard lock(mutex);
        open = false;
        ended = true;
        changed.notify_all();
    }

    // On the I/O thread.
    void start(const Address& address)
    {
        boost::system::error_code ec;
        const auto endpoints = tcp::resolver(context).resolve(address.host, address.port, ec);
        if (ec || endpoints.empty()) return finish();
        const tcp::endpoint remote = *endpoints.begin();
        auto& socket = beast::get_lowest_layer(ws).socket();
        // Opened by hand because binding to the local address needs an open socket before the
        // connect. Port 0 lets the system choose.
        socket.open(remote.protocol(), ec);
        if (!ec && !options.localAddress.empty()) {
            socket.bind(tcp::endpoint(asio::ip::make_address(options.localAddress, ec), 0), ec);
        }
        if (ec) return finish();
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
        socket.async_connect(remote, [self = shared_from_this(), address](boost::system::error_code ec) {
            if (ec) return self->finish();
            self->ws.async_handshake(address.host + ":" + address.port, address.target,
                                     [self](boost::system::error_code ec) {
                                         if (ec) return self->finish();
                                         // Lifts the deadline set before connecting; otherwise the
                                         // reads would time out on a connection that lasts longer.
                                         beast::get_lowest_layer(self->ws).expires_never();
                                         {
                                             std::lock_guard lock(self->mutex);
                                             self->open = true;
                                             self->changed.notify_all();
                                         }
                                         self->read();
                                     });
        });
    }

    void read()
    {
        ws.async_read(buffer, [self = shared_from_this()](boost::system::error_code ec, size_t) {
            if (ec) return self->finish();
            const std::string text = beast::buffers_to_string(self->buffer.data());
            // The next read appends to the buffer, so without this each message would begin with
            // the ones before it.
            self->buffer.consume(self->buffer.size());
            {
                std::lock_guard lock(self->mutex);
                self->received.push_back(text);
                self->changed.notify_all();
            }
            self->read();
        });
    }

    void write()
    {
        writing = true;
        ws.text(true);
        ws.async_write(asio::buffer(outbox.front()), [self = shared_from_this()](boost::system::error_code ec, size_t) {
            self->writing = false;
            if (ec) return;
            self->outbox.pop_front();
            if (!self->outbox.empty()) self->write();
        });
    }
};

FakeReceiverApp::FakeReceiverApp(Options options) : impl_(std::make_shared<Impl>(std::move(options)))
{
    // The thread is started here so that it inherits the network namespace of the thread making
    // this object; the sockets are opened on it. The plain pointer suffices since the destructor
    // joins.
    impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

FakeReceiverApp::~FakeReceiverApp()
{
    // Closing the socket makes pending operations fail, so their handlers run and start no new
    // ones; dropping the work guard then lets run() return and the join finish. The peer sees the
    // connection drop without a WebSocket close.
    asio::post(impl_->context, [impl = impl_] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(impl->ws).socket().close(ignored);
        impl->work.reset();
    });
    impl_->thread.join();
}

bool FakeReceiverApp::connect(std::chrono::milliseconds limit)
{
    const auto address = parse(impl_->options.url);
    if (!address) return false;
    asio::post(impl_->context, [impl = impl_, where = *address] { impl->start(where); });
    std::unique_lock lock(impl_->mutex);
    // Also wakes on failure, so a refused connection need not wait out the limit. On a timeout the
    // attempt itself goes on in the background.
    impl_->changed.wait_for(lock, limit, [&] { return impl_->open || impl_->ended; });
    return impl_->open;
}

bool FakeReceiverApp::isOpen() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->open;
}

bool FakeReceiverApp::wasClosed() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->ended;
}

void FakeReceiverApp::close()
{
    asio::post(impl_->context, [impl = impl_] {
        // Returns before the close is done. The pending read then fails, and its handler is what
        // updates isOpen() and wasClosed().
        impl->ws.async_close(websocket::close_code::normal, [impl](boost::system::error_code) {});
    });
}

void FakeReceiverApp::send(const std::string& text)
{
    asio::post(impl_->context, [impl = impl_, text] {
        impl->outbox.push_back(text);
        // Needs a connection that connect() has opened. If a write is under way, its handler sends
        // this message later, so messages keep their order.
        if (!impl->writing) impl->write();
    });
}

void FakeReceiverApp::sendEnvelope(const std::optional<std::string>& uuid, const json& message,
                                   const std::optional<std::string>& host)
{
    json envelope{{"message", message}};
    // An absent value leaves its key out altogether instead of sending null.
    if (uuid) envelope["uuid"] = *uuid;
    if (host) envelope["host"] = *host;
    send(envelope.dump());
}

bool FakeReceiverApp::roundTrip(std::chrono::milliseconds limit, const std::function<void()>& turn)
{
    size_t pongs = 0;
    // Earlier pongs are counted before the ping goes out: with two already received, the wait ends
    // at the third.
    for (const auto& text : received()) pongs += text == "__pong__";
    send("__ping__");
    return waitFor(
        [pongs](const std::vector<std::string>& all) {
            return static_cast<size_t>(std::count(all.begin(), all.end(), "__pong__")) > pongs;
        },
        limit, turn);
}

std::vector<std::string> FakeReceiverApp::received() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<json> FakeReceiverApp::receivedJSON() const
{
    std::vector<json> out;
    for (const auto& text : received()) {
        // With exceptions off, text that is not JSON gives a discarded value. It is dropped
        // together with non-objects, so positions here need not match those in received().
        json parsed = json::parse(text, nullptr, false);
        if (parsed.is_object()) out.push_back(std::move(parsed));
    }
    return out;
}

// The condition runs with the mutex held and must not call methods such as received() or isOpen(),
// which lock it too; `turn` runs unlocked and may. The condition is tested before the deadline, so
// one that already holds succeeds even with a zero limit. A closed connection does not end the
// wait early.
bool FakeReceiverApp::waitFor(const std::function<bool(const std::vector<std::string>&)>& condition,
                              std::chrono::milliseconds limit, const std::function<void()>& turn) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(impl_->mutex);
    while (!condition(impl_->received)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (!turn) {
            impl_->changed.wait_until(lock, deadline);
            continue;
        }
        // Wakes at least about every 2 ms even without a message, so that `turn` keeps the
        // caller's own work going.
        impl_->changed.wait_for(lock, std::chrono::milliseconds(2));
        lock.unlock();
        turn();
        lock.lock();
    }
    return true;
}

FakeReceiverApp::Fetch FakeReceiverApp::fetch(const std::string& url, size_t bytes, std::chrono::milliseconds limit) const
{
    // On the I/O thread, so that the connection is made in its network namespace.
    std::promise<Fetch> result;
    // The references stay valid because the caller blocks on the future below. Each way out must
    // therefore set the result, or the caller would wait on. The WebSocket stands still while this
    // runs, as it needs the same thread.
    asio::post(impl_->context, [&, local = impl_->options.localAddress] {
        Fetch fetched;
        const auto address = parse(url);
        if (!address) {
            fetched.error = "no URL";
            result.set_value(fetched);
            return;
        }
        // A context of its own, so that io.run() returns when this exchange has nothing pending.
        asio::io_context io;
        beast::tcp_stream stream(io);
        beast::flat_buffer buffer;
        http::response_parser<http::buffer_body> parser;
        std::vector<char> body(64 * 1024);
        http::request<http::empty_body> request{http::verb::get, address->target, 11};
        request.set(http::field::host, address->host + ":" + address->port);
        request.set(http::field::user_agent, "FakeReceiverApp");
        // A named function object, because the read handler has to call it again for the next
        // piece.
        std::function<void()> readBody;
        auto fail = [&](const std::string& what, boost::system::error_code ec) {
            fetched.error = what + ": " + ec.message();
            stream.close();
        };
        boost::system::error_code ec;
        const auto endpoints = tcp::resolver(io).resolve(address->host, address->port, ec);
        if (ec || endpoints.empty()) {
            fetched.error = "no address";
            result.set_value(fetched);
            return;
        }
        stream.socket().open(endpoints.begin()->endpoint().protocol(), ec);
        if (!ec && !local.empty()) stream.socket().bind(tcp::endpoint(asio::ip::make_address(local, ec), 0), ec);
        // One deadline for connecting, sending and reading together; it is not renewed for each
        // piece.
        stream.expires_after(limit);
        readBody = [&] {
            parser.get().body().data = body.data();
            parser.get().body().size = body.size();
            http::async_read_some(stream, buffer, parser, [&](boost::system::error_code ec, size_t) {
                // The parser lowers `size` to the space left: 65536 offered and 61440 left means
                // 4096 bytes arrived.
                fetched.bodyBytes += body.size() - parser.get().body().size;
                // Reports a full body buffer, which is no failure; the next round offers it
                // afresh.
                if (ec == http::error::need_buffer) ec = {};
                if (ec) return fail("read", ec);
                // Ends an endless stream once enough has come. Whole pieces are counted, so the
                // total may pass `bytes`: two full ones give 131072 for a request of 100000.
                if (parser.is_done() || fetched.bodyBytes >= bytes) return stream.close();
                readBody();
            });
        };
        // Connecting to a single endpoint keeps the socket opened and bound above.
        stream.async_connect(*endpoints.begin(), [&](boost::system::error_code ec) {
            if (ec) return fail("connect", ec);
            http::async_write(stream, request, [&](boost::system::error_code ec, size_t) {
                if (ec) return fail("write", ec);
                http::async_read_header(stream, buffer, parser, [&](boost::system::error_code ec, size_t) {
                    if (ec) return fail("header", ec);
                    fetched.status = static_cast<int>(parser.get().result_int());
                    fetched.contentType = std::string(parser.get()[http::field::content_type]);
                    if (parser.is_done()) return stream.close();
                    readBody();
                });
            });
        });
        io.run();
        result.set_value(fetched);
    });
    return result.get_future().get();
}

} // namespace tavtest
