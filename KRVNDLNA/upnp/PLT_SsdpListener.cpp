/*
 * Receives SSDP requests on one UDP socket and passes them to the registered listeners. Start()
 * opens the socket and posts the first receive() to the io_context. Each completed read hands its
 * packet out and then starts the next, so a single read at a time uses buffer_ and sender_. alive_
 * is both the running flag and a token: handlers hold it weakly and give up once Stop() has reset
 * it. The listener list has its own mutex, so it can change while packets arrive.
 */
#include "KRVNDLNA/upnp/PLT_SsdpListener.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/upnp/UPnPNetworkInterfaces.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>

namespace asio = boost::asio;
using asio::ip::udp;

PLT_SsdpListener::PLT_SsdpListener(asio::io_context& io, uint16_t port) : io_(io), port_(port), socket_(io) {}

PLT_SsdpListener::~PLT_SsdpListener()
{
    Stop();
}

bool PLT_SsdpListener::Start()
{
    boost::system::error_code ec;
    const auto group = asio::ip::make_address_v4("239.255.255.250");
    socket_.open(udp::v4(), ec);
    // Address reuse must be set before bind(), or the bind fails while another SSDP stack holds
    // the port. Each step runs only if the one before succeeded, so ec keeps the first error.
    if (!ec) socket_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), port_), ec);
    if (ec) {
        KRVNLog(this, "ERROR: SSDP listener cannot use UDP port {}: {}", port_, ec.message());
        boost::system::error_code ignored;
        socket_.close(ignored);
        return false;
    }
    int joined = 0;
    for (const auto& interface : UPnPNetworkInterfaces::enumerate()) {
        if (!interface.multicast) continue;
        for (const auto& address : interface.addresses) {
            // A separate error code, so that an interface that refuses the join is just not
            // counted and does not fail Start().
            boost::system::error_code joinError;
            socket_.set_option(asio::ip::multicast::join_group(group, asio::ip::make_address_v4(address)), joinError);
            if (!joinError) ++joined;
        }
    }
    // With no join counted, the system picks the interface. A failure here is logged but Start()
    // still succeeds.
    if (joined == 0) {
        socket_.set_option(asio::ip::multicast::join_group(group), ec);
        if (ec) KRVNLog(this, "WARNING: SSDP listener joined no multicast group: {}", ec.message());
    }
    // The token must exist before the post, because the handler and receive() take weak copies of
    // it. Posting makes the first read start on the thread that runs io_, not on the caller's.
    alive_ = std::make_shared<bool>(true);
    asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) receive();
    });
    return true;
}

void PLT_SsdpListener::Stop()
{
    // Null before a successful Start() and after Stop(), so the destructor may call this again at
    // no cost.
    if (!alive_) return;
    // Waiting here for a posted close would block the very thread that has to run it, so the
    // socket is closed directly.
    if (io_.get_executor().running_in_this_thread()) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        alive_.reset();
        return;
    }
    // Close on the network thread (or here when it no longer runs), then forget the callbacks.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::post(io_, [this, done] {
        boost::system::error_code ignored;
        socket_.close(ignored);
        done->set_value();
    });
    // A stopped io_context runs no handlers, so the wait is skipped; otherwise it is limited to
    // two seconds, and the socket is then closed here.
    if (io_.stopped() || future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }
    alive_.reset();
}

bool PLT_SsdpListener::IsListening() const
{
    return alive_ != nullptr;
}

void PLT_SsdpListener::AddListener(PLT_SsdpPacketListener* listener)
{
    std::lock_guard lock(mutex_);
    // A listener added twice is kept once, so it gets each packet once.
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void PLT_SsdpListener::RemoveListener(PLT_SsdpPacketListener* listener)
{
    std::lock_guard lock(mutex_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void PLT_SsdpListener::receive()
{
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& ec, size_t size) {
                                   // The token is tested first, before any member is touched. The
                                   // is_open() test catches a read that had already completed when
                                   // the socket was closed.
                                   if (!alive.lock() || ec == asio::error::operation_aborted || !socket_.is_open()) return;
                                   if (!ec) {
                                       auto request = UPnPHttpMessage::parse(std::string_view(buffer_.data(), size));
                                       if (request && request->isRequest()) {
                                           UPnPPacketContext context;
                                           context.remoteAddress = sender_.address().to_string();
                                           context.remotePort = sender_.port();
                                           context.localPort = port_;
                                           std::vector<PLT_SsdpPacketListener*> listeners;
                                           {
                                               // The list is copied under the lock and called
                                               // without it, so a listener can add or remove
                                               // listeners from its callback without a deadlock.
                                               // Such changes count from the next packet.
                                               std::lock_guard lock(mutex_);
                                               listeners = listeners_;
                                           }
                                           for (auto* listener : listeners) listener->OnSsdpPacket(*request, context);
                                       }
                                   }
                                   // Reached after read errors and unusable packets too, so one
                                   // bad datagram does not end the listening.
                                   receive();
                               });
}
