/*
 * Runs one secure websocket connection as a chain of asynchronous operations on a private I/O
 * thread. open() parses the address, starts the thread and posts connect(), which looks up the
 * name and connects; handshake() adds TLS and the websocket upgrade, and then readNext() and
 * writeNext() carry the traffic. Public calls reach the stream by posting to that thread, so the
 * flags and outbox in Connection need no lock, while state_ and endReported_ are atomics shared
 * between threads. Pending handlers hold the client by shared pointer. Once a connection exists,
 * its failures and closes meet in reportEnd(), where the first one wins.
 */
#include "KRVNCommon/KRVNWebSocketClient.h"

#include "KRVNCommon/KRVNIOLoop.h"
#include "KRVNCommon/KRVNLog.h"
#include "platform/OfflineSwitch.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/ssl.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

struct Address {
    std::string host; // without brackets
    std::string port;
    std::string target;
};

// "wss://host[:port][/path[?query]]"; none for any other form.
std::optional<Address> parseAddress(const std::string& url)
{
    const std::string scheme = "wss://";
    if (url.size() <= scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) { return a == std::tolower(b); })) {
        return std::nullopt;
    }
    std::string rest = url.substr(scheme.size());
    const size_t authorityEnd = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, authorityEnd);
    Address address;
    address.target = authorityEnd == std::string::npos ? "/" : rest.substr(authorityEnd);
    if (const size_t hash = address.target.find('#'); hash != std::string::npos) {
        address.target.erase(hash);
    }
    if (address.target.empty() || address.target.front() != '/') {
        address.target.insert(0, "/");
    }
    if (authority.find('@') != std::string::npos) {
        return std::nullopt; // no credentials in the address
    }
    std::string port;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        address.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                return std::nullopt;
            }
            port = authority.substr(close + 2);
        }
    } else {
        // An IPv6 address without brackets does not get through: "::1" leaves an empty host, and
        // "fe80::1" leaves the port ":1", which fails the digit test below.
        const size_t colon = authority.find(':');
        address.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
        }
    }
    if (address.host.empty()) {
        return std::nullopt;
    }
    if (port.empty()) {
        port = "443";
    }
    // At most five digits keeps std::stoi within range, so it cannot throw; "70000" passes the
    // length and digit tests and is refused by the upper limit.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(port) == 0 || std::stoi(port) > 65535) {
        return std::nullopt;
    }
    address.port = port;
    return address;
}

bool isAddressLiteral(const std::string& host)
{
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

} // namespace

// What exists only once open() has accepted the address. Members are destroyed in reverse order,
// so the stream, timer and resolver go before the TLS settings and the context they were built on.
struct KRVNWebSocketClient::Connection {
    explicit Connection(Address where) : address(std::move(where)) {}

    Address address;
    std::shared_ptr<asio::io_context> context = std::make_shared<asio::io_context>();
    asio::executor_work_guard<asio::io_context::executor_type> work{context->get_executor()};
    ssl::context tls{ssl::context::tls_client};
    tcp::resolver resolver{*context};
    asio::steady_timer openTimer{*context};
    // Empty until open() has set up the TLS context, because the stream takes its settings from
    // that context when it is built.
    std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;
    beast::flat_buffer buffer;
    // Texts waiting to be sent; the front one stays here while it is being written.
    std::deque<std::string> outbox;
    bool writing = false;
    bool closeWanted = false;
    // Set when the opening timer expires, so that fail() can name the time limit instead of the
    // error of the operation it interrupted.
    bool timedOut = false;
    bool aborted = false;
    std::thread thread;
};

std::shared_ptr<KRVNWebSocketClient> KRVNWebSocketClient::create(Options options, std::weak_ptr<Delegate> delegate,
                                                                 std::shared_ptr<platform::SerialQueue> queue)
{
    return std::shared_ptr<KRVNWebSocketClient>(
        new KRVNWebSocketClient(std::move(options), std::move(delegate), std::move(queue)));
}

KRVNWebSocketClient::KRVNWebSocketClient(Options options, std::weak_ptr<Delegate> delegate,
                                         std::shared_ptr<platform::SerialQueue> queue)
    : options_(std::move(options)), delegate_(std::move(delegate)), queue_(std::move(queue))
{
}

KRVNWebSocketClient::~KRVNWebSocketClient()
{
    if (!connection_) {
        return;
    }
    // No handler holds the client any more: nothing of it is pending on the I/O thread.
    connection_->work.reset();
    connection_->context->stop();
    if (connection_->thread.joinable()) {
        // The last reference can be dropped by a handler on the I/O thread itself, and a thread
        // cannot join itself.
        if (connection_->thread.get_id() == std::this_thread::get_id()) {
            connection_->thread.detach(); // the thread keeps the context it runs
        } else {
            connection_->thread.join();
        }
    }
}

void KRVNWebSocketClient::open()
{
    State idle = State::Idle;
    // The exchange lets a single caller through, so a second open() does nothing, even after the
    // connection has ended.
    if (!state_.compare_exchange_strong(idle, State::Opening)) {
        return;
    }
    const auto address = parseAddress(options_.url);
    if (!address) {
        state_.store(State::Ended);
        // Marks the end by hand, as reportEnd() would: there is no Connection and no I/O thread
        // yet.
        endReported_.store(true);
        report([url = options_.url](Delegate& delegate, const std::shared_ptr<KRVNWebSocketClient>& client) {
            delegate.webSocketDidFail(client, "\"" + url + "\" is no secure websocket (wss) address");
        });
        return;
    }
    connection_ = std::make_unique<Connection>(*address);
    Connection& c = *connection_;
    boost::system::error_code ec;
    if (options_.caFile) {
        c.tls.load_verify_file(*options_.caFile, ec);
    } else {
        c.tls.set_default_verify_paths(ec);
    }
    if (ec) {
        KRVNLog(this, "WARNING: the trusted certificate authorities could not be loaded: {}", ec.message());
    }
    // Without this a client handshake would go on despite a bad certificate. If no authorities
    // could be loaded above, the opening still proceeds and the check decides.
    c.tls.set_verify_mode(ssl::verify_peer);
    c.ws.emplace(*c.context, c.tls);
    // The thread shares ownership of the context, and the work guard keeps the loop from running
    // dry before connect() is posted.
    c.thread = std::thread([context = c.context] {
        pthread_setname_np(pthread_self(), "KRVNWebSocket");
        KRVNIOLoop::run(*context, "KRVNWebSocket");
    });
    asio::post(*c.context, [self = shared_from_this()] { self->connect(); });
}

void KRVNWebSocketClient::connect()
{
    Connection& c = *connection_;
    if (platform::OfflineSwitch::isOn() && !platform::OfflineSwitch::isLocalHost(c.address.host)) {
        fail("not opened: " + c.address.host + " lies outside the local network and " +
                 platform::OfflineSwitch::kEnvironmentVariable + " is set",
             {});
        return;
    }
    // One timer spans every stage of the opening; it is not restarted between them.
    c.openTimer.expires_after(options_.openTimeout);
    c.openTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        // A cancelled timer arrives with an error. One that had already expired when it was
        // cancelled arrives without, so the state is checked as well.
        if (ec || self->state_.load() != State::Opening) {
            return;
        }
        Connection& c = *self->connection_;
        // Nothing is reported here: cancelling the lookup and closing the socket make the pending
        // stage finish with an error, and its handler calls fail().
        c.timedOut = true;
        c.resolver.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(*c.ws).socket().close(ignored);
    });
    c.resolver.async_resolve(
        c.address.host, c.address.port,
        [self = shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type results) {
            if (ec) {
                self->fail("the name lookup failed", ec);
                return;
            }
            Connection& c = *self->connection_;
            // A successful lookup may already have been queued when the timer or abort() ran.
            // Connecting now would open a fresh socket after the old one was closed.
            if (c.aborted || c.timedOut) {
                self->fail("the connection failed", asio::error::operation_aborted);
                return;
            }
            beast::get_lowest_layer(*c.ws).async_connect(
                results, [self](boost::system::error_code ec, const tcp::endpoint&) {
                    if (ec) {
                        self->fail("the connection failed", ec);
                        return;
                    }
                    self->handshake();
                });
        });
}

void KRVNWebSocketClient::handshake()
{
    Connection& c = *connection_;
    auto& tlsStream = c.ws->next_layer();
    // Server name indication carries DNS names only, so a literal IP address is left out.
    if (!isAddressLiteral(c.address.host)) {
        SSL_set_tlsext_host_name(tlsStream.native_handle(), c.address.host.c_str());
    }
    if (options_.verify) {
        tlsStream.set_verify_callback(options_.verify);
    } else {
        tlsStream.set_verify_callback(ssl::host_name_verification(c.address.host));
    }
    tlsStream.async_handshake(ssl::stream_base::client, [self = shared_from_this()](boost::system::error_code ec) {
        if (ec) {
            self->fail("the TLS handshake failed", ec);
            return;
        }
        Connection& c = *self->connection_;
        websocket::stream_base::timeout timeouts;
        timeouts.handshake_timeout = self->options_.openTimeout;
        // With pings on, Beast sends one after half this time without traffic from the peer; a
        // peer silent for the whole time makes the pending read fail.
        timeouts.idle_timeout = std::chrono::seconds(30);
        timeouts.keep_alive_pings = true;
        c.ws->set_option(timeouts);
        c.ws->read_message_max(self->options_.maxMessageSize);
        c.ws->set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.set(beast::http::field::user_agent, "KorvaneTV"); }));
        // The Host header leaves out the default port and puts the brackets back: "::1" with port
        // "9000" becomes "[::1]:9000".
        const bool defaultPort = c.address.port == "443";
        const std::string hostField =
            (c.address.host.find(':') != std::string::npos ? "[" + c.address.host + "]" : c.address.host) +
            (defaultPort ? "" : ":" + c.address.port);
        c.ws->async_handshake(hostField, c.address.target, [self](boost::system::error_code ec) {
            if (ec) {
                self->fail("the websocket handshake failed", ec);
                return;
            }
            Connection& c = *self->connection_;
            c.openTimer.cancel();
            State opening = State::Opening;
            // The exchange fails if the client ended while the handshake completed; fail() then
            // reports nothing new, since reportEnd() has already been used.
            if (c.aborted || !self->state_.compare_exchange_strong(opening, State::Open)) {
                self->fail("the websocket was closed while it opened", asio::error::operation_aborted);
                return;
            }
            // Queued before the first read starts, so the delegate hears of the opening ahead of
            // any message.
            self->report([](Delegate& delegate, const std::shared_ptr<KRVNWebSocketClient>& client) {
                delegate.webSocketDidOpen(client);
            });
            self->readNext();
        });
    });
}

// Reads one whole message, then starts the next read from its own handler. The paths that end the
// connection return without a new read, which releases this chain's hold on the client.
void KRVNWebSocketClient::readNext()
{
    Connection& c = *connection_;
    c.ws->async_read(c.buffer, [self = shared_from_this()](boost::system::error_code ec, size_t) {
        Connection& c = *self->connection_;
        if (ec == websocket::error::closed) {
            const auto reason = c.ws->reason();
            self->reportEnd([code = static_cast<int>(reason.code), text = std::string(reason.reason.c_str())](
                                Delegate& delegate, const std::shared_ptr<KRVNWebSocketClient>& client) {
                delegate.webSocketDidClose(client, code, text, true);
            });
            return;
        }
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset) {
            // The connection ended without a close handshake.
            self->reportEnd([](Delegate& delegate, const std::shared_ptr<KRVNWebSocketClient>& client) {
                delegate.webSocketDidClose(client, static_cast<int>(websocket::close_code::abnormal), "", false);
            });
            return;
        }
        if (ec) {
            self->fail("reading failed", ec);
            return;
        }
        // Binary messages are read and dropped without a report.
        if (c.ws->got_text()) {
            self->report([text = beast::buffers_to_string(c.buffer.data())](
                             Delegate& delegate, const std::shared_ptr<KRVNWebSocketClient>& client) {
                delegate.webSocketDidReceiveMessage(client, text);
            });
        }
        // The buffer must be emptied before the next read, which would otherwise append its
        // message to this one.
        c.buffer.consume(c.buffer.size());
        self->readNext();
    });
}

// True means queued, not delivered: if the state changes before the posted task runs, the text is
// dropped there.
bool KRVNWebSocketClient::send(std::string text)
{
    if (!isOpen()) {
        return false;
    }
    asio::post(*connection_->context, [self = shared_from_this(), text = std::move(text)]() mutable {
        if (self->state_.load() != State::Open) {
            return;
        }
        Connection& c = *self->connection_;
        c.outbox.push_back(std::move(text));
        // Beast allows one write at a time. With a write in flight the text just waits, and that
        // write's handler picks it up.
        if (!c.writing) {
            self->writeNext();
        }
    });
    return true;
}

void KRVNWebSocketClient::writeNext()
{
    Connection& c = *connection_;
    c.writing = true;
    c.ws->text(true);
    // The buffer only points at the text, so it is removed in the handler, not here. Adding to the
    // back of a deque leaves the front element in place.
    c.ws->async_write(asio::buffer(c.outbox.front()), [self = shared_from_this()](boost::system::error_code ec, size_t) {
        Connection& c = *self->connection_;
        c.writing = false;
        if (ec) {
            self->fail("sending failed", ec);
            return;
        }
        c.outbox.pop_front();
        // close() came during this write: texts still queued are discarded and the close frame
        // goes out now.
        if (c.closeWanted) {
            c.closeWanted = false;
            c.outbox.clear();
            c.ws->async_close(websocket::close_code::normal, [self](boost::system::error_code ec) {
                if (ec) {
                    self->fail("the close failed", ec);
                }
            });
            return;
        }
        // If close() has changed the state but its task has not run yet, writing stops here, and
        // that task finds no write in flight and sends the close frame itself.
        if (!c.outbox.empty() && self->state_.load() == State::Open) {
            self->writeNext();
        }
    });
}

void KRVNWebSocketClient::close()
{
    State open = State::Open;
    // Changing the state at once, on the caller's thread, makes send() refuse texts from here on.
    if (!state_.compare_exchange_strong(open, State::Closing)) {
        if (state_.load() == State::Opening) {
            abort();
        }
        return;
    }
    asio::post(*connection_->context, [self = shared_from_this()] {
        Connection& c = *self->connection_;
        if (c.writing) {
            c.closeWanted = true; // after the write in flight
            return;
        }
        c.outbox.clear();
        // Success is not reported here; the pending read finishes with the close and tells the
        // delegate.
        c.ws->async_close(websocket::close_code::normal, [self](boost::system::error_code ec) {
            if (ec) {
                self->fail("the close failed", ec);
            }
        });
    });
}

void KRVNWebSocketClient::abort()
{
    const State state = state_.load();
    if (!connection_ || state == State::Idle || state == State::Ended) {
        return; // never opened, or its end is reported and its thread may be gone
    }
    asio::post(*connection_->context, [self = shared_from_this()] {
        Connection& c = *self->connection_;
        // For handlers already queued with a successful result, which closing the socket can no
        // longer stop.
        c.aborted = true;
        c.resolver.cancel();
        c.openTimer.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(*c.ws).socket().close(ignored);
        // Called before the interrupted operations deliver their own errors, so this text is the
        // one reported.
        self->fail("the connection was dropped", asio::error::operation_aborted);
    });
}

// Runs on the I/O thread and may be called several times for one breakdown, as each interrupted
// operation reports in; only the first reaches the delegate. With the default limit an expired
// opening reads "the websocket did not open within 10000 ms".
void KRVNWebSocketClient::fail(const std::string& what, const boost::system::error_code& ec)
{
    Connection& c = *connection_;
    std::string error = what;
    if (c.timedOut && state_.load() == State::Opening) {
        error = "the websocket did not open within " + std::to_string(options_.openTimeout.count()) + " ms";
    } else if (ec && ec != asio::error::operation_aborted) {
        error += ": " + ec.message();
    }
    c.openTimer.cancel();
    boost::system::error_code ignored;
    // Makes the other pending operations finish too, so that their handlers let go of the client.
    beast::get_lowest_layer(*c.ws).socket().close(ignored);
    reportEnd([error](Delegate& delegate, const std::shared_ptr<KRVNWebSocketClient>& client) {
        delegate.webSocketDidFail(client, error);
    });
}

void KRVNWebSocketClient::report(Report task)
{
    // The delegate is looked up when the task runs and held during the call. The task also holds
    // the client, so the last reference may be dropped on this queue, where the destructor then
    // joins the I/O thread.
    queue_->async([delegate = delegate_, self = shared_from_this(), task = std::move(task)] {
        if (const auto owner = delegate.lock()) {
            task(*owner, self);
        }
    });
}

void KRVNWebSocketClient::reportEnd(Report task)
{
    if (endReported_.exchange(true)) {
        return;
    }
    // Set before the report is queued, so a delegate hearing of the end already finds isOpen()
    // false.
    state_.store(State::Ended);
    if (connection_) {
        // Lets the I/O loop return once the remaining handlers have run.
        connection_->work.reset();
    }
    report(std::move(task));
}
