/*
 * Keeps devices in descending priority, as long as their priorities do not change while they are
 * listed, and remembers one index as the current device. Lookups by uuid scan from the front, and
 * both removal and selection by uuid go through that same scan. Selection by device or by uuid is
 * reduced to an index and ends in setCurrentDeviceIndex, which does the range check.
 */
#include "KRVNModel/KRVNRendererDeviceList.h"

#include "KRVNCommon/KRVNLog.h"

// With priorities 5 and 3 listed, a device of priority 4 stops at the 3 and gets index 1. Among
// equals, a different name goes in front, while the same name is passed over and lands behind.
int64_t KRVNRendererDeviceList::addDevice(Device device)
{
    if (!device) {
        KRVNLog(this, "WARNING: A missing device cannot be added to the device list");
        return -1;
    }
    const uint64_t priority = device->priority();
    const auto name = device->friendlyName();
    for (size_t index = 0; index < internalList_.size(); ++index) {
        const Device& existing = internalList_[index];
        const uint64_t existingPriority = existing->priority();
        if (existingPriority < priority || (existingPriority == priority && existing->friendlyName() != name)) {
            internalList_.insert(internalList_.begin() + static_cast<std::ptrdiff_t>(index), std::move(device));
            return static_cast<int64_t>(index);
        }
    }
    // Reached when every listed device has a higher priority, or the same priority and name; also
    // for an empty list, which gives index 0.
    internalList_.push_back(std::move(device));
    return count() - 1;
}

int64_t KRVNRendererDeviceList::indexOfDeviceWithUUID(const std::string& uuid) const
{
    for (size_t index = 0; index < internalList_.size(); ++index) {
        if (internalList_[index]->uuid() == uuid) {
            return static_cast<int64_t>(index);
        }
    }
    return -1;
}

int64_t KRVNRendererDeviceList::removeDeviceWithUUID(const std::string& uuid)
{
    const int64_t index = indexOfDeviceWithUUID(uuid);
    if (index >= 0) {
        internalList_.erase(internalList_.begin() + index);
    }
    return index;
}

void KRVNRendererDeviceList::removeDeviceAtIndex(int64_t index)
{
    if (index < 0 || index >= count()) {
        KRVNLog(this, "WARNING: No device at index {} to remove; the list holds {}", index, count());
        return;
    }
    internalList_.erase(internalList_.begin() + index);
}

KRVNRendererDeviceList::Device KRVNRendererDeviceList::deviceAtIndex(int64_t index) const
{
    if (index < 0 || index >= count()) {
        return nullptr;
    }
    return internalList_[static_cast<size_t>(index)];
}

// A false answer does not always mean a bad index: choosing the device that is already current
// gives false too.
bool KRVNRendererDeviceList::setCurrentDeviceIndex(int64_t index)
{
    if (index == currentDeviceIndex_ || index < -1 || index >= count()) {
        return false;
    }
    currentDeviceIndex_ = index;
    return true;
}

bool KRVNRendererDeviceList::setCurrentDeviceWithUUID(const std::string& uuid)
{
    const int64_t index = indexOfDeviceWithUUID(uuid);
    if (index < 0) {
        return false;
    }
    return setCurrentDeviceIndex(index);
}

bool KRVNRendererDeviceList::setCurrentDevice(const Device& device)
{
    if (!device) {
        return false;
    }
    // The match is by uuid, not by object, so another object with the same uuid selects the listed
    // one; a device without a uuid cannot be selected.
    const auto uuid = device->uuid();
    return uuid ? setCurrentDeviceWithUUID(*uuid) : false;
}

void KRVNRendererDeviceList::enumerateUsingBlock(
    const std::function<void(const Device& device, int64_t index, bool& stop)>& block) const
{
    // A copy, so that a block may change the list without upsetting the walk.
    const std::vector<Device> devices = internalList_;
    // The flag is tested before each call, so the block that sets it still runs to its end.
    // Indices are those of the copy and may differ from the list once a block changes it.
    bool stop = false;
    for (size_t index = 0; index < devices.size() && !stop; ++index) {
        block(devices[index], static_cast<int64_t>(index), stop);
    }
}

void KRVNRendererDeviceList::clear()
{
    internalList_.clear();
    currentDeviceIndex_ = -1;
}
