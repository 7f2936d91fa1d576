/*
 * Runs a Cast connection as two objects: the manager, which takes calls from other threads, and a
 * Link, which owns the socket, the buffers and the write queue. Public calls post to the Link's
 * strand, where open, handshakeDone, readMore and bytesRead follow one another and writeNext works
 * through the queue. Incoming bytes go through the frame reader and the protobuf parser to the
 * channel of their namespace; outgoing text is serialised, framed and queued. The channel map and
 * the delegate are guarded by mutex_, which is released before a channel or the delegate is
 * called.
 */
#include "KRVNDLNA/Opencast/OCDeviceManager.h"

#include "KRVNDLNA/Opencast/OCCastChannel.h"
#include "KRVNDLNA/Opencast/OCDeviceManagerDelegate.h"
#include "KRVNDLNA/Opencast/OCFrameReader.h"
#include "KRVNDLNA/Opencast/OCHeartbeatChannel.h"
#include "KRVNDLNA/Opencast/OCNamespaces.h"
#include "KRVNCommon/KRVNAssert.h"
#include "KRVNCommon/KRVNCertificateFingerprints.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNNetworking.h"
#include "platform/MainLoop.h"

#include "cast_channel.pb.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <deque>
#include <future>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using CastMessage = extensions::api::cast_channel::CastMessage;

bool isEndOfStream(const boost::system::error_code& error)
{
    // A peer that drops TCP without the TLS closing message yields stream_truncated instead of
    // eof; both count as an ordinary end, so the delegate gets no error for either.
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

} // namespace

// The socket side of a manager. Its handlers hold the link, not the manager, so that
// dropping the manager closes the connection; they reach the manager through `owner`.
// Every member is used on the strand only, except `connected`, which others read.
struct OCDeviceManager::Link : std::enable_shared_from_this<Link> {
    // The timer is built from the strand, so the strand has to stay declared before it: members
    // are initialised in declaration order.
    Link(asio::io_context& context, std::shared_ptr<OCDevice> device)
        : strand(asio::make_strand(context))
        , tls(asio::ssl::context::tls_client)
        , timer(strand)
        , device(std::move(device))
    {
        // With verify_none the client handshake completes whatever certificate the device
        // presents; recordCertificate then notes which one it was.
        tls.set_verify_mode(asio::ssl::verify_none);
        SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    }

    asio::strand<asio::io_context::executor_type> strand;
    asio::ssl::context tls;
    // Empty until open() has accepted the address, which is why close() tests it first.
    std::optional<asio::ssl::stream<tcp::socket>> stream;
    // Serves two waits in turn: the connect limit until the handshake ends, then the drain limit
    // while closing.
    asio::steady_timer timer;
    const std::shared_ptr<OCDevice> device;
    // Lives as long as the link because a frame may span reads: a 40,000-byte body with its 4-byte
    // length needs at least three fills of the 16,384-byte buffer.
    OCFrameReader reader;
    std::array<uint8_t, 16 * 1024> readBuffer{};
    std::deque<std::string> writes; // the front one is being written while `writing`
    bool writing = false;
    bool started = false;
    bool draining = false; // closing once the queued frames are written
    bool closed = false;
    std::atomic<bool> connected{false};
    // Set by initWithDevice after construction; once it has expired, events are no longer reported
    // and the next incoming message closes the link.
    std::weak_ptr<OCDeviceManager> owner;

    KRVNLogSender logSender() const { return {"OCDeviceManager", this}; }

    std::string peerName() const
    {
        // An IPv6 address contains colons itself, so it is bracketed to set the port apart:
        // "fe80::1%eth0" with port 8009 becomes "[fe80::1%eth0]:8009". The result also serves as
        // the certificate key for a device without an identifier.
        const bool v6 = device->ipAddress().find(':') != std::string::npos;
        return (v6 ? "[" + device->ipAddress() + "]" : device->ipAddress()) + ":" +
               std::to_string(device->servicePort());
    }

    void open()
    {
        if (started) {
            KRVNLog(logSender(), "Cast connection to {} was opened before; not opened again", peerName());
            return;
        }
        started = true;
        boost::system::error_code error;
        const auto address = asio::ip::make_address(device->ipAddress(), error);
        // The port arrives as 32 bits and is narrowed to 16 below; without the upper bound 65537
        // would silently become port 1.
        if (error || device->servicePort() == 0 || device->servicePort() > 65535) {
            fail("the address is not a numeric address and port");
            return;
        }
        // Building the stream on the strand makes its completion handlers run there too, so they
        // can touch the link's members without a lock.
        stream.emplace(strand, tls);
        timer.expires_after(kConnectTimeout);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            // Cancelling cannot recall a handler that is already queued after expiry; such a
            // handler arrives without an error, and the connected test keeps it from failing a
            // link that has just come up. One limit covers both the TCP connect and the TLS
            // handshake.
            if (!error && !self->closed && !self->connected) {
                self->fail("no TLS connection within " + std::to_string(kConnectTimeout.count()) + " s");
            }
        });
        const tcp::endpoint endpoint(address, static_cast<uint16_t>(device->servicePort()));
        stream->lowest_layer().async_connect(endpoint, [self = shared_from_this()](const boost::system::error_code& error) {
            // close() makes the pending connect finish with an error; returning here keeps that
            // from being reported as a second failure.
            if (self->closed) {
                return;
            }
            if (error) {
                self->fail(error.message());
                return;
            }
            self->stream->async_handshake(asio::ssl::stream_base::client,
                                          [self](const boost::system::error_code& error) { self->handshakeDone(error); });
        });
    }

    void handshakeDone(const boost::system::error_code& error)
    {
        if (closed) {
            return;
        }
        if (error) {
            fail("TLS handshake: " + error.message());
            return;
        }
        timer.cancel();
        recordCertificate();
        // The strong reference keeps the manager alive through the channel set-up and the delegate
        // call below, even if its last outside owner lets go meanwhile.
        const auto manager = owner.lock();
        if (!manager) {
            close();
            return;
        }
        // Has to be set before the sends below, since a frame whose turn comes while this is false
        // is dropped. Those sends are posted, so they run after this handler, in the order made:
        // the heartbeat channel's first message, CONNECT, then whatever the delegate sends.
        connected = true;
        manager->prepareBaseChannels();
        manager->sendTextMessage(R"({"type":"CONNECT"})", OCNamespaces::kConnection);
        if (const auto delegate = manager->delegate()) {
            delegate->deviceManagerDidConnect(*manager);
        }
        // Reading starts after the delegate has been told, so no incoming message can reach a
        // channel before deviceManagerDidConnect has returned.
        readMore();
    }

    void recordCertificate()
    {
        // This call returns a counted reference, which the X509_free below gives back.
        X509* certificate = SSL_get1_peer_certificate(stream->native_handle());
        if (!certificate) {
            KRVNLog(logSender(), "WARNING: Cast device {} presented no certificate", peerName());
            return;
        }
        std::string der;
        // Called with a null output, i2d_X509 just returns the encoded length; the second call
        // writes the bytes and advances the pointer it is given, hence the separate variable out.
        const int length = i2d_X509(certificate, nullptr);
        if (length > 0) {
            der.resize(static_cast<size_t>(length));
            auto* out = reinterpret_cast<unsigned char*>(der.data());
            i2d_X509(certificate, &out);
        }
        X509_free(certificate);
        // The key depends on whether the identifier is known at this moment, so one device can
        // have an entry under its address and port and another under its identifier.
        const std::string key = device->deviceID().empty() ? peerName() : device->deviceID();
        const std::string fingerprint = KRVNCertificateFingerprints::fingerprintOfCertificate(der);
        KRVNCertificateFingerprints store(kCertificateSuite);
        const auto previous = store.recordFingerprint(key, fingerprint);
        // A first sighting is logged as information, a changed fingerprint as a warning with both
        // values, and an unchanged one not at all.
        if (!previous) {
            KRVNLog(logSender(), "Cast device {} presents the certificate with SHA-256 fingerprint {}", key, fingerprint);
        } else if (*previous != fingerprint) {
            KRVNLog(logSender(), "WARNING: Cast device {} presents a new certificate: SHA-256 fingerprint {}, before {}", key,
                    fingerprint, *previous);
        }
    }

    void readMore()
    {
        // One read is outstanding at a time, because bytesRead asks for the next one after it has
        // consumed the buffer; a second read would overwrite bytes still in use.
        stream->async_read_some(asio::buffer(readBuffer),
                                [self = shared_from_this()](const boost::system::error_code& error, size_t size) {
                                    self->bytesRead(error, size);
                                });
    }

    void bytesRead(const boost::system::error_code& error, size_t size)
    {
        if (closed) {
            return;
        }
        // A read can deliver bytes together with an error, so the bytes are handled first and the
        // last messages before an end of stream still reach their channels.
        if (size > 0) {
            const bool ok = reader.append(readBuffer.data(), size, [this](std::string_view body) {
                // Tested for each frame, since one read may carry several and handling one can
                // close the link. While draining, reading goes on but messages are discarded.
                if (!closed && !draining) {
                    dispatch(body);
                }
            });
            if (!ok) {
                fail("a frame announces " + std::to_string(reader.failedLength()) + " bytes, more than " +
                     std::to_string(OCFrameReader::kMaxBodyLength));
                return;
            }
        }
        // dispatch may have closed the link during the append; going on would report an event or
        // start a read on a closed socket.
        if (closed) {
            return;
        }
        if (isEndOfStream(error)) {
            KRVNLog(logSender(), "Cast device {} ended the connection", peerName());
            // Closed before the report, so the delegate already sees connected() as false.
            close();
            report(std::nullopt);
            return;
        }
        if (error) {
            fail(error.message());
            return;
        }
        readMore();
    }

    void dispatch(std::string_view body)
    {
        if (body.empty()) {
            return;
        }
        // Fields read before a failure stay usable: the parse result is not examined.
        CastMessage message;
        (void)message.ParsePartialFromArray(body.data(), static_cast<int>(body.size()));
        const auto manager = owner.lock();
        if (!manager) {
            close();
            return;
        }
        // The lookup returns a strong reference and releases mutex_, so the channel can add or
        // remove channels, itself included, while it handles the message. Text for a namespace
        // without a channel is dropped.
        if (const auto channel = manager->channelForNamespace(message.namespace_())) {
            channel->didReceiveTextMessage(message.payload_utf8());
        }
    }

    void queueFrame(std::string frame)
    {
        // This also turns away frames whose turn comes after closeAfterWrites, which clears
        // connected first; the drain therefore works on a queue that can only shrink.
        if (!connected) {
            return;
        }
        writes.push_back(std::move(frame));
        // While a write is in progress its completion handler picks up the new frame. Starting a
        // second async_write here could interleave the bytes of two frames.
        if (!writing) {
            writeNext();
        }
    }

    void writeNext()
    {
        writing = true;
        // The buffer refers to the string inside the deque without copying it. push_back leaves
        // references to existing elements valid, so frames may be added during the write, but the
        // front one must stay until the handler has run.
        asio::async_write(*stream, asio::buffer(writes.front()),
                          [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                              self->writing = false;
                              if (self->closed) {
                                  return;
                              }
                              if (error) {
                                  if (isEndOfStream(error)) {
                                      self->close();
                                      self->report(std::nullopt);
                                  } else {
                                      self->fail("writing: " + error.message());
                                  }
                                  return;
                              }
                              self->writes.pop_front();
                              if (!self->writes.empty()) {
                                  // Each completion starts the next write, so the queue empties in
                                  // order; when it is empty during a drain, this is where the
                                  // connection finally closes.
                                  self->writeNext();
                              } else if (self->draining) {
                                  self->close();
                              }
                          });
    }

    // Closes the connection once the frames already queued are written (a STOP sent just
    // before must reach the device), within kDrainLimit; nothing more is queued meanwhile.
    void closeAfterWrites()
    {
        if (closed || draining) {
            return;
        }
        // Cleared before the queue is examined, so sends still waiting on the strand are dropped
        // instead of prolonging the drain.
        connected = false;
        if (!writing && writes.empty()) {
            close();
            return;
        }
        draining = true;
        // The connect wait was cancelled at the handshake, and frames are queued only after that,
        // so the timer is free for this use.
        timer.expires_after(kDrainLimit);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error && !self->closed) {
                self->close();
            }
        });
    }

    // Closes the socket; pending handlers end without effect. Queued frames stay until the
    // link goes, since a pending write may still refer to the front one.
    void close()
    {
        // Set before the socket is closed, because the aborted handlers that follow check this
        // flag to tell a deliberate close from a failure.
        closed = true;
        connected = false;
        timer.cancel();
        if (stream) {
            boost::system::error_code ignored;
            stream->lowest_layer().close(ignored);
        }
    }

    void fail(const std::string& reason)
    {
        KRVNLog(logSender(), "ERROR: Cast connection to {} failed: {}", peerName(), reason);
        // Closing comes before reporting, and the delegate gets one fixed error whatever the
        // cause; the specific reason appears in the log alone.
        close();
        report(OCError{kStreamErrorDomain, kStreamErrorCode, "Failed to open stream"});
    }

    // Without an error the device ended the stream; both cases arrive through the same delegate
    // method. Nothing is reported once the manager or its delegate is gone.
    void report(const std::optional<OCError>& error)
    {
        const auto manager = owner.lock();
        if (!manager) {
            return;
        }
        if (const auto delegate = manager->delegate()) {
            delegate->deviceManagerDidFailToConnectWithError(*manager, error);
        }
    }
};

std::shared_ptr<OCDeviceManager> OCDeviceManager::initWithDevice(std::shared_ptr<OCDevice> device,
                                                                 const std::string& clientPackageName)
{
    // Passes the shared network context to the overload below, which does the set-up.
    return initWithDevice(std::move(device), clientPackageName, KRVNNetworking::networkRunLoop());
}

std::shared_ptr<OCDeviceManager> OCDeviceManager::initWithDevice(std::shared_ptr<OCDevice> device,
                                                                 const std::string& clientPackageName,
                                                                 asio::io_context& context)
{
    (void)clientPackageName;
    KRVNAssert(device != nullptr);
    // The constructor is private, so make_shared cannot reach it. The owner link is set afterwards
    // because a weak reference to the manager exists only once a shared_ptr holds it.
    std::shared_ptr<OCDeviceManager> manager(new OCDeviceManager(std::move(device), context));
    manager->link_->owner = manager;
    return manager;
}

OCDeviceManager::OCDeviceManager(std::shared_ptr<OCDevice> device, asio::io_context& context)
    : device_(std::move(device))
    , link_(std::make_shared<Link>(context, device_))
{
}

OCDeviceManager::~OCDeviceManager()
{
    // The posted work carries its own reference to the link, so the link outlives the manager and
    // can still write queued frames. The owner reference has expired by then, so this close
    // reports nothing.
    asio::post(link_->strand, [link = link_] { link->closeAfterWrites(); });
}

std::shared_ptr<OCDeviceManagerDelegate> OCDeviceManager::delegate() const
{
    std::lock_guard lock(mutex_);
    // Gives a strong reference, or null when the delegate is gone, so a caller can use it after
    // the lock is released without it being destroyed midway.
    return delegate_.lock();
}

void OCDeviceManager::setDelegate(std::weak_ptr<OCDeviceManagerDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

bool OCDeviceManager::connected() const
{
    return link_->connected.load();
}

void OCDeviceManager::connect()
{
    asio::post(link_->strand, [link = link_] { link->open(); });
}

void OCDeviceManager::disconnect()
{
    // The close is only posted here, so connected() may still be true while the delegate handles
    // the call below.
    stopAll();
    if (const auto delegate = this->delegate()) {
        delegate->deviceManagerDidDisconnectWithError(*this, std::nullopt);
    }
}

void OCDeviceManager::stopAll()
{
    asio::post(link_->strand, [link = link_] { link->closeAfterWrites(); });
}

bool OCDeviceManager::sendTextMessage(const std::string& text, const std::string& protocolNamespace)
{
    return sendTextMessage(text, protocolNamespace, OCNamespaces::kDefaultSourceId,
                           OCNamespaces::kDefaultDestinationId);
}

bool OCDeviceManager::sendTextMessage(const std::string& text, const std::string& protocolNamespace,
                                      const std::string& sourceId, const std::string& destinationId)
{
    // The strings are copied into the handler because it runs after this call has returned.
    // Posting even from the strand keeps sends in line behind earlier ones.
    asio::post(link_->strand, [link = link_, text, protocolNamespace, sourceId, destinationId] {
        // Tested when the work runs, not when it was posted: a send made during the handshake
        // still goes out if its turn comes after the link is up. The test also spares serialising
        // a message that would be dropped.
        if (!link->connected) {
            return;
        }
        link->queueFrame(OCFrameReader::frameWithBody(serializeTextMessage(text, protocolNamespace, sourceId, destinationId)));
    });
    return true;
}

std::string OCDeviceManager::serializeTextMessage(const std::string& text, const std::string& protocolNamespace,
                                                  const std::string& sourceId, const std::string& destinationId)
{
    CastMessage message;
    message.set_protocol_version(extensions::api::cast_channel::CastMessage_ProtocolVersion_CASTV2_1_0);
    message.set_source_id(sourceId);
    message.set_destination_id(destinationId);
    message.set_namespace_(protocolNamespace);
    message.set_payload_type(extensions::api::cast_channel::CastMessage_PayloadType_STRING);
    message.set_payload_utf8(text);
    return message.SerializeAsString();
}

bool OCDeviceManager::addChannel(const std::shared_ptr<OCCastChannel>& channel)
{
    if (!channel) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // emplace leaves an existing entry alone, so a second channel for a namespace is turned
        // away without disturbing the first.
        if (!channels_.emplace(channel->protocolNamespace(), channel).second) {
            return false;
        }
    }
    // The connection is set before didConnect so that the channel can send from there, as the
    // heartbeat channel does. Both calls are made outside the lock, since mutex_ is not recursive
    // and a lookup from the channel would block on it. The reference is weak because the manager
    // owns its channels.
    channel->setDeviceManager(weak_from_this());
    channel->didConnect();
    return true;
}

bool OCDeviceManager::removeChannel(const std::shared_ptr<OCCastChannel>& channel)
{
    if (!channel) {
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        if (channels_.erase(channel->protocolNamespace()) == 0) {
            return false;
        }
    }
    // The reverse of addChannel: the channel still has its connection during didDisconnect and
    // loses it afterwards.
    channel->didDisconnect();
    channel->setDeviceManager({});
    return true;
}

std::shared_ptr<OCCastChannel> OCDeviceManager::channelForNamespace(const std::string& protocolNamespace) const
{
    std::lock_guard lock(mutex_);
    const auto found = channels_.find(protocolNamespace);
    return found == channels_.end() ? nullptr : found->second;
}

bool OCDeviceManager::sendPlatformRequest(nlohmann::json request, bool numbered)
{
    // The counter belongs to the heartbeat channel, which prepareBaseChannels adds after the
    // handshake; until some heartbeat channel is registered, numbered requests return false. A
    // number is used up even if the request then fails for want of a receiver channel.
    if (numbered) {
        const auto heartbeat = channelForNamespace(OCNamespaces::kHeartbeat);
        if (!heartbeat) {
            return false;
        }
        request["requestId"] = heartbeat->generateRequestNumber();
    }
    const auto receiver = channelForNamespace(OCNamespaces::kReceiver);
    if (!receiver) {
        return false;
    }
    const auto text = convert2Json(request);
    // True means that the receiver channel accepted the text, not that the device has received or
    // carried out the request.
    return text && receiver->sendTextMessage(*text);
}

bool OCDeviceManager::launchApplication(const std::string& applicationId)
{
    // Nested pairs become JSON objects, giving
    // {"appId":...,"parameters":{"relaunchIfRunning":0},"requestId":...,"type":"LAUNCH"}.
    return sendPlatformRequest(
        {{"type", "LAUNCH"}, {"parameters", {{"relaunchIfRunning", 0}}}, {"appId", applicationId}}, true);
}

bool OCDeviceManager::stopApplication()
{
    return sendPlatformRequest({{"type", "STOP"}}, true);
}

bool OCDeviceManager::stopApplicationWithSessionID(const std::string& sessionId)
{
    return sendPlatformRequest({{"type", "STOP"}, {"sessionId", sessionId}}, true);
}

bool OCDeviceManager::setVolume(float level)
{
    // The level is sent as given, widened to double: 0.5 goes out as 0.5, while 0.3f shows its
    // rounding as roughly 0.30000001.
    return sendPlatformRequest({{"type", "SET_VOLUME"}, {"volume", {{"level", level}}}}, false);
}

bool OCDeviceManager::setMuted(bool muted)
{
    // Carries the muted flag alone, so the request says nothing about the level.
    return sendPlatformRequest({{"type", "SET_VOLUME"}, {"volume", {{"muted", muted}}}}, false);
}

bool OCDeviceManager::requestDeviceStatus()
{
    return sendPlatformRequest({{"type", "GET_STATUS"}}, false);
}

void OCDeviceManager::prepareBaseChannels()
{
    // Runs on the strand from handshakeDone, before CONNECT is sent. If a heartbeat channel is
    // already registered, addChannel keeps it and the new one is dropped.
    addChannel(OCHeartbeatChannel::init());
}

std::optional<std::string> OCDeviceManager::convert2Json(const nlohmann::json& object)
{
    try {
        // A message to a peer is sent as it is or not at all: text that is not UTF-8
        // (a URL, an identifier) would reach it changed.
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void OCDeviceManager::executeWork(Work work)
{
    KRVNAssert(work);
    asio::post(link_->strand, std::move(work));
}

bool OCDeviceManager::executeWorkAndWait(Work work)
{
    KRVNAssert(work);
    // Waiting on the strand for work queued behind the current handler would block until the time
    // limit, so the work runs directly instead.
    if (isWorkQueueCurrent()) {
        work();
        return true;
    }
    // Shared with the queued work because the wait can end first: after a timeout the work stays
    // queued and may still run, and its set_value needs a live promise. Whatever the work refers
    // to must allow for that too.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(link_->strand, [work = std::move(work), done] {
        work();
        done->set_value();
    });
    // The network thread runs for the life of the process; the bound only guards a stopped
    // io_context of a test.
    return finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

void OCDeviceManager::executeWorkAfter(std::chrono::nanoseconds delay, Work work)
{
    KRVNAssert(work);
    // Held weakly so that a long delay does not keep a dropped connection's link alive; if the
    // link is gone by then, the work is discarded.
    std::weak_ptr<Link> weakLink = link_;
    auto run = [weakLink, work = std::move(work)]() mutable {
        if (const auto link = weakLink.lock()) {
            // The delay may end on the main loop's thread, so the work is moved to the strand. The
            // closed flag is read there, at the last moment, so work that comes due after a close
            // is skipped, while work due during a drain still runs.
            asio::post(link->strand, [link, work = std::move(work)] {
                if (!link->closed) {
                    work();
                }
            });
        }
    };
    // Timers follow the main loop's clock when there is one (a test's virtual clock).
    if (auto* loop = platform::MainLoop::main()) {
        loop->postAfter(delay, std::move(run));
        return;
    }
    // The handler holds the timer's own shared_ptr; without that the timer would be destroyed on
    // return and the wait cancelled.
    auto timer = std::make_shared<asio::steady_timer>(link_->strand, delay);
    timer->async_wait([timer, run = std::move(run)](const boost::system::error_code& error) mutable {
        if (!error) {
            run();
        }
    });
}

bool OCDeviceManager::isWorkQueueCurrent() const
{
    // True just inside a handler of this strand; other work on the same network thread gets false,
    // so executeWorkAndWait called from there would block that thread.
    return link_->strand.running_in_this_thread();
}
