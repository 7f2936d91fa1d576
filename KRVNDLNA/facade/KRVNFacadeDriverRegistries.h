#pragma once

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDialDriverRegistries.h"

#include <functional>

// The facade's answers to the UPnP side: the host's feature switches, the player
// capability records (the capabilities cache and media filtering), the Fire TV and DIAL
// registries, the Roku registry, and the Samsung and LG registries. The family registries that
// are not part of this build keep the base class's plain answers.
class KRVNFacadeDriverRegistries : public FireTVDialDriverRegistries {
public:
    using FeaturesSource = std::function<std::shared_ptr<FeatureProtocol>()>;

    explicit KRVNFacadeDriverRegistries(FeaturesSource features);

    std::shared_ptr<FeatureProtocol> features() const override;
    void fillPlayerCapabilities(const Device& device) override;
    void registerPlayerDevice(const Device& device) override;
    void unregisterPlayerDevice(const Device& device) override;
    void chromecastReloadChromecastDevice() override;
    void oonReloadDevices() override;
    // Roku players go to the process's Roku registry.
    void rokuAddRokuDevice(const Device& device) override;
    void rokuResetDeviceList() override;
    // Tizen renderers go to the process's Samsung registry.
    Device samsungFindNativePlayerOnDevice(const Device& device) override;
    Device samsungDeviceWithDLNAUUID(const std::string& uuid) override;
    void samsungWSDeviceRemoved(const Device& device) override;
    void samsungResetDeviceList() override;
    Device lgFindNativePlayerOnDevice(const Device& device) override;
    void lgResetDeviceList() override;
    // An LG television's receiver application seen through the relay becomes an LG device
    // that speaks to it over the relay.
    void lgAddDeviceFromOON(const Device& device) override;

private:
    FeaturesSource features_;
};
