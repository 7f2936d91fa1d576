#pragma once

#include "KRVNDLNA/facade/KRVNFacadeDrivers.h"

#include <functional>

class KorvaneTVDelegate;

// The drivers the facade installs at start: each family built into the device layer
// answers here through its controller or registry (Roku: the process's RokuFinder; Cast:
// the ChromecastController; LG: the process's LGTVWSFinder; Fire TV: the process's
// FireTVFinder; the relay: its client, made with the facade's delegate as the streamers'
// source); the families not answered here keep the base class's answers (logged and
// dropped).
class KRVNInstalledFacadeDrivers : public KRVNFacadeDrivers {
public:
    // The host application's delegate, asked each time it is needed (none: not told).
    using HostDelegate = std::function<KorvaneTVDelegate*()>;
    explicit KRVNInstalledFacadeDrivers(HostDelegate hostDelegate = {});

    // Cast controller.
    void chromecastSetAppID(const std::string& appID) override;
    void chromecastScanChromecastDevices() override;
    void chromecastStopScanningChromecastDevices() override;
    void chromecastPause() override;
    void chromecastSeekToPosition(double seconds) override;
    void chromecastDisconnect(const Device& device) override;
    void chromecastStop() override;

    // Roku registry: the process's RokuFinder.
    void rokuSetRokuChannelID(const std::string& channelID) override;
    void rokuPauseMediaOnDevice(const Device& device) override;
    void rokuSeekMedia(uint64_t seconds, const Device& onDevice) override;
    void rokuInstallPlayerOnDevice(const Device& device) override;
    void rokuStopMediaOnDevice(const Device& device) override;
    bool rokuPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice) override;
    bool rokuIsLimitedAccess(const Device& device) override;

    // Samsung registry: the process's SAMSUNGWSFinder.
    void samsungOnlyInstance() override;
    void samsungPauseMediaOnDevice(const Device& device) override;
    void samsungSeekMedia(uint64_t seconds, const Device& onDevice) override;
    void samsungInstallSamsungAppOnDevice(const Device& device) override;
    void samsungStopMediaOnDevice(const Device& device) override;
    std::optional<bool> samsungDoesSupportCMAF(const std::string& dlnaUUID) override;

    // LG registry.
    void lgStartConnectSDKSearch() override;
    void lgPauseMediaOnDevice(const Device& device) override;
    void lgSeekMedia(uint64_t seconds, const Device& onDevice) override;
    void lgStopMediaOnDevice(const Device& device) override;
    void lgPlayStopped(const Device& device) override;
    void lgInitStarted(const Device& device) override;
    bool lgIsLGTVWSDevice(const Device& device) override;
    void lgLaunchAppStoreIfNotInstalled(const std::string& host) override;
    std::optional<bool> lgDoesSupportCMAF(const std::string& host) override;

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
