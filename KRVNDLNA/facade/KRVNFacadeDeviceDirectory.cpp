/*
 * Answers device lookups through a weakly held controller wrapper, so the directory never keeps it
 * alive and returns null once it is gone.
 */
#include "KRVNDLNA/facade/KRVNFacadeDeviceDirectory.h"

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDevice.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNModel/KRVNRendererDevice.h"

KRVNFacadeDeviceDirectory::KRVNFacadeDeviceDirectory(std::weak_ptr<KRVNMediaControllerWrapper> wrapper)
    : wrapper_(std::move(wrapper))
{
}

std::shared_ptr<KRVNRendererDevice> KRVNFacadeDeviceDirectory::rendererDeviceWithHost(const std::string& host) const
{
    const auto wrapper = wrapper_.lock();
    if (!wrapper) {
        return nullptr;
    }
    // A direct host match wins; the scan below runs only when the wrapper has none.
    if (auto device = wrapper->rendererDeviceWithHost(host)) {
        return device;
    }
    // A listed Fire TV found through the relay is known by the address its receiver
    // speaks from, not by its host.
    for (const auto& device : wrapper->rendererDevices()) {
        // The cast gives null for other kinds of device, and isOON() keeps Fire TVs not found
        // through the relay from matching by receiver address.
        const auto fireTV = std::dynamic_pointer_cast<FireTVDevice>(device);
        if (fireTV && fireTV->isOON() && fireTV->receiverHost() == host) {
            return device;
        }
    }
    return nullptr;
}

std::shared_ptr<KRVNRendererDevice> KRVNFacadeDeviceDirectory::currentRendererDevice() const
{
    const auto wrapper = wrapper_.lock();
    return wrapper ? wrapper->currentDevice() : nullptr;
}
