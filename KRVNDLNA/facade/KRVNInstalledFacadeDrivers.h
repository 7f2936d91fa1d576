#pragma once

#include "KRVNDLNA/facade/KRVNFacadeDrivers.h"

// The drivers the facade installs at start: each family built into the device layer
// answers here through its controller or registry; the families not answered here keep
// the base class's plain answers.
class KRVNInstalledFacadeDrivers : public KRVNFacadeDrivers {
public:
    // Cast controller.
    void chromecastSetAppID(const std::string& appID) override;
    void chromecastScanChromecastDevices() override;
    void chromecastStopScanningChromecastDevices() override;
    void chromecastPause() override;
    void chromecastSeekToPosition(double seconds) override;
    void chromecastDisconnect(const Device& device) override;
    void chromecastStop() override;
};
