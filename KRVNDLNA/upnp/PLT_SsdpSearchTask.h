#pragma once

#include "KRVNDLNA/upnp/PLT_SsdpSearchResponseListener.h"
#include "KRVNDLNA/upnp/PLT_Task.h"
#include "KRVNDLNA/upnp/UPnPHttpMessage.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <string>

// One SSDP search on one local address: sends the M-SEARCH datagram twice, then reads the
// answers on the same socket for the listening window and hands each to the listener
// with the sender's address. A period of 0 ends the task after one window (30 s); any
// other period sends again and opens a new window of that length.
class PLT_SsdpSearchTask final : public PLT_Task {
public:
    PLT_SsdpSearchTask(PLT_SsdpSearchResponseListener* listener, UPnPHttpMessage request,
                       std::string targetHost, uint16_t targetPort, std::chrono::milliseconds period);

    // Opens the socket: multicast out of the given interface address with that time-to-live,
    // bound on all local addresses to the port, without address reuse. False when it fails.
    bool OpenSocket(const std::string& interfaceAddress, int timeToLive, uint16_t port, std::string* error);
    uint16_t LocalPort() const { return localPort_; }
    const UPnPHttpMessage& Request() const { return request_; }
    // The default listening window when the period is 0.
    static constexpr std::chrono::seconds kDefaultWindow{30};

protected:
    void DoRun() override;
    void DoAbort() override;

private:
    void receive();

    PLT_SsdpSearchResponseListener* listener_;
    UPnPHttpMessage request_;
    std::string targetHost_;
    uint16_t targetPort_;
    std::chrono::milliseconds period_;
    std::string interfaceAddress_;
    uint16_t localPort_ = 0;
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::steady_timer window_;
    boost::asio::steady_timer retry_;
    boost::asio::ip::udp::endpoint sender_;
    std::array<char, 8192> buffer_{};
};
