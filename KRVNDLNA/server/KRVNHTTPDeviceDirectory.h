#pragma once

#include <memory>
#include <string>

class KRVNRendererDevice;

// Which televisions the HTTP server is talking to: the device that has a host address,
// and the current renderer's device. The controller wrapper of the device layer answers
// both once it exists (by installing a subclass); until then no host is known and the
// current device is KRVNRendererDevice::currentDevice().
class KRVNHTTPDeviceDirectory {
public:
    virtual ~KRVNHTTPDeviceDirectory() = default;

    virtual std::shared_ptr<KRVNRendererDevice> rendererDeviceWithHost(const std::string& host) const;
    virtual std::shared_ptr<KRVNRendererDevice> currentRendererDevice() const;

    // The stream routes answer loopback peers and hosts of known devices only.
    bool isAllowedStreamPeer(const std::string& address, bool isLoopback) const;
    // The alias of the current renderer's device; empty when there is none.
    std::string currentAlias() const;
};
