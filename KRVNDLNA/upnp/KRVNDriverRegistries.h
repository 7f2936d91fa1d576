#pragma once

#include <memory>
#include <string>
#include <vector>

class FeatureProtocol;
class KRVNRendererDevice;

// What the UPnP side asks of the rest of the device layer when devices come and go: the
// feature switches handed over at start, the registries of the other device families
// (Fire TV, Roku, DIAL, Samsung, LG, relay, Cast), the capabilities table's support
// check and workarounds, and the per-player capability records.
//
// The facade installs one object at start that forwards each question to the family's
// registry. Until a family's registry is there, this base class answers in the plain
// way: offered devices pass unchanged, devices meant for an absent registry are logged
// and not listed, nothing is reset, and every switch reads off.
class KRVNDriverRegistries {
public:
    using Device = std::shared_ptr<KRVNRendererDevice>;

    virtual ~KRVNDriverRegistries() = default;

    // The process's registries (never null: the base class until one is installed).
    static std::shared_ptr<KRVNDriverRegistries> current();
    // Installs the registries; null restores the base class.
    static void install(std::shared_ptr<KRVNDriverRegistries> registries);

    // The feature switches handed over at start; null reads every switch as off.
    virtual std::shared_ptr<FeatureProtocol> features() const { return nullptr; }
    bool rokuSupport() const;
    bool fireTVSupport() const;
    bool samsungNativeSupport() const;
    bool lgNativeSupport() const;
    bool oonSupport() const;
    bool chromecastSupport() const;

    // Capabilities table: whether the device's family is supported (resolving and storing
    // its alias), and whether its family has a workaround.
    virtual bool isMediaRendererSupported(const Device& device);
    virtual bool isWorkaroundEnabled(const Device& device, const std::string& name);
    // Player capability records: fills the device's codecs, containers and protocols from
    // the cache, and (un)registers a DLNA player with media filtering.
    virtual void fillPlayerCapabilities(const Device& device) { (void)device; }
    virtual void registerPlayerDevice(const Device& device) { (void)device; }
    virtual void unregisterPlayerDevice(const Device& device) { (void)device; }
    // A line for the remote event log as well as the program's log.
    virtual void logRemoteEvent(const std::string& message, const std::string& eventType);

    // Fire TV registry.
    virtual Device fireTVFindNativePlayerOnDevice(const Device& device) { return device; }
    virtual void fireTVAddFireTVDialDevice(const Device& device);
    virtual bool fireTVIsFireTVDialDeviceUUID(const std::string& uuid)
    {
        (void)uuid;
        return false;
    }
    virtual void fireTVRemoveDeviceWithDLNAUUID(const std::string& uuid) { (void)uuid; }
    // A player the relay client found whose model is our Fire TV receiver's.
    virtual void fireTVAddDeviceFromOON(const Device& device);
    // Roku registry.
    virtual void rokuAddRokuDevice(const Device& device);
    virtual void rokuResetDeviceList() {}
    // DIAL registry.
    virtual void dialAddDialDevice(const Device& device);
    // Samsung registry.
    virtual Device samsungFindNativePlayerOnDevice(const Device& device) { return device; }
    virtual Device samsungDeviceWithDLNAUUID(const std::string& uuid)
    {
        (void)uuid;
        return nullptr;
    }
    virtual void samsungWSDeviceRemoved(const Device& device) { (void)device; }
    virtual void samsungResetDeviceList() {}
    // LG registry.
    virtual Device lgFindNativePlayerOnDevice(const Device& device) { return device; }
    virtual void lgResetDeviceList() {}
    // A player the relay client found whose manufacturer is "LG".
    virtual void lgAddDeviceFromOON(const Device& device);
    // Relay registry.
    virtual void oonReloadDevices() {}
    // Cast controller.
    virtual void chromecastReloadChromecastDevice() {}
};
