#pragma once

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/DialDeviceDelegate.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class DialDevice;
class KRVNRendererDevice;

// The registry of DIAL devices that are no Fire TV of ours: it wraps each DIAL record the
// UPnP side finds into a DialDevice, keeps one entry per uuid (a rediscovered device
// replaces the older entry and moves to the end), and offers only "FIRETVDIAL" devices to
// the renderer list. Devices stay when they leave the network.
//
// One re-entrant lock guards the list, lookups included; calls that wait for the main
// loop are made without it.
class DialFinder : public DialDeviceDelegate, public std::enable_shared_from_this<DialFinder> {
public:
    using Device = std::shared_ptr<DialDevice>;

    // The process's registry, made on first use and kept until the process ends.
    static std::shared_ptr<DialFinder> onlyInstance();
    DialFinder() = default;

    // A DIAL record from the UPnP side (on its callback thread).
    void addDialDevice(const std::shared_ptr<KRVNRendererDevice>& device);

    // DialDeviceDelegate
    void dialDeviceDetected(const Device& device, bool isActive) override;
    void dialDeviceDidBecomeActive(const Device& device) override;
    void dialDeviceRemoved(const Device& device) override;

    Device deviceWithUUID(const std::optional<std::string>& uuid);
    Device deviceWithFriendlyName(const std::optional<std::string>& name);
    // The devices offered to the renderer list, in list order.
    std::vector<Device> activeDevices();
    // Every device, in list order.
    std::vector<Device> dialDevices();
    // Takes the offered devices off the renderer list, then forgets every device.
    void resetDeviceList();

private:
    std::recursive_mutex lock_;
    std::vector<Device> dialDevices_;
};
