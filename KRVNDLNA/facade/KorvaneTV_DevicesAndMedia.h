#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNCommon/KRVNNotificationObserver.h"
#include "KRVNDLNA/Opencast/ChromecastController.h"
#include "KRVNDLNA/Opencast/OCMediaStatus.h"
#include "KRVNDLNA/facade/KRVNDeviceTransportState.h"
#include "KRVNDLNA/facade/KorvaneTVDeviceLayer.h"

#include "platform/NotificationCenter.h"
#include "platform/Observable.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KorvaneTVPrivate;
class KRVNFacadeDrivers;
class KRVNMediaControllerWrapper;
class KRVNMediaRenderer;
class KRVNMoviePlayerObserver;
class KRVNPlaybackOptions;
class KRVNRendererDevice;
class KRVNServiceManager;

// The facade through which the host lists the televisions found and asks for playback on
// them, and the one place where it reads what the selected television does.
//
// Requests go to the component that drives the device's kind: the controller wrapper and
// its current renderer, or the Cast, Roku, Samsung and LG drivers; every play request
// ends in the movie player observer's one-item playlist.
//
// The observable state folds the renderer's polled state, the Cast controller's media
// status and the Roku and websocket receivers' reports. Every value is stored, and its
// observers called, on the main loop, whatever thread the report came on; get() may be
// called from any thread.
class KorvaneTV_DevicesAndMedia : public KorvaneTVDeviceLayer, public KRVNNotificationObserver {
public:
    using RendererDevice = std::shared_ptr<KRVNRendererDevice>;
    using Options = std::shared_ptr<KRVNPlaybackOptions>;

    // Notifications of the receivers' drivers (default centre; user info as named).
    static constexpr const char* kChromecastStateChangedNotification = ChromecastController::kStateChangedNotification;
    static constexpr const char* kChromecastAvailabilityChangedNotification =
        ChromecastController::kAvailabilityChangedNotification;
    static constexpr const char* kChromecastPlaybackFailureNotification =
        ChromecastController::kPlaybackFailureNotification;
    static constexpr const char* kRokuProgressNotification = KRVNNotificationNames::kKRVNRokuMediaPlaybackProgressNotificationForDeviceAndMedia;
    static constexpr const char* kLGProgressNotification = KRVNNotificationNames::kKRVNLGTVWSMediaPlaybackProgressNotificationForDeviceAndMedia;
    static constexpr const char* kWSProgressNotification = KRVNNotificationNames::kKRVNWSMediaPlaybackProgressNotificationForDeviceAndMedia;
    static constexpr const char* kLocalDeviceUUID = "iOS";

    // What the facade works with; what is left empty is the process's own.
    struct Environment {
        std::shared_ptr<KRVNMediaControllerWrapper> wrapper;
        std::shared_ptr<KRVNFacadeDrivers> drivers;
        std::function<std::shared_ptr<FeatureProtocol>()> features;
        KRVNMoviePlayerObserver* observer = nullptr;
        KRVNServiceManager* serviceManager = nullptr;
        KorvaneTVPrivate* facade = nullptr;
    };

    // A renderer's state report, as handleDeviceStateChange reads it.
    struct RendererReport {
        int32_t transportState = 0; // the renderer's code (0 PLAYING … 5 BUFFERING)
        double trackDuration = 0;   // seconds as the television reports them
        double trackPosition = 0;
        bool hasItem = false;       // the renderer's playlist has a current item
        int64_t itemDuration = 0;   // that item's duration, whole seconds
        bool isCurrentRenderer = false;
        std::string alias;          // the renderer's device alias
    };

    // The process's instance, created on first use and never released.
    static KorvaneTV_DevicesAndMedia& sharedInstance();

    explicit KorvaneTV_DevicesAndMedia(Environment environment);
    ~KorvaneTV_DevicesAndMedia() override;
    KorvaneTV_DevicesAndMedia(const KorvaneTV_DevicesAndMedia&) = delete;
    KorvaneTV_DevicesAndMedia& operator=(const KorvaneTV_DevicesAndMedia&) = delete;

    // --- The start (KorvaneTVDeviceLayer) ---
    void startWithDelegate(KorvaneTVDelegate* delegate, std::shared_ptr<FeatureProtocol> features) override;
    void setExtension(bool inExtension) override;

    // --- Observable state ---
    platform::Observable<int32_t>& deviceCount() override { return deviceCount_; }
    platform::Observable<KRVNDeviceTransportState>& transportState() override { return transportState_; }
    platform::Observable<double>& trackPosition() override { return trackPosition_; }
    platform::Observable<double>& duration() override { return duration_; }
    platform::Observable<int32_t>& relativePlaybackPosition() { return relativePlaybackPosition_; }
    platform::Observable<float>& volume() { return volume_; }
    platform::Observable<bool>& mute() { return mute_; }
    platform::Observable<int32_t>& qualityTier() override { return qualityTier_; }
    platform::Observable<bool>& playbackCompleted() { return playbackCompleted_; }
    bool playbackRequested() const { return playbackRequested_.load(); }
    void setDeviceCount(int32_t count);
    void setQualityTier(int32_t tier);
    void changePlaybackCompleted(bool completed);
    // The renderer's transport code becomes transportState on the main loop, after the caller returned.
    void copyState(int32_t rendererTransportState);
    static int32_t relativePlaybackPositionForPostion(double position, double andDuration);

    // --- Device lists ---
    // Every listed device, then the local entry (uuid "iOS").
    std::vector<RendererDevice> detectedMediaRenderers();
    std::vector<Device> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) override;
    Device detectedMediaRendererWithUUID(const std::string& uuid) override;
    RendererDevice rendererByUUID(const std::string& uuid);
    RendererDevice rendererByhostAndAlias(const std::string& host, const std::string& alias);
    // One entry per television, the alias earlier in the list winning (a table of the rule).
    static std::vector<RendererDevice> deduplicated(const std::vector<RendererDevice>& devices,
                                                    const std::vector<std::string>& aliases);

    // --- Playback requests ---
    void playMedia(const std::string& url, const Device& onDevice, bool fromExtension) override;
    void playMedia(const std::string& url, const Device& onDevice, bool fromExtension, const Options& withOptions);
    void playMedia(const std::string& url, const Device& onDevice, bool fromExtension, int64_t duration,
                   const Options& withOptions = nullptr);
    void playMediaFromLocation(const std::string& url, const Device& onDevice, const std::string& fromLocation,
                               double withDuration = 0, const Options& withOptions = nullptr);
    void playImage(const std::string& url, const Device& onDevice, int64_t duration, const Options& withOptions = nullptr);
    void stopMediaOnDevice(const Device& device) override;
    void stopMediaOnDevice(const Device& device, bool forceReset);
    void mirrorStreamDidEnd() override;
    void stopMediaOnCurrentDevice();
    void pauseMediaOnDevice(const Device& device);
    void seekMedia(const std::string& media, const Device& OnDevice, double atPosition);
    void setVolume(float volume);
    void setMute(bool mute);
    void volumeForDevice(const Device& device);
    void refreshDevices();
    void lookForKnownDevices();
    void resetRenderer();
    void terminateAllServices();

    // --- Receiver applications ---
    void installRokuPlayerOnDevice(const Device& device) override;
    bool isRokuWithLimitedAccess(const Device& device) override;
    void installSamsungNativeAppOnDevice(const Device& device);
    void launchLGAppstoreIfNotInstalled(const std::string& host);
    bool doesSupportCMAF(const Device& device) override;

    // --- Reports (reached through the registrations; public for the tables of tests) ---
    void handleDeviceStateChange(const RendererReport& report);
    void chromecastRendererStateChanged(const nlohmann::json& userInfo);
    void chromecastRendererAvailabilityChanged(const nlohmann::json& userInfo);
    void chromecastPlaybackFailure(const nlohmann::json& userInfo);
    void RendererStatusUpdate(const nlohmann::json& userInfo);
    void RendererStatusUpdateWS(const nlohmann::json& userInfo);
    void didReceiveNotification(const platform::Notification& notification) override;

    // The folding tables.
    static KRVNDeviceTransportState transportStateForRendererCode(int32_t code, bool* requestsPlayback = nullptr);
    static KRVNDeviceTransportState transportStateForReceiverStatus(const std::optional<std::string>& status);
    static KRVNDeviceTransportState transportStateForCastPlayerState(OCMediaStatus::PlayerState playerState,
                                                                     int64_t idleReason);

private:
    std::shared_ptr<FeatureProtocol> features() const;
    std::shared_ptr<KRVNFacadeDrivers> drivers() const;
    KRVNMoviePlayerObserver& observer() const;
    KRVNServiceManager& serviceManager() const;
    KorvaneTVPrivate& facade() const;
    std::shared_ptr<KRVNMediaRenderer> currentRenderer() const;
    // Makes the device the controller wrapper's current one: false (logged) when it is not
    // listed, and then nothing of a request for it may reach the current renderer.
    bool makeCurrent(const Device& device);
    void followCurrentRendererMute();
    // Follows the Samsung and relay receivers' progress, once, when their switches are on.
    void followReceiverProgress();
    void receiverStatus(const nlohmann::json& userInfo);
    void assignTransportState(OCMediaStatus::PlayerState playerState, int64_t idleReason);
    void resetAfterCastSession();
    // Logs the devices that joined or left the wrapper's list since the last call.
    void logListChanges(const std::vector<RendererDevice>& devices);

    Environment environment_;
    // The collaborators the environment leaves empty, resolved once by the constructor: each
    // is the given one or looks up the process's own when asked (the process's facade and
    // service manager are made on first use; the installed drivers change with the start).
    std::function<std::shared_ptr<KRVNFacadeDrivers>()> drivers_;
    std::function<KRVNMoviePlayerObserver&()> observer_;
    std::function<KRVNServiceManager&()> serviceManager_;
    std::function<KorvaneTVPrivate&()> facade_;
    std::shared_ptr<KRVNMediaControllerWrapper> wrapper_;

    platform::Observable<int32_t> deviceCount_{0};
    platform::Observable<KRVNDeviceTransportState> transportState_{KRVNDeviceTransportStateStopped};
    platform::Observable<double> trackPosition_{0};
    platform::Observable<double> duration_{0};
    platform::Observable<int32_t> relativePlaybackPosition_{0};
    platform::Observable<float> volume_{0};
    platform::Observable<bool> mute_{false};
    platform::Observable<int32_t> qualityTier_{4};
    platform::Observable<bool> playbackCompleted_{false};
    std::atomic<bool> playbackRequested_{false};
    std::atomic<bool> receiverSessionLogged_{false};
    std::mutex progressMutex_;
    bool followsReceiverProgress_ = false;
    // The devices of the list as last logged: their identity and their line.
    std::mutex loggedListMutex_;
    std::map<std::string, std::string> loggedList_;

    std::vector<platform::NotificationCenter::Registration> registrations_;
    platform::Observable<int64_t>::Subscription deviceListSubscription_;
    platform::Observable<bool>::Subscription muteSubscription_;
};
