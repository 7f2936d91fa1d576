/*
 * Keeps the record of one device: address and port are fixed at construction, while the remaining
 * fields are read and replaced through accessors that share one mutex.
 */
#include "KRVNDLNA/Opencast/OCDevice.h"

OCDevice::OCDevice(std::string ipAddress, uint32_t servicePort)
    : ipAddress_(std::move(ipAddress)), servicePort_(servicePort)
{
}

std::string OCDevice::friendlyName() const
{
    std::lock_guard guard(mutex_);
    // The return value is copied before the guard is released, so a later setter on another thread
    // cannot change the text a caller already holds.
    return friendlyName_;
}

void OCDevice::setFriendlyName(std::string friendlyName)
{
    std::lock_guard guard(mutex_);
    friendlyName_ = std::move(friendlyName);
}

std::string OCDevice::deviceID() const
{
    std::lock_guard guard(mutex_);
    return deviceID_;
}

void OCDevice::setDeviceID(std::string deviceID)
{
    std::lock_guard guard(mutex_);
    deviceID_ = std::move(deviceID);
}

std::string OCDevice::manufacturer() const
{
    std::lock_guard guard(mutex_);
    return manufacturer_;
}

void OCDevice::setManufacturer(std::string manufacturer)
{
    std::lock_guard guard(mutex_);
    manufacturer_ = std::move(manufacturer);
}

std::string OCDevice::modelName() const
{
    std::lock_guard guard(mutex_);
    return modelName_;
}

void OCDevice::setModelName(std::string modelName)
{
    std::lock_guard guard(mutex_);
    modelName_ = std::move(modelName);
}

std::vector<std::string> OCDevice::icons() const
{
    std::lock_guard guard(mutex_);
    // The whole list is copied under the lock, so a caller can iterate it while setIcons replaces
    // the stored one.
    return icons_;
}

void OCDevice::setIcons(std::vector<std::string> icons)
{
    std::lock_guard guard(mutex_);
    icons_ = std::move(icons);
}
