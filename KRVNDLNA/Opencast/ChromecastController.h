#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNDLNA/Opencast/OCDefaultMediaReceiverControllerDelegate.h"
#include "KRVNDLNA/Opencast/OCDeviceManagerDelegate.h"
#include "KRVNDLNA/Opencast/OCDeviceScannerListener.h"
#include "KRVNDLNA/Opencast/OCMediaStatus.h"

#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class ChromecastDevice;
class KRVNPlaybackOptions;
class OCDefaultMediaReceiverController;
class OCDevice;
class OCDeviceManager;
class OCDeviceScanner;

// The process's Cast session manager. It keeps the Cast devices that discovery found and
// offers them to the device list; it plays a URL on one device by opening a Cast
// connection, launching our receiver application, joining it and loading the media; it
// forwards pause, seek and stop; and it turns the receiver's media statuses into the
// notifications from which the facade keeps its transport state.
//
// One session at a time: a new connection closes the one it replaces. A connection that
// fails is retried 1 s later, then after 2, 4 … up to 30 s while the device refuses, with
// one failure alert per play request. A play request whose media is neither playing nor
// paused 20 s later (and that is still the latest) ends the session.
//
// Timers run on the main loop; connection events and media statuses arrive on the
// connection's work queue, where the state notification is posted; the device list is
// guarded by its own lock.
class ChromecastController : public OCDeviceManagerDelegate,
                             public OCDeviceScannerListener,
                             public OCDefaultMediaReceiverControllerDelegate,
                             public std::enable_shared_from_this<ChromecastController> {
public:
    static constexpr const char* kStateChangedNotification =
        KRVNNotificationNames::kKRVNChromecastRendererStateChangedNotificationForDeviceAndMedia;
    static constexpr const char* kPlaybackFailureNotification =
        KRVNNotificationNames::kKRVNChromecastRendererPlaybackFailureNotificationForDeviceAndMedia;
    static constexpr const char* kAvailabilityChangedNotification =
        KRVNNotificationNames::kKRVNChromecastRendererAvailabilityChangedNotificationForDeviceAndMedia;
    static constexpr const char* kCurrentDeviceChangedNotification = KRVNNotificationNames::kKRVNCurrentDeviceChangedNotification;
    // Until the service start names ours: the platform's default media receiver.
    static constexpr const char* kDefaultAppID = "CC1AD845";
    static constexpr const char* kClientPackageName = "tv.korvane.tavrimo";

    static constexpr std::chrono::seconds kStepDelay{1};
    static constexpr std::chrono::seconds kWatchdogDelay{20};
    static constexpr std::chrono::seconds kFirstRetryDelay{1};
    static constexpr std::chrono::seconds kLongestRetryDelay{30};

    // The process's controller, made on first use and never released.
    static std::shared_ptr<ChromecastController> sharedInstance();
    // A controller of its own, observing the networking and current-device notifications
    // (sharedInstance() is one of these).
    static std::shared_ptr<ChromecastController> make();
    ~ChromecastController() override;
    ChromecastController(const ChromecastController&) = delete;
    ChromecastController& operator=(const ChromecastController&) = delete;

    std::string appID() const;
    void setAppID(std::string appID);
    // Discovery: accepts devices from now on and starts the scanner; stopping it refuses them.
    void scanChromecastDevices();
    void stopScanningChromecastDevices();
    // Forgets every device and scans again.
    void reloadChromecastDevice();
    bool allowNewDevices() const;

    // Plays the URL on the device: a "mirror:" URL (its query items kept) as the local
    // server's framed CMAF stream, an HLS playlist through the local HLS proxy unless the
    // options force it native, anything else as given. The title is not used.
    void playOnDevice(const std::shared_ptr<ChromecastDevice>& device, const std::string& url,
                      const std::string& title, const std::shared_ptr<KRVNPlaybackOptions>& options);
    // Asks our receiver application to stop, then stops the media.
    void stop();
    // Plays when the media is paused, else pauses.
    void pause();
    void seekToPosition(double seconds);
    // Stops the receiver application and closes the connection.
    void disconnect();
    void sendAppDetails(const std::string& details);

    // The URL and content type a LOAD carries for a requested URL; none when the mirror
    // stream is asked for and the local server has no URL.
    static std::optional<std::pair<std::string, std::string>> mediaForURL(const std::string& url,
                                                                          const KRVNPlaybackOptions* options);
    static bool isHLSURL(const std::string& url);
    static bool isMirrorURL(const std::string& url);

    std::vector<std::shared_ptr<ChromecastDevice>> chromeCastDevices() const;
    int64_t indexOfOCDeviceWithfriendlyName(const std::shared_ptr<OCDevice>& device) const;
    std::shared_ptr<ChromecastDevice> deviceAtIndex(int64_t index) const;
    std::shared_ptr<OCDeviceManager> deviceManager() const;
    std::shared_ptr<const OCMediaStatus> status() const;
    std::string urlToPlay() const;
    // The receiver controller of the current connection; null before the first connection.
    std::shared_ptr<OCDefaultMediaReceiverController> receiverApp() const;

    // OCDeviceScannerListener (the scanner on the main loop; a device's heartbeat elsewhere).
    void deviceDidComeOnline(const std::shared_ptr<OCDevice>& device) override;
    void deviceDidGoOffline(const std::shared_ptr<OCDevice>& device) override;

    // OCDeviceManagerDelegate
    void deviceManagerDidConnect(OCDeviceManager& manager) override;
    void deviceManagerDidFailToConnectWithError(OCDeviceManager& manager, const std::optional<OCError>& error) override;
    void deviceManagerDidDisconnectWithError(OCDeviceManager& manager, const std::optional<OCError>& error) override;

    // OCDefaultMediaReceiverControllerDelegate
    void applicationDidLaunchSuccessfully() override;
    void applicationFailedToLaunchWithError(const nlohmann::json& reason) override;
    void mediaDidLoadSuccessfully(int64_t mediaSessionID) override;
    void mediaReceiverControllerStatusDidUpdate(OCDefaultMediaReceiverController& controller,
                                                const OCMediaReceiverStatus& status) override;
    void mediaReceiverControllerMediaStatusDidUpdate(OCDefaultMediaReceiverController& controller,
                                                     const std::shared_ptr<const OCMediaStatus>& status) override;

    // The user info of the state notification for a media status.
    static nlohmann::json stateUserInfo(const OCMediaStatus& status);

private:
    using Completion = std::function<void()>;

    ChromecastController();
    void continuePlayback(const std::shared_ptr<ChromecastDevice>& device, const std::string& url,
                          const std::shared_ptr<KRVNPlaybackOptions>& options);
    void loadMedia(const std::string& url, const std::shared_ptr<KRVNPlaybackOptions>& options);
    void connectToDevice(const std::shared_ptr<OCDevice>& device, Completion completion, bool startApplication);
    void launchApplication();
    void stopApplication();
    void cleanup(const std::shared_ptr<OCDeviceManager>& manager);
    void clearDeviceList();
    void updateStatus(const std::shared_ptr<const OCMediaStatus>& status);
    void postFailure();
    void reconnect();
    void watchdog(int32_t attempt);
    // Runs the task on the main loop after the delay (at once without a main loop's clock
    // is not possible: without a main loop the task is dropped and logged).
    void afterOnMain(std::chrono::nanoseconds delay, std::function<void()> task);

    std::unique_ptr<OCDeviceScanner> chromecastScanner_;
    platform::NotificationCenter::Registration currentDeviceRegistration_;

    mutable std::mutex devicesMutex_;
    std::vector<std::shared_ptr<ChromecastDevice>> chromeCastDevices_;

    // The session; never held while calling into the connection or the receiver controller.
    mutable std::mutex mutex_;
    std::string appID_ = kDefaultAppID;
    bool allowNewDevices_ = false;
    int32_t playbackAttempt_ = 0;
    int32_t alertedAttempt_ = -1;
    bool disconnectReceived_ = false;
    platform::MainLoop::TimerId reconnectTimer_ = 0;
    std::chrono::seconds retryDelay_ = kFirstRetryDelay;
    bool shouldStartApplication_ = false;
    Completion completion_;
    std::shared_ptr<OCDeviceManager> deviceManager_;
    std::shared_ptr<OCDevice> device_;
    std::shared_ptr<const OCMediaStatus> status_;
    std::shared_ptr<OCDefaultMediaReceiverController> receiverApp_;
    std::string urlToPlay_;
};
