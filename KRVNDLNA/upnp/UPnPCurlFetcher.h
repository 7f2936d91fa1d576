#pragma once

#include "KRVNDLNA/upnp/UPnPHttpFetcher.h"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// The UPnP runtime's HTTP requests over libcurl: plain http only (devices on the local
// network speak nothing else), no redirects, the answer's body bounded in size, and the
// exchange (resolve, connect, every read, the whole) bounded in time. Connections are
// kept alive between requests (HTTP/1.1) on a small pool of transfer handles.
class UPnPCurlFetcher final : public UPnPHttpFetcher {
public:
    struct Limits {
        std::chrono::milliseconds timeout{60'000}; // connect, and the whole exchange
        size_t maxBodyBytes = 4 * 1024 * 1024;
    };

    UPnPCurlFetcher();
    explicit UPnPCurlFetcher(Limits limits);
    ~UPnPCurlFetcher() override;
    UPnPCurlFetcher(const UPnPCurlFetcher&) = delete;
    UPnPCurlFetcher& operator=(const UPnPCurlFetcher&) = delete;

    Result perform(const Request& request, const std::atomic<bool>& abort) override;

private:
    // Idle handles kept at most (each with the connections it opened), for how long, and how
    // long an idle connection may wait for its next request before a new one is opened.
    static constexpr size_t kMaxIdleHandles = 4;
    static constexpr std::chrono::seconds kIdleHandleLifetime{60};
    static constexpr std::chrono::seconds kConnectionMaxIdle{30};

    struct IdleHandle {
        CURL* handle;
        std::string origin; // the device it last spoke to
        std::chrono::steady_clock::time_point since;
    };
    CURL* takeHandle(const std::string& origin);
    void giveBack(CURL* handle, const std::string& origin);

    Limits limits_;
    std::mutex poolMutex_;
    std::vector<IdleHandle> idleHandles_;
};
