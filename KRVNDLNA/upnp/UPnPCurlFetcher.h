#pragma once

#include "KRVNDLNA/upnp/UPnPHttpFetcher.h"

#include <chrono>
#include <cstddef>

// The UPnP runtime's HTTP requests over libcurl: plain http only (devices on the local
// network speak nothing else), no redirects, the answer's body bounded in size, and the
// exchange (resolve, connect, every read, the whole) bounded in time.
class UPnPCurlFetcher final : public UPnPHttpFetcher {
public:
    struct Limits {
        std::chrono::milliseconds timeout{60'000}; // connect, and the whole exchange
        size_t maxBodyBytes = 4 * 1024 * 1024;
    };

    UPnPCurlFetcher();
    explicit UPnPCurlFetcher(Limits limits);
    Result perform(const Request& request, const std::atomic<bool>& abort) override;

private:
    Limits limits_;
};
