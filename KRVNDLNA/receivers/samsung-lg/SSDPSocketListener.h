#pragma once

#include "KRVNDLNA/receivers/samsung-lg/SocketListenerDelegate.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One IPv4 UDP socket for SSDP: bound to a local port (0: one the system chooses), joined to
// the multicast group `address` unless it is "0.0.0.0", shared with other sockets on the
// same port (SO_REUSEADDR and SO_REUSEPORT). Every datagram read goes, with its sender's
// address, to the delegate on the io_context's thread; an empty datagram goes nowhere.
// Sends run on the caller's thread and open the socket first when needed.
//
// Failures are silent: a listener that cannot open stays closed, a failed send is dropped.
// Held by shared_ptr (pending reads hold it weakly); after close() it is not reused.
// The delegate is not owned: close() returns only once no delegate call is running (unless
// called from inside one), so the delegate may go away after closing its listeners.
class SSDPSocketListener : public std::enable_shared_from_this<SSDPSocketListener> {
public:
    static constexpr size_t kMaxDatagram = 65535;

    // Reads on the device layer's network thread.
    static std::shared_ptr<SSDPSocketListener> initWithAddress(std::string address, int64_t port);
    static std::shared_ptr<SSDPSocketListener> initWithAddress(std::string address, int64_t port,
                                                               boost::asio::io_context& io);
    virtual ~SSDPSocketListener();
    SSDPSocketListener(const SSDPSocketListener&) = delete;
    SSDPSocketListener& operator=(const SSDPSocketListener&) = delete;

    // Opens, joins, binds and starts reading; false (and closed) when a step fails.
    virtual bool open();
    virtual void sendData(const std::vector<uint8_t>& data, const std::string& toAddress, uint16_t port);
    virtual void close();

    bool isOpen() const;
    // The bound port (the chosen one for port 0); 0 while closed.
    uint16_t localPort() const;

    void setDelegate(SocketListenerDelegate* delegate);
    SocketListenerDelegate* delegate() const;
    const std::string& address() const { return address_; }
    int64_t port() const { return port_; }

protected:
    SSDPSocketListener(std::string address, int64_t port, boost::asio::io_context& io);

    // Hands one datagram to the delegate.
    void didReceiveData(const std::vector<uint8_t>& data, const std::string& fromAddress);

private:
    void receive();

    const std::string address_;
    const int64_t port_;
    boost::asio::io_context& io_;
    mutable std::mutex mutex_; // the socket and the flags
    boost::asio::ip::udp::socket socket_;
    bool open_ = false;
    bool closed_ = false;
    std::vector<uint8_t> buffer_;
    boost::asio::ip::udp::endpoint sender_;
    std::recursive_mutex delivering_; // held during a delegate call
    SocketListenerDelegate* delegate_ = nullptr;
};
