#include "KRVNDLNA/facade/KRVNInstalledFacadeDrivers.h"

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuFinder.h"

#include "KRVNModel/KorvaneTVDelegate.h"

KRVNInstalledFacadeDrivers::KRVNInstalledFacadeDrivers(HostDelegate hostDelegate)
    : hostDelegate_(std::move(hostDelegate))
{
}

void KRVNInstalledFacadeDrivers::rokuSetRokuChannelID(const std::string& channelID)
{
    const auto registry = RokuFinder::onlyInstance();
    registry->setRokuChannelID(channelID);
    // A channel installed from here is news for the host application.
    registry->setActivationHandler([hostDelegate = hostDelegate_](const RokuFinder::Device& device) {
        KorvaneTVDelegate* host = hostDelegate ? hostDelegate() : nullptr;
        if (host) host->rokuDeviceDidBecomeActive(device);
    });
}

void KRVNInstalledFacadeDrivers::rokuPauseMediaOnDevice(const Device& device)
{
    RokuFinder::onlyInstance()->pauseMediaOnDevice(device);
}

void KRVNInstalledFacadeDrivers::rokuSeekMedia(uint64_t seconds, const Device& onDevice)
{
    RokuFinder::onlyInstance()->seekMedia(seconds, onDevice);
}

void KRVNInstalledFacadeDrivers::rokuInstallPlayerOnDevice(const Device& device)
{
    RokuFinder::onlyInstance()->installPlayerOnDevice(device);
}

void KRVNInstalledFacadeDrivers::rokuStopMediaOnDevice(const Device& device)
{
    RokuFinder::onlyInstance()->stopMediaOnDevice(device);
}

bool KRVNInstalledFacadeDrivers::rokuPlayMedia(const std::string& url, const std::string& contentType,
                                               const Device& onDevice)
{
    return RokuFinder::onlyInstance()->playMedia(url, contentType, onDevice);
}

bool KRVNInstalledFacadeDrivers::rokuIsLimitedAccess(const Device& device)
{
    const auto roku = std::dynamic_pointer_cast<RokuDevice>(device);
    return roku && roku->isLimitedAccess();
}
