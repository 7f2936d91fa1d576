/*
 * Holds the device layer's process-wide state and runs its start. The constructor fills in default
 * collaborators and reposts internal notifications under public names; the start then stores the
 * delegate and features, installs the driver and renderer registries that lower layers look up,
 * begins watching Wi-Fi and starts the service manager. Status changes go through setStatus, which
 * tells the delegate first and notification observers second. The delegate, status and start flag
 * are atomic, while features, document root and preferred device share fieldsMutex_. Most later
 * operations simply pass through to the service manager.
 */
#include "KRVNDLNA/facade/KorvaneTVPrivate.h"

#include "KRVNDLNA/facade/KRVNFacadeDriverRegistries.h"
#include "KRVNDLNA/facade/KRVNInstalledFacadeDrivers.h"
#include "KRVNDLNA/facade/KRVNFacadeDrivers.h"
#include "KRVNDLNA/facade/KRVNFacadeReceiverDevices.h"
#include "KRVNDLNA/facade/KRVNFacadeRendererServices.h"
#include "KRVNDLNA/renderer/KRVNPlaybackTask.h"
#include "KRVNDLNA/facade/KRVNServiceManager.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"

#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNCore.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNCommon/KRVNResourceManager.h"
#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KRVNRendererCapabilitiesManager.h"
#include "KRVNModel/KorvaneTVDelegate.h"

#include "platform/GivenOrOwn.h"
#include "platform/MainLoop.h"
#include "platform/Paths.h"

#include <filesystem>

namespace fs = std::filesystem;

// The function-local static gives one instance even when several threads ask first at the same
// time. Its destructor does not run at exit, so callbacks that captured this stay valid until the
// process ends.
KorvaneTVPrivate& KorvaneTVPrivate::sharedInstance()
{
    static KorvaneTVPrivate* instance = new KorvaneTVPrivate(); // never released
    return *instance;
}

KorvaneTVPrivate::KorvaneTVPrivate() : KorvaneTVPrivate(Environment{}) {}

// ownServiceManager_ has to be taken here, because the body then fills in an empty
// environment_.serviceManager and the difference would be lost; httpServerUrl() depends on it.
// self_ wraps this with a deleter that does nothing, so notifications can carry the object as
// sender without owning it.
KorvaneTVPrivate::KorvaneTVPrivate(Environment environment)
    : environment_(std::move(environment)),
      networking_(platform::givenOrOwn(environment_.networking, &KRVNNetworking::instance)),
      ownServiceManager_(!environment_.serviceManager), self_(this, [](void*) {})
{
    if (!environment_.prepareLogger) {
        environment_.prepareLogger = [] { KRVNLogger::instance().prepare(); };
    }
    if (!environment_.loadCapabilities) {
        environment_.loadCapabilities = [] {
            return KRVNRendererCapabilitiesManager::defaultManager().setDefaultDevicesList();
        };
    }
    if (!environment_.serviceManager) {
        // Made on first use, by the start.
        environment_.serviceManager = []() -> KRVNServiceManager& { return KRVNServiceManager::defaultManager(); };
    }
    auto& center = platform::NotificationCenter::defaultCenter();
    // The inner lambda copies publicName, so it stays usable after repostAs goes out of scope; the
    // name must point to text that lives as long as the registration.
    const auto repostAs = [this](const char* publicName) {
        return [this, publicName](const platform::Notification&) { repost(publicName); };
    };
    registrations_.push_back(center.addObserver(KRVNCore::kDidStartNetworkActivityNotification,
                                                repostAs(kDidStartNetworkActivityNotification)));
    registrations_.push_back(center.addObserver(KRVNCore::kDidStopNetworkActivityNotification,
                                                repostAs(kDidStopNetworkActivityNotification)));
    registrations_.push_back(center.addObserver(KRVNMediaRenderer::kDidStopPlayingContent,
                                                [this](const platform::Notification&) {
                                                    KRVNLog(this, "korvaneTVDidStopPlayingContent");
                                                    repost(kDidStopPlayingContentNotification);
                                                }));
    registrations_.push_back(center.addObserver(KRVNLogger::kLogSentNotification,
                                                [this](const platform::Notification&) { logSent(true); }));
    registrations_.push_back(center.addObserver(KRVNLogger::kLogNotSentNotification,
                                                [this](const platform::Notification&) { logSent(false); }));

    // The older default capabilities list, until the start loads the current one.
    const std::string stored =
        KRVNResourceManager::sharedResourceManager().pathForResourceInLibrary("RendererCapabilities", "plist");
    // The error_code overload does not throw. A path that cannot be examined counts as missing, so
    // the embedded list is loaded then too.
    std::error_code error;
    if (!fs::exists(stored, error)) {
        const auto text = KRVNRendererCapabilitiesManager::embeddedDefaultCapabilities();
        KRVNRendererCapabilitiesManager::defaultManager().setDevicesListFromData(
            std::vector<uint8_t>(text.begin(), text.end()));
    }
}

// Each installed object is removed only while it is still the current one, so an instance that
// goes away does not uninstall what another has installed since. The removal matters because the
// drivers and registries hold lambdas that captured this.
KorvaneTVPrivate::~KorvaneTVPrivate()
{
    // The layers below stop asking an instance that goes away (only tests make such).
    if (installedRegistries_ && KRVNDriverRegistries::current() == installedRegistries_) {
        KRVNDriverRegistries::install(nullptr);
    }
    if (installedServices_ && KRVNRendererServices::current() == installedServices_) {
        KRVNRendererServices::install(nullptr);
    }
    if (installedDrivers_ && KRVNFacadeDrivers::current() == installedDrivers_) {
        KRVNFacadeDrivers::install(nullptr);
    }
    // Nor are alerts handed to the delegate it installed, which may go with it.
    if (KRVNAlertDelegate* installed = delegate_.load(); installed && KRVNCommon::alertDelegate() == installed) {
        KRVNCommon::setAlertDelegate(nullptr);
    }
}

KRVNNetworking& KorvaneTVPrivate::networking() const
{
    return networking_();
}

// With the default environment the first call creates the process's manager, which is why queries
// made before the start avoid coming here.
KRVNServiceManager& KorvaneTVPrivate::serviceManager() const
{
    return environment_.serviceManager();
}

// ---------------------------------------------------------------------------------------
// Start

void KorvaneTVPrivate::startWithDelegate(KorvaneTVDelegate* delegate, std::shared_ptr<FeatureProtocol> features)
{
    startWithDelegateDocumentRoot(delegate, "", std::move(features));
}

void KorvaneTVPrivate::startWithDelegateAndName(KorvaneTVDelegate* delegate, const std::string& andName,
                                                std::shared_ptr<FeatureProtocol> features)
{
    // Set first because startWithDelegate runs the service manager's start before it returns, so a
    // name set afterwards would come too late for that start. It also precedes the check for a
    // repeated start, so a second call still changes the name.
    serviceManager().setApplicationName(andName);
    startWithDelegate(delegate, std::move(features));
}

void KorvaneTVPrivate::startWithDelegateChromecastAppID(KorvaneTVDelegate* delegate, const std::string& chromecastAppID,
                                                        std::shared_ptr<FeatureProtocol> features)
{
    serviceManager().setChromecastAppID(chromecastAppID);
    startWithDelegate(delegate, std::move(features));
}

void KorvaneTVPrivate::startWithDelegateRokuChannelID(KorvaneTVDelegate* delegate, const std::string& rokuChannelID,
                                                      std::shared_ptr<FeatureProtocol> features)
{
    serviceManager().setRokuChannelID(rokuChannelID);
    startWithDelegate(delegate, std::move(features));
}

void KorvaneTVPrivate::startWithDelegateDocumentRoot(KorvaneTVDelegate* delegate, const std::string& documentRoot,
                                                     std::shared_ptr<FeatureProtocol> features)
{
    // test_and_set lets exactly one caller through, even when two threads start at once. The
    // delegate, features and document root of a later call are dropped. terminateAllServices()
    // does not clear the flag, so a start after it ends here as well.
    if (started_.test_and_set()) {
        KRVNLog(this, "[KRVN WARNING] Framework started twice!");
        KRVNLog(this, "Framework started twice!");
        return;
    }
    environment_.prepareLogger();
    // The delegate and features are stored before anything is installed, since the installed
    // objects ask for them through callbacks and setStatus below calls the delegate.
    delegate_.store(delegate);
    {
        std::lock_guard lock(fieldsMutex_);
        features_ = std::move(features);
        documentRoot_ = documentRoot;
    }
    KRVNCommon::setAlertDelegate(delegate);
    // The layers below ask the facade through these from now on; the facade reaches the
    // families' drivers through the installed drivers.
    installedDrivers_ = std::make_shared<KRVNInstalledFacadeDrivers>([this] { return this->delegate(); });
    KRVNFacadeDrivers::install(installedDrivers_);
    // The websocket server reads and chooses the current renderer's device through these.
    KRVNFacadeReceiverDevices::install();
    // The lambda asks for the features at each call instead of keeping a copy, and it captures
    // this, so the registry must be uninstalled before the instance is destroyed.
    installedRegistries_ = std::make_shared<KRVNFacadeDriverRegistries>([this] { return this->features(); });
    KRVNDriverRegistries::install(installedRegistries_);
    installedServices_ = std::make_shared<KRVNFacadeRendererServices>();
    KRVNRendererServices::install(installedServices_);
    // Play requests reach the televisions through the playback task.
    KRVNPlaybackTask::registerPlaybackTaskFactory();

    KRVNLog(this, "KorvaneTV iOS SDK starting...");
    KRVNLog(this, "");

    KRVNNetworking& watcher = networking();
    wifiRegistration_ = platform::NotificationCenter::defaultCenter().addObserver(
        KRVNNetworking::kWiFiAvailabilityChangedNotification,
        [this, &watcher](const platform::Notification&) {
            // Read where the change was noticed; stored on the main loop.
            const bool available = watcher.wifiAvailable();
            // The notification arrives on whichever thread posted it. Without a main loop, or when
            // already on the main thread, the change is applied directly; otherwise the value read
            // above is posted, so the handler works with the state at the time of the change and
            // not a later one.
            if (!platform::MainLoop::main() || platform::MainLoop::onMainThread()) {
                wifiAvailabilityChanged(available);
            } else {
                platform::MainLoop::main()->post([this, available] { wifiAvailabilityChanged(available); });
            }
        },
        platform::NotificationCenter::Delivery::PostingThread, &watcher);
    // Started after the observer is registered, so that a change noticed right away is not missed.
    watcher.start();
    // The host gets 8 before the services start and 9 after, both on the caller's thread and
    // before the start call returns. A delegate must therefore be ready for callbacks while it is
    // still inside its own call to start.
    setStatus(8);
    startServices();
}

void KorvaneTVPrivate::startServices()
{
    // Replaces the older list from the constructor before the services start, so devices found by
    // them meet the current capabilities. The result is not checked; the start goes on either way.
    environment_.loadCapabilities();
    serviceManager().start();
    setStatus(9);
}

void KorvaneTVPrivate::terminateAllServices()
{
    // Leaves the status value as it is and sends no status change.
    serviceManager().stop();
}

// ---------------------------------------------------------------------------------------
// Status

void KorvaneTVPrivate::setStatus(int32_t status)
{
    // Stored before anyone is told, so a delegate or observer that calls status() from its
    // callback reads the new value.
    status_.store(status);
    if (KorvaneTVDelegate* host = delegate()) {
        host->korvanetvStatusChanged(status);
    }
    platform::NotificationCenter::defaultCenter().post(platform::Notification{kStatusChangedNotification, self_});
}

// Remembers the status on loss and puts it back on return: with status 9, a loss stores 9 in
// oldStatus_ and reports 7, and the return reports 9 again.
void KorvaneTVPrivate::wifiAvailabilityChanged(bool available)
{
    if (available) {
        setStatus(oldStatus_.load());
    } else {
        oldStatus_.store(status_.load());
        setStatus(7);
    }
}

// ---------------------------------------------------------------------------------------
// Notifications and alerts

void KorvaneTVPrivate::repost(const char* name)
{
    platform::NotificationCenter::defaultCenter().post(platform::Notification{name, self_});
}

// The host gets two chances. If showSDKAlertForType returns true, it has dealt with the alert and
// nothing more happens; an empty answer counts as false. The prepared title and message are then
// handed over if the host says it takes such alerts. Without a delegate the result is dropped.
void KorvaneTVPrivate::logSent(bool sent)
{
    const std::string title = sent ? "KorvaneTV log sent" : "KorvaneTV log file not sent.";
    const std::string message =
        sent ? "Thank you for your cooperation!" : "An error occurred while sending log file. Please try again later.";
    KorvaneTVDelegate* host = delegate();
    if (!host) {
        return;
    }
    if (host->showSDKAlertForType(kLogAlertType).value_or(false)) {
        return;
    }
    if (host->respondsToAlertFromSDK()) {
        host->alertFromSDK(title, message, kLogAlertType);
    }
}

// ---------------------------------------------------------------------------------------
// Fields and service operations

std::shared_ptr<FeatureProtocol> KorvaneTVPrivate::features() const
{
    // Returns a copy of the shared pointer taken under the lock, so the caller can use the
    // features after the lock is released.
    std::lock_guard lock(fieldsMutex_);
    return features_;
}

std::optional<std::string> KorvaneTVPrivate::documentRoot() const
{
    std::lock_guard lock(fieldsMutex_);
    return documentRoot_;
}

std::optional<std::string> KorvaneTVPrivate::preferredDeviceUuid() const
{
    std::lock_guard lock(fieldsMutex_);
    return preferredDeviceUuid_;
}

void KorvaneTVPrivate::setPreferredDeviceUUID(std::string uuid)
{
    std::lock_guard lock(fieldsMutex_);
    preferredDeviceUuid_ = std::move(uuid);
}

std::optional<std::string> KorvaneTVPrivate::httpServerUrl() const
{
    // Asked before the start: the service manager is not made for it.
    if (ownServiceManager_ && !started_.test()) {
        return std::nullopt;
    }
    const auto server = serviceManager().httpServer();
    return server ? server->serverURL() : std::nullopt;
}

void KorvaneTVPrivate::reloadDevices()
{
    // Works on the device list the wrapper keeps, whereas loadDevices() asks the service manager
    // to scan.
    if (const auto wrapper = serviceManager().mediaControllerWrapper()) {
        wrapper->removePlatinumRendererDevicesAndReload(true);
    }
}

void KorvaneTVPrivate::loadDevices()
{
    serviceManager().scanForDevices();
}

void KorvaneTVPrivate::refreshServices()
{
    serviceManager().refresh();
}

void KorvaneTVPrivate::enterBackground()
{
    serviceManager().backgroundMode();
}

void KorvaneTVPrivate::connectToOONSession(const std::string& sessionID)
{
    const auto switches = features();
    // Features are empty until the start, so a call before it ends here and does not reach for
    // drivers that are yet to be installed.
    if (switches && switches->OON_SUPPORT()) {
        KRVNFacadeDrivers::current()->oonConnectToDeviceWithSessionID(sessionID);
    }
}

void KorvaneTVPrivate::playOnSelectedDevice(const std::shared_ptr<KRVNPlayerPresentation>& device) const
{
    if (KorvaneTVDelegate* host = delegate()) {
        host->playOnSelectedDevice(device);
    }
}

// ---------------------------------------------------------------------------------------
// HTTP server

std::string KorvaneTVPrivate::servableDocumentRoot(const std::string& folder)
{
    if (folder.empty()) {
        return folder;
    }
    std::error_code error;
    // Resolves symbolic links and dot segments in the part that exists, so another spelling of a
    // refused folder still compares equal. If that fails, the path is tidied by its text alone.
    fs::path root = fs::weakly_canonical(fs::path(folder), error);
    if (error) {
        root = fs::path(folder).lexically_normal();
    }
    // Home and documents get the same treatment as the folder; comparing a resolved path with an
    // unresolved one would miss a match.
    const auto canonical = [](const fs::path& path) {
        std::error_code ignored;
        const fs::path result = fs::weakly_canonical(path, ignored);
        return ignored ? path.lexically_normal() : result;
    };
    const fs::path home = canonical(platform::Paths::home());
    bool refused = root == root.root_path() || root == canonical(platform::Paths::documentsDir());
    // The home folder and every folder above it.
    for (fs::path above = home; !refused && !above.empty(); above = above.parent_path()) {
        refused = root == above;
        // The parent of the root path is the root path itself, so without this break the loop
        // would not end for an accepted folder.
        if (above == above.root_path()) {
            break;
        }
    }
    if (refused) {
        KRVNLog(KRVNLogClass<KorvaneTVPrivate>(),
                "WARNING: {} is not served as the document root; the server keeps its media folder", folder);
        return std::string();
    }
    return root.string();
}

// Builds a new server from the delegate, features and document root as they are at this moment, so
// it has to run after the start has stored them. A server made later, such as a replacement, picks
// up the same settings. Starting it is left to the caller.
std::shared_ptr<KRVNHTTPServer> KorvaneTVPrivate::makeHTTPServer(std::shared_ptr<KRVNHTTPDeviceDirectory> devices) const
{
    KRVNHTTPServer::Options options;
    options.delegate = delegate();
    options.features = features();
    options.devices = std::move(devices);
    // A missing document root and a refused one both reach the server as an empty string.
    options.documentRoot = servableDocumentRoot(documentRoot().value_or(std::string()));
    return std::make_shared<KRVNHTTPServer>(std::move(options));
}
