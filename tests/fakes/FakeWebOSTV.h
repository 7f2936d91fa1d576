#pragma once

#include "tests/support/RealTimeWait.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

// The second-screen interface of an LG webOS television, as far as our device speaks it:
// a TLS websocket server (a self-signed certificate made for the fake, or handed over to a
// restarted one) answering the hello, registration with a client key or by PIN, the app
// list, launches (our receiver application and the store page) and closes. What it
// answers is set in its script; every request is recorded.
class FakeWebOSTV {
public:
    // A certificate and its key, in PEM.
    struct Identity {
        std::string certificatePem;
        std::string keyPem;
    };
    struct Script {
        std::string osVersion = "4.0"; // empty: the hello reply names no release
        std::string pin = "4711";
        std::string newClientKey = "client-key-1"; // handed out by a pairing
        std::set<std::string> knownKeys;            // keys that register without a PIN
        bool rotateKeys = false;                    // a known key registers with a new one
        bool refusePrompt = false;                  // the user declines the pairing prompt
        std::vector<std::string> installedApps;
        bool answerAppList = true;
        bool launchAnswersSession = true;           // the launch reply carries returnValue and sessionId
        std::string sessionId = "launch-session-1";
        bool closeFails = false;
    };

    static Identity makeIdentity();

    FakeWebOSTV(const std::string& address, uint16_t port, Identity identity = makeIdentity());
    ~FakeWebOSTV();
    FakeWebOSTV(const FakeWebOSTV&) = delete;
    FakeWebOSTV& operator=(const FakeWebOSTV&) = delete;

    bool ok() const { return listenFd_ >= 0; }
    const Identity& identity() const { return identity_; }
    std::string address() const { return address_; }
    uint16_t port() const { return port_; }

    void changeScript(const std::function<void(Script&)>& change);
    Script script();

    // Every request in order, as parsed JSON.
    std::vector<nlohmann::json> requests();
    size_t countRequests(const std::function<bool(const nlohmann::json&)>& matches);
    size_t countUri(const std::string& uri);
    size_t countType(const std::string& type);
    // Waits (real time) until that many requests match.
    bool waitForRequests(const std::function<bool(const nlohmann::json&)>& matches, size_t count,
                         std::chrono::milliseconds timeout = tavtest::kRealTimeWaitLimit);
    // TLS connections accepted, whether or not a websocket followed.
    size_t connectionsAccepted() const;

    void stop();

private:
    struct Connection;
    void acceptLoop();
    void serve(int fd);
    std::vector<std::string> answer(const nlohmann::json& request, bool& registered);

    std::string address_;
    uint16_t port_ = 0;
    Identity identity_;
    int listenFd_ = -1;
    bool stopping_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Script script_;
    std::vector<nlohmann::json> requests_;
    size_t accepted_ = 0;
    std::vector<int> connectionFds_;
    std::vector<std::thread> connections_;
    std::thread acceptThread_;
};

} // namespace tavtest
