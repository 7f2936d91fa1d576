#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class KRVNProxyService;
class KRVNRendererDevice;

// What the facade asks of the services beside the UPnP road: the media proxy, the Cast
// controller, the relay, Roku, Samsung and LG registries, and the live HLS segmenter.
// Each family's driver installs an object that forwards to its controller or registry.
//
// Until a family's driver is there, this base class answers in the plain way: the
// request is logged and dropped and nothing is supported. The media proxy is the
// process's own KRVNProxyService. The facade only asks a family when its feature switch
// is on.
class KRVNFacadeDrivers {
public:
    using Device = std::shared_ptr<KRVNRendererDevice>;

    virtual ~KRVNFacadeDrivers() = default;

    // The process's drivers (never null: the base class until one is installed).
    static std::shared_ptr<KRVNFacadeDrivers> current();
    // Installs the drivers; null restores the base class.
    static void install(std::shared_ptr<KRVNFacadeDrivers> drivers);

    // Media proxy: true when it runs.
    virtual bool proxyStart();
    virtual void proxyStop();
    virtual void proxyCloseAllConnectionsFromHost(const std::string& host);
    // The running media proxy, or null.
    virtual std::shared_ptr<KRVNProxyService> proxyService();

    // Cast controller.
    virtual void chromecastSetAppID(const std::string& appID);
    virtual void chromecastScanChromecastDevices();
    virtual void chromecastStopScanningChromecastDevices() {}
    // Plays when the Cast player is paused, else pauses.
    virtual void chromecastPause();
    virtual void chromecastSeekToPosition(double seconds);
    // Stops the receiver application and disconnects, for a device driven by the Cast controller.
    virtual void chromecastDisconnect(const Device& device);
    virtual void chromecastStop();

    // Fire TV registry: plays on a Fire TV found through the relay; false when no registry
    // took the request.
    virtual bool fireTVPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice);

    // Relay registry (creating it opens the relay connection).
    virtual void oonOnlyInstance();
    virtual void oonConnectToDeviceWithSessionID(const std::string& sessionID);
    // Plays on the relay device; false when no relay registry took the request.
    virtual bool oonPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice);
    virtual void oonStopMediaOnDevice(const Device& device);
    // Offers the relay players that are not local to the renderer list again.
    virtual void oonReloadDevices() {}

    // Roku registry.
    virtual void rokuSetRokuChannelID(const std::string& channelID);
    virtual void rokuPauseMediaOnDevice(const Device& device);
    virtual void rokuSeekMedia(uint64_t seconds, const Device& onDevice);
    virtual void rokuInstallPlayerOnDevice(const Device& device);
    virtual void rokuStopMediaOnDevice(const Device& device);
    // Launches the receiver channel with the stream; false when no player took it.
    virtual bool rokuPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice);
    // Whether the device is a Roku player whose network access for control is limited.
    virtual bool rokuIsLimitedAccess(const Device& device)
    {
        (void)device;
        return false;
    }

    // Samsung registry (creating it starts its support-list download).
    virtual void samsungOnlyInstance();
    virtual void samsungPauseMediaOnDevice(const Device& device);
    virtual void samsungSeekMedia(uint64_t seconds, const Device& onDevice);
    virtual void samsungInstallSamsungAppOnDevice(const Device& device);
    virtual void samsungStopMediaOnDevice(const Device& device);
    // The receiver device of that DLNA uuid answers whether it takes CMAF; none without one.
    virtual std::optional<bool> samsungDoesSupportCMAF(const std::string& dlnaUUID)
    {
        (void)dlnaUUID;
        return std::nullopt;
    }

    // LG registry.
    virtual void lgStartConnectSDKSearch();
    virtual void lgPauseMediaOnDevice(const Device& device);
    virtual void lgSeekMedia(uint64_t seconds, const Device& onDevice);
    virtual void lgStopMediaOnDevice(const Device& device);
    virtual void lgPlayStopped(const Device& device) { (void)device; }
    virtual void lgInitStarted(const Device& device) { (void)device; }
    virtual bool lgIsLGTVWSDevice(const Device& device)
    {
        (void)device;
        return false;
    }
    virtual void lgLaunchAppStoreIfNotInstalled(const std::string& host) { (void)host; }
    // The LG device of that host answers whether it takes CMAF; none without one.
    virtual std::optional<bool> lgDoesSupportCMAF(const std::string& host)
    {
        (void)host;
        return std::nullopt;
    }

    // Live HLS segmenter: ends its data grabbing.
    virtual void hlsStopScreenGrabbing() {}
};
