/*
 * Exposes the device layer as static calls, each forwarding to the one KorvaneTVPrivate that
 * sharedInstance() creates on first use and keeps. No state lives here, so every caller sees the
 * same delegate, features and status. Even a plain query such as status() therefore constructs
 * that object, and its constructor already registers notification observers. The services come up
 * only through one of the start calls.
 */
#include "KRVNDLNA/facade/KorvaneTV.h"

#include "KRVNDLNA/facade/KorvaneTVPrivate.h"

void KorvaneTV::startWithDelegate(KorvaneTVDelegate* delegate, std::shared_ptr<FeatureProtocol> features)
{
    KorvaneTVPrivate::sharedInstance().startWithDelegate(delegate, std::move(features));
}

void KorvaneTV::startWithDocumentRoot(const std::string& documentRoot, KorvaneTVDelegate* delegate,
                                      std::shared_ptr<FeatureProtocol> features)
{
    // The target takes the delegate first and the folder second, the reverse of this signature.
    KorvaneTVPrivate::sharedInstance().startWithDelegateDocumentRoot(delegate, documentRoot, std::move(features));
}

void KorvaneTV::startWithDelegateAndAppName(KorvaneTVDelegate* delegate, const std::string& andAppName,
                                            std::shared_ptr<FeatureProtocol> features)
{
    // The name goes to the service manager before the start is tried, so it is stored even when
    // the layer already runs and the start itself only logs.
    KorvaneTVPrivate::sharedInstance().startWithDelegateAndName(delegate, andAppName, std::move(features));
}

void KorvaneTV::startWithDelegateChromecastAppID(KorvaneTVDelegate* delegate, const std::string& chromecastAppID,
                                                 std::shared_ptr<FeatureProtocol> features)
{
    KorvaneTVPrivate::sharedInstance().startWithDelegateChromecastAppID(delegate, chromecastAppID, std::move(features));
}

void KorvaneTV::startWithDelegateRokuChannelID(KorvaneTVDelegate* delegate, const std::string& rokuChannelID,
                                               std::shared_ptr<FeatureProtocol> features)
{
    KorvaneTVPrivate::sharedInstance().startWithDelegateRokuChannelID(delegate, rokuChannelID, std::move(features));
}

// Empty before the start, and also while the service manager has no HTTP server.
std::optional<std::string> KorvaneTV::HttpServerURL() { return KorvaneTVPrivate::sharedInstance().httpServerUrl(); }

int32_t KorvaneTV::status() { return KorvaneTVPrivate::sharedInstance().status(); }

KorvaneTVDelegate* KorvaneTV::delegate() { return KorvaneTVPrivate::sharedInstance().delegate(); }

std::shared_ptr<FeatureProtocol> KorvaneTV::features() { return KorvaneTVPrivate::sharedInstance().features(); }

std::string KorvaneTV::SDKVersion() { return KorvaneTVPrivate::sharedInstance().SDKVersion(); }

void KorvaneTV::reloadDevices() { KorvaneTVPrivate::sharedInstance().reloadDevices(); }

void KorvaneTV::loadDevices() { KorvaneTVPrivate::sharedInstance().loadDevices(); }

void KorvaneTV::refreshServices() { KorvaneTVPrivate::sharedInstance().refreshServices(); }

void KorvaneTV::enterBackground() { KorvaneTVPrivate::sharedInstance().enterBackground(); }

void KorvaneTV::setExtension(bool extension) { KorvaneTVPrivate::sharedInstance().setExtension(extension); }

void KorvaneTV::setPreferredDeviceUUID(const std::string& uuid)
{
    KorvaneTVPrivate::sharedInstance().setPreferredDeviceUUID(uuid);
}

void KorvaneTV::connectToOONSession(const std::string& sessionID)
{
    // Does nothing unless the features given at the start have OON_SUPPORT switched on.
    KorvaneTVPrivate::sharedInstance().connectToOONSession(sessionID);
}
