#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The record of one Cast device as discovery finds it: the numeric address text (IPv4 or
// IPv6; a link-local IPv6 address carries its interface as scope, "fe80::1%eth0") and TCP
// port of its Cast service, and its Bonjour instance name
// as friendly name. The device identifier is the UDN of the device's description once the
// Cast device has read it (it names the device in the record of its certificates); the
// other fields stay empty. Records live in memory only and are
// shared by reference (std::shared_ptr); the settable fields are guarded, since the
// record is read on the Cast connection's queue too.
class OCDevice {
public:
    OCDevice(std::string ipAddress, uint32_t servicePort);

    const std::string& ipAddress() const { return ipAddress_; }
    uint32_t servicePort() const { return servicePort_; }

    std::string friendlyName() const;
    void setFriendlyName(std::string friendlyName);
    std::string deviceID() const;
    void setDeviceID(std::string deviceID);
    std::string manufacturer() const;
    void setManufacturer(std::string manufacturer);
    std::string modelName() const;
    void setModelName(std::string modelName);
    std::vector<std::string> icons() const;
    void setIcons(std::vector<std::string> icons);

private:
    const std::string ipAddress_;
    const uint32_t servicePort_;
    mutable std::mutex mutex_;
    std::string friendlyName_;
    std::string deviceID_;
    std::string manufacturer_;
    std::string modelName_;
    std::vector<std::string> icons_;
};
