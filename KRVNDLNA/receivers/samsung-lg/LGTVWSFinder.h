#pragma once

#include "KRVNCommon/KRVNMakerStorage.h"
#include "KRVNDLNA/receivers/samsung-lg/DiscoveryProviderDelegate.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSDevice.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSDeviceDelegate.h"
#include "KRVNDLNA/receivers/samsung-lg/SSDPDiscoveryProvider.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KRVNRendererDevice;

// The registry of LG webOS televisions: it runs the second-screen search, makes an LG
// device of each television found, merges it with the television's DLNA renderer in the
// renderer list (the LG device takes the renderer's place under its uuid), moves it to the
// receiver road once our receiver application is found on it (after a DLNA playback of the
// same television has stopped), holds the webOS releases our receiver application supports,
// and hands play, pause, seek and stop requests to the right device.
//
// The device list is guarded by its own lock; the renderer list is changed on the main loop.
class LGTVWSFinder : public DiscoveryProviderDelegate,
                     public LGTVWSDeviceDelegate,
                     public std::enable_shared_from_this<LGTVWSFinder> {
public:
    using Device = std::shared_ptr<KRVNRendererDevice>;
    static constexpr const char* kSupportListObject = "lgNativeAppSupportList_MAC.json";

    struct Options {
        KRVNMakerStorage::Options storage;
        SSDPDiscoveryProvider::Options discovery;
        LGTVWSDevice::Options devices;
        bool downloadSupportList = true;
    };

    // The process's registry, made on first use (its creation starts the support-list download).
    static std::shared_ptr<LGTVWSFinder> onlyInstance();
    static std::shared_ptr<LGTVWSFinder> create(Options options);
    ~LGTVWSFinder() override;

    void startConnectSDKSearch();
    std::shared_ptr<SSDPDiscoveryProvider> discoveryManager() const;

    // The DLNA renderer record of a television: its LG device takes its place when there is one.
    Device FindNativePlayerOnDevice(const Device& renderer);
    void resetDeviceList();
    std::shared_ptr<LGTVWSDevice> deviceWithHost(const std::string& host) const;
    std::vector<std::shared_ptr<LGTVWSDevice>> LGTVWSDevices() const;

    // A television the relay service announced: a device of its own unless one of that
    // address is known; listed as renderer only once its receiver application speaks.
    std::shared_ptr<LGTVWSDevice> addDeviceFromOON(LGTVWSDevice::RelayPeer relay);

    void initStarted(const Device& device);
    void playStopped(const Device& device);

    void playMedia(const std::string& url, const std::string& contentType, const Device& onDevice);
    void stopMediaOnDevice(const Device& device);
    void pauseMediaOnDevice(const Device& device);
    void seekMedia(uint64_t seconds, const Device& onDevice);

    // The support list as downloaded (none while absent).
    std::optional<nlohmann::json> lgNativeAppSupportList() const;
    void setLGNativeAppSupportList(std::optional<nlohmann::json> list);
    // Fetches the support list; `done` (when given) runs once the fetch has ended.
    void downloadLGNativeAppSupportFile(std::function<void()> done = {});

    // LGTVWSDeviceDelegate
    bool isVersionAvailableForNativeApp(double version) override;
    void LGTVWSDeviceDidBecomeActive(const std::shared_ptr<LGTVWSDevice>& device) override;
    // DiscoveryProviderDelegate
    void didFindWebOSService(const ServiceDescription& service) override;
    void didLoseWebOSService(const ServiceDescription& service) override;

private:
    explicit LGTVWSFinder(Options options);
    static void offerToRendererList(const std::shared_ptr<LGTVWSDevice>& device, bool wait);
    static void removeFromRendererList(const std::string& uuid, bool wait);

    Options options_;
    mutable std::mutex mutex_; // the device list, the support list and the playback guard
    std::vector<std::shared_ptr<LGTVWSDevice>> devices_;
    std::shared_ptr<SSDPDiscoveryProvider> discoveryManager_;
    std::shared_ptr<LGTVWSDevice> renderingDevice_;
    std::shared_ptr<LGTVWSDevice> pendingDevice_;
    std::optional<nlohmann::json> supportList_;
};
