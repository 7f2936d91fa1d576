#pragma once

#include "tests/support/RealTimeWait.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

// A small Cast v2 receiver for tests, written from the public protocol: a TLS server (a
// certificate and key made by the test, e.g. TestPki's) whose connections carry frames of
// a 4-byte big-endian length and one CastMessage. It records every frame it receives,
// answers heartbeat PINGs with PONG, and hands each frame to a responder that a test
// scripts; the test can send messages, raw bytes (to split or merge frames at will) and
// close the connection. One sender at a time: the latest connection is the current one.
class FakeCastReceiver {
public:
    struct Options {
        std::string bindAddress = "127.0.0.1";
        uint16_t port = 0; // 0: any free port
        std::string certificateFile;
        std::string keyFile;
        bool onlyTls11 = false; // offers TLS 1.1 only, at OpenSSL security level 0
        bool answerPings = true;
    };

    // One frame received from the sender.
    struct Frame {
        std::string raw;  // the whole frame: header and body
        std::string body; // the serialised CastMessage
        bool complete = false; // the message parsed with every required field
        std::string sourceId;
        std::string destinationId;
        std::string ns;
        std::string payload;
        int payloadType = -1;
        int connection = 0; // which connection brought it: 1 for the first handshake, and so on
        // The payload as JSON; null when it is not JSON.
        nlohmann::json json() const;
        std::string type() const; // json()["type"] when it is a text, else ""
    };

    using Responder = std::function<void(FakeCastReceiver& receiver, const Frame& frame)>;
    using Condition = std::function<bool(const std::vector<Frame>& frames)>;

    explicit FakeCastReceiver(Options options);
    ~FakeCastReceiver();
    FakeCastReceiver(const FakeCastReceiver&) = delete;
    FakeCastReceiver& operator=(const FakeCastReceiver&) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    const Options& options() const { return options_; }

    // Called on the fake's thread with every frame, after it was recorded.
    void setResponder(Responder responder);

    std::vector<Frame> frames() const;
    std::vector<Frame> framesOn(const std::string& ns) const;
    // Waits (real time) until the condition holds over the frames received; false on time-out.
    bool waitFor(const Condition& condition, std::chrono::milliseconds timeout = tavtest::kRealTimeWaitLimit) const;
    bool waitForFrames(size_t count, std::chrono::milliseconds timeout = tavtest::kRealTimeWaitLimit) const;
    // Waits until the sender's connection ended (or none is open); false on time-out.
    bool waitForDisconnect(std::chrono::milliseconds timeout = tavtest::kRealTimeWaitLimit) const;

    // Sends one text message to the current sender (written as one TLS record).
    void send(const std::string& ns, const std::string& payload, const std::string& sourceId = "receiver-0",
              const std::string& destinationId = "sender-0");
    void send(const std::string& ns, const nlohmann::json& payload, const std::string& sourceId = "receiver-0",
              const std::string& destinationId = "sender-0");
    // Writes the bytes as they are, as one TLS record.
    void sendRaw(const std::string& bytes);
    // Ends the current connection cleanly (TLS close, then the socket).
    void closeConnection();

    // Frames of that text message, ready for sendRaw.
    static std::string frameOf(const std::string& ns, const std::string& payload,
                               const std::string& sourceId = "receiver-0",
                               const std::string& destinationId = "sender-0");
    // Connections accepted, completed TLS handshakes, and failed ones.
    int connections() const;
    int handshakes() const;
    int handshakeFailures() const;
    bool connectionOpen() const;
    // Connections still open (earlier senders included).
    int openConnections() const;

private:
    struct Server;
    Options options_;
    uint16_t port_ = 0;
    std::unique_ptr<Server> server_;
};

} // namespace tavtest
