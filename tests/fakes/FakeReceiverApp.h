#pragma once

#include "tests/support/RealTimeWait.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavtest {

// A receiver application on a television as our websocket server sees it: a websocket
// client (Boost.Beast) that connects from a chosen local address (a loopback address such
// as 127.0.0.5 plays one television, an address in a test's network namespace another),
// sends the envelopes a receiver sends ({"uuid", "host", "message"}), pings, and records
// every text it is sent. It can also fetch a URL from the same address, as a receiver
// pulls the stream it was told to play. Its I/O runs on a thread of its own, made in the
// network namespace of the thread that makes the fake.
class FakeReceiverApp {
public:
    struct Options {
        std::string url;          // "ws://host:port/"
        std::string localAddress; // empty: the system's choice
    };

    explicit FakeReceiverApp(Options options);
    ~FakeReceiverApp();
    FakeReceiverApp(const FakeReceiverApp&) = delete;
    FakeReceiverApp& operator=(const FakeReceiverApp&) = delete;

    // Opens the websocket; false when the server refused it or did not answer in time.
    bool connect(std::chrono::milliseconds limit = tavtest::kRealTimeWaitLimit);
    bool isOpen() const;
    // Whether the server closed the websocket (or refused it).
    bool wasClosed() const;
    void close();

    void send(const std::string& text);
    // {"uuid": uuid, "host": host (when given), "message": message}.
    void sendEnvelope(const std::optional<std::string>& uuid, const nlohmann::json& message,
                      const std::optional<std::string>& host = std::nullopt);
    // Sends "__ping__" and waits for its "__pong__": the server has routed every text sent
    // before it. `turn` (may be empty) runs while it waits: a test's virtual main loop,
    // where the server's reports arrive.
    bool roundTrip(std::chrono::milliseconds limit = tavtest::kRealTimeWaitLimit,
                   const std::function<void()>& turn = nullptr);

    // Every text received, in order ("__pong__" included), and those that are JSON objects.
    std::vector<std::string> received() const;
    std::vector<nlohmann::json> receivedJSON() const;
    // Waits (real time) until the condition holds on the texts received, running `turn`
    // (may be empty) while it waits.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& condition,
                 std::chrono::milliseconds limit = tavtest::kRealTimeWaitLimit,
                 const std::function<void()>& turn = nullptr) const;

    // GETs the URL from the same local address and reads up to `bytes` of its body.
    struct Fetch {
        int status = 0;
        std::string contentType;
        size_t bodyBytes = 0;
        std::string error;
    };
    Fetch fetch(const std::string& url, size_t bytes = 188 * 100,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace tavtest
