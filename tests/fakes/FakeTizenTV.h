#pragma once

#include "tests/fakes/FakeUPnPDevice.h"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tavtest {

// A Samsung Tizen television's application interface as its public REST description has
// it, on <address>:8001 (an address of the test's own, so that the port is free):
//   GET  /api/v2/applications/<id>   the application's record (200) or "Not Found" (404)
//   POST /api/v2/applications/<id>   launches it: 200 "true", or 404 "Not Found"
//   PUT  /api/v2/applications/<id>   opens the application's page in the store: 200 "true"
// A script changes the answers: the user refused the connection prompt (401 to a check or
// a launch), a launch the television never answers. Every request is recorded.
class FakeTizenTV {
public:
    static constexpr const char* kPathPrefix = "/api/v2/applications/";

    struct Script {
        std::set<std::string> installedApps;
        int checkStatus = 0;  // answer every GET with this status (0: as the television would)
        int launchStatus = 0; // answer every POST with this status (0: as the television would)
        bool holdLaunch = false; // POSTs are never answered
    };

    explicit FakeTizenTV(const std::string& address, uint16_t port = 8001);

    bool ok() const { return server_->listening(); }
    std::string baseUrl() const { return server_->baseUrl(); }
    void changeScript(const std::function<void(Script&)>& change);

    std::vector<FakeUPnPDevice::Request> requests() { return server_->requests(); }
    // Requests of that method for that application.
    size_t count(const std::string& method, const std::string& id);
    bool waitFor(const std::string& method, const std::string& id, size_t n,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    FakeUPnPDevice::Answer answer(const FakeUPnPDevice::Request& request);

    std::mutex mutex_;
    Script script_;
    std::unique_ptr<FakeUPnPDevice> server_;
};

} // namespace tavtest
