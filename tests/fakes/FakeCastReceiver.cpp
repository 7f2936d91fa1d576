/*
 * Runs a TLS server on its own thread that plays the receiving end of a Cast connection for tests.
 * Bytes read from a connection are cut into length-prefixed frames, recorded under a mutex,
 * answered if they are heartbeat pings and then passed to the scripted responder. Calls from a
 * test read the recorded state under that mutex, wait on a condition variable for it to change, or
 * post work to the io thread, where the write queues are used.
 */
#include "tests/fakes/FakeCastReceiver.h"

#include "cast_channel.pb.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <deque>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace tavtest {

namespace {

// The top byte comes first, by shifts of 24, 16, 8 and 0 bits: 300 is 0x0000012c and gives the
// bytes 00 00 01 2c.
std::string bigEndian32(uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (24 - 8 * i) & 0xff);
    }
    return bytes;
}

} // namespace

struct FakeCastReceiver::Server {
    // One TLS connection. Its pending asynchronous calls hold a shared_ptr to it, so it outlives
    // being replaced as current by a newer sender.
    struct Session : std::enable_shared_from_this<Session> {
        Session(asio::io_context& io, asio::ssl::context& tls, Server* server)
            : stream(io, tls)
            , timer(io)
            , server(server)
        {
        }
        asio::ssl::stream<tcp::socket> stream;
        asio::steady_timer timer;
        Server* server;
        std::string input;
        std::array<char, 8192> buffer{};
        std::deque<std::string> writes;
        bool writing = false;
        std::atomic<bool> open{false};
        int number = 0;

        // The next read starts from the handler of the last, so buffer is free for reuse. Bytes
        // delivered together with an error are still parsed.
        void read()
        {
            stream.async_read_some(asio::buffer(buffer), [self = shared_from_this()](auto error, size_t size) {
                if (size > 0) {
                    self->input.append(self->buffer.data(), size);
                    self->takeFrames();
                }
                if (error) {
                    self->ended();
                    return;
                }
                self->read();
            });
        }

        void takeFrames()
        {
            while (input.size() >= 4) {
                // The cast to uint8_t comes first because char may be signed: a byte of 0x80 would
                // otherwise widen to 0xffffff80 and spoil the length.
                const auto byte = [this](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(input[i])); };
                const uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
                // Reads do not follow frame borders, so an incomplete frame stays in input. With
                // 10 bytes buffered and a length of 3, the first 7 are taken as a frame and the
                // last 3 wait, too few even for a header.
                if (input.size() < 4 + static_cast<size_t>(length)) {
                    return;
                }
                Frame frame;
                frame.raw = input.substr(0, 4 + length);
                frame.body = input.substr(4, length);
                input.erase(0, 4 + length);
                extensions::api::cast_channel::CastMessage message;
                frame.complete = message.ParseFromString(frame.body);
                frame.sourceId = message.source_id();
                frame.destinationId = message.destination_id();
                frame.ns = message.namespace_();
                frame.payload = message.payload_utf8();
                frame.payloadType = message.has_payload_type() ? message.payload_type() : -1;
                frame.connection = number;
                server->received(frame, shared_from_this());
            }
        }

        // Must run on the io thread. A stream takes one async_write at a time, so bytes are queued
        // and those added during a write are sent by writeNext's handler. Without an open
        // connection they are dropped.
        void write(std::string bytes)
        {
            if (!open) {
                return;
            }
            writes.push_back(std::move(bytes));
            if (!writing) {
                writeNext();
            }
        }

        void writeNext()
        {
            writing = true;
            asio::async_write(stream, asio::buffer(writes.front()), [self = shared_from_this()](auto error, size_t) {
                self->writing = false;
                self->writes.pop_front();
                if (error) {
                    self->ended();
                    return;
                }
                if (!self->writes.empty()) {
                    self->writeNext();
                }
            });
        }

        void close()
        {
            if (!open) {
                return;
            }
            // A peer that never answers the TLS shutdown would leave it pending, so the timer ends
            // the connection after 500 ms. Whichever handler comes second finds open already false
            // and does nothing.
            timer.expires_after(std::chrono::milliseconds(500));
            timer.async_wait([self = shared_from_this()](auto) { self->ended(); });
            stream.async_shutdown([self = shared_from_this()](auto) { self->ended(); });
        }

        void ended()
        {
            if (!open) {
                return;
            }
            {
                // Changed under the mutex so that waitForDisconnect cannot check open, miss this
                // change and then sleep through the notification.
                std::lock_guard lock(server->mutex);
                open = false;
            }
            boost::system::error_code ignored;
            timer.cancel();
            stream.lowest_layer().close(ignored);
            server->changed.notify_all();
        }
    };

    explicit Server(const Options& options)
        : tls(asio::ssl::context::tls_server)
        , acceptor(io)
        , answerPings(options.answerPings)
    {
        tls.use_certificate_chain_file(options.certificateFile);
        tls.use_private_key_file(options.keyFile, asio::ssl::context::pem);
        if (options.onlyTls11) {
            // Equal minimum and maximum versions pin the protocol to TLS 1.1. OpenSSL 3 refuses
            // that version above security level 0, hence the lowered level.
            SSL_CTX_set_security_level(tls.native_handle(), 0);
            SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_1_VERSION);
            SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_1_VERSION);
            SSL_CTX_set_cipher_list(tls.native_handle(), "DEFAULT:@SECLEVEL=0");
        }
        const tcp::endpoint endpoint(asio::ip::make_address(options.bindAddress), options.port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    }

    // Accepts one connection, then calls itself before the handshake is finished, so a slow sender
    // does not hold up the next. An accept error, as when the destructor closes the acceptor, ends
    // the chain.
    void accept()
    {
        auto session = std::make_shared<Session>(io, tls, this);
        acceptor.async_accept(session->stream.lowest_layer(), [self = this, session](auto error) {
            if (error) {
                return;
            }
            {
                std::lock_guard lock(self->mutex);
                ++self->connectionCount;
            }
            session->stream.async_handshake(asio::ssl::stream_base::server, [self, session](auto error) {
                std::lock_guard lock(self->mutex);
                if (error) {
                    ++self->failureCount;
                    boost::system::error_code ignored;
                    session->stream.lowest_layer().close(ignored);
                } else {
                    ++self->handshakeCount;
                    // Numbers count completed handshakes: if the first connection fails its
                    // handshake and the second succeeds, the second gets number 1 while
                    // connectionCount is 2.
                    session->number = self->handshakeCount;
                    session->open = true;
                    self->current = session;
                    self->sessions.push_back(session);
                    session->read();
                }
                self->changed.notify_all();
            });
            self->accept();
        });
    }

    // Records before responding, so the responder and a woken test find the frame in frames(). The
    // mutex is released before the responder runs because it may call methods that lock it.
    void received(const Frame& frame, const std::shared_ptr<Session>& session)
    {
        {
            std::lock_guard lock(mutex);
            frames.push_back(frame);
        }
        changed.notify_all();
        if (answerPings && frame.ns == "urn:x-cast:com.google.cast.tp.heartbeat" && frame.type() == "PING") {
            // Source and destination are swapped, and the reply goes to the connection that
            // brought the ping, which need not be current.
            session->write(frameOf(frame.ns, R"({"type":"PONG"})", frame.destinationId, frame.sourceId));
        }
        // Held while the responder runs, so that replacing it waits for a call in progress.
        std::lock_guard lock(responderMutex);
        if (responder && owner) {
            responder(*owner, frame);
        }
    }

    asio::io_context io;
    asio::ssl::context tls;
    tcp::acceptor acceptor;
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Frame> frames;
    std::mutex responderMutex;
    // Must not call setResponder itself: its thread already holds responderMutex, which is not
    // recursive.
    Responder responder;
    bool answerPings;
    int connectionCount = 0;
    int handshakeCount = 0;
    int failureCount = 0;
    std::shared_ptr<Session> current; // guarded by mutex; its members are used on the io thread
    // Weak, so that listing a session does not keep it alive; openConnections counts an expired
    // one as closed.
    std::vector<std::weak_ptr<Session>> sessions;
    FakeCastReceiver* owner = nullptr;
};

nlohmann::json FakeCastReceiver::Frame::json() const
{
    return nlohmann::json::parse(payload, nullptr, false).is_discarded() ? nlohmann::json()
                                                                         : nlohmann::json::parse(payload);
}

std::string FakeCastReceiver::Frame::type() const
{
    const auto value = json();
    return value.is_object() && value.contains("type") && value["type"].is_string() ? value["type"].get<std::string>()
                                                                                      : std::string();
}

FakeCastReceiver::FakeCastReceiver(Options options)
    : options_(std::move(options))
{
    try {
        server_ = std::make_unique<Server>(options_);
    } catch (const std::exception&) {
        // port_ stays 0, so ok() is false. The methods that use server_ may be called only after
        // ok() was true.
        server_.reset();
        return;
    }
    // The owner is set and the first accept queued before the thread starts: the responder needs
    // owner, and run() would return at once if it had no work.
    server_->owner = this;
    port_ = server_->acceptor.local_endpoint().port();
    server_->accept();
    server_->thread = std::thread([server = server_.get()] { server->io.run(); });
}

FakeCastReceiver::~FakeCastReceiver()
{
    if (!server_) {
        return;
    }
    // Posted so that the acceptor is closed on the thread that uses it. Stopping makes run()
    // return, and the join ensures no handler still touches the server when it is destroyed.
    asio::post(server_->io, [server = server_.get()] {
        boost::system::error_code ignored;
        server->acceptor.close(ignored);
        server->io.stop();
    });
    server_->thread.join();
    server_->owner = nullptr;
}

void FakeCastReceiver::setResponder(Responder responder)
{
    std::lock_guard lock(server_->responderMutex);
    server_->responder = std::move(responder);
}

std::vector<FakeCastReceiver::Frame> FakeCastReceiver::frames() const
{
    std::lock_guard lock(server_->mutex);
    return server_->frames;
}

std::vector<FakeCastReceiver::Frame> FakeCastReceiver::framesOn(const std::string& ns) const
{
    std::vector<Frame> result;
    for (auto& frame : frames()) {
        if (frame.ns == ns) {
            result.push_back(std::move(frame));
        }
    }
    return result;
}

// The condition runs with the mutex held and may run several times, so it must judge by the frames
// passed to it; calling frames() or another locking method from it would deadlock.
bool FakeCastReceiver::waitFor(const Condition& condition, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(server_->mutex);
    return server_->changed.wait_for(lock, timeout, [&] { return condition(server_->frames); });
}

bool FakeCastReceiver::waitForFrames(size_t count, std::chrono::milliseconds timeout) const
{
    return waitFor([count](const std::vector<Frame>& frames) { return frames.size() >= count; }, timeout);
}

// Before a first completed handshake this returns true at once, so wait for a frame first when the
// end of a connection is meant.
bool FakeCastReceiver::waitForDisconnect(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(server_->mutex);
    return server_->changed.wait_for(lock, timeout, [&] { return !server_->current || !server_->current->open; });
}

void FakeCastReceiver::send(const std::string& ns, const std::string& payload, const std::string& sourceId,
                            const std::string& destinationId)
{
    sendRaw(frameOf(ns, payload, sourceId, destinationId));
}

void FakeCastReceiver::send(const std::string& ns, const nlohmann::json& payload, const std::string& sourceId,
                            const std::string& destinationId)
{
    send(ns, payload.dump(), sourceId, destinationId);
}

// Returns before anything is written. The current session is looked up when the posted work runs,
// not at the call, and without one the bytes are dropped.
void FakeCastReceiver::sendRaw(const std::string& bytes)
{
    asio::post(server_->io, [server = server_.get(), bytes] {
        std::shared_ptr<Server::Session> session;
        {
            std::lock_guard lock(server->mutex);
            session = server->current;
        }
        if (session) {
            session->write(bytes);
        }
    });
}

void FakeCastReceiver::closeConnection()
{
    asio::post(server_->io, [server = server_.get()] {
        std::shared_ptr<Server::Session> session;
        {
            std::lock_guard lock(server->mutex);
            session = server->current;
        }
        if (session) {
            session->close();
        }
    });
}

std::string FakeCastReceiver::frameOf(const std::string& ns, const std::string& payload, const std::string& sourceId,
                                      const std::string& destinationId)
{
    extensions::api::cast_channel::CastMessage message;
    message.set_protocol_version(extensions::api::cast_channel::CastMessage_ProtocolVersion_CASTV2_1_0);
    message.set_source_id(sourceId);
    message.set_destination_id(destinationId);
    message.set_namespace_(ns);
    message.set_payload_type(extensions::api::cast_channel::CastMessage_PayloadType_STRING);
    message.set_payload_utf8(payload);
    const std::string body = message.SerializeAsString();
    // The length counts the body alone: a body of 80 bytes gives a frame of 84 that starts with 00
    // 00 00 50.
    return bigEndian32(static_cast<uint32_t>(body.size())) + body;
}

int FakeCastReceiver::connections() const
{
    std::lock_guard lock(server_->mutex);
    return server_->connectionCount;
}

int FakeCastReceiver::handshakes() const
{
    std::lock_guard lock(server_->mutex);
    return server_->handshakeCount;
}

int FakeCastReceiver::handshakeFailures() const
{
    std::lock_guard lock(server_->mutex);
    return server_->failureCount;
}

bool FakeCastReceiver::connectionOpen() const
{
    std::lock_guard lock(server_->mutex);
    return server_->current && server_->current->open;
}

} // namespace tavtest

namespace tavtest {

int FakeCastReceiver::openConnections() const
{
    std::lock_guard lock(server_->mutex);
    int open = 0;
    for (const auto& weak : server_->sessions) {
        if (const auto session = weak.lock(); session && session->open) {
            ++open;
        }
    }
    return open;
}

} // namespace tavtest
