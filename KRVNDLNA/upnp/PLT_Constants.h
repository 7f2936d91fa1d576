#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// Process-wide settings of the UPnP runtime: the default User-Agent of its HTTP requests,
// the default device and subscription leases and the multicast time-to-live of searches.
class PLT_Constants {
public:
    static PLT_Constants& GetInstance();

    // The text stays valid until the next SetDefaultUserAgent.
    std::shared_ptr<const std::string> GetDefaultUserAgent() const;
    void SetDefaultUserAgent(const std::string& userAgent);

    uint32_t GetDefaultDeviceLease() const { return 1800; }
    uint32_t GetDefaultSubscribeLease() const { return 1800; }
    int GetSearchMulticastTimeToLive() const { return 4; }

    static constexpr const char* kStackUserAgent = "UPnP/1.0 DLNADOC/1.50 Platinum/1.0.5.13";

private:
    PLT_Constants();
    mutable std::mutex mutex_;
    std::shared_ptr<const std::string> userAgent_;
};
