/*
 * Answers the renderer control by passing each request on to the process-wide facade singletons,
 * the host's delegate, the driver set that KRVNFacadeDrivers::current() returns, or a receiver's
 * own finder or controller. Nothing is kept between calls: the target is looked up anew each time,
 * so a delegate or driver set that is replaced takes effect with the next request. Samsung and LG
 * playback goes straight to the finders, while stopping goes through the drivers. Media proxying
 * and Cast playback fall back to the base class when there is no proxy or the device is not a Cast
 * device.
 */
#include "KRVNDLNA/facade/KRVNFacadeRendererServices.h"

#include "KRVNDLNA/Opencast/ChromecastController.h"
#include "KRVNDLNA/Opencast/ChromecastDevice.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSFinder.h"
#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGWSFinder.h"

#include "KRVNDLNA/facade/KRVNFacadeDrivers.h"
#include "KRVNDLNA/facade/KorvaneTVPrivate.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/facade/KRVNServiceManager.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNDLNA/server/KRVNProxyContext.h"
#include "KRVNDLNA/server/KRVNProxyService.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/KorvaneTVDelegate.h"

void KRVNFacadeRendererServices::copyState(int32_t transportState)
{
    KorvaneTV_DevicesAndMedia::sharedInstance().copyState(transportState);
}

bool KRVNFacadeRendererServices::updateTransportStatus(int32_t transportStatus)
{
    // The delegate is a plain pointer and may be null. Without a host the answer is false, which
    // the caller cannot tell from a host that answered false itself; the two calls below follow
    // the same rule.
    KorvaneTVDelegate* host = KorvaneTVPrivate::sharedInstance().delegate();
    return host && host->updateTransportStatus(transportStatus);
}

bool KRVNFacadeRendererServices::playbackFailedWithError(int32_t code)
{
    KorvaneTVDelegate* host = KorvaneTVPrivate::sharedInstance().delegate();
    return host && host->playbackFailedWithError(code);
}

bool KRVNFacadeRendererServices::playbackStartsAfresh()
{
    KorvaneTVDelegate* host = KorvaneTVPrivate::sharedInstance().delegate();
    return host && host->playbackStartsAfresh();
}

void KRVNFacadeRendererServices::closeAllConnectionsFromHost(const std::string& host)
{
    KRVNFacadeDrivers::current()->proxyCloseAllConnectionsFromHost(host);
}

void KRVNFacadeRendererServices::chromecastStop()
{
    KRVNFacadeDrivers::current()->chromecastStop();
}

void KRVNFacadeRendererServices::rokuStopMediaOnDevice(const Device& device)
{
    KRVNFacadeDrivers::current()->rokuStopMediaOnDevice(device);
}

bool KRVNFacadeRendererServices::rokuPlayMedia(const std::string& url, const std::string& contentType,
                                               const Device& onDevice)
{
    return KRVNFacadeDrivers::current()->rokuPlayMedia(url, contentType, onDevice);
}

void KRVNFacadeRendererServices::lgStopMediaOnDevice(const Device& device)
{
    KRVNFacadeDrivers::current()->lgStopMediaOnDevice(device);
}

void KRVNFacadeRendererServices::samsungStopMediaOnDevice(const Device& device)
{
    KRVNFacadeDrivers::current()->samsungStopMediaOnDevice(device);
}

bool KRVNFacadeRendererServices::samsungPlayMedia(const std::string& url, const std::string& contentType,
                                                  const Device& onDevice)
{
    // This bypasses the driver set, so a replaced one does not see Samsung playback. The true
    // below says only that the finder was handed the request, not that the television plays; the
    // Roku call above returns its driver's own answer instead.
    SAMSUNGWSFinder::onlyInstance()->playMedia(url, contentType, onDevice);
    return true;
}

void KRVNFacadeRendererServices::oonStopMediaOnDevice(const Device& device)
{
    KRVNFacadeDrivers::current()->oonStopMediaOnDevice(device);
}

bool KRVNFacadeRendererServices::lgPlayMedia(const std::string& url, const std::string& contentType,
                                             const Device& onDevice)
{
    // As with Samsung, the finder is called directly and its outcome is not reported.
    LGTVWSFinder::onlyInstance()->playMedia(url, contentType, onDevice);
    return true;
}

bool KRVNFacadeRendererServices::fireTVPlayMedia(const std::string& url, const std::string& contentType,
                                                 const Device& onDevice)
{
    return KRVNFacadeDrivers::current()->fireTVPlayMedia(url, contentType, onDevice);
}

bool KRVNFacadeRendererServices::oonPlayMedia(const std::string& url, const std::string& contentType,
                                              const Device& onDevice)
{
    return KRVNFacadeDrivers::current()->oonPlayMedia(url, contentType, onDevice);
}

void KRVNFacadeRendererServices::lgInitStarted(const Device& device)
{
    // Only the LG receiver's own device, which exists only while the LG road is on: a plain
    // DLNA television of the family neither makes the LG registry nor makes it fetch its
    // support list from outside.
    const auto switches = features();
    if (!switches || !switches->LGNATIVE_SUPPORT()) return;
    const auto drivers = KRVNFacadeDrivers::current();
    // In the installed drivers this test is a plain cast that leaves the LG finder alone, while
    // lgInitStarted() asks for the finder's instance. The test therefore has to come first.
    if (!drivers->lgIsLGTVWSDevice(device)) return;
    drivers->lgInitStarted(device);
}

std::optional<std::string> KRVNFacadeRendererServices::httpServerURL() const
{
    const auto server = KRVNServiceManager::defaultManager().httpServer();
    // A missing server and a server without an address both end as an empty value, so both are
    // logged and the caller has one case to handle.
    auto url = server ? server->serverURL() : std::nullopt;
    if (!url) {
        KRVNLog(this, "ERROR: the local HTTP server has no URL; the television cannot be given a stream URL");
    }
    return url;
}

std::shared_ptr<FeatureProtocol> KRVNFacadeRendererServices::features() const
{
    return KorvaneTVPrivate::sharedInstance().features();
}

bool KRVNFacadeRendererServices::doesSupportCMAF(const Device& device) const
{
    // A null device answers false before the singleton is asked.
    return device && KorvaneTV_DevicesAndMedia::sharedInstance().doesSupportCMAF(device);
}

std::optional<KRVNRendererServices::ProxiedItem> KRVNFacadeRendererServices::createProxyContextForMediaItem(
    const std::shared_ptr<KRVNMediaItem>& item, const Device& requestingRendererDevice)
{
    const auto proxy = KRVNFacadeDrivers::current()->proxyService();
    // The base class answers only when there is no proxy or no item. Once the proxy has been
    // asked, a failure below returns nothing and does not fall back to the base class.
    if (!proxy || !item) {
        return KRVNRendererServices::createProxyContextForMediaItem(item, requestingRendererDevice);
    }
    const auto context = proxy->createContextForMediaItem(item);
    if (!context) {
        KRVNLog(this, "ERROR: the media proxy made no context for the item");
        return std::nullopt;
    }
    // The device is recorded before the address is asked for, so the context in the returned item
    // already knows who requested it.
    context->setRequestingRendererDevice(requestingRendererDevice);
    const auto url = context->proxyURL();
    if (!url) {
        KRVNLog(this, "ERROR: the media proxy has no address to offer the item at");
        return std::nullopt;
    }
    return ProxiedItem{*url, context};
}

void KRVNFacadeRendererServices::closeAllProxyConnections()
{
    // The same choice as in createProxyContextForMediaItem(): connections are closed by whichever
    // side would have made the contexts.
    if (const auto proxy = KRVNFacadeDrivers::current()->proxyService()) {
        proxy->closeAllConnections();
    } else {
        KRVNRendererServices::closeAllProxyConnections();
    }
}

bool KRVNFacadeRendererServices::chromecastPlayOnDevice(const Device& device, const std::string& url,
                                                        const std::string& title,
                                                        const std::shared_ptr<KRVNPlaybackOptions>& withOptions)
{
    // The cast also yields null for a null device, so that case goes to the base class too.
    const auto cast = std::dynamic_pointer_cast<ChromecastDevice>(device);
    if (!cast) {
        return KRVNRendererServices::chromecastPlayOnDevice(device, url, title, withOptions);
    }
    // A device with its own controller plays through that one; only when controller() is null does
    // the shared controller take the request. The true that follows means handed over, not
    // playing.
    const auto controller = cast->controller();
    (controller ? controller : ChromecastController::sharedInstance())->playOnDevice(cast, url, title, withOptions);
    return true;
}
