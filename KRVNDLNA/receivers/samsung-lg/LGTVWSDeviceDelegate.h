#pragma once

#include <memory>

class LGTVWSDevice;

// What an LG webOS device asks of the LG registry. Called on the main loop.
class LGTVWSDeviceDelegate {
public:
    virtual ~LGTVWSDeviceDelegate() = default;
    // Whether our receiver application supports that webOS release.
    virtual bool isVersionAvailableForNativeApp(double version) = 0;
    // The receiver application was found on the television.
    virtual void LGTVWSDeviceDidBecomeActive(const std::shared_ptr<LGTVWSDevice>& device) = 0;
};
