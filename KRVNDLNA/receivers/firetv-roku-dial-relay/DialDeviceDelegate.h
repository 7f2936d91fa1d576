#pragma once

#include <memory>

class DialDevice;

// What a DIAL device tells the registry that made it.
class DialDeviceDelegate {
public:
    virtual ~DialDeviceDelegate() = default;

    virtual void dialDeviceDetected(const std::shared_ptr<DialDevice>& device, bool isActive) = 0;
    virtual void dialDeviceDidBecomeActive(const std::shared_ptr<DialDevice>& device) = 0;
    virtual void dialDeviceRemoved(const std::shared_ptr<DialDevice>& device) = 0;
};
