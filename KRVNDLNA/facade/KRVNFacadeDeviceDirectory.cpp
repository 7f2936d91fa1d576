#include "KRVNDLNA/facade/KRVNFacadeDeviceDirectory.h"

#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNModel/KRVNRendererDevice.h"

KRVNFacadeDeviceDirectory::KRVNFacadeDeviceDirectory(std::weak_ptr<KRVNMediaControllerWrapper> wrapper)
    : wrapper_(std::move(wrapper))
{
}

std::shared_ptr<KRVNRendererDevice> KRVNFacadeDeviceDirectory::rendererDeviceWithHost(const std::string& host) const
{
    const auto wrapper = wrapper_.lock();
    return wrapper ? wrapper->rendererDeviceWithHost(host) : nullptr;
}

std::shared_ptr<KRVNRendererDevice> KRVNFacadeDeviceDirectory::currentRendererDevice() const
{
    const auto wrapper = wrapper_.lock();
    return wrapper ? wrapper->currentDevice() : nullptr;
}
