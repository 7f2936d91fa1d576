/*
 * Passes requests from the UPnP side to the process-wide object that holds the answer: the
 * capabilities cache, media filtering, the Cast controller, or the Roku, Samsung and LG finders. A
 * relay reload goes to whichever facade drivers are installed at that moment. An LG player seen
 * through the relay is handed to the LG finder together with a callback that sends its messages
 * back over the relay.
 */
#include "KRVNDLNA/facade/KRVNFacadeDriverRegistries.h"

#include "KRVNDLNA/Opencast/ChromecastController.h"
#include "KRVNDLNA/facade/KRVNFacadeDrivers.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSFinder.h"
#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGWSFinder.h"

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDeviceDelegate.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuFinder.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/MediaItems/KRVNMediaFiltering.h"
#include "KRVNModel/MediaItems/KRVNPlayerCapabilitiesCache.h"

// The base class is initialised before features_, so the source is called while the parameter is
// still intact and is moved only afterwards. An empty source gives the base class null.
KRVNFacadeDriverRegistries::KRVNFacadeDriverRegistries(FeaturesSource features)
    : FireTVDialDriverRegistries(features ? features() : nullptr), features_(std::move(features))
{
}

std::shared_ptr<FeatureProtocol> KRVNFacadeDriverRegistries::features() const
{
    // Asks the source again on each call, so the answer may differ from the one the base class got
    // at construction.
    return features_ ? features_() : nullptr;
}

void KRVNFacadeDriverRegistries::fillPlayerCapabilities(const Device& device)
{
    if (!device) {
        return;
    }
    auto& cache = KRVNPlayerCapabilitiesCache::sharedPlayerCapabilitiesCache();
    // Only what the cache knows replaces what the device declared itself.
    if (auto codecs = cache.codecsForPlayerDevice(*device); !codecs.empty()) {
        device->setSupportedCodecs(std::move(codecs));
    }
    // Containers and protocols can be absent as well as empty, so presence is tested first; in
    // both cases the device keeps its own declaration.
    if (auto containers = cache.containersForPlayerDevice(*device); containers && !containers->empty()) {
        device->setSupportedContainers(std::move(containers));
    }
    if (auto protocols = cache.protocolsForPlayerDevice(*device); protocols && !protocols->empty()) {
        device->setSupportedProtocols(std::move(protocols));
    }
}

void KRVNFacadeDriverRegistries::registerPlayerDevice(const Device& device)
{
    if (device) {
        KRVNMediaFiltering::sharedKRVNMediaFiltering().registerPlayerDevice(device);
    }
}

void KRVNFacadeDriverRegistries::unregisterPlayerDevice(const Device& device)
{
    if (device) {
        KRVNMediaFiltering::sharedKRVNMediaFiltering().unregisterPlayerDevice(device);
    }
}

void KRVNFacadeDriverRegistries::chromecastReloadChromecastDevice()
{
    ChromecastController::sharedInstance()->reloadChromecastDevice();
}

void KRVNFacadeDriverRegistries::oonReloadDevices()
{
    // current() returns its own shared reference, so the drivers outlive this call even if others
    // are installed meanwhile.
    KRVNFacadeDrivers::current()->oonReloadDevices();
}

void KRVNFacadeDriverRegistries::rokuAddRokuDevice(const Device& device)
{
    RokuFinder::onlyInstance()->addRokuDevice(device);
}

void KRVNFacadeDriverRegistries::rokuResetDeviceList()
{
    RokuFinder::onlyInstance()->resetDeviceList();
}

KRVNFacadeDriverRegistries::Device KRVNFacadeDriverRegistries::samsungFindNativePlayerOnDevice(const Device& device)
{
    return SAMSUNGWSFinder::onlyInstance()->FindNativePlayerOnDevice(device);
}

KRVNFacadeDriverRegistries::Device KRVNFacadeDriverRegistries::samsungDeviceWithDLNAUUID(const std::string& uuid)
{
    return SAMSUNGWSFinder::onlyInstance()->deviceWithDLNAUUID(uuid);
}

void KRVNFacadeDriverRegistries::samsungWSDeviceRemoved(const Device& device)
{
    SAMSUNGWSFinder::onlyInstance()->WSDeviceRemoved(device);
}

void KRVNFacadeDriverRegistries::samsungResetDeviceList()
{
    SAMSUNGWSFinder::onlyInstance()->resetDeviceList();
}

KRVNFacadeDriverRegistries::Device KRVNFacadeDriverRegistries::lgFindNativePlayerOnDevice(const Device& device)
{
    return LGTVWSFinder::onlyInstance()->FindNativePlayerOnDevice(device);
}

void KRVNFacadeDriverRegistries::lgAddDeviceFromOON(const Device& device)
{
    const auto player = std::dynamic_pointer_cast<OONDevice>(device);
    // A null device, or one that is not a relay player, has no remote id or delegate to build the
    // entry from, so the base class answers instead.
    if (!player) {
        KRVNDriverRegistries::lgAddDeviceFromOON(device);
        return;
    }
    // The callback holds the player weakly, so that keeping the callback does not keep the player
    // alive.
    std::weak_ptr<OONDevice> weakPlayer = player;
    LGTVWSFinder::onlyInstance()->addDeviceFromOON(
        {player, player->remoteID(), [weakPlayer](const nlohmann::json& message) {
             // Player and delegate are looked up at each send, not once: the result is false when
             // the player is gone, when it has no delegate, or when the delegate reports failure.
             const auto alive = weakPlayer.lock();
             const auto relay = alive ? alive->delegate() : nullptr;
             return relay && relay->sendMesageDict(message);
         }});
}

void KRVNFacadeDriverRegistries::lgResetDeviceList()
{
    LGTVWSFinder::onlyInstance()->resetDeviceList();
}
