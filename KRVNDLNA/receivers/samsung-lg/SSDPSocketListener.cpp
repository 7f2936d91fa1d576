/*
 * Keeps one UDP read pending at a time: open() prepares the socket and posts receive(), whose
 * handler copies the datagram, passes it to didReceiveData() and then starts the next read. Two
 * locks split the work: mutex_ covers the socket, the flags and the delegate pointer for short
 * stretches, while delivering_ spans the delegate call. A delivery takes delivering_ first and
 * mutex_ inside it; close() lets go of mutex_ before it waits for delivering_, so the order is
 * never reversed.
 */
#include "KRVNDLNA/receivers/samsung-lg/SSDPSocketListener.h"

#include "KRVNCommon/KRVNNetworking.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>

#include <sys/socket.h>

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
}

std::shared_ptr<SSDPSocketListener> SSDPSocketListener::initWithAddress(std::string address, int64_t port)
{
    return initWithAddress(std::move(address), port, KRVNNetworking::networkRunLoop());
}

std::shared_ptr<SSDPSocketListener> SSDPSocketListener::initWithAddress(std::string address, int64_t port,
                                                                        asio::io_context& io)
{
    // The constructor is protected, so std::make_shared cannot reach it and the pointer is built
    // from new.
    return std::shared_ptr<SSDPSocketListener>(new SSDPSocketListener(std::move(address), port, io));
}

SSDPSocketListener::SSDPSocketListener(std::string address, int64_t port, asio::io_context& io)
    : address_(std::move(address)), port_(port), io_(io), socket_(io)
{
}

SSDPSocketListener::~SSDPSocketListener()
{
    // The weak pointers have expired by now, and the virtual call resolves to this class's
    // close(), not to an override.
    close();
}

bool SSDPSocketListener::open()
{
    std::lock_guard lock(mutex_);
    if (open_) return true;
    // closed_ makes close() final, whereas a failed open leaves it false and may be tried again.
    // The range check keeps the cast to uint16_t below lossless.
    if (closed_ || port_ < 0 || port_ > 65535) return false;
    boost::system::error_code ec;
    socket_.open(udp::v4(), ec);
    if (!ec && address_ != "0.0.0.0") {
        const auto group = asio::ip::make_address_v4(address_, ec);
        if (!ec) socket_.set_option(asio::ip::multicast::join_group(group), ec);
    }
    // Both sharing options must be set before bind() to have an effect on it. Each step runs only
    // while ec is clear, so the first failure skips the rest.
    if (!ec) socket_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket_.set_option(ReusePort(true), ec);
    if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port_)), ec);
    if (ec) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        return false;
    }
    open_ = true;
    buffer_.resize(kMaxDatagram);
    // post() does not run its work inside this call, so receive() can take mutex_, which is still
    // held here and is not recursive.
    asio::post(io_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->receive();
    });
    return true;
}

void SSDPSocketListener::receive()
{
    std::lock_guard lock(mutex_);
    if (!open_) return;
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [weak = weak_from_this()](const boost::system::error_code& ec, size_t size) {
                                   auto self = weak.lock();
                                   // Closing the socket cancels the pending read with
                                   // operation_aborted, which ends the chain of reads.
                                   if (!self || ec == asio::error::operation_aborted) return;
                                   // Every datagram is read on its own; an empty one goes nowhere.
                                   if (!ec && size > 0) {
                                       std::vector<uint8_t> data(self->buffer_.begin(),
                                                                 self->buffer_.begin() + static_cast<long>(size));
                                       boost::system::error_code addressError;
                                       const std::string from = self->sender_.address().to_string(addressError);
                                       if (!addressError) self->didReceiveData(data, from);
                                   }
                                   // Reading again only after delivery keeps datagrams in order
                                   // and leaves buffer_ and sender_ unchanged while they are being
                                   // used.
                                   self->receive();
                               });
}

void SSDPSocketListener::didReceiveData(const std::vector<uint8_t>& data, const std::string& fromAddress)
{
    std::lock_guard delivering(delivering_);
    SocketListenerDelegate* delegate = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Checked with delivering_ held: close() clears open_ before it waits for that lock, so a
        // delivery either sees the listener closed or is waited for.
        if (!open_) return;
        delegate = delegate_;
    }
    if (delegate) delegate->socket(*this, data, fromAddress);
}

void SSDPSocketListener::sendData(const std::vector<uint8_t>& data, const std::string& toAddress, uint16_t port)
{
    if (!isOpen() && !open()) return;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(toAddress, ec);
    if (ec) return;
    std::lock_guard lock(mutex_);
    // isOpen() and open() each let go of mutex_ on return, so a close() may have come in between.
    if (!open_) return;
    socket_.send_to(asio::buffer(data), udp::endpoint(address, port), 0, ec); // a failed send is dropped
}

void SSDPSocketListener::close()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (open_) {
            open_ = false;
            boost::system::error_code ignored;
            socket_.close(ignored);
        }
    }
    // Waits out a delegate call under way on the reading thread.
    std::lock_guard delivering(delivering_);
}

bool SSDPSocketListener::isOpen() const
{
    std::lock_guard lock(mutex_);
    return open_;
}

uint16_t SSDPSocketListener::localPort() const
{
    std::lock_guard lock(mutex_);
    if (!open_) return 0;
    boost::system::error_code ec;
    const auto endpoint = socket_.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void SSDPSocketListener::setDelegate(SocketListenerDelegate* delegate)
{
    std::lock_guard lock(mutex_);
    // Does not wait for a delegate call under way; close() does.
    delegate_ = delegate;
}

SocketListenerDelegate* SSDPSocketListener::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_;
}
