#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNDLNA/receivers/samsung-lg/LGSRWebSocket.h"
#include "KRVNDLNA/receivers/samsung-lg/LGSRWebSocketDelegate.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVCMAFCatchUp.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSDeviceDelegate.h"
#include "KRVNDLNA/receivers/samsung-lg/ServiceDescription.h"
#include "KRVNModel/KRVNReceiverFamily.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// An LG webOS television, driven over its second-screen interface (SSAP: JSON requests
// and replies on a secure websocket, port 3001): pairing by PIN, its webOS release, and
// finding, installing, launching and closing our receiver application on it.
//
// The same object stands in the renderer list for the television's DLNA renderer
// ("LGDLNATV", kind 1, the renderer's uuid) until the receiver application is found, and
// whenever the playback URL is a local file or the software-encoder stream; otherwise it
// is "LGTVNative" (kind 5, the webOS service's uuid). Each switch re-offers it to the list.
//
// Pairing keys and the fingerprint of the certificate seen when pairing are kept per
// television in a settings file of their own (mode 0600); a television that later shows
// another certificate is refused until the user pairs it again (forgetPairing(), then a
// PIN). Socket openings and registrations that fail are retried with a growing delay
// (1 s up to 30 s) for at most 10 minutes. PINs are never logged.
//
// Everything but creation and the presentation getters runs on the main loop.
class LGTVWSDevice : public KRVNRendererDevice,
                     public LGSRWebSocketDelegate,
                     public std::enable_shared_from_this<LGTVWSDevice> {
public:
    using AppListCompletion = std::function<void(std::optional<std::string>)>;

    static constexpr const char* kServiceId = "webOS TV";
    static constexpr uint16_t kSSAPPort = 3001;
    static constexpr const char* kNativeAlias = KRVNReceiverFamily::kLGTVNative;
    static constexpr const char* kDLNAAlias = KRVNReceiverFamily::kLGDLNATV;
    static constexpr const char* kPairingSuite = KRVNSettingsKeys::kLGTVPairingSuite;
    // The identifier and name our program shows the television (settings, with these defaults).
    static constexpr const char* kAppIdSetting = KRVNSettingsKeys::kLGSecondScreenAppId;
    static constexpr const char* kDefaultAppId = "tv.korvane.tavrimo";
    static constexpr const char* kAppNameSetting = KRVNSettingsKeys::kLGSecondScreenAppName;
    static constexpr const char* kAppCheckTimedOut = "App Check Timed Out";
    static constexpr const char* kDeviceStateNotification = KRVNNotificationNames::kKRVNDeviceStateNotification;
    static constexpr std::chrono::milliseconds kAppListTimeout{3000};
    static constexpr std::chrono::seconds kInstallPollInterval{5};
    static constexpr std::chrono::seconds kFirstRetry{1};
    static constexpr std::chrono::seconds kLongestRetry{30};
    static constexpr std::chrono::minutes kRetryLimit{10};
    static constexpr std::chrono::minutes kInstallPollLimit{10};
    // connectionPermissionState
    static constexpr int kPermissionConnected = 0, kPermissionNotRegistered = 1, kPermissionRefused = 2,
                         kPermissionInvalidPin = 3;

    struct Options {
        platform::MainLoop* loop = nullptr;   // default: the process's main loop
        boost::asio::io_context* io = nullptr; // default: the device layer's network thread
        std::string pairingSuite = kPairingSuite;
        // The websocket server's address and port for the launch parameters; default: WSServer's.
        std::function<std::pair<std::string, int32_t>()> receiverServer;
        // The receiver application's identifier; default: the feature switches' LGNativeID.
        std::optional<std::string> nativeAppId;
        // The receiver application's websocket: sending a text to it, and whether it is
        // connected; default: the websocket server's connection from this television.
        std::function<bool(const std::string&)> sendToReceiver;
        std::function<bool()> receiverConnected;
        // The local HTTP server's URL; default: the renderer services'.
        std::function<std::optional<std::string>()> httpServerURL;
        // Whether the websocket server listens; default: WSServer's.
        std::function<bool()> receiverServerStarted;
    };

    // What the device uses of a television reached through the maker's relay service: the
    // relay client's record of it (a renderer device), its peer id on the relay, and the
    // relay client's sending of a message (a JSON object) to that peer.
    struct RelayPeer {
        std::shared_ptr<KRVNRendererDevice> device;
        std::string remoteID;
        std::function<bool(const nlohmann::json&)> sendMesageDict;
    };

    // A television found on the local network; none unless the service is "webOS TV".
    // Its socket opens at once on the main loop.
    static std::shared_ptr<LGTVWSDevice> initWithService(const ServiceDescription& service,
                                                         std::weak_ptr<LGTVWSDeviceDelegate> delegate,
                                                         Options options);
    static std::shared_ptr<LGTVWSDevice> initWithService(const ServiceDescription& service,
                                                         std::weak_ptr<LGTVWSDeviceDelegate> delegate);
    // A television reached through the relay: registered, installed and launched from the
    // start, with no SSAP socket; asks its receiver application over the relay to connect
    // to our websocket server (once it listens).
    static std::shared_ptr<LGTVWSDevice> initWithOONDevice(RelayPeer relay, std::weak_ptr<LGTVWSDeviceDelegate> delegate,
                                                           Options options);
    ~LGTVWSDevice() override;

    // --- Identity ---
    std::string serviceUuid() const;
    Text DLNAuuid() const;
    void setDLNAuuid(Text value);
    std::string alternateHost() const;
    void setAlternateHost(std::string value);
    bool oonDevice() const { return isOON_; }
    double deviceOSReleaseVersion() const;
    bool isActiveLGTVWSDevice() const;
    void setIsActiveLGTVWSDevice(bool value);
    std::string nativeAppId() const { return nativeAppId_; }

    // --- Presentation ---
    Text alias() const override;
    KRVNMediaRendererType mrType() const override;
    Text uuid() const override;
    bool isActive() const override;
    Text iconURL() const override { return std::nullopt; }
    bool supportsNativePlayer() const override;
    void setSupportsNativePlayer(bool value) override;
    std::optional<bool> matchesUUID(const std::string& uuid) const override;
    Dictionary descriptionDict() const override;
    // Whether that URL plays over DLNA even on an active device: a file URL or the
    // software-encoder stream.
    static bool shouldForceDLNAwithURL(const std::optional<std::string>& url);
    bool setPlaybackURL(const std::string& url) override; // "" clears it
    std::optional<std::string> playbackURL() const;

    std::optional<bool> doesSupportNativePlayerForDevice() override;
    std::optional<bool> isNativePlayerRequiredForDevice() override { return false; }
    bool doesNativePlayerSupportAds(Completion completion) override;
    std::optional<double> getDeviceOSVersion() override { return deviceOSReleaseVersion(); }
    std::optional<Text> getDLNAUUID() override { return DLNAuuid(); }
    std::optional<bool> isConnecting() override { return connecting_; }
    std::optional<bool> isConnectionRequired() override { return !connected_; }
    std::optional<bool> getIsNativeAppInstallOnDeviceCheckedFlag() override { return isNativeAppInstallOnDeviceChecked_; }
    bool sendPin(const std::string& pin, Completion completionBlock) override;
    bool isNativePlayerInstalled(Completion completion) override;
    bool requestNativePlayerInstallation() override;
    bool isReceiverAppLaunched() const { return launchState_ == 1; }

    // --- SSAP connection and pairing ---
    void openSocket(Completion completion);
    void closeSocket();
    void connectApp(Completion completion);
    void connectAppWithKey(std::optional<std::string> key, Completion completion);
    // Forgets the pairing key and the certificate pinned with it and pairs anew (the
    // television then asks for a PIN): what the user does after a refused certificate.
    void forgetPairing();
    // The television is gone: retries and the installation poll end, the socket closes.
    void deviceLost();

    bool socketOpened() const { return socketOpened_; }
    bool socketOpening() const { return socketOpening_; }
    // App-list requests waiting for their answer.
    size_t pendingAppListRequests() const { return gotAppListCBs_.size(); }
    bool connected() const { return connected_; }
    bool connecting() const { return connecting_; }
    int conectionState() const { return conectionState_; }
    int installationState() const { return installationState_; }
    int launchState() const { return launchState_; }
    std::optional<std::string> curLaunchSessionId() const { return curLaunchSessionId_; }
    bool certificateRefused() const { return certificateRefused_; }
    // Delay behind live the receiver may run, and its lower bound (nanoseconds).
    uint64_t acceptableDelay() const;
    uint64_t minAcceptableDelay() const;
    // Socket openings since the device was created (for the retry bound).
    int openAttempts() const { return openAttempts_; }

    // The stored pairing key of a service UUID, and storing (none removes it).
    std::optional<std::string> pairingKeyForUUID(const std::string& uuid) const;
    void setPairingForUUID(const std::string& uuid, const std::optional<std::string>& key);
    std::optional<std::string> pinnedCertificate() const;

    // --- Receiver application ---
    void fetchAPPListWithCompletion(AppListCompletion completion);
    bool isAppInstalledInDevice(Completion completion);
    void launchAppStoreIfNotInstalled();
    void launchAppStore();
    void pollToCheckAppInstallationStatus();
    void launchAppWithCompletion(Completion completion);
    void launchAppWithCompletion(Completion completion, nlohmann::ordered_json params);
    void closeAppWithCompletion(Completion completion);

    // Compact JSON text of a request.
    static std::string toJSon(const nlohmann::ordered_json& object);
    // The register request's manifest.
    nlohmann::ordered_json manifest() const;
    nlohmann::ordered_json hello() const;

    // --- Receiver-application session ---
    static constexpr const char* kProgressNotification = KRVNNotificationNames::kKRVNLGTVWSMediaPlaybackProgressNotificationForDeviceAndMedia;
    static constexpr const char* kNoDataRestartNotification = KRVNNotificationNames::kKRVNLGTVNoDataRestartMirroring;
    static constexpr std::chrono::seconds kLoadRepeat{4};
    static constexpr int kMaxLoadRepeats = 15; // one minute of LOADs without "ready"
    static constexpr std::chrono::seconds kFirstSegmentWait{10};
    static constexpr std::chrono::milliseconds kRelayRetry{500};
    static constexpr int kMaxRelayRetries = 20;

    // Plays a URL through the receiver application: relaunches it; its announcement brings the LOAD.
    void playMedia(const std::string& url, const std::string& contentType);
    void playMediaOnReceiverApp(const std::string& url, const std::string& contentType);
    void play();
    void pauseMedia();
    void seekMedia(uint64_t seconds);
    void stopMedia();
    void resumeMedia() {}
    void getPosition() {}
    // A message of the receiver application (the "message" of its envelope).
    void processMessage(const nlohmann::json& message);
    bool sendAppInformationUpdate(nlohmann::json& information) override;
    void sendHeartBeat();
    bool isAlive() const;
    bool doesSupportCMAF() const;
    std::optional<uint64_t> durationToSkipFrameInNanoSec(uint64_t startTimeNanos, uint64_t accumulatedSkippedFrameTime,
                                                         uint32_t fps, uint32_t maxKeyFrameInterval) override;
    void setPlaybackAccelerationMarginSec(double value) override;
    double playbackAccelerationMarginSec() const override;
    // The websocket server listens again (new address): the running application is told.
    void sendWebSocketDetailViaAppLaunch();
    // Relay: asks the receiver application to connect to our websocket server, every 0.5 s
    // until the server listens.
    void sendOONDeviceConnectRequest();

    int playbackState() const { return playbackState_; }
    bool shouldPlayOnReady() const { return shouldPlayOnReady_; }
    bool connectedWithReceiverApp() const { return connectedWithReceiverApp_; }
    std::optional<std::string> sessionId() const { return sessionId_; }
    uint64_t buffer() const;
    uint64_t lastKnownPosition() const;

    // --- LGSRWebSocketDelegate ---
    void webSocketDidOpen(LGSRWebSocket& socket) override;
    void webSocketDidReceiveMessage(LGSRWebSocket& socket, const std::string& message) override;
    void webSocketDidFailWithError(LGSRWebSocket& socket, const std::string& error) override;
    void webSocketDidClose(LGSRWebSocket& socket, int code, const std::string& reason, bool wasClean) override;
    void webSocketDidGetCertificates(LGSRWebSocket& socket, const std::string& fingerprint) override;
    // A text message of the device's own SSAP socket (what webSocketDidReceiveMessage
    // hands on): a reply, an error or an event of the television.
    void receivedReply(const std::string& message);

protected:
    LGTVWSDevice(std::weak_ptr<LGTVWSDeviceDelegate> delegate, Options options);
    void initWithDictionary(const nlohmann::json& identity);

    // Sends a text on the SSAP socket when it is open; false otherwise.
    bool sendText(const std::string& text);
    void defaultActionsAfterConnectingResponse(bool success);
    void handleReply(const nlohmann::json& reply);
    void appListAnswered(const std::optional<std::string>& reply);
    void appInstallationCheckTimerTimedOut();
    // Runs the step after the registration under way, with its outcome.
    void afterRegistration(std::function<void(bool)> next);
    void registrationEnded(bool success);
    void openAtCreation();
    void closeApp(Completion completion, bool mayReopen);
    void installPollStep();
    bool containsApp(const std::string& text, bool matchCase) const;
    void reportActive();
    // Installed or not by an app-list reply (letter case ignored); true when installed.
    bool recordInstallation(const std::optional<std::string>& reply);
    // The delay before retry number `attempt` (0 first), or none past the bound.
    std::optional<std::chrono::nanoseconds> retryDelay(int attempt, uint64_t firstFailureNanos) const;
    uint64_t now() const;
    void reofferToRendererList(bool deselectFirst);
    std::shared_ptr<LGTVWSDeviceDelegate> registry() const { return delegate_.lock(); }

    Options options_;
    platform::MainLoop& loop_;
    std::weak_ptr<LGTVWSDeviceDelegate> delegate_;
    std::string nativeAppId_;

    mutable std::mutex mutex_; // fields the presentation getters read from any thread
    std::string serviceUuid_;
    Text DLNAuuid_;
    std::string alternateHost_;
    bool isActiveLGTVWSDevice_ = false;
    bool supportFlag_ = true;
    std::optional<std::string> pURL_;
    double deviceOSReleaseVersion_ = 0;

    // Main loop only.
    bool isOON_ = false;
    RelayPeer relay_;
    std::shared_ptr<LGSRWebSocket> socket_;
    bool socketOpened_ = false;
    bool socketOpening_ = false;
    bool connecting_ = false;
    bool connected_ = false;
    bool lost_ = false;
    bool certificateRefused_ = false;
    Completion socketOpenCB_;
    std::optional<std::string> registeredKey_;
    Completion registeredCompletion_;
    // How a registration under way ended: the television's reply, or its socket closing
    // before any reply (no answer of the user's).
    enum class RegistrationEnd { Registered, Refused, ConnectionLost };
    std::function<void(RegistrationEnd)> registeredCB_;
    std::vector<std::function<void(bool)>> registrationWaiters_;
    bool didReceiveInvalidPinError_ = false;
    bool pairingWithPin_ = false;
    int conectionState_ = 1;
    int openAttempts_ = 0;
    uint64_t openFailingSince_ = 0;
    int openFailures_ = 0;

    std::vector<AppListCompletion> gotAppListCBs_;
    platform::MainLoop::TimerId AppInstallationCheckTimer_ = 0;
    bool isNativeAppInstallOnDeviceChecked_ = false;
    int installationState_ = 2;
    int launchState_ = 0;
    std::optional<std::string> curLaunchSessionId_;
    Completion openedAppCB_;
    Completion closedAppCB_;
    bool installPollRunning_ = false;
    uint64_t installPollStarted_ = 0;

    // The receiver-application session.
    bool sendToReceiver(const std::string& text);
    bool receiverConnected() const;
    void postProgress(const nlohmann::json& message);
    void observeServerRestarts();
    static bool isMirrorURL(const std::string& url) { return url.empty() || url.starts_with("mirror://"); }
    void loadAgainLater(const std::string& url, const std::string& contentType);
    void heartBeatTick(uint64_t chain);

    uint64_t lastHearingTime_ = 0;
    std::optional<std::string> sessionId_;
    bool connectedWithReceiverApp_ = false;
    // The delay bounds: the engine sets them from its pacing queue (the acceleration
    // margin) while the receiver's messages adapt them on the main loop.
    mutable std::mutex delayMutex_;
    uint64_t acceptableDelay_ = 2'000'000'000;
    uint64_t minAcceptableDelay_ = 1'000'000'000;
    int playbackState_ = 0;
    bool shouldPlayOnReady_ = false;
    std::string pStringUrl_;
    std::string pType_;
    uint64_t secondsBetweenHeartBeat_ = 1;
    bool gotFirstSegment_ = false;
    uint64_t lastStalledTime_ = 0;
    uint64_t totalBufferCount_ = 0;
    int loadRepeats_ = 0;
    uint64_t heartbeatChain_ = 0; // the one running heartbeat chain (0: none)
    uint64_t nextHeartbeatChain_ = 0;
    platform::MainLoop::TimerId noDataTimer_ = 0;
    // One "WSServerStarted" registration per device, made at the first PLAY.
    std::optional<platform::NotificationCenter::Registration> serverRestarts_;
    LGTVCMAFCatchUp catchUp_;
};
