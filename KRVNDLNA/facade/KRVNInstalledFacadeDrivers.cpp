/*
 * Carries out the facade's driver calls through the process-wide controller or finder of each
 * family, fetched at the time of the call, so this object holds only the callback that finds the
 * host's delegate. The setup calls do more than forward: they put options, handlers or registry
 * entries in place before the family is used. Samsung and LG share the websocket server and the
 * receiver registry, and whichever is set up first registers the current renderer's device. Two
 * type questions are answered by a cast alone, without a finder.
 */
#include "KRVNDLNA/facade/KRVNInstalledFacadeDrivers.h"

#include "KRVNDLNA/Opencast/ChromecastController.h"
#include "KRVNDLNA/Opencast/ChromecastDevice.h"
#include "KRVNDLNA/facade/KorvaneTVPrivate.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVFinder.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONFinder.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuFinder.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVReceiverFinder.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSFinder.h"
#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGWSFinder.h"
#include "KRVNDLNA/facade/KRVNFacadeReceiverDevices.h"
#include "KRVNDLNA/server/WSReceiverRegistry.h"
#include "KRVNDLNA/server/WSServer.h"
#include "KRVNDLNA/upnp/KRVNControlledRenderer.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"

#include "KRVNModel/KorvaneTVDelegate.h"

#include <mutex>

namespace {

// The relay client, made on first use with what the facade knows: its delegate (the
// engine) as the streamers' source, and its extension mode.
std::shared_ptr<OONFinder> relay()
{
    // The setup runs once per process. A second thread arriving during it waits in call_once, so
    // it cannot reach onlyInstance() below while the options are half set.
    static std::once_flag configured;
    std::call_once(configured, [] {
        // Starts from the options already present and fills only the empty callbacks, so a source
        // or mode set earlier is kept.
        auto options = OONFinder::onlyInstanceOptions();
        if (!options.streamSource) {
            // The delegate is looked up each time the source is called, so one that is set or
            // changed after the relay was made is still found.
            options.streamSource = [] { return KorvaneTVPrivate::sharedInstance().delegate(); };
        }
        if (!options.isExtension) {
            options.isExtension = [] { return KorvaneTVPrivate::sharedInstance().getExtension(); };
        }
        // This must come before onlyInstance() below, because the relay is made with these
        // options.
        OONFinder::setOnlyInstanceOptions(std::move(options));
    });
    return OONFinder::onlyInstance();
}

} // namespace

// An empty callback is allowed and is the default; the Roku activation handler tests for it before
// calling.
KRVNInstalledFacadeDrivers::KRVNInstalledFacadeDrivers(HostDelegate hostDelegate)
    : hostDelegate_(std::move(hostDelegate))
{
}

void KRVNInstalledFacadeDrivers::chromecastSetAppID(const std::string& appID)
{
    ChromecastController::sharedInstance()->setAppID(appID);
}

void KRVNInstalledFacadeDrivers::chromecastScanChromecastDevices()
{
    ChromecastController::sharedInstance()->scanChromecastDevices();
}

void KRVNInstalledFacadeDrivers::chromecastStopScanningChromecastDevices()
{
    ChromecastController::sharedInstance()->stopScanningChromecastDevices();
}

void KRVNInstalledFacadeDrivers::chromecastPause()
{
    ChromecastController::sharedInstance()->pause();
}

void KRVNInstalledFacadeDrivers::chromecastSeekToPosition(double seconds)
{
    ChromecastController::sharedInstance()->seekToPosition(seconds);
}

void KRVNInstalledFacadeDrivers::chromecastDisconnect(const Device& device)
{
    // The device's own controller.
    const auto cast = std::dynamic_pointer_cast<ChromecastDevice>(device);
    // A null device, a device of another family and a Cast device without a controller all end at
    // the shared controller, so disconnecting any of these disconnects the shared one.
    const auto controller = cast ? cast->controller() : nullptr;
    (controller ? controller : ChromecastController::sharedInstance())->disconnect();
}

void KRVNInstalledFacadeDrivers::chromecastStop()
{
    ChromecastController::sharedInstance()->stop();
}

void KRVNInstalledFacadeDrivers::rokuSetRokuChannelID(const std::string& channelID)
{
    const auto registry = RokuFinder::onlyInstance();
    registry->setRokuChannelID(channelID);
    // A channel installed from here is news for the host application.
    registry->setActivationHandler([hostDelegate = hostDelegate_](const RokuFinder::Device& device) {
        // The handler carries a copy of the callback and not this object, so it does not depend on
        // the drivers staying alive. The delegate is asked for at each activation; with an empty
        // callback or a null delegate nobody is told.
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
    // Null and devices that are not Roku answer false.
    const auto roku = std::dynamic_pointer_cast<RokuDevice>(device);
    return roku && roku->isLimitedAccess();
}

void KRVNInstalledFacadeDrivers::samsungOnlyInstance()
{
    // Only the options are set once. The steps after this block run on every call, so each of them
    // has to bear repetition.
    static std::once_flag configured;
    std::call_once(configured, [] {
        auto options = SAMSUNGWSFinder::onlyInstanceOptions();
        if (!options.isExtension) {
            options.isExtension = [] { return KorvaneTVPrivate::sharedInstance().getExtension(); };
        }
        SAMSUNGWSFinder::setOnlyInstanceOptions(std::move(options));
    });
    (void)SAMSUNGWSFinder::onlyInstance();
    // The receiver application's messages reach the current renderer's Samsung device.
    const auto& receivers = WSReceiverRegistry::onlyInstance();
    // The guard keeps a source that is already registered, whether it came from the facade's start
    // or from the LG setup.
    if (!receivers->hasCurrentDeviceSource()) KRVNFacadeReceiverDevices::install();
    // The receiver application is told the websocket server's address: it listens early.
    (void)WSServer::sharedInstance();
}

void KRVNInstalledFacadeDrivers::samsungPauseMediaOnDevice(const Device& device)
{
    SAMSUNGWSFinder::onlyInstance()->pauseMediaOnDevice(device);
}

void KRVNInstalledFacadeDrivers::samsungSeekMedia(uint64_t seconds, const Device& onDevice)
{
    SAMSUNGWSFinder::onlyInstance()->seekMedia(seconds, onDevice);
}

void KRVNInstalledFacadeDrivers::samsungInstallSamsungAppOnDevice(const Device& device)
{
    // A null device and a device without a host both reach the finder as an empty string.
    SAMSUNGWSFinder::onlyInstance()->installSamsungAppOnDevice(device ? device->host().value_or("") : std::string());
}

void KRVNInstalledFacadeDrivers::samsungStopMediaOnDevice(const Device& device)
{
    SAMSUNGWSFinder::onlyInstance()->stopMediaOnDevice(device);
}

std::optional<bool> KRVNInstalledFacadeDrivers::samsungDoesSupportCMAF(const std::string& dlnaUUID)
{
    // The answer has three values: empty means that the finder knows no device with this uuid,
    // while false comes from a known device that lacks the support. Callers should not fold the
    // two together.
    const auto device = SAMSUNGWSFinder::onlyInstance()->deviceWithDLNAUUID(dlnaUUID);
    if (!device) return std::nullopt;
    return device->doesSupportCMAF();
}

void KRVNInstalledFacadeDrivers::lgStartConnectSDKSearch()
{
    // One finder is used for both the registry entry and the search at the end, so messages are
    // routed among the same televisions that the search finds.
    const auto finder = LGTVWSFinder::onlyInstance();
    // The websocket server routes the LG receiver application's messages through the registry.
    const auto& receivers = WSReceiverRegistry::onlyInstance();
    receivers->setFinder(WSReceiverDevice::Family::LG, std::make_shared<LGTVReceiverFinder>(finder));
    // The current renderer's device as the server sees it (every family's face), when the
    // facade's start has not registered it yet.
    if (!receivers->hasCurrentDeviceSource()) KRVNFacadeReceiverDevices::install();
    // The receiver application is launched with the websocket server's address: it listens
    // before the first television is found.
    (void)WSServer::sharedInstance();
    // The search comes last: once a television turns up, the message route, the current device's
    // source and the server are already in place.
    finder->startConnectSDKSearch();
}

void KRVNInstalledFacadeDrivers::lgPauseMediaOnDevice(const Device& device)
{
    LGTVWSFinder::onlyInstance()->pauseMediaOnDevice(device);
}

void KRVNInstalledFacadeDrivers::lgSeekMedia(uint64_t seconds, const Device& onDevice)
{
    LGTVWSFinder::onlyInstance()->seekMedia(seconds, onDevice);
}

void KRVNInstalledFacadeDrivers::lgStopMediaOnDevice(const Device& device)
{
    LGTVWSFinder::onlyInstance()->stopMediaOnDevice(device);
}

void KRVNInstalledFacadeDrivers::lgPlayStopped(const Device& device)
{
    LGTVWSFinder::onlyInstance()->playStopped(device);
}

void KRVNInstalledFacadeDrivers::lgInitStarted(const Device& device)
{
    LGTVWSFinder::onlyInstance()->initStarted(device);
}

bool KRVNInstalledFacadeDrivers::lgIsLGTVWSDevice(const Device& device)
{
    // Null and other device types answer false. No finder is needed, so asking does not bring the
    // LG registry into being.
    return std::dynamic_pointer_cast<LGTVWSDevice>(device) != nullptr;
}

void KRVNInstalledFacadeDrivers::lgLaunchAppStoreIfNotInstalled(const std::string& host)
{
    // For a host the finder does not know, nothing happens and nothing is reported.
    if (const auto device = LGTVWSFinder::onlyInstance()->deviceWithHost(host)) device->launchAppStoreIfNotInstalled();
}

std::optional<bool> KRVNInstalledFacadeDrivers::lgDoesSupportCMAF(const std::string& host)
{
    // Three values as for Samsung, but looked up by host instead of uuid: empty means an unknown
    // television, not a missing feature.
    const auto device = LGTVWSFinder::onlyInstance()->deviceWithHost(host);
    if (!device) return std::nullopt;
    return device->doesSupportCMAF();
}

bool KRVNInstalledFacadeDrivers::fireTVPlayMedia(const std::string& url, const std::string& contentType,
                                                 const Device& onDevice)
{
    // The finder's outcome is not passed back; the result is true once the request is handed over.
    FireTVFinder::onlyInstance()->playMedia(url, contentType, onDevice);
    return true;
}

void KRVNInstalledFacadeDrivers::oonOnlyInstance()
{
    // Called for its effect alone: the relay is configured and made now instead of at the first
    // play request.
    relay();
}

void KRVNInstalledFacadeDrivers::oonConnectToDeviceWithSessionID(const std::string& sessionID)
{
    // The relay calls go through relay() and not directly to the finder, so the options are in
    // place even if oonOnlyInstance() was not called before.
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
