/*
 * Keeps one asynchronous accept pending at a time: accept() arms it, and its handler passes the
 * socket on and calls accept() again, or goes through failed(), whose timer does so later. The
 * closed flag, the timer and the run counters have no lock, since they are touched only on the
 * acceptor's executor. That is why start() and close() post their work there, while closeNow()
 * must already be called on it.
 */
#include "KRVNCommon/KRVNAcceptLoop.h"

#include "KRVNCommon/KRVNLog.h"

#include <boost/asio/post.hpp>

namespace asio = boost::asio;

// The constructor is private so that a shared_ptr owns each loop; shared_from_this() would throw
// without one.
std::shared_ptr<KRVNAcceptLoop> KRVNAcceptLoop::make(tcp::acceptor acceptor, SocketExecutor socketExecutor,
                                                     Accepted accepted, std::string connections,
                                                     std::chrono::milliseconds backOff)
{
    return std::shared_ptr<KRVNAcceptLoop>(
        new KRVNAcceptLoop(std::move(acceptor), std::move(socketExecutor), std::move(accepted), std::move(connections), backOff));
}

KRVNAcceptLoop::KRVNAcceptLoop(tcp::acceptor acceptor, SocketExecutor socketExecutor, Accepted accepted,
                               std::string connections, std::chrono::milliseconds backOff)
    : acceptor_(std::move(acceptor)), socketExecutor_(std::move(socketExecutor)), accepted_(std::move(accepted)),
      connections_(std::move(connections)), backOff_(backOff), pause_(acceptor_.get_executor())
{
}

void KRVNAcceptLoop::start()
{
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
}

void KRVNAcceptLoop::close()
{
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void KRVNAcceptLoop::closeNow()
{
    // Set before the cancel, so a timer or accept handler that is already queued with success
    // still finds the loop closed.
    closed_ = true;
    pause_.cancel();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

void KRVNAcceptLoop::accept()
{
    if (closed_ || !acceptor_.is_open()) {
        return;
    }
    acceptor_.async_accept(socketExecutor_(), [self = shared_from_this()](boost::system::error_code ec,
                                                                           tcp::socket socket) {
        if (self->closed_ || ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            self->failed(ec);
            return;
        }
        if (self->runOfFailures_ > 0) {
            const auto lasted = std::chrono::duration<double>(std::chrono::steady_clock::now() - self->runStart_);
            KRVNLog(self.get(), "Accepting {} again, after {} failed attempts in {:.1f} s", self->connections_,
                    self->runOfFailures_, lasted.count());
            self->runOfFailures_ = 0;
        }
        // An exception that left the handler would skip the accept() below and end the loop.
        try {
            self->accepted_(std::move(socket));
        } catch (const std::exception& error) {
            KRVNLog(self.get(), "ERROR: taking up one of the {} failed: {}", self->connections_, error.what());
        }
        self->accept();
    });
}

void KRVNAcceptLoop::failed(const boost::system::error_code& error)
{
    ++failedAccepts_;
    // The old value is tested: only the first failure of a run, 0 before the increment, sets the
    // start time and logs.
    if (runOfFailures_++ == 0) {
        runStart_ = std::chrono::steady_clock::now();
        KRVNLog(this, "WARNING: accepting {} failed: {}; trying again every {} ms until it succeeds", connections_,
                error.message(), backOff_.count());
    }
    pause_.expires_after(backOff_);
    pause_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) {
            self->accept();
        }
    });
}
