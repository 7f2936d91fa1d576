#include "KRVNDLNA/facade/KRVNInstalledFacadeDrivers.h"

#include "KRVNDLNA/facade/KorvaneTVPrivate.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVFinder.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONFinder.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuFinder.h"
#include "KRVNModel/KorvaneTVDelegate.h"

#include <mutex>

namespace {

// The relay client, made on first use with what the facade knows: its delegate (the
// engine) as the streamers' source, and its extension mode.
std::shared_ptr<OONFinder> relay()
{
    static std::once_flag configured;
    std::call_once(configured, [] {
        auto options = OONFinder::onlyInstanceOptions();
        if (!options.streamSource) {
            options.streamSource = [] { return KorvaneTVPrivate::sharedInstance().delegate(); };
        }
        if (!options.isExtension) {
            options.isExtension = [] { return KorvaneTVPrivate::sharedInstance().getExtension(); };
        }
        OONFinder::setOnlyInstanceOptions(std::move(options));
    });
    return OONFinder::onlyInstance();
}

} // namespace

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

bool KRVNInstalledFacadeDrivers::fireTVPlayMedia(const std::string& url, const std::string& contentType,
                                                 const Device& onDevice)
{
    FireTVFinder::onlyInstance()->playMedia(url, contentType, onDevice);
    return true;
}

void KRVNInstalledFacadeDrivers::oonOnlyInstance()
{
    relay();
}

void KRVNInstalledFacadeDrivers::oonConnectToDeviceWithSessionID(const std::string& sessionID)
{
    relay()->connectToDeviceWithSessionID(sessionID);
}

bool KRVNInstalledFacadeDrivers::oonPlayMedia(const std::string& url, const std::string& contentType,
                                              const Device& onDevice)
{
    relay()->playMedia(url, contentType, onDevice);
    return true;
}

void KRVNInstalledFacadeDrivers::oonStopMediaOnDevice(const Device& device)
{
    relay()->stopMediaOnDevice(device);
}

void KRVNInstalledFacadeDrivers::oonReloadDevices()
{
    relay()->reloadDevices();
}
