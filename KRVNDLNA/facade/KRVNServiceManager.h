#pragma once

#include "platform/SerialQueue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class FeatureProtocol;
class KRVNFacadeDrivers;
class KRVNHTTPServer;
class KRVNMediaController;
class KRVNMediaControllerWrapper;
class KRVNUPnPServiceWrapper;
namespace platform {
class UserDefaults;
}

// Owns the device layer's long-lived services and starts them once, in a fixed order, on
// the caller's thread: the local HTTP server, a wait for the network thread, the media
// proxy, then (each under its feature switch) the Cast controller with its scan on the
// main loop, the relay registry, the Roku registry, the Samsung registry and the LG
// registry, and last the UPnP service with its control point. It also owns the controller
// wrapper that keeps the renderer-device list, and offers refresh, re-search and stop.
class KRVNServiceManager {
public:
    // How the manager reaches its services; what is left empty is the process's own.
    struct Environment {
        // Makes the HTTP server of a start or a refresh (not yet started).
        std::function<std::shared_ptr<KRVNHTTPServer>()> makeHTTPServer;
        // Returns once the device layer's network thread runs (bounded).
        std::function<void()> waitForNetworkThread;
        // The UPnP service (the process's when null) and its start.
        KRVNUPnPServiceWrapper* upnp = nullptr;
        std::function<void()> startUPnP;
        // The other families' services (KRVNFacadeDrivers::current() when null).
        std::shared_ptr<KRVNFacadeDrivers> drivers;
        // The host's feature switches (the facade's when empty).
        std::function<std::shared_ptr<FeatureProtocol>()> features;
        // The settings the controller wrapper keeps its selection in (standard when null).
        platform::UserDefaults* defaults = nullptr;
    };

    static constexpr double kDeviceListRefreshSeconds = 5.0;
    // The time limit of the liveness check of refresh().
    static constexpr std::chrono::milliseconds kRefreshCheckTimeout{2000};

    // The process's manager, created on first use and never released.
    static KRVNServiceManager& defaultManager();

    explicit KRVNServiceManager(Environment environment);
    ~KRVNServiceManager();
    KRVNServiceManager(const KRVNServiceManager&) = delete;
    KRVNServiceManager& operator=(const KRVNServiceManager&) = delete;

    // Starts the services once (a second call does nothing until stop or stopDeviceDiscovery).
    void start();
    void stop();
    // Checks, off the main loop, that the HTTP server still answers and replaces it when
    // not; then a new UPnP search. Returns at once; `done` (optional) runs afterwards on
    // the manager's queue.
    void refresh(std::function<void()> done = nullptr);
    // Reloads the device list and shows network activity for 5.0 s (main loop timer).
    void refreshDevices();
    void scanForDevices();
    void lookForKnownDevices();
    void stopDeviceDiscovery();
    void backgroundMode();

    std::shared_ptr<KRVNHTTPServer> httpServer() const;
    std::optional<std::string> httpServerError() const;
    std::shared_ptr<KRVNMediaControllerWrapper> mediaControllerWrapper() const { return wrapper_; }
    KRVNUPnPServiceWrapper& upnpManagerWrapper() const { return *upnp_; }
    KRVNMediaController* mediaController() const;
    bool started() const { return started_.load(); }
    int32_t state() const { return state_.load(); }

    std::string applicationName() const;
    void setApplicationName(std::string name);
    std::string chromecastAppID() const;
    void setChromecastAppID(std::string appID);
    std::string rokuChannelID() const;
    void setRokuChannelID(std::string channelID);

private:
    void _startServices();
    void _stopServices();
    std::shared_ptr<KRVNHTTPServer> startHTTPServer();
    std::shared_ptr<FeatureProtocol> features() const;
    std::shared_ptr<KRVNFacadeDrivers> drivers() const;
    void deviceListRefreshed();

    Environment environment_;
    // The given drivers, or the installed ones looked up when asked (they change with the start).
    std::function<std::shared_ptr<KRVNFacadeDrivers>()> drivers_;
    KRVNUPnPServiceWrapper* upnp_;
    std::shared_ptr<KRVNMediaControllerWrapper> wrapper_;

    std::recursive_mutex mutex_; // start and stop
    std::atomic<bool> started_{false};
    std::atomic<int32_t> state_{0};
    mutable std::mutex fieldsMutex_;
    std::shared_ptr<KRVNHTTPServer> httpServer_;
    // The running HTTP server as the UPnP control point asks it whether a television still
    // reads its stream (shared with the question, which may outlive this manager).
    struct StreamReaders {
        std::mutex mutex;
        std::weak_ptr<KRVNHTTPServer> server;
    };
    std::shared_ptr<StreamReaders> streamReaders_ = std::make_shared<StreamReaders>();
    std::optional<std::string> httpServerError_;
    std::string applicationName_;
    std::string chromecastAppID_;
    std::string rokuChannelID_;

    // The liveness check of refresh() runs here, never on the main loop.
    platform::SerialQueue queue_{"com.korvanetv.servicemanager"};
};
