#pragma once

#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"

#include <memory>

class DialFinder;
class FireTVFinder;

// The Fire TV and DIAL registries as the UPnP side reaches them: DIAL sightings go to the
// Fire TV registry (Amazon "AFT" models) or the DIAL registry, every renderer about to be
// listed is offered to the Fire TV registry, and the renderer list's removals reach it.
//
// The facade installs one KRVNDriverRegistries object at start; it installs this class
// (or a subclass of it that adds the other families) with the application's features:
//     KRVNDriverRegistries::install(std::make_shared<FireTVDialDriverRegistries>(features));
class FireTVDialDriverRegistries : public KRVNDriverRegistries {
public:
    explicit FireTVDialDriverRegistries(std::shared_ptr<FeatureProtocol> features,
                                        std::shared_ptr<FireTVFinder> fireTVFinder = nullptr,
                                        std::shared_ptr<DialFinder> dialFinder = nullptr);

    std::shared_ptr<FeatureProtocol> features() const override { return features_; }

    Device fireTVFindNativePlayerOnDevice(const Device& device) override;
    void fireTVAddFireTVDialDevice(const Device& device) override;
    bool fireTVIsFireTVDialDeviceUUID(const std::string& uuid) override;
    void fireTVRemoveDeviceWithDLNAUUID(const std::string& uuid) override;
    void fireTVAddDeviceFromOON(const Device& device) override;
    void dialAddDialDevice(const Device& device) override;

    const std::shared_ptr<FireTVFinder>& fireTVFinder() const { return fireTVFinder_; }
    const std::shared_ptr<DialFinder>& dialFinder() const { return dialFinder_; }

private:
    std::shared_ptr<FeatureProtocol> features_;
    std::shared_ptr<FireTVFinder> fireTVFinder_;
    std::shared_ptr<DialFinder> dialFinder_;
};
