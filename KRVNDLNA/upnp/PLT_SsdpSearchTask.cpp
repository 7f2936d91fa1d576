/*
 * Sends a search and collects its answers on the same socket, all on the thread that calls
 * DoRun(), which drives a private io_context. OpenSocket() has to succeed first, or DoRun()
 * returns at once. Each round sends the datagram, starts a read and a window timer, and runs the
 * io_context until the timer cancels what is pending. DoAbort() comes from another thread and
 * stops the io_context to cut a round short.
 */
#include "KRVNDLNA/upnp/PLT_SsdpSearchTask.h"

#include "KRVNCommon/KRVNLog.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>

namespace asio = boost::asio;
using asio::ip::udp;

PLT_SsdpSearchTask::PLT_SsdpSearchTask(PLT_SsdpSearchResponseListener* listener, UPnPHttpMessage request,
                                       std::string targetHost, uint16_t targetPort, std::chrono::milliseconds period)
    : listener_(listener), request_(std::move(request)), targetHost_(std::move(targetHost)), targetPort_(targetPort),
      period_(period), socket_(io_), window_(io_), retry_(io_)
{
}

bool PLT_SsdpSearchTask::OpenSocket(const std::string& interfaceAddress, int timeToLive, uint16_t port, std::string* error)
{
    boost::system::error_code ec;
    // Closing first lets the method be called again, for example with another port after a failed
    // bind.
    if (socket_.is_open()) socket_.close(ec);
    const auto address = asio::ip::make_address_v4(interfaceAddress, ec);
    if (!ec) socket_.open(udp::v4(), ec);
    if (!ec) socket_.set_option(asio::ip::multicast::outbound_interface(address), ec);
    if (!ec) socket_.set_option(asio::ip::multicast::hops(timeToLive), ec);
    if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) {
        if (error) *error = ec.message();
        boost::system::error_code ignored;
        socket_.close(ignored);
        return false;
    }
    interfaceAddress_ = interfaceAddress;
    localPort_ = port;
    return true;
}

void PLT_SsdpSearchTask::DoRun()
{
    if (!socket_.is_open()) return;
    boost::system::error_code ec;
    udp::endpoint target;
    // An address literal needs no lookup. Anything else sets ec and goes to the resolver, limited
    // to IPv4 because the socket is an IPv4 one.
    const auto literal = asio::ip::make_address(targetHost_, ec);
    if (!ec) {
        target = udp::endpoint(literal, targetPort_);
    } else {
        udp::resolver resolver(io_);
        const auto results = resolver.resolve(udp::v4(), targetHost_, std::to_string(targetPort_), ec);
        if (ec || results.empty()) {
            KRVNLog(this, "WARNING: cannot resolve search target {}: {}", targetHost_, ec.message());
            return;
        }
        target = *results.begin();
    }
    const std::string datagram = request_.serialize();
    while (!IsAborting()) {
        for (int copy = 0; copy < 2 && !IsAborting(); ++copy) {
            socket_.send_to(asio::buffer(datagram), target, 0, ec);
            // A failed send is only logged; the window still opens for answers.
            if (ec) KRVNLog(this, "WARNING: M-SEARCH from {} not sent: {}", interfaceAddress_, ec.message());
        }
        // Both branches are converted to nanoseconds because the conditional needs one common
        // type.
        const auto window = period_.count() > 0 ? std::chrono::nanoseconds(period_)
                                                : std::chrono::nanoseconds(kDefaultWindow);
        // run() leaves the io_context stopped, so without restart() the next round would return at
        // once. restart() also wipes out the stop of an earlier abort, but that abort set its flag
        // first, which the next check sees.
        io_.restart();
        if (IsAborting()) break; // an abort after restart() stops run() below
        receive();
        window_.expires_after(window);
        window_.async_wait([this](const boost::system::error_code& waitError) {
            if (waitError) return;
            boost::system::error_code ignored;
            // Either the read or the retry timer is pending at this point. Cancelling both leaves
            // the io_context without work, and run() returns.
            socket_.cancel(ignored);
            retry_.cancel();
        });
        io_.run();
        if (period_.count() == 0) break;
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void PLT_SsdpSearchTask::receive()
{
    socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](const boost::system::error_code& ec, size_t size) {
        // Returning without a new read is what ends the chain of reads for this window.
        if (ec == asio::error::operation_aborted || IsAborting()) return;
        if (ec) {
            // A read error other than the end of the window: pause briefly, then read on.
            retry_.expires_after(std::chrono::milliseconds(150));
            // The pending timer counts as work, so run() does not return during the pause.
            retry_.async_wait([this](const boost::system::error_code& waitError) {
                if (!waitError) receive();
            });
            return;
        }
        auto response = UPnPHttpMessage::parse(std::string_view(buffer_.data(), size));
        if (response && !response->isRequest()) {
            UPnPPacketContext context;
            context.remoteAddress = sender_.address().to_string();
            context.remotePort = sender_.port();
            context.localAddress = interfaceAddress_;
            context.localPort = localPort_;
            listener_->ProcessSsdpSearchResponse(NPT_SUCCESS, context, &*response);
        }
        // The next read starts only after the listener has returned, so buffer_ and sender_ are
        // not overwritten while the answer is handled.
        receive();
    });
}

// Abort() has set the flag before this runs on the aborting thread. The cancellations are posted
// because the socket and timers belong to the task's thread. stop() makes run() return without
// waiting for pending handlers, so the posted one may stay unrun; DoRun() then sees the flag and
// closes the socket.
void PLT_SsdpSearchTask::DoAbort()
{
    asio::post(io_, [this] {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        window_.cancel();
        retry_.cancel();
    });
    io_.stop();
}
