#pragma once

#include "KRVNDLNA/Opencast/OCError.h"

#include <optional>

class OCDeviceManager;

// What a Cast connection reports to its owner. The reports made from the connection's own
// events run on its work queue; the disconnection report runs on the thread that asked
// for the disconnection. Every operation is optional.
class OCDeviceManagerDelegate {
public:
    virtual ~OCDeviceManagerDelegate() = default;

    // The connection is up: the heartbeat channel is added and CONNECT is on its way.
    virtual void deviceManagerDidConnect(OCDeviceManager& manager) { (void)manager; }
    // The connection failed (with an error) or the device ended it (no error).
    virtual void deviceManagerDidFailToConnectWithError(OCDeviceManager& manager, const std::optional<OCError>& error)
    {
        (void)manager;
        (void)error;
    }
    // disconnect() was called.
    virtual void deviceManagerDidDisconnectWithError(OCDeviceManager& manager, const std::optional<OCError>& error)
    {
        (void)manager;
        (void)error;
    }
};
