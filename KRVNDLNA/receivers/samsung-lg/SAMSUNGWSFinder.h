#pragma once

#include "KRVNCommon/KRVNMakerStorage.h"
#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGWSDevice.h"
#include "KRVNDLNA/receivers/samsung-lg/WSDeviceDelegate.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KRVNRendererDevice;

// The registry of Samsung Tizen televisions that can play through our receiver
// application. It has no discovery of its own: every renderer about to be listed is
// offered to it, and a Tizen television whose model year is on the receiver's support list
// comes back as a Samsung device standing in for its DLNA renderer. A television seen
// through the relay gets a Samsung device of its own ("_oon"), listed once its receiver is
// found. The registry forwards play, pause, seek and stop to its devices and starts the
// installation wait.
//
// The support list comes from the maker's storage over verified HTTPS, once; when it
// arrives after Tizen renderers were listed, those are offered to the list again.
// The device list is guarded by its own lock; the renderer list is changed on the main loop.
class SAMSUNGWSFinder : public WSDeviceDelegate, public std::enable_shared_from_this<SAMSUNGWSFinder> {
public:
    using Device = std::shared_ptr<KRVNRendererDevice>;
    static constexpr const char* kSupportListObject = "samsungNativeAppSupportList_MAC_v2.json";
    static constexpr const char* kSiblingSupportListObject = "samsungNativeAppSupportList_MAC.json";

    struct Options {
        KRVNMakerStorage::Options storage;
        SAMSUNGWSDevice::Options devices;
        bool downloadSupportList = true;
        // The device layer's extension mode (off when empty): devices are checked at once.
        std::function<bool()> isExtension;
    };

    // The process's registry, made on first use with the options set before (its creation
    // starts the support-list download).
    static std::shared_ptr<SAMSUNGWSFinder> onlyInstance();
    static void setOnlyInstanceOptions(Options options);
    static Options onlyInstanceOptions();
    static std::shared_ptr<SAMSUNGWSFinder> create(Options options);

    // The renderer to list in place of the one offered.
    Device FindNativePlayerOnDevice(const Device& device);
    std::shared_ptr<SAMSUNGWSDevice> deviceWithDLNAUUID(const std::string& uuid) const;
    std::shared_ptr<SAMSUNGWSDevice> deviceWithUUID(const std::string& uuid) const;
    std::shared_ptr<SAMSUNGWSDevice> deviceWithHost(const std::string& host) const;
    std::vector<std::shared_ptr<SAMSUNGWSDevice>> WSDevices() const;

    void WSDeviceDetected(const std::shared_ptr<SAMSUNGWSDevice>& device, bool isActive);
    void WSDeviceRemoved(const Device& device);
    void WSDeviceDidBecomeActive(const std::shared_ptr<SAMSUNGWSDevice>& device) override;
    void resetDeviceList();

    void playMedia(const std::string& url, const std::string& contentType, const Device& onDevice);
    void pauseMediaOnDevice(const Device& device);
    void seekMedia(uint64_t seconds, const Device& onDevice);
    void stopMediaOnDevice(const Device& device);
    void installSamsungAppOnDevice(const std::string& host);
    bool isConnecting() const { return false; }

    // The support list as downloaded (none while absent), and whether it names a code that
    // the product capabilities (in upper case) contain.
    std::optional<nlohmann::json> samsungNativeAppSupportList() const;
    void setSamsungNativeAppSupportList(std::optional<nlohmann::json> list);
    bool isSupported(const std::string& productCap) const;
    // Fetches the support list; `done` (when given) runs once the fetch has ended.
    void downloadSamsungNativeAppSupportFile(std::function<void()> done = {});

private:
    explicit SAMSUNGWSFinder(Options options);
    void reofferTizenRenderers();
    static void removeFromRendererList(const std::string& uuid);

    Options options_;
    mutable std::mutex mutex_; // the device list and the support list
    std::vector<std::shared_ptr<SAMSUNGWSDevice>> devices_;
    std::optional<nlohmann::json> supportList_;
};
