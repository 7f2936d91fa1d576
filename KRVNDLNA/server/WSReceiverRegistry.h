#pragma once

#include "KRVNDLNA/server/WSReceiverDevice.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class KRVNHTTPDeviceDirectory;
class WSReceiverFinder;

// Where the websocket server finds the televisions that receiver applications speak for.
// The drivers of the later layers register their finders here, and the controller wrapper
// registers how to read and choose the current renderer's device; until they do, the
// server knows no device and routes nothing but pings. Any thread.
class WSReceiverRegistry {
public:
    using Family = WSReceiverDevice::Family;
    // The current renderer's device as a receiver device; none when there is no current
    // renderer. A device that no receiver application drives is given with family Other
    // (its mrType still steers the routing).
    using CurrentDeviceSource = std::function<std::shared_ptr<WSReceiverDevice>()>;
    // Makes the device with that uuid the current one (the controller wrapper's
    // setCurrentDeviceWithUUID:silentInit:).
    using DeviceSelector = std::function<void(const std::string& uuid, bool silentInit)>;

    // The process's registry.
    static const std::shared_ptr<WSReceiverRegistry>& onlyInstance();

    void setFinder(Family family, std::shared_ptr<WSReceiverFinder> finder);
    std::shared_ptr<WSReceiverFinder> finder(Family family) const;
    void setCurrentDeviceSource(CurrentDeviceSource source);
    void setDeviceSelector(DeviceSelector selector);
    // The devices the HTTP server knows by address; they may connect too.
    void setDeviceDirectory(std::shared_ptr<KRVNHTTPDeviceDirectory> directory);

    std::shared_ptr<WSReceiverDevice> currentDevice() const;
    // Whether a current-device source is registered.
    bool hasCurrentDeviceSource() const;
    // False when no selector is registered.
    bool setCurrentDeviceWithUUID(const std::string& uuid, bool silentInit) const;
    // Whether the address is that of a device the device layer knows: a finder's device
    // with that host, the current device's host or alternate host, or a device of the
    // HTTP server's directory.
    bool isKnownHost(const std::string& address) const;

private:
    mutable std::mutex mutex_;
    std::map<Family, std::shared_ptr<WSReceiverFinder>> finders_;
    CurrentDeviceSource currentDevice_;
    DeviceSelector selector_;
    std::shared_ptr<KRVNHTTPDeviceDirectory> directory_;
};
