#pragma once

#include <memory>
#include <string>

class WSReceiverDevice;

// What the websocket server asks of a driver's registry (the Fire TV and LG finders) to
// route a receiver application's message. Any thread; implementations guard their lists.
class WSReceiverFinder {
public:
    virtual ~WSReceiverFinder() = default;

    // The registry's device with that uuid, or with that address; none when it has none.
    virtual std::shared_ptr<WSReceiverDevice> deviceWithUUID(const std::string& uuid) const
    {
        (void)uuid;
        return nullptr;
    }
    virtual std::shared_ptr<WSReceiverDevice> deviceWithHost(const std::string& host) const
    {
        (void)host;
        return nullptr;
    }
    // A listed but inactive device's receiver application spoke: the registry marks the
    // device active and offers it as renderer (main thread).
    virtual void deviceDidBecomeActive(const std::shared_ptr<WSReceiverDevice>& device) { (void)device; }
};
