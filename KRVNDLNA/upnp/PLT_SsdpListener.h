#pragma once

#include "KRVNDLNA/upnp/PLT_SsdpPacketListener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

// The SSDP listener of the UPnP runtime: UDP port 1900 (shared with other SSDP stacks on
// the host), joined to 239.255.255.250 on every multicast-capable IPv4 interface; every
// request it reads goes to each registered packet listener on the network thread.
class PLT_SsdpListener {
public:
    explicit PLT_SsdpListener(boost::asio::io_context& io, uint16_t port = 1900);
    ~PLT_SsdpListener();

    // Opens the socket and starts reading; false (with the reason logged) when it cannot.
    bool Start();
    void Stop();
    bool IsListening() const;

    void AddListener(PLT_SsdpPacketListener* listener);
    void RemoveListener(PLT_SsdpPacketListener* listener);

private:
    void receive();

    boost::asio::io_context& io_;
    uint16_t port_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint sender_;
    std::array<char, 8192> buffer_{};
    mutable std::mutex mutex_;
    std::vector<PLT_SsdpPacketListener*> listeners_;
    std::shared_ptr<bool> alive_;
};
