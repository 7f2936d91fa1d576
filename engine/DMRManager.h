#pragma once

#include "KRVNDLNA/facade/KorvaneTVDeviceLayer.h"
#include "KRVNModel/KRVNPlayerPresentation.h"
#include "engine/MediaCodecNumber.h"
#include "engine/MirroringSessionControl.h"
#include "platform/Observable.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class UserDefaults;
}

// The application's side of the device layer. Creating it starts the device layer once,
// with the engine as delegate and this application's feature switches; it then keeps the
// detected TVs in two observable lists (the TVs this application mirrors to, and the other
// supported ones), rebuilt whenever the device layer's device count changes, and holds the
// current device that the whole stream pipeline asks about. It also answers the playback
// policy questions about the current TV and relays the receiver-application operations to
// the device.
//
// Everything runs on the main thread except currentDevice(), currentDeviceAlias() and the
// list getters, which any thread may call: they hand out references that stay valid while
// used. Operations that take a device use the current device when given none.
class DMRManager {
public:
    using Device = std::shared_ptr<KRVNPlayerPresentation>;
    using Devices = std::vector<Device>;
    using Completion = std::function<void(bool)>;

    // What the manager works with: the facade, the engine, the engine as the facade's
    // delegate, and the probe for a hardware H.264 encoder.
    struct Environment {
        KorvaneTVDeviceLayer* deviceLayer = nullptr;
        MirroringSessionControl* engine = nullptr;
        KorvaneTVDelegate* delegate = nullptr;
        std::function<bool()> isHWAcceleratedEncoderAvailable;
    };

    // The process's manager, created on first use from the environment set before.
    // Throws std::logic_error when no complete environment was set (a wiring fault).
    static DMRManager& sharedInstance();
    static void setEnvironment(Environment environment);

    // Starts the device layer and makes the lists; needs every field of the environment.
    explicit DMRManager(Environment environment);
    ~DMRManager();
    DMRManager(const DMRManager&) = delete;
    DMRManager& operator=(const DMRManager&) = delete;

    // Alias lists, most preferred first.
    static const std::vector<std::string>& validAliasses();
    static std::vector<std::string> otherSupportedAliasValidAliasses(); // logs the list
    static const std::vector<std::string>& validAliasesForFastSearch();

    // The app-group settings suite and the standard defaults.
    static platform::UserDefaults& sharedSettings();
    static platform::UserDefaults& getUserDefaults();

    bool supportNativePlayers() const { return supportNativePlayers_; }

    // --- Device lists and the current device ---
    Device currentDevice() const;
    void setCurrentDevice(Device device);
    // The current device's alias; "SamsungTV" (with a warning) without a current device.
    std::optional<std::string> currentDeviceAlias() const;
    Devices supportedDevices() const;
    Devices otherSupportedAliasDevices() const;
    void refreshSupportedDeviceList();
    void refreshOtherSupportedAliasDeviceList();
    // The current device is a TV, followed by its identity: a refresh keeps it current while
    // a device with its uuid (a new record of it, perhaps) is detected, whatever other TVs
    // come, go or share its address; a device of validAliasses() may also hand it on to the
    // same TV's entry of a preferred alias (a Fire TV's receiver in place of its DIAL
    // sighting). Its place in a list never counts.
    // A current device that may belong to any family the device layer drives (the one
    // chosen on the command line) is kept while it is detected, instead of only while it is
    // one of validAliasses().
    void setKeepsCurrentDeviceOfAnyAlias(bool keeps);
    bool keepsCurrentDeviceOfAnyAlias() const;
    // Whether the two are one TV: the same record, or records with one uuid.
    static bool isSameDevice(const Device& device, const Device& other);
    Device getSupportedDeviceWithFriendlyName(const std::optional<std::string>& name) const;
    int64_t getSupportedDeviceIndexWithFriendlyName(const std::optional<std::string>& name) const;

    // Observable keys: "currentDevice" (every set is announced), "supportedDevices" and
    // "otherSupportedAliasDevices" (announced once per rebuild).
    platform::Observable<Device>& currentDeviceObservable() { return currentDeviceAnnouncer_; }
    platform::Observable<Devices>& supportedDevicesObservable() { return supportedDevices_; }
    platform::Observable<Devices>& otherSupportedAliasDevicesObservable() { return otherSupportedAliasDevices_; }

    // --- Receiver-application display settings ---
    void sendAppInformationUpdateToDevice(const Device& device);
    bool doesNativePlayerHandleStreamOrientationOnDevice(const Device& device);
    bool doesNativePlayerNeedOriginalResolutionOnDevice(const Device& device);

    // --- Playback policy of the current device ---
    bool isCurrentDeviceCMAF();
    bool isCurrentDeviceHLS() const { return false; }
    bool doesCurrentDeviceSupport4KResolution() const;
    bool doesCurrentDeviceSupportFastSearch() const;
    bool doesCurrentDeviceSupportCodec(int32_t codec, float andFPS, int32_t andHeight);
    void resumeAmazonFlingController() {}
    void suspendAmazonFlingController() {}

    // --- Receiver-application operations ---
    bool isConnectionRequiredForDevice(const Device& device);
    std::optional<std::string> getDLNAuuidForDevice(const Device& device);
    bool doesNativePlayerExistForDevice(const Device& device);
    bool isNativePlayerRequiredForDevice(const Device& device);
    void isNativePlayerInstalledOnDevice(const Device& device, Completion completionBlock);
    bool isNativePlayerReadyOnDevice(const Device& device);
    void requestNativePlayerInstallationOnDevice(const Device& device);
    void launchNativePlayerIfRequiredOnDevice(const Device& device, Completion completionBlock);
    void doesNativePlayerSupportAdsOnDevice(const Device& device, Completion completionBlock);
    void sendPinToDevice(const Device& device, const std::string& pin, Completion completionBlock);
    void disableNativePlayerOnDevice(const Device& device);
    bool isRokuWithLimitedAccess(const Device& device);

private:
    // The given device, else the current one; logs "WARNING: No device in <operation>"
    // and answers null when there is neither.
    Device deviceOrCurrent(const Device& device, const char* operation) const;
    Devices sortedByFriendlyName(Devices devices) const;
    void postCurrentDeviceChanged(const Device& device);

    Environment environment_;
    bool supportNativePlayers_ = true;
    bool keepsCurrentDeviceOfAnyAlias_ = false;
    mutable std::mutex mutex_; // guards the current device and the two lists
    Device currentDevice_;
    Devices supportedDevicesList_;
    Devices otherSupportedAliasDevicesList_;
    // Announcers of the observable keys; the values above are what the getters read.
    platform::Observable<Device> currentDeviceAnnouncer_;
    platform::Observable<Devices> supportedDevices_;
    platform::Observable<Devices> otherSupportedAliasDevices_;
    platform::Observable<int32_t>::Subscription deviceCountSubscription_;
};
