#pragma once

#include "KRVNModel/KRVNRendererDevice.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The ordered list of devices that the controller wrapper keeps as its device list (and
// some registries keep of their own), with the index of the current device. Takes no
// lock: its holder serialises access.
class KRVNRendererDeviceList {
public:
    using Device = std::shared_ptr<KRVNRendererDevice>;

    KRVNRendererDeviceList() = default;

    // Inserts the device before the first one of lower priority, or of equal priority and
    // a different friendly name; appends it otherwise. Answers its index. The current
    // index is not adjusted.
    int64_t addDevice(Device device);
    // Index of the first device with that uuid, or -1.
    int64_t indexOfDeviceWithUUID(const std::string& uuid) const;
    // Removes the first device with that uuid and answers its former index, or -1.
    int64_t removeDeviceWithUUID(const std::string& uuid);
    // Removes the device at the index; an index outside the list is logged and ignored.
    void removeDeviceAtIndex(int64_t index);
    // The device at the index, or null when the index lies outside the list.
    Device deviceAtIndex(int64_t index) const;
    int64_t count() const { return static_cast<int64_t>(internalList_.size()); }

    // NO (changing nothing) for the current index, an index below -1 or one not below the
    // count; -1 (no current device) is always accepted.
    bool setCurrentDeviceIndex(int64_t index);
    bool setCurrentDeviceWithUUID(const std::string& uuid);
    bool setCurrentDevice(const Device& device);
    int64_t getCurrentDeviceIndex() const { return currentDeviceIndex_; }

    // Calls the block for each device in order until it sets its stop flag.
    void enumerateUsingBlock(const std::function<void(const Device& device, int64_t index, bool& stop)>& block) const;
    // Removes every device; no current device.
    void clear();

private:
    std::vector<Device> internalList_;
    int64_t currentDeviceIndex_ = -1;
};
