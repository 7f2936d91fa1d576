#pragma once

#include "tests/fakes/FakeUPnPDevice.h"
#include "tests/support/RealTimeWait.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavtest {

// Who the fake DIAL server says it is.
struct FakeDialIdentity {
    std::string uuid = "dial-5c4b3a29-0000-4000-8000-00000000d1a1";
    std::string friendlyName = "Living Room Fire TV";
    std::string manufacturer = "Amazon";
    std::string modelName = "AFTMM";
    std::string appName = "com.korvane.tvapp";
};

// A small DIAL server (DIAL 2.x as published) for tests: the device description at
// "/dd.xml" with its Application-URL header pointing at "/apps/", and one application
// whose resource "/apps/<name>" answers the status GET with the DIAL service XML
// (state "stopped" or "running"), starts it on POST ("201 Created" with a LOCATION of
// the running instance) and stops it on DELETE of that instance. An application that is
// not installed is answered as setNotInstalledAnswer() says (404 by default).
//
// The HTTP side is a FakeUPnPDevice on the given address (loopback unless told, so that a
// test in a network namespace can bind the television's address).
class FakeDialServer {
public:
    enum class AppState { NotInstalled, Stopped, Running };

    using Identity = FakeDialIdentity;

    FakeDialServer();
    FakeDialServer(Identity identity, const std::string& bindAddress);
    ~FakeDialServer();

    const Identity& identity() const { return identity_; }
    std::string baseUrl() const { return http_.baseUrl(); }
    std::string descriptionUrl() const { return baseUrl() + "/dd.xml"; }
    std::string applicationUrl() const { return baseUrl() + "/apps/"; }
    std::string appPath() const { return "/apps/" + identity_.appName; }

    void setAppState(AppState state);
    AppState appState() const;
    // How the status GET of an application that is not installed is answered.
    void setNotInstalledAnswer(int status, std::string body);
    // Whether a launch POST starts the application (false: it stays "stopped" for good).
    void setLaunchStartsApp(bool starts);
    // Answers every launch POST with this error status (0: launches as usual); the
    // application stays as it is.
    void setLaunchRefusal(int status);
    // Replaces the Application-URL header of the description (empty: none is sent).
    void setApplicationUrlHeader(std::string value);
    // Holds each application answer this long (real time) before sending it.
    void setAnswerDelay(std::chrono::milliseconds delay);
    // Holds the next application answers these times, one each in turn; then the delay
    // above applies again.
    void setNextAnswerDelays(std::vector<std::chrono::milliseconds> delays);

    size_t countRequests(const std::string& method, const std::string& path = "") { return http_.countRequests(method, path); }
    bool waitForRequests(size_t n, const std::string& method, const std::string& path = "",
                         std::chrono::milliseconds timeout = tavtest::kRealTimeWaitLimit)
    {
        return http_.waitForRequests(n, method, path, timeout);
    }
    // The most application requests that were being answered at one time.
    int maxConcurrentAppRequests() const { return maxConcurrent_.load(); }

    // Refuses connections from now on (the port is closed).
    void stop() { http_.stop(); }

private:
    FakeUPnPDevice::Answer answer(const FakeUPnPDevice::Request& request);
    std::string description() const;
    std::string serviceXml(const std::string& state) const;

    Identity identity_;
    FakeUPnPDevice http_;
    mutable std::mutex mutex_;
    AppState state_ = AppState::Stopped;
    int notInstalledStatus_ = 404;
    std::string notInstalledBody_;
    bool launchStarts_ = true;
    int launchRefusal_ = 0;
    std::optional<std::string> applicationUrlHeader_;
    std::chrono::milliseconds delay_{0};
    std::deque<std::chrono::milliseconds> nextDelays_;
    std::atomic<int> concurrent_{0};
    std::atomic<int> maxConcurrent_{0};
};

} // namespace tavtest
