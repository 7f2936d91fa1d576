#pragma once

#include <memory>

class FireTVDevice;

// What a Fire TV device tells the registry that made it.
class FireTVDeviceDelegate {
public:
    virtual ~FireTVDeviceDelegate() = default;

    virtual void FireTVDeviceDetected(const std::shared_ptr<FireTVDevice>& device, bool isActive) = 0;
    virtual void FireTVDeviceRemoved(const std::shared_ptr<FireTVDevice>& device) = 0;
    virtual void FireTVDeviceDidBecomeActive(const std::shared_ptr<FireTVDevice>& device) = 0;
};
