/*
 * Finds Cast devices, keeps the list of them and runs one playback session at a time. The
 * scanner's reports fill the list; playOnDevice then connects through an OCDeviceManager, whose
 * reports lead on to the receiver channel, the application launch and finally the stored
 * completion, which loads the media. Session state is guarded by mutex_ and the device list by
 * devicesMutex_; calls to managers, receivers and observers are made after the lock is released,
 * on shared pointers copied under it. Reports from a manager that is no longer deviceManager_ are
 * ignored, and lost connections are retried with growing delays.
 */
#include "KRVNDLNA/Opencast/ChromecastController.h"
#include "platform/AsciiText.h"
#include "platform/JsonText.h"

#include "KRVNDLNA/Opencast/ChromecastDevice.h"
#include "KRVNDLNA/Opencast/OCDefaultMediaReceiverController.h"
#include "KRVNDLNA/Opencast/OCDevice.h"
#include "KRVNDLNA/Opencast/OCDeviceManager.h"
#include "KRVNDLNA/Opencast/OCDeviceScanner.h"
#include "KRVNDLNA/Opencast/OCNamespaces.h"
#include "KRVNDLNA/renderer/KRVNPlaybackOptions.h"
#include "KRVNDLNA/renderer/KRVNRendererServices.h"
#include "KRVNDLNA/server/HLSm3u8Proxy.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNCommon/KRVNNotifications.h"

#include <algorithm>
#include <cctype>

namespace {

// Forwards the scanner's reports to the controller without keeping it alive.
class ScannerForwarder : public OCDeviceScannerListener {
public:
    explicit ScannerForwarder(std::weak_ptr<ChromecastController> controller)
        : controller_(std::move(controller))
    {
    }
    void deviceDidComeOnline(const std::shared_ptr<OCDevice>& device) override
    {
        // Locking holds the controller for the length of the call; once its last owner is gone,
        // the report is dropped.
        if (const auto controller = controller_.lock()) {
            controller->deviceDidComeOnline(device);
        }
    }
    void deviceDidGoOffline(const std::shared_ptr<OCDevice>& device) override
    {
        if (const auto controller = controller_.lock()) {
            controller->deviceDidGoOffline(device);
        }
    }

private:
    std::weak_ptr<ChromecastController> controller_;
};

KRVNLogSender logSender()
{
    return KRVNLogClass<ChromecastController>();
}

} // namespace

std::shared_ptr<ChromecastController> ChromecastController::sharedInstance()
{
    // Threads still running at exit copy it: it must outlive them.
    static const auto* instance = new std::shared_ptr<ChromecastController>(make()); // never released
    return *instance;
}

// Finishes the set-up outside the constructor, because weak references to the controller exist
// only once a shared_ptr owns it.
std::shared_ptr<ChromecastController> ChromecastController::make()
{
    std::shared_ptr<ChromecastController> controller(new ChromecastController());
    // The callbacks below hold only this weak reference. A strong one, kept by the scanner that
    // the controller itself owns, would form a cycle and the destructor would never run.
    const std::weak_ptr<ChromecastController> weak = controller;
    controller->chromecastScanner_->addListener(std::make_shared<ScannerForwarder>(weak));
    const auto reload = [weak](const platform::Notification&) {
        if (const auto controller = weak.lock()) {
            controller->reloadChromecastDevice();
        }
    };
    // The raw pointer serves as the observer's identity; the destructor unregisters with the same
    // one.
    KRVNNotifications::RegisterObserver(controller.get(), KRVNNetworking::kWiFiAvailabilityChangedNotification, reload);
    KRVNNotifications::RegisterObserver(controller.get(), KRVNNetworking::kWiFiIPAddressChangedNotification, reload);
    controller->currentDeviceRegistration_ = platform::NotificationCenter::defaultCenter().addObserver(
        kCurrentDeviceChangedNotification, [weak](const platform::Notification&) {
            if (const auto controller = weak.lock()) {
                controller->disconnect();
            }
        });
    return controller;
}

ChromecastController::ChromecastController()
    : chromecastScanner_(std::make_unique<OCDeviceScanner>())
{
}

ChromecastController::~ChromecastController()
{
    KRVNNotifications::UnregisterObserver(this);
    chromecastScanner_->stopScan();
    std::shared_ptr<OCDeviceManager> manager;
    {
        // The manager is moved out under the lock and stopped outside it, so that stopping cannot
        // wait on a thread that needs mutex_.
        std::lock_guard lock(mutex_);
        manager = std::move(deviceManager_);
    }
    if (manager) {
        // The delegate goes first, so that stopping is not reported to a controller that is being
        // destroyed.
        manager->setDelegate({});
        manager->stopAll();
    }
}

// ---------------------------------------------------------------------------------------
// Configuration and discovery

std::string ChromecastController::appID() const
{
    std::lock_guard lock(mutex_);
    return appID_;
}

void ChromecastController::setAppID(std::string appID)
{
    std::lock_guard lock(mutex_);
    appID_ = std::move(appID);
}

bool ChromecastController::allowNewDevices() const
{
    std::lock_guard lock(mutex_);
    return allowNewDevices_;
}

void ChromecastController::scanChromecastDevices()
{
    {
        // The flag is raised before the scan starts; otherwise deviceDidComeOnline would turn away
        // a device found at once.
        std::lock_guard lock(mutex_);
        allowNewDevices_ = true;
    }
    chromecastScanner_->startScan();
}

void ChromecastController::stopScanningChromecastDevices()
{
    {
        // The flag is lowered first, so a device still reported while the scan winds down is
        // refused.
        std::lock_guard lock(mutex_);
        allowNewDevices_ = false;
    }
    chromecastScanner_->stopScan();
}

void ChromecastController::reloadChromecastDevice()
{
    // The list has to be emptied for the new scan to count: deviceDidComeOnline takes a device
    // that is still listed for a repeat and returns before it fetches the details and adds the
    // renderer.
    clearDeviceList();
    stopScanningChromecastDevices();
    scanChromecastDevices();
}

// Lists a device that is not known yet, then asks it for its player details. Only when these
// arrive is it offered as a renderer, so a device that cannot be reached stays in the list here
// without being offered.
void ChromecastController::deviceDidComeOnline(const std::shared_ptr<OCDevice>& ocDevice)
{
    if (!ocDevice) {
        return;
    }
    if (!allowNewDevices()) {
        KRVNLog(logSender(), "New Chromecast device detected but we are no longer accepting any new devices so this one "
                             "is ignored");
        return;
    }
    const auto device = ChromecastDevice::initWithDevice(ocDevice, weak_from_this());
    {
        std::lock_guard lock(devicesMutex_);
        // A service reported again (every new browse resolves it anew) keeps the device
        // listed for it: a new one would replace it in the device list and end its session.
        const auto same = std::find_if(chromeCastDevices_.begin(), chromeCastDevices_.end(), [&](const auto& listed) {
            const auto& record = listed->gckDevice();
            // Name, address and port must all agree. A device that returns under another address
            // therefore counts as new and gets its own entry.
            return record && record->friendlyName() == ocDevice->friendlyName() &&
                   record->ipAddress() == ocDevice->ipAddress() && record->servicePort() == ocDevice->servicePort();
        });
        if (same != chromeCastDevices_.end()) {
            KRVNLog(logSender(), "Cast device \"{}\" at {}:{} is listed already", ocDevice->friendlyName(),
                    ocDevice->ipAddress(), ocDevice->servicePort());
            return;
        }
        chromeCastDevices_.push_back(device);
    }
    // Without an address there is nothing to connect to, so the device is listed but its details
    // are not fetched.
    if (ocDevice->ipAddress().empty()) {
        return;
    }
    device->fetchPlayerDetails([](const std::shared_ptr<ChromecastDevice>& found, bool failed) {
        if (failed) {
            KRVNLog(logSender(), "We could not connect to a device we found earlier");
            return;
        }
        // The controller wrapper is changed on the main loop only, and this callback may arrive on
        // another thread. The wrapper is looked up when the task runs, so one that has gone by
        // then is simply skipped.
        platform::MainLoop::runOnMain([found] {
            if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) {
                wrapper->addMediaRenderer(found);
            }
        });
    });
}

void ChromecastController::deviceDidGoOffline(const std::shared_ptr<OCDevice>& ocDevice)
{
    if (!ocDevice) {
        return;
    }
    // The device list and the controller wrapper change on the main loop.
    if (platform::MainLoop::main() && !platform::MainLoop::onMainThread()) {
        // Posts this same method to the main loop, where the check above lets it through. Without
        // a main loop the work is done on the calling thread.
        platform::MainLoop::main()->post([weak = weak_from_this(), ocDevice] {
            if (const auto controller = weak.lock()) {
                controller->deviceDidGoOffline(ocDevice);
            }
        });
        return;
    }
    // The report may carry another OCDevice object than the listed one, so the entry is looked up
    // by friendly name; index -1 gives a null device.
    const auto device = deviceAtIndex(indexOfOCDeviceWithfriendlyName(ocDevice));
    if (device) {
        device->stopHeartBeat();
        if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) {
            wrapper->removeDeviceWithUUID(device->uuid());
        }
        std::lock_guard lock(devicesMutex_);
        // Erased by identity and not by the index found above, which may have shifted since the
        // lock was released.
        std::erase(chromeCastDevices_, device);
    }
    // Posted even when the device was not in the list, so observers must not take it as proof of a
    // removal.
    afterOnMain(kStepDelay, [] {
        platform::NotificationCenter::defaultCenter().post(kAvailabilityChangedNotification);
    });
}

void ChromecastController::clearDeviceList()
{
    std::vector<std::shared_ptr<ChromecastDevice>> devices;
    {
        std::lock_guard lock(devicesMutex_);
        // Works on a copy, so that heartbeats are stopped and renderers removed without
        // devicesMutex_ held.
        devices = chromeCastDevices_;
    }
    const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper();
    for (const auto& device : devices) {
        device->stopHeartBeat();
        if (wrapper) {
            platform::MainLoop::runOnMain([wrapper, uuid = device->uuid()] { wrapper->removeDeviceWithUUID(uuid); });
        }
    }
    std::lock_guard lock(devicesMutex_);
    chromeCastDevices_.clear();
}

// Returns a snapshot: the caller can go through it without a lock, but devices may come and go
// meanwhile.
std::vector<std::shared_ptr<ChromecastDevice>> ChromecastController::chromeCastDevices() const
{
    std::lock_guard lock(devicesMutex_);
    return chromeCastDevices_;
}

// Gives the first entry with the same friendly name, comparing neither address nor port, or -1 for
// a null device or no match.
int64_t ChromecastController::indexOfOCDeviceWithfriendlyName(const std::shared_ptr<OCDevice>& device) const
{
    if (!device) {
        return -1;
    }
    const std::string name = device->friendlyName();
    std::lock_guard lock(devicesMutex_);
    for (size_t i = 0; i < chromeCastDevices_.size(); ++i) {
        const auto& listed = chromeCastDevices_[i]->gckDevice();
        if (listed && listed->friendlyName() == name) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

std::shared_ptr<ChromecastDevice> ChromecastController::deviceAtIndex(int64_t index) const
{
    std::lock_guard lock(devicesMutex_);
    // The index was found under an earlier lock and the list may have shrunk since, so the range
    // is checked under the same lock as the access. -1 gives null, which lets a failed search be
    // passed straight in.
    if (index < 0 || index >= static_cast<int64_t>(chromeCastDevices_.size())) {
        return nullptr;
    }
    return chromeCastDevices_[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------------------------------
// Playing

bool ChromecastController::isHLSURL(const std::string& url)
{
    // Finds the text anywhere in the URL, its query included, and only in lower case.
    return url.find("m3u8") != std::string::npos;
}

bool ChromecastController::isMirrorURL(const std::string& url)
{
    const auto colon = url.find(':');
    // Only the part before the first colon is compared, in any case, so "Mirror:x" counts and a
    // URL without a colon does not.
    return colon != std::string::npos && platform::AsciiText::lowered(url.substr(0, colon)) == "mirror";
}

// Returns the URL to send to the device and its content type. The result is empty when the URL has
// to go through the local server and there is none.
std::optional<std::pair<std::string, std::string>> ChromecastController::mediaForURL(const std::string& url,
                                                                                     const KRVNPlaybackOptions* options)
{
    // The forced type replaces the default only; an HLS or mirror URL sets its own type below and
    // overrides it.
    std::string contentType = options && options->forcedContentType() ? *options->forcedContentType() : "video/mp4";
    std::string mediaURL = url;
    if (isHLSURL(url)) {
        contentType = "application/vnd.apple.mpegurl";
        // Unless the options ask for native HLS, the device gets a local proxy URL in place of the
        // playlist's own.
        if (!(options && options->forceNativeHLS())) {
            const auto wrapped = HLSm3u8Proxy::encodeToLocalURL(url, true);
            if (!wrapped) {
                KRVNLog(logSender(), "ERROR: no local server to proxy the HLS playlist {}", url);
                return std::nullopt;
            }
            mediaURL = *wrapped;
        }
    }
    // Checked last, so it replaces whatever URL and type were chosen above.
    if (isMirrorURL(url)) {
        const auto server = KRVNRendererServices::current()->httpServerURL();
        if (!server) {
            return std::nullopt;
        }
        const auto question = url.find('?');
        std::string query = question == std::string::npos ? "" : url.substr(question + 1);
        // Cuts off a fragment, or keeps the whole query if there is none. "mirror:x?a=1#f" ends as
        // "/spiegel?a=1&chunked=true" after the server URL, and a URL without a query as
        // "/spiegel?chunked=true".
        query = query.substr(0, query.find('#'));
        mediaURL = *server + "/spiegel?" + (query.empty() ? "" : query + "&") + "chunked=true";
        contentType = "video/mp4";
    }
    return std::make_pair(mediaURL, contentType);
}

// Starts one playback attempt and sets a deadline for it. Each attempt has its own number, by
// which the watchdog later sees whether it is still the current one.
void ChromecastController::playOnDevice(const std::shared_ptr<ChromecastDevice>& device, const std::string& url,
                                        const std::string& title, const std::shared_ptr<KRVNPlaybackOptions>& options)
{
    (void)title;
    if (!device) {
        return;
    }
    int32_t attempt = 0;
    {
        std::lock_guard lock(mutex_);
        attempt = ++playbackAttempt_;
        // A new request starts again from the shortest delay, whatever earlier failures had raised
        // it to.
        retryDelay_ = kFirstRetryDelay;
    }
    continuePlayback(device, url, options);
    afterOnMain(kWatchdogDelay, [weak = weak_from_this(), attempt] {
        if (const auto controller = weak.lock()) {
            controller->watchdog(attempt);
        }
    });
}

void ChromecastController::continuePlayback(const std::shared_ptr<ChromecastDevice>& device, const std::string& url,
                                            const std::shared_ptr<KRVNPlaybackOptions>& options)
{
    std::shared_ptr<OCDeviceManager> manager;
    const auto target = device->gckDevice();
    {
        std::lock_guard lock(mutex_);
        // Both fields are needed on either way forward: loadMedia returns when device_ is null,
        // and deviceManagerDidConnect launches the application only when urlToPlay_ is not empty.
        urlToPlay_ = url;
        device_ = target;
        manager = deviceManager_;
    }
    // A connection up to this very device takes the LOAD at once.
    if (manager && manager->connected() && manager->device() == target) {
        loadMedia(url, options);
        return;
    }
    // Otherwise the load waits as the completion. It runs after the connection is up and the
    // receiver application has launched, since there is no channel to send it on before that.
    connectToDevice(target,
                    [weak = weak_from_this(), url, options] {
                        if (const auto controller = weak.lock()) {
                            controller->loadMedia(url, options);
                        }
                    },
                    true);
}

void ChromecastController::loadMedia(const std::string& url, const std::shared_ptr<KRVNPlaybackOptions>& options)
{
    std::shared_ptr<OCDefaultMediaReceiverController> receiver;
    {
        std::lock_guard lock(mutex_);
        if (!device_) {
            return;
        }
        receiver = receiverApp_;
    }
    // Done after the lock is released, because building the URL calls into the proxy and the
    // server. With no receiver yet, the media is logged but nothing is sent.
    const auto media = mediaForURL(url, options.get());
    if (!media) {
        KRVNLog(logSender(), "ERROR: nothing to load for {}", url);
        return;
    }
    KRVNLog(logSender(), "Chromecast content-type = {} mediaURL : {}", media->second, media->first);
    if (receiver) {
        receiver->loadMediaFromURL(media->first, media->second, true);
    }
}

// Replaces the current connection with a new one. The completion is kept for later: it runs once
// the application has launched or, without startApplication, as soon as the connection is up.
void ChromecastController::connectToDevice(const std::shared_ptr<OCDevice>& device, Completion completion,
                                           bool startApplication)
{
    if (!device) {
        return;
    }
    const auto manager = OCDeviceManager::initWithDevice(device, kClientPackageName);
    manager->setDelegate(std::static_pointer_cast<OCDeviceManagerDelegate>(shared_from_this()));
    std::shared_ptr<OCDeviceManager> replaced;
    {
        std::lock_guard lock(mutex_);
        shouldStartApplication_ = startApplication;
        completion_ = std::move(completion);
        // The flag, the completion and the manager change under one lock, so that a connection
        // report never sees the new manager with the old completion.
        replaced = std::exchange(deviceManager_, manager);
    }
    // The connection replaced goes: it reports nothing more.
    if (replaced) {
        replaced->setDelegate({});
        replaced->stopAll();
    }
    KRVNLog(logSender(), "Connecting to Cast device {}:{}", device->ipAddress(), device->servicePort());
    // Connecting comes last. The delegate methods drop reports from a manager that is not in
    // deviceManager_, so a report that came before the exchange would be lost and the session
    // would stall.
    manager->connect();
}

// Asks the current connection to launch the application set by setAppID. Nothing happens before a
// device has been chosen; the outcome arrives in applicationDidLaunchSuccessfully or
// applicationFailedToLaunchWithError.
void ChromecastController::launchApplication()
{
    std::shared_ptr<OCDeviceManager> manager;
    std::string appID;
    {
        std::lock_guard lock(mutex_);
        if (!device_) {
            return;
        }
        // The copied pointer keeps the manager alive for the call below, even if another thread
        // replaces it after the lock is released.
        manager = deviceManager_;
        appID = appID_;
    }
    if (manager) {
        manager->launchApplication(appID);
    }
}

void ChromecastController::stopApplication()
{
    std::shared_ptr<OCDeviceManager> manager;
    {
        std::lock_guard lock(mutex_);
        if (!device_) {
            return;
        }
        manager = deviceManager_;
    }
    if (manager) {
        manager->stopApplication();
    }
}

std::shared_ptr<OCDefaultMediaReceiverController> ChromecastController::receiverApp() const
{
    std::lock_guard lock(mutex_);
    return receiverApp_;
}

// Stops the media through the receiver channel and leaves the connection open; disconnect is what
// ends the session.
void ChromecastController::stop()
{
    if (const auto receiver = receiverApp()) {
        receiver->stop();
    }
}

// Works as a toggle: a paused player resumes, and any other state, or no status yet, sends a
// pause.
void ChromecastController::pause()
{
    const auto receiver = receiverApp();
    if (!receiver) {
        return;
    }
    const auto status = receiver->mediaStatus();
    if (status && status->playerState() == OCMediaStatus::kPlayerStatePaused) {
        receiver->play();
    } else {
        receiver->pause();
    }
}

void ChromecastController::seekToPosition(double seconds)
{
    if (const auto receiver = receiverApp()) {
        receiver->seekToPosition(seconds);
    }
}

void ChromecastController::sendAppDetails(const std::string& details)
{
    if (const auto receiver = receiverApp()) {
        receiver->sendAppDetails(details);
    }
}

// Ends the session on request. deviceManager_ is not cleared here; that is left to cleanup, which
// deviceManagerDidDisconnectWithError schedules once the manager reports the end.
void ChromecastController::disconnect()
{
    KRVNLog(logSender(), "{}", "-[ChromecastController disconnect]");
    std::shared_ptr<OCDeviceManager> manager;
    platform::MainLoop::TimerId reconnect = 0;
    {
        std::lock_guard lock(mutex_);
        manager = deviceManager_;
        // Taking the id and setting it to 0, which stands for no timer, in one step under the lock
        // means two callers cannot cancel the same timer.
        reconnect = std::exchange(reconnectTimer_, 0);
        disconnectReceived_ = false;
    }
    // A reconnection still pending would open the session again.
    if (reconnect && platform::MainLoop::main()) {
        platform::MainLoop::main()->cancelTimer(reconnect);
    }
    if (manager) {
        // The application is stopped first, because the request has to travel over the connection
        // that the next line ends. stopApplication takes mutex_ itself, so it must be called with
        // the lock released.
        stopApplication();
        manager->disconnect();
    }
}

// Drops a connection, provided it is still the current one. It is called late, from timers, so the
// caller passes the manager it meant and the comparison decides.
void ChromecastController::cleanup(const std::shared_ptr<OCDeviceManager>& manager)
{
    std::shared_ptr<OCDeviceManager> dropped;
    {
        std::lock_guard lock(mutex_);
        // Only the connection it was meant for: a session opened meanwhile stays.
        if (!manager || deviceManager_ != manager) {
            return;
        }
        dropped = std::move(deviceManager_);
    }
    // With the delegate removed first, the stop is not reported back as a lost connection.
    dropped->setDelegate({});
    dropped->stopAll();
}

void ChromecastController::watchdog(int32_t attempt)
{
    OCMediaStatus::PlayerState state = OCMediaStatus::kPlayerStateUnknown;
    {
        std::lock_guard lock(mutex_);
        // A newer playOnDevice has raised the number and set its own watchdog, so this one must
        // not end that session.
        if (playbackAttempt_ != attempt) {
            return;
        }
        state = status_ ? status_->playerState() : OCMediaStatus::kPlayerStateUnknown;
    }
    // A paused player counts as started. Any other state at the deadline, or no status at all,
    // ends the session.
    if (state == OCMediaStatus::kPlayerStatePlaying || state == OCMediaStatus::kPlayerStatePaused) {
        return;
    }
    KRVNLog(logSender(), "ERROR: the Cast device did not start playing within {} s; the session ends",
            kWatchdogDelay.count());
    // Stop goes through the receiver channel and so has to come before the connection is closed.
    stop();
    disconnect();
}

// ---------------------------------------------------------------------------------------
// Connection reports (on the connection's work queue, disconnection on the caller's thread)

void ChromecastController::deviceManagerDidConnect(OCDeviceManager& manager)
{
    bool start = false;
    Completion completion;
    std::string appID;
    {
        std::lock_guard lock(mutex_);
        // A late report from a connection that has been replaced must not touch the new session.
        if (deviceManager_.get() != &manager) {
            return;
        }
        // A connection that came up ends the run of failures, so the next loss is retried after
        // the shortest delay again.
        retryDelay_ = kFirstRetryDelay;
        start = shouldStartApplication_;
        // Copied and not moved, because applicationDidLaunchSuccessfully reads it again after the
        // launch.
        completion = completion_;
        appID = appID_;
    }
    // Each connection gets its own receiver controller, since the channel belongs to the manager
    // it is added to.
    const auto receiver = OCDefaultMediaReceiverController::initWithNamespace(OCNamespaces::kReceiver);
    receiver->setChromecastAppID(appID);
    receiver->setDelegate(std::static_pointer_cast<OCDefaultMediaReceiverControllerDelegate>(shared_from_this()));
    {
        std::lock_guard lock(mutex_);
        // Stored before addChannel, so that the first media status already comes from the
        // controller that mediaReceiverControllerMediaStatusDidUpdate compares with.
        receiverApp_ = receiver;
    }
    // The launch is timed before the channel is added, so that whoever sees the channel
    // knows the launch is on its way.
    if (start) {
        afterOnMain(kStepDelay, [weak = weak_from_this()] {
            const auto controller = weak.lock();
            // Checked when the timer fires, so a launch happens only if there is something to play
            // by then.
            if (controller && !controller->urlToPlay().empty()) {
                controller->launchApplication();
            }
        });
    }
    manager.addChannel(receiver);
    // Without a launch there is no launch report to run the completion, so it runs here. When a
    // launch is due it must wait, or the media would be loaded before the application is up.
    if (!start && completion) {
        completion();
    }
}

// Handles a connection that failed or was ended by the device: it schedules one reconnection and
// tells observers once per playback attempt. If the retry fails too, the report comes back here
// with a longer delay.
void ChromecastController::deviceManagerDidFailToConnectWithError(OCDeviceManager& manager,
                                                                   const std::optional<OCError>& error)
{
    bool alert = false;
    bool schedule = false;
    std::chrono::seconds delay{0};
    {
        std::lock_guard lock(mutex_);
        if (deviceManager_.get() != &manager) {
            return;
        }
        // Later failures of the same attempt, as from repeated retries, find the number already
        // recorded and raise no second alert.
        alert = alertedAttempt_ != playbackAttempt_;
        alertedAttempt_ = playbackAttempt_;
        // The flag stands for a reconnection already waiting. A second report before it runs
        // therefore neither adds a timer nor doubles the delay.
        schedule = !disconnectReceived_;
        if (schedule) {
            disconnectReceived_ = true;
            delay = retryDelay_;
            // The delay is used before it is doubled: starting from d, the waits are d, 2d, 4d and
            // so on, up to kLongestRetryDelay.
            retryDelay_ = std::min(retryDelay_ * 2, kLongestRetryDelay);
        }
    }
    auto* loop = platform::MainLoop::main();
    if (schedule && loop) {
        const auto timer = loop->postAfter(delay, [weak = weak_from_this()] {
            if (const auto controller = weak.lock()) {
                controller->reconnect();
            }
        });
        std::lock_guard lock(mutex_);
        // The lock was released while the timer was set, so reconnect may already have run and
        // cleared the flag. Storing the id then would leave a spent timer for disconnect to
        // cancel.
        if (disconnectReceived_) {
            reconnectTimer_ = timer;
        }
    }
    KRVNLog(logSender(), "ERROR: the Cast connection failed ({}){}", error ? error->description : "ended by the device",
            schedule ? fmt::format("; connecting again in {} s", delay.count()) : "");
    if (alert) {
        postFailure();
    }
}

// Runs when the retry timer fires: it drops the failed connection and opens a new one to the same
// device.
void ChromecastController::reconnect()
{
    std::shared_ptr<OCDeviceManager> manager;
    std::shared_ptr<OCDevice> device;
    {
        std::lock_guard lock(mutex_);
        // Cleared before connecting, so that a failure of the new connection can schedule the next
        // retry.
        disconnectReceived_ = false;
        reconnectTimer_ = 0;
        manager = deviceManager_;
        device = device_;
    }
    // The failed manager goes first, and only if it is still current. cleanup and connectToDevice
    // take mutex_ themselves, so the lock above must have ended.
    cleanup(manager);
    if (!device) {
        return;
    }
    // The new media channel adopts the last status and asks for the current one.
    connectToDevice(device,
                    [weak = weak_from_this()] {
                        if (const auto controller = weak.lock()) {
                            if (const auto receiver = controller->receiverApp()) {
                                receiver->requestMediaStatus(controller->status());
                            }
                        }
                    },
                    true);
}

// Handles the end of an established connection. No retry is scheduled here, unlike after a failed
// connection; observers hear of a failure only when there was an error.
void ChromecastController::deviceManagerDidDisconnectWithError(OCDeviceManager& manager,
                                                                const std::optional<OCError>& error)
{
    std::shared_ptr<OCDeviceManager> ended;
    {
        std::lock_guard lock(mutex_);
        if (deviceManager_.get() != &manager) {
            return;
        }
        // The shared pointer is carried into the timer below, where cleanup compares it with the
        // manager that is current by then.
        ended = deviceManager_;
    }
    if (error) {
        postFailure();
    }
    // The manager is making this call itself, so taking it down waits for a later turn of the main
    // loop instead of happening inside its own report.
    afterOnMain(kStepDelay, [weak = weak_from_this(), ended] {
        if (const auto controller = weak.lock()) {
            controller->cleanup(ended);
        }
    });
    // Posted without user info, unlike in updateStatus, so observers must be ready for a state
    // change that carries no player state.
    platform::NotificationCenter::defaultCenter().post(kStateChangedNotification);
}

// Posts the same reason and alert texts for a connection that failed and for one that ended with
// an error.
void ChromecastController::postFailure()
{
    platform::NotificationCenter::defaultCenter().post(kPlaybackFailureNotification,
                                                       {{"KRVNChromecastFailureReasonKey", 2},
                                                        {"KRVNChromecastFailureAlertHeader", "Playback Error"},
                                                        {"KRVNChromecastFailureAlertMessage", "Failed to load requested item"}});
}

// ---------------------------------------------------------------------------------------
// Receiver controller reports (on the connection's work queue)

void ChromecastController::applicationDidLaunchSuccessfully()
{
    afterOnMain(kStepDelay, [weak = weak_from_this()] {
        const auto controller = weak.lock();
        if (!controller) {
            return;
        }
        Completion completion;
        {
            std::lock_guard lock(controller->mutex_);
            // Read when the timer fires, not when the launch is reported, so a completion set in
            // between is the one that runs. It is copied and called outside the lock because it
            // leads to loadMedia, which takes mutex_.
            completion = controller->completion_;
        }
        if (completion) {
            completion();
        }
    });
}

void ChromecastController::applicationFailedToLaunchWithError(const nlohmann::json& reason)
{
    KRVNLog(logSender(), "ERROR: the Cast device could not launch the receiver application: {}",
            platform::JsonText::dump(reason));
}

void ChromecastController::mediaDidLoadSuccessfully(int64_t mediaSessionID)
{
    KRVNLog(logSender(), "The Cast device loaded the media (session {})", mediaSessionID);
}

void ChromecastController::mediaReceiverControllerStatusDidUpdate(OCDefaultMediaReceiverController& controller,
                                                                   const OCMediaReceiverStatus& status)
{
    (void)controller;
    (void)status;
}

void ChromecastController::mediaReceiverControllerMediaStatusDidUpdate(
    OCDefaultMediaReceiverController& controller, const std::shared_ptr<const OCMediaStatus>& status)
{
    // A receiver from an earlier connection may still report; its status would overwrite that of
    // the current session.
    if (receiverApp().get() != &controller) {
        return;
    }
    updateStatus(status);
}

void ChromecastController::updateStatus(const std::shared_ptr<const OCMediaStatus>& status)
{
    {
        std::lock_guard lock(mutex_);
        // A null status is stored as well, and the watchdog then reads it as unknown; only a real
        // status is announced below. The lock ends before posting, so an observer can call
        // status() from its handler.
        status_ = status;
    }
    if (status) {
        platform::NotificationCenter::defaultCenter().post(kStateChangedNotification, stateUserInfo(*status));
    }
}

nlohmann::json ChromecastController::stateUserInfo(const OCMediaStatus& status)
{
    nlohmann::json info = {{"KRVNChromecastRendererState",
                            {{"playerState", OCMediaStatus::numberOf(status.playerState())},
                             {"idleReason", status.idleReason()},
                             {"streamPosition", status.streamPosition()},
                             {"mediaSessionId", status.mediaSessionID()}}}};
    // Missing media information counts as a duration of 0. The duration key is then left out, so
    // observers must check for it before reading.
    const double duration = status.mediaInformation() ? status.mediaInformation()->streamDuration() : 0;
    if (duration > 0) {
        info["KRVNChromecastCurrentMediaDuration"] = duration;
    }
    return info;
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<OCDeviceManager> ChromecastController::deviceManager() const
{
    std::lock_guard lock(mutex_);
    return deviceManager_;
}

std::shared_ptr<const OCMediaStatus> ChromecastController::status() const
{
    std::lock_guard lock(mutex_);
    return status_;
}

std::string ChromecastController::urlToPlay() const
{
    std::lock_guard lock(mutex_);
    return urlToPlay_;
}

// Runs the task on the main loop after the delay. Without a main loop the task is dropped with a
// log line, so a caller cannot count on it running. Tasks hold the controller weakly, or not at
// all, so a pending timer does not keep it alive.
void ChromecastController::afterOnMain(std::chrono::nanoseconds delay, std::function<void()> task)
{
    if (auto* loop = platform::MainLoop::main()) {
        loop->postAfter(delay, std::move(task));
        return;
    }
    KRVNLog(logSender(), "ERROR: no main loop to run a Cast timer on");
}
