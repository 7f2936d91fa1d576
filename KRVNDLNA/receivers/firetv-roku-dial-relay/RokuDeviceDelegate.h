#pragma once

#include <memory>

class RokuDevice;

// What a Roku device tells the registry that made it, from the thread that ran the check,
// heartbeat or install watch.
class RokuDeviceDelegate {
public:
    virtual ~RokuDeviceDelegate() = default;

    // After the first channel check, and whenever a heartbeat finds the channel appear or go.
    virtual void rokuDeviceDetected(const std::shared_ptr<RokuDevice>& device, bool isActive) = 0;
    // The install watch found the channel.
    virtual void rokuDeviceDidBecomeActive(const std::shared_ptr<RokuDevice>& device) = 0;
    // Five heartbeats in a row went unanswered.
    virtual void rokuDeviceDidBecomeLost(const std::shared_ptr<RokuDevice>& device) = 0;
};
