#pragma once

#include "KRVNDLNA/facade/KRVNFacadeDrivers.h"

// The drivers the facade installs at its start: each family's requests go to its
// controller or registry. Families not built here keep the base class's plain answers.
class KRVNInstalledFacadeDrivers : public KRVNFacadeDrivers {
public:
    // Fire TV registry.
    bool fireTVPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice) override;

    // Relay registry: created with the facade's delegate as the streamers' source.
    void oonOnlyInstance() override;
    void oonConnectToDeviceWithSessionID(const std::string& sessionID) override;
    bool oonPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice) override;
    void oonStopMediaOnDevice(const Device& device) override;
    void oonReloadDevices() override;
};
