#pragma once

#include "KRVNCommon/KRVNMakerStorage.h"
#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNDLNA/receivers/samsung-lg/WSDeviceDelegate.h"
#include "KRVNModel/KRVNReceiverFamily.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "platform/HttpClient.h"
#include "platform/MainLoop.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class WSServer;

// A Samsung Tizen television that plays through our receiver application on it, made by
// the Samsung registry from the television's DLNA renderer record. It speaks to the
// television's application interface on port 8001 (is the receiver installed, launch it,
// open its store page), publishes our websocket server's address at the maker's sender
// registry (so that the receiver finds us), and exchanges the receiver-application
// messages over the websocket the receiver opens to our server.
//
// The same object stands in the renderer list for the television's DLNA renderer
// ("SamsungTV", kind 1, the renderer's uuid) until the receiver is found, and whenever the
// playback URL is a local file or the software-encoder stream; otherwise it is
// "SamsungTVNative" under the television's address (kind 5 while a URL is set). A device
// made from a relay device is "SamsungTVNative_Manual" under "<address>_oon". Each switch
// of form re-offers it to the renderer list.
//
// Requests to the television and the sender registry run on the HTTP client's thread;
// their outcomes, the installation wait and the receiver's messages are handled on the
// main loop. Fields may be read from any thread.
class SAMSUNGWSDevice : public KRVNRendererDevice, public std::enable_shared_from_this<SAMSUNGWSDevice> {
public:
    using BoolCompletion = std::function<void(bool)>;

    static constexpr uint16_t kApplicationPort = 8001;
    static constexpr const char* kNativeAlias = KRVNReceiverFamily::kSamsungTVNative;
    static constexpr const char* kRelayAlias = KRVNReceiverFamily::kSamsungTVNativeManual;
    static constexpr const char* kDLNAAlias = KRVNReceiverFamily::kSamsungTV;
    static constexpr const char* kRelaySuffix = "_oon";
    static constexpr const char* kProgressNotification = KRVNNotificationNames::kKRVNWSMediaPlaybackProgressNotificationForDeviceAndMedia;
    static constexpr const char* kUnauthorizedNotification = KRVNNotificationNames::kRendererUnauthorizedDeviceNotification;
    static constexpr const char* kDeviceStateNotification = KRVNNotificationNames::kKRVNDeviceStateNotification;
    // The sender registry: base URLs (settings, with these defaults) of ours and of the
    // sibling application's, to which "write?uuid=…&ip=…&port=…" is appended.
    static constexpr const char* kSenderRegistrySetting = KRVNSettingsKeys::kSamsungSenderRegistryURL;
    static constexpr const char* kDefaultSenderRegistry = "https://registry.korvane.tv/samsung/";
    static constexpr const char* kSiblingSenderRegistrySetting = KRVNSettingsKeys::kSamsungSiblingSenderRegistryURL;
    static constexpr const char* kDefaultSiblingSenderRegistry = "https://registry.korvane.tv/plenvora/samsung/";
    static constexpr const char* kSenderRegistryObject = "write";
    static constexpr std::chrono::milliseconds kCheckTimeout{3000};
    static constexpr std::chrono::seconds kInstallPollInterval{5};
    static constexpr uint64_t kInstallPollLimit = 10; // re-checks after the first: 12 checks in all

    // nativeAppState
    static constexpr int kAppNotInstalled = 0, kAppInstalled = 1, kAppConnected = 3, kAppNotConnected = 4;

    struct Options {
        platform::MainLoop* loop = nullptr;  // default: the process's main loop
        platform::HttpClient* http = nullptr; // default: the shared client
        uint16_t applicationPort = kApplicationPort;
        // Launch and store-page requests (the check has its own 3 s).
        std::chrono::milliseconds requestTimeout{60'000};
        // The sender registry (HTTPS only, bounded); its base URL defaults to the setting.
        KRVNMakerStorage::Options senderRegistry{nullptr, std::nullopt, false, std::chrono::milliseconds(15'000),
                                                 64u * 1024u};
        // The receiver application's identifiers; default: the feature switches' values.
        std::optional<std::string> appId;
        std::optional<std::string> appIdWAS;
        // Our websocket server; default: the process's.
        std::shared_ptr<WSServer> server;
        // The local HTTP server's URL; default: the renderer services'.
        std::function<std::optional<std::string>()> httpServerURL;
    };

    // A device for the television of that renderer record; the delegate is the registry.
    static std::shared_ptr<SAMSUNGWSDevice> initWithDevice(const std::shared_ptr<KRVNRendererDevice>& device,
                                                           std::weak_ptr<WSDeviceDelegate> delegate, Options options);
    static std::shared_ptr<SAMSUNGWSDevice> initWithDevice(const std::shared_ptr<KRVNRendererDevice>& device,
                                                           std::weak_ptr<WSDeviceDelegate> delegate);
    ~SAMSUNGWSDevice() override;

    // --- Identity ---
    std::string appId() const { return appId_; }
    // Whether a request for the receiver's installation waits for it (12 checks, 5 s
    // apart, the store page opened once): for this program's own receiver application, the
    // one the feature switches name, and not for another receiver (a sibling application's).
    bool waitsForInstallation() const;
    std::string appIdWAS() const { return appIdWAS_; }
    Text DLNAuuid() const;
    void setDLNAuuid(Text value);
    // The device's own uuid (the television's address, "_oon" appended for a relay device).
    std::string ownUuid() const;
    bool isOON() const;
    bool isActiveWSDevice() const;
    void setIsActiveWSDevice(bool value);
    // Whether the URL plays over DLNA even on an active device: a file URL or the
    // software-encoder stream (never a URL naming "dormecky").
    static bool isForcedToDLNA(const std::optional<std::string>& url);
    std::optional<std::string> pURL() const;

    // --- Presentation ---
    Text uuid() const override;
    Text alias() const override;
    void setAlias(Text value) override;
    KRVNMediaRendererType mrType() const override;
    bool isActive() const override { return isActiveWSDevice(); }
    Text iconURL() const override { return std::nullopt; }
    bool canControlVolume() const override { return false; }
    bool canMute() const override { return false; }
    std::optional<bool> isIOSDevice() const override { return false; }
    std::optional<bool> matchesUUID(const std::string& uuid) const override;
    Dictionary descriptionDict() const override;
    bool setPlaybackURL(const std::string& url) override; // "" clears it
    // Clears the playback URL (the device reads kind 1 until the next one), then answers.
    bool supportsNativePlayer() const override;
    void setSupportsNativePlayer(bool value) override;
    std::optional<bool> doesSupportNativePlayerForDevice() override { return supportsNativePlayer(); }
    std::optional<bool> isNativePlayerRequiredForDevice() override { return false; }
    bool isNativePlayerInstalled(Completion completion) override;
    bool requestNativePlayerInstallation() override;
    bool launchNativePlayerIfRequired(Completion completion) override;
    bool doesNativePlayerSupportAds(Completion completion) override;
    bool sendAppInformationUpdate(nlohmann::json& information) override;
    std::optional<bool> doesNativePlayerHandleStreamOrientation() override { return isReceiverAppRotationEnabled(); }
    std::optional<bool> doesNativePlayerNeedOriginalResolution() override { return false; }
    std::optional<Text> getDLNAUUID() override { return DLNAuuid(); }
    std::optional<bool> isConnected() override { return isConnectionAllowOnTV(); }
    std::optional<bool> isNativeAppConnected() override { return isConnectionNativeAppAllowOnTV(); }
    std::optional<bool> getIsNativeAppInstallOnDeviceCheckedFlag() override
    {
        return isNativeAppInstallOnDeviceChecked();
    }
    bool doesSupportCMAF() const { return isCMAF(); }
    bool isCommunicationChannelActive() const { return false; }
    void initiateCommunicationChannel() {}

    // --- The television's application interface ---
    // "http://<host>:8001/api/v2/applications/<id>".
    std::string applicationInterfaceURL(const std::string& id) const;
    void checkWhetherAppInstalledInDevice(std::function<void()> completion);
    void connectAppAsync(BoolCompletion completion);
    void launchAppStoreInstallPage();
    // Opens the store page when needed and checks again every 5 s (12 checks at most) until
    // the receiver appears; one wait per device at a time.
    void checkDeviceStateAfterInstallCommand();
    void checkReceiverAppInstalledOrNot();

    // --- The receiver-application session ---
    // Publishes our websocket server at the sender registry, then runs `then` (on the main loop).
    void publishSenderInfo(std::function<void()> then);
    // The registry URL for our websocket server at that address and port.
    std::string senderRegistryURL(const std::string& serverAddress, int32_t port) const;
    void playMedia(const std::string& url, const std::string& contentType);
    void launchAppWithCompletion(BoolCompletion loadStep);
    void play();
    void pauseMedia();
    void seekMedia(uint64_t seconds);
    void stopMedia();
    // A message of the receiver application (the "message" of its envelope); main loop.
    void processMessage(const nlohmann::json& message);
    // Our websocket server stopped while the receiver played.
    void wsServerSocketClosed();
    // The step waiting for the websocket server to listen (empty when none waits).
    std::function<void()> socketServerReady() const;

    bool isReceiverAppFound() const;
    bool isNativeAppInstallOnDeviceChecked() const;
    bool isInstallPageLaunched() const;
    uint64_t installationPollingFlag() const;
    bool isInstallWaitRunning() const;
    bool isConnectionAllowOnTV() const;
    bool isConnectionNativeAppAllowOnTV() const;
    int nativeAppState() const;
    int playbackState() const;
    bool shouldPlayOnReady() const;
    bool isReceiverAppRotationEnabled() const;
    bool isOriginalResolutionRequired() const;
    bool isCMAF() const;

protected:
    SAMSUNGWSDevice(std::weak_ptr<WSDeviceDelegate> delegate, Options options);

private:
    struct Load {
        std::string url;
        std::string type;
    };
    std::shared_ptr<WSDeviceDelegate> registry() const { return delegate_.lock(); }
    std::shared_ptr<WSServer> server() const;
    // Runs the request off the main loop; the outcome comes back on the main loop.
    void request(platform::HttpRequest request, std::function<void(const platform::HttpResponse&)> done);
    void postUnauthorized(int code);
    void postProgress(const nlohmann::json& message);
    bool receiverConnected() const;
    bool sendToReceiver(const std::string& text);
    void sendLoad(Load& load);
    bool isMirrorURL(const std::string& url) const;
    void installWaitStep();
    void deselectIfCurrent();
    KRVNMakerStorage::Options senderRegistry() const;
    std::string senderRegistryQuery(const std::string& serverAddress, int32_t port) const;
    template <typename T>
    T read(const T& field) const
    {
        std::lock_guard lock(mutex_);
        return field;
    }
    template <typename T, typename U>
    void write(T& field, U value)
    {
        std::lock_guard lock(mutex_);
        field = std::move(value);
    }

    Options options_;
    platform::MainLoop& loop_;
    std::weak_ptr<WSDeviceDelegate> delegate_;
    std::string appId_;
    std::string ownAppId_; // the feature switches' receiver identifier
    std::string appIdWAS_;

    mutable std::mutex mutex_; // every field below
    Text DLNAuuid_;
    mutable std::optional<std::string> pURL_; // cleared by the supportsNativePlayer read
    bool supportNativePlayer_ = true;
    bool isActiveWSDevice_ = false;
    bool isReceiverAppFound_ = false;
    bool isNativeAppInstallOnDeviceChecked_ = false;
    bool isInstallPageLaunched_ = false;
    uint64_t installationPollingFlag_ = 0;
    bool installWaitRunning_ = false;
    bool isConnectionAllowOnTV_ = false;
    bool isConnectionNativeAppAllowOnTV_ = false;
    int nativeAppState_ = kAppNotInstalled;
    int playbackState_ = 0;
    bool shouldPlayOnReady_ = false;
    bool isReceiverAppRotationEnabled_ = false;
    bool isOriginalResolutionRequired_ = false;
    bool isCMAF_ = false;
    Text storedAlias_;
    std::function<void()> socketServerReady_;
    BoolCompletion connectionCompletionBlock_;
};
