#pragma once

#include <memory>

class SAMSUNGWSDevice;

// What a Samsung Tizen device asks of the Samsung registry. Called on the main loop.
class WSDeviceDelegate {
public:
    virtual ~WSDeviceDelegate() = default;
    // The receiver application was found on the television.
    virtual void WSDeviceDidBecomeActive(const std::shared_ptr<SAMSUNGWSDevice>& device) = 0;
};
