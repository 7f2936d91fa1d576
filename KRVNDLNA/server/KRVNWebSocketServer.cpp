/*
 * Accepts connections on its own I/O thread and turns each into a KRVNWebSocket with its own
 * strand. Websockets call back on that thread, and report passes the events on to the main loop;
 * only shouldAccept asks the delegate directly, as the handshake waits for the answer.
 * lifecycleMutex_ orders start, stop and destruction, while socketsMutex_ guards the map of
 * websockets. The map holds weak pointers, so a websocket lives by its own pending operations.
 * work_ keeps the thread running between connections until stop or the destructor lets it go.
 */
#include "KRVNDLNA/server/KRVNWebSocketServer.h"

#include "KRVNDLNA/server/KRVNListeningSocket.h"

#include "KRVNCommon/KRVNAcceptLoop.h"
#include "KRVNCommon/KRVNIOLoop.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/KRVNWebSocket.h"
#include "platform/MainLoop.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fcntl.h>
#include <pthread.h>

#include <utility>

namespace asio = boost::asio;

std::shared_ptr<KRVNWebSocketServer> KRVNWebSocketServer::initWithHost(
    std::string host, uint16_t port, std::weak_ptr<KRVNWebSocketServerDelegate> delegate)
{
    // The constructor is private, which std::make_shared could not call.
    return std::shared_ptr<KRVNWebSocketServer>(new KRVNWebSocketServer(std::move(host), port, std::move(delegate)));
}

KRVNWebSocketServer::KRVNWebSocketServer(std::string host, uint16_t port,
                                         std::weak_ptr<KRVNWebSocketServerDelegate> delegate)
    : host_(std::move(host)), port_(port), delegate_(std::move(delegate)),
      context_(std::make_shared<asio::io_context>())
{
}

KRVNWebSocketServer::~KRVNWebSocketServer()
{
    {
        std::lock_guard lock(lifecycleMutex_);
        const bool stoppedBefore = std::exchange(stopped_, true);
        listening_.store(false);
        if (acceptLoop_) {
            // Closed on the server's thread, which runs until then; a stop() closed it there
            // already.
            if (!stoppedBefore) {
                acceptLoop_->close();
            }
        } else if (acceptor_) {
            boost::system::error_code ignored;
            acceptor_->close(ignored);
        }
        // Without the work guard the I/O loop returns once its last pending operation ends, which
        // is what the join below waits for.
        work_.reset();
    }
    // Pending reads would keep the loop running, so the connections are cut without a close
    // handshake.
    for (const auto& socket : webSockets()) {
        socket->abort();
    }
    if (thread_.joinable()) {
        // A handler may hold the last reference, and then the destructor runs on the I/O thread
        // itself. A thread cannot join itself, so it is detached; its function holds the context
        // by shared pointer and can still finish.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

bool KRVNWebSocketServer::listen(boost::system::error_code& ec)
{
    acceptor_ = std::make_unique<tcp::acceptor>(asio::make_strand(*context_));
    if (!KRVNListeningSocket::listen(*acceptor_, host_, port_.load(), ec)) {
        return false;
    }
    // Port 0 lets the system choose; if it picks 50000, port() answers 50000 from here on.
    port_.store(acceptor_->local_endpoint().port());
    return true;
}

void KRVNWebSocketServer::start()
{
    std::lock_guard lock(lifecycleMutex_);
    if (started_ || stopped_) {
        return;
    }
    // Set before listening is tried, so a server that failed to listen cannot be started again.
    started_ = true;
    boost::system::error_code ec;
    if (!listen(ec)) {
        KRVNLog(this, "WARNING: the websocket server cannot listen on port {}: {}", port_.load(), ec.message());
        report([ec](KRVNWebSocketServerDelegate& delegate, const std::shared_ptr<KRVNWebSocketServer>& self) {
            delegate.server(self, ec);
        });
        return;
    }
    // Must be true before the accept loop starts, because accepted drops connections while it is
    // false. After a failed listen it stays false, and stop then reports no serverDidStop.
    listening_.store(true);
    // Taken before the thread starts, as a context without work would let the thread end at once.
    work_.emplace(context_->get_executor());
    // The first function gives every connection a strand of its own, as KRVNWebSocket requires.
    // The second holds the server weakly, since the server owns the loop and a strong pointer
    // would keep both alive for good.
    acceptLoop_ = KRVNAcceptLoop::make(
        std::move(*acceptor_), [context = context_.get()] { return asio::any_io_executor(asio::make_strand(*context)); },
        [weak = weak_from_this()](tcp::socket socket) {
            if (auto self = weak.lock()) {
                self->accepted(std::move(socket));
            }
        },
        "websocket connections");
    acceptor_.reset();
    thread_ = std::thread([context = context_] {
        pthread_setname_np(pthread_self(), "KRVNWebSocket");
        KRVNIOLoop::run(*context, "KRVNWebSocket");
    });
    // Posted before accepting begins, so the start is reported ahead of the first websocket's
    // events.
    report([](KRVNWebSocketServerDelegate& delegate, const std::shared_ptr<KRVNWebSocketServer>& self) {
        delegate.serverDidStart(self);
    });
    acceptLoop_->start();
}

void KRVNWebSocketServer::accepted(tcp::socket socket)
{
    // A connection can still arrive while stop is under way; returning destroys the socket, which
    // closes it. The same happens below when the peer has no place left.
    if (!listening_.load()) {
        return;
    }
    KRVNListeningSocket::closeOnExec(socket.native_handle());
    auto place = peerLimit_.admit(socket);
    if (!place) {
        return;
    }
    auto webSocket = std::make_shared<KRVNWebSocket>(shared_from_this(), std::move(socket));
    webSocket->holdPlace(std::move(*place));
    {
        std::lock_guard lock(socketsMutex_);
        // A websocket that ends before it opens never calls webSocketDidClose, so its entry stays
        // until this sweep at the next connection.
        for (auto it = webSockets_.begin(); it != webSockets_.end();) {
            it = it->second.expired() ? webSockets_.erase(it) : std::next(it);
        }
        // Entered before start, so that stop and the destructor also find a websocket that is
        // still in its handshake.
        webSockets_[webSocket->identifier()] = webSocket;
    }
    webSocket->start();
}

void KRVNWebSocketServer::stop()
{
    {
        std::lock_guard lock(lifecycleMutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        // Only a server that was listening has a socket to close and a stop to report; one never
        // started, or whose listen failed, skips this.
        if (listening_.exchange(false)) {
            // The port is free once the report is made, so a successor may take it at once.
            asio::post(acceptLoop_->executor(), [self = shared_from_this()] {
                self->acceptLoop_->closeNow();
                self->report([](KRVNWebSocketServerDelegate& delegate, const std::shared_ptr<KRVNWebSocketServer>& server) {
                    delegate.serverDidStop(server);
                });
            });
        }
        // The closing task is already queued and counts as work, so the thread still runs it after
        // the guard has gone.
        work_.reset();
    }
    for (const auto& socket : webSockets()) {
        socket->close();
    }
}

std::vector<std::shared_ptr<KRVNWebSocket>> KRVNWebSocketServer::webSockets() const
{
    std::vector<std::shared_ptr<KRVNWebSocket>> sockets;
    std::lock_guard lock(socketsMutex_);
    // Hands out strong pointers, so callers can use the websockets after the lock is released.
    // Those still in their handshake are included.
    for (const auto& [id, weak] : webSockets_) {
        if (auto socket = weak.lock()) {
            sockets.push_back(std::move(socket));
        }
    }
    return sockets;
}

// Runs on the I/O thread, not the main loop, so the delegate must be ready to answer there. A
// stopped server or a delegate that has gone means no.
bool KRVNWebSocketServer::shouldAccept(const KRVNWebSocketRequest& request)
{
    if (!listening_.load()) {
        return false;
    }
    const auto delegate = delegate_.lock();
    return delegate && delegate->server(shared_from_this(), request);
}

void KRVNWebSocketServer::webSocketDidOpen(const std::shared_ptr<KRVNWebSocket>& webSocket)
{
    report([webSocket](KRVNWebSocketServerDelegate& delegate, const std::shared_ptr<KRVNWebSocketServer>& self) {
        delegate.server(self, webSocket);
    });
}

void KRVNWebSocketServer::webSocketDidReceiveMessage(const std::shared_ptr<KRVNWebSocket>& webSocket,
                                                     std::string message, bool isText)
{
    report([webSocket, message = std::move(message), isText](KRVNWebSocketServerDelegate& delegate,
                                                              const std::shared_ptr<KRVNWebSocketServer>& self) {
        delegate.server(self, webSocket, message, isText);
    });
}

void KRVNWebSocketServer::webSocketDidFail(const std::shared_ptr<KRVNWebSocket>& webSocket,
                                           boost::system::error_code error)
{
    report([webSocket, error](KRVNWebSocketServerDelegate& delegate, const std::shared_ptr<KRVNWebSocketServer>& self) {
        delegate.server(self, webSocket, error);
    });
}

void KRVNWebSocketServer::webSocketDidClose(const std::shared_ptr<KRVNWebSocket>& webSocket, int code,
                                            std::string reason, bool wasClean)
{
    {
        // Removed before the report is posted, so webSockets() no longer lists the websocket when
        // the delegate hears of its close.
        std::lock_guard lock(socketsMutex_);
        webSockets_.erase(webSocket->identifier());
    }
    report([webSocket, code, reason = std::move(reason), wasClean](KRVNWebSocketServerDelegate& delegate,
                                                                     const std::shared_ptr<KRVNWebSocketServer>& self) {
        delegate.server(self, webSocket, code, reason, wasClean);
    });
}

void KRVNWebSocketServer::report(
    std::function<void(KRVNWebSocketServerDelegate&, const std::shared_ptr<KRVNWebSocketServer>&)> task)
{
    // The strong self keeps the server alive until the main loop has run the task, while the
    // delegate is looked up only then and may have gone. shared_from_this throws once destruction
    // has begun, so report must not be called from the destructor.
    auto run = [weakDelegate = delegate_, self = shared_from_this(), task = std::move(task)] {
        if (auto delegate = weakDelegate.lock()) {
            task(*delegate, self);
        }
    };
    // Also after the owner has gone: the stop's report comes from the server's own thread.
    platform::MainLoop::postToMain(std::move(run));
}
