#pragma once

#include <cstdint>
#include <string>

// Where a datagram or a request came from and where it arrived.
struct UPnPPacketContext {
    std::string remoteAddress; // dotted IPv4
    uint16_t remotePort = 0;
    std::string localAddress;
    uint16_t localPort = 0;
};
