#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The record of one Cast device found by discovery: the numeric address and the port of
// its Cast service, and the name it announces. Records are shared by reference between
// discovery, the connection and the television device made of them; the texts that may
// be set later are guarded, so any thread may read them.
class OCDevice {
public:
    // A record with that address (numeric IPv4 or IPv6 text) and port, the rest empty.
    OCDevice(std::string ipAddress, uint32_t servicePort);
    OCDevice(const OCDevice&) = delete;
    OCDevice& operator=(const OCDevice&) = delete;

    const std::string& ipAddress() const { return ipAddress_; }
    uint32_t servicePort() const { return servicePort_; }

    std::string friendlyName() const;
    void setFriendlyName(std::string value);
    // The device's own identifier (the UDN of its description once that has been read);
    // empty while unknown.
    std::string deviceID() const;
    void setDeviceID(std::string value);
    std::string manufacturer() const;
    void setManufacturer(std::string value);
    std::string modelName() const;
    void setModelName(std::string value);
    std::vector<std::string> icons() const;
    void setIcons(std::vector<std::string> value);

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
