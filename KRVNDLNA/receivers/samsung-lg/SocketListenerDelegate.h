#pragma once

#include <cstdint>
#include <string>
#include <vector>

class SSDPSocketListener;

// Hears the datagrams of an SSDPSocketListener. Called on the listener's io_context thread,
// one datagram at a time per listener; two listeners may call at once from different
// threads, so a delegate guards its own state.
class SocketListenerDelegate {
public:
    virtual ~SocketListenerDelegate() = default;
    // One datagram and its sender's address (dotted IPv4).
    virtual void socket(SSDPSocketListener& listener, const std::vector<uint8_t>& data, const std::string& fromAddress)
    {
        (void)listener;
        (void)data;
        (void)fromAddress;
    }
    // Declared for delegates that want it; the listener reports its failures by staying closed.
    virtual void didEncounterError(SSDPSocketListener& listener, const std::string& error)
    {
        (void)listener;
        (void)error;
    }
};
