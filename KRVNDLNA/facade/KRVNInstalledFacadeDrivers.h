#pragma once

#include "KRVNDLNA/facade/KRVNFacadeDrivers.h"

#include <functional>

class KorvaneTVDelegate;

// The drivers the facade installs at its start: each family's requests go to its
// controller or registry. Families not built here keep the base class's answers (logged
// and dropped).
class KRVNInstalledFacadeDrivers : public KRVNFacadeDrivers {
public:
    // The host application's delegate, asked each time it is needed (none: not told).
    using HostDelegate = std::function<KorvaneTVDelegate*()>;
    explicit KRVNInstalledFacadeDrivers(HostDelegate hostDelegate = {});

    // Roku registry: the process's RokuFinder.
    void rokuSetRokuChannelID(const std::string& channelID) override;
    void rokuPauseMediaOnDevice(const Device& device) override;
    void rokuSeekMedia(uint64_t seconds, const Device& onDevice) override;
    void rokuInstallPlayerOnDevice(const Device& device) override;
    void rokuStopMediaOnDevice(const Device& device) override;
    bool rokuPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice) override;
    bool rokuIsLimitedAccess(const Device& device) override;

    // Fire TV registry.
    bool fireTVPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice) override;

    // Relay registry: created with the facade's delegate as the streamers' source.
    void oonOnlyInstance() override;
    void oonConnectToDeviceWithSessionID(const std::string& sessionID) override;
    bool oonPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice) override;
    void oonStopMediaOnDevice(const Device& device) override;
    void oonReloadDevices() override;

private:
    HostDelegate hostDelegate_;
};
