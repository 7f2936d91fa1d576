#include "KRVNDLNA/Opencast/OCDevice.h"

#include <utility>

OCDevice::OCDevice(std::string ipAddress, uint32_t servicePort)
    : ipAddress_(std::move(ipAddress))
    , servicePort_(servicePort)
{
}

std::string OCDevice::friendlyName() const
{
    std::lock_guard lock(mutex_);
    return friendlyName_;
}

void OCDevice::setFriendlyName(std::string value)
{
    std::lock_guard lock(mutex_);
    friendlyName_ = std::move(value);
}

std::string OCDevice::deviceID() const
{
    std::lock_guard lock(mutex_);
    return deviceID_;
}

void OCDevice::setDeviceID(std::string value)
{
    std::lock_guard lock(mutex_);
    deviceID_ = std::move(value);
}

std::string OCDevice::manufacturer() const
{
    std::lock_guard lock(mutex_);
    return manufacturer_;
}

void OCDevice::setManufacturer(std::string value)
{
    std::lock_guard lock(mutex_);
    manufacturer_ = std::move(value);
}

std::string OCDevice::modelName() const
{
    std::lock_guard lock(mutex_);
    return modelName_;
}

void OCDevice::setModelName(std::string value)
{
    std::lock_guard lock(mutex_);
    modelName_ = std::move(value);
}

std::vector<std::string> OCDevice::icons() const
{
    std::lock_guard lock(mutex_);
    return icons_;
}

void OCDevice::setIcons(std::vector<std::string> value)
{
    std::lock_guard lock(mutex_);
    icons_ = std::move(value);
}
