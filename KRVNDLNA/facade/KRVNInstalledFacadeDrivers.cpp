#include "KRVNDLNA/facade/KRVNInstalledFacadeDrivers.h"

#include "KRVNDLNA/facade/KorvaneTVPrivate.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVFinder.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONFinder.h"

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
