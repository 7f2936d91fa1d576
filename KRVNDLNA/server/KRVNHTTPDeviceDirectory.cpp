/*
 * Gives the default answers: no host maps to a device, so the peer check passes loopback only
 * until a subclass overrides the virtual lookup behind it.
 */
#include "KRVNDLNA/server/KRVNHTTPDeviceDirectory.h"

#include "KRVNModel/KRVNRendererDevice.h"

std::shared_ptr<KRVNRendererDevice> KRVNHTTPDeviceDirectory::rendererDeviceWithHost(const std::string& /*host*/) const
{
    return nullptr;
}

std::shared_ptr<KRVNRendererDevice> KRVNHTTPDeviceDirectory::currentRendererDevice() const
{
    return KRVNRendererDevice::currentDevice();
}

bool KRVNHTTPDeviceDirectory::isAllowedStreamPeer(const std::string& address, bool isLoopback) const
{
    // A loopback peer is let through without a lookup.
    return isLoopback || rendererDeviceWithHost(address) != nullptr;
}

std::string KRVNHTTPDeviceDirectory::currentAlias() const
{
    const auto device = currentRendererDevice();
    if (!device) {
        return {};
    }
    return device->alias().value_or(std::string());
}
