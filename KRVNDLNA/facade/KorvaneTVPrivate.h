#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "platform/NotificationCenter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class FeatureProtocol;
class KorvaneTVDelegate;
class KRVNDriverRegistries;
class KRVNFacadeDrivers;
class KRVNHTTPDeviceDirectory;
class KRVNFacadeDrivers;
class KRVNRendererServices;
class KRVNHTTPServer;
class KRVNNetworking;
class KRVNPlayerPresentation;
class KRVNServiceManager;

// The process-wide state behind the KorvaneTV facade: the host's delegate and feature
// switches, the one start of the device layer, its status number, the public re-posts
// of a few internal notifications, and the log-upload alerts.
//
// Status: 0 at creation, 8 once networking runs, 9 once the services run, 7 while the
// LAN address is gone (the number before is saved and comes back with the address).
// Every change calls the delegate's korvanetvStatusChanged and posts
// "KorvaneTVStatusChangedNotification". The start stores its numbers on the caller's
// thread (the main loop in the program); a later LAN change is stored on the main loop.
class KorvaneTVPrivate {
public:
    // What the start uses; what is left empty is the process's own.
    struct Environment {
        KRVNNetworking* networking = nullptr;
        std::function<void()> prepareLogger;
        std::function<bool()> loadCapabilities;
        std::function<KRVNServiceManager&()> serviceManager;
    };

    static constexpr const char* kStatusChangedNotification = KRVNNotificationNames::kKorvaneTVStatusChangedNotification;
    static constexpr const char* kDidStartNetworkActivityNotification = KRVNNotificationNames::kKorvaneTVDidStartNetworkActivityNotification;
    static constexpr const char* kDidStopNetworkActivityNotification = KRVNNotificationNames::kKorvaneTVDidStopNetworkActivityNotification;
    static constexpr const char* kDidStopPlayingContentNotification = KRVNNotificationNames::kKorvaneTVDidStopPlayingContent;
    static constexpr int kLogAlertType = 3;

    // The process's instance, created on first use and never released.
    static KorvaneTVPrivate& sharedInstance();

    KorvaneTVPrivate();
    explicit KorvaneTVPrivate(Environment environment);
    ~KorvaneTVPrivate();
    KorvaneTVPrivate(const KorvaneTVPrivate&) = delete;
    KorvaneTVPrivate& operator=(const KorvaneTVPrivate&) = delete;

    // --- The start (once; a second call only logs) ---
    void startWithDelegate(KorvaneTVDelegate* delegate, std::shared_ptr<FeatureProtocol> features);
    void startWithDelegateDocumentRoot(KorvaneTVDelegate* delegate, const std::string& documentRoot,
                                       std::shared_ptr<FeatureProtocol> features);
    void startWithDelegateAndName(KorvaneTVDelegate* delegate, const std::string& andName,
                                  std::shared_ptr<FeatureProtocol> features);
    void startWithDelegateChromecastAppID(KorvaneTVDelegate* delegate, const std::string& chromecastAppID,
                                          std::shared_ptr<FeatureProtocol> features);
    void startWithDelegateRokuChannelID(KorvaneTVDelegate* delegate, const std::string& rokuChannelID,
                                        std::shared_ptr<FeatureProtocol> features);
    void startServices();
    void terminateAllServices();

    // --- State ---
    KorvaneTVDelegate* delegate() const { return delegate_.load(); }
    std::shared_ptr<FeatureProtocol> features() const;
    std::optional<std::string> documentRoot() const;
    int32_t status() const { return status_.load(); }
    void setStatus(int32_t status);
    bool getExtension() const { return extension_.load(); }
    void setExtension(bool extension) { extension_.store(extension); }
    std::optional<std::string> preferredDeviceUuid() const;
    void setPreferredDeviceUUID(std::string uuid);
    bool runUPNPInExtension() const { return runUPNPInExtension_.load(); }
    void setRunUPNPInExtension(bool run) { runUPNPInExtension_.store(run); }
    // The local HTTP server's URL; none before the services start.
    std::optional<std::string> httpServerUrl() const;
    std::string SDKVersion() const { return "not defined"; }

    // --- Service operations ---
    void reloadDevices();
    void loadDevices();
    void refreshServices();
    void enterBackground();
    void connectToOONSession(const std::string& sessionID);

    // --- Host hooks the delegate protocol does not carry: the delegate answers none ---
    bool automaticDevicePicker() const { return false; }
    void willStartPlayURL() const {}
    void goToNowPlayingView() const {}
    void playOnSelectedDevice(const std::shared_ptr<KRVNPlayerPresentation>& device) const;

    // The HTTP server of a service start: the host's delegate and switches, the given
    // device directory, and the start's document root when it may be served.
    std::shared_ptr<KRVNHTTPServer> makeHTTPServer(std::shared_ptr<KRVNHTTPDeviceDirectory> devices) const;
    // The folder itself when it may become the HTTP server's document root; empty (the
    // server's own media folder) for "/", the home folder, a folder above it, and the
    // user's documents folder.
    static std::string servableDocumentRoot(const std::string& folder);

private:
    KRVNNetworking& networking() const;
    KRVNServiceManager& serviceManager() const;
    void wifiAvailabilityChanged(bool available);
    void logSent(bool sent);
    void repost(const char* name);

    Environment environment_;
    // The given network watcher, or the process's own looked up when asked (making it
    // starts the network thread).
    std::function<KRVNNetworking&()> networking_;
    // Whether the service manager is the process's own (not made before the start).
    const bool ownServiceManager_;
    std::atomic_flag started_ = ATOMIC_FLAG_INIT;
    std::atomic<KorvaneTVDelegate*> delegate_{nullptr};
    std::atomic<int32_t> status_{0};
    std::atomic<int32_t> oldStatus_{0};
    std::atomic<bool> extension_{false};
    std::atomic<bool> runUPNPInExtension_{true};
    mutable std::mutex fieldsMutex_;
    std::shared_ptr<FeatureProtocol> features_;
    std::optional<std::string> documentRoot_;
    std::optional<std::string> preferredDeviceUuid_;
    // The notifications' object (never owns this instance).
    std::shared_ptr<void> self_;
    std::vector<platform::NotificationCenter::Registration> registrations_;
    platform::NotificationCenter::Registration wifiRegistration_;
    std::shared_ptr<KRVNDriverRegistries> installedRegistries_;
    std::shared_ptr<KRVNRendererServices> installedServices_;
    std::shared_ptr<KRVNFacadeDrivers> installedDrivers_;
};
