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

// The maker's relay service as a test plays it: a secure websocket server (Boost.Beast over
// TLS) on 127.0.0.1 with the certificate it is given (a TestPki one). It records every text
// message a client sends (parsed as JSON; other texts as JSON strings), in order, and sends
// what the test scripts: session peer lists, players' answers and playback states, in the
// relay protocol's message forms. It can hold each websocket handshake until the test
// releases it, and answer a player's "INFOREQUEST" with properties set beforehand.
class FakeRelayServer {
public:
    struct Options {
        std::string certificateFile;
        std::string keyFile;
        // Completes no websocket handshake before releaseHandshakes().
        bool holdHandshakes = false;
    };

    explicit FakeRelayServer(Options options);
    ~FakeRelayServer();
    FakeRelayServer(const FakeRelayServer&) = delete;
    FakeRelayServer& operator=(const FakeRelayServer&) = delete;

    bool ok() const;
    uint16_t port() const;
    // "wss://127.0.0.1:<port>".
    std::string url() const;

    void releaseHandshakes();
    // Sends the message as JSON text on every open connection.
    void send(const nlohmann::json& message);
    void sendText(const std::string& text);
    // Closes every open connection with a normal close frame.
    void closeConnections();

    // --- The relay protocol's messages ---
    // {"PEERS": [{"connection", "roles"}…], "SESSION_ID"}.
    void announcePeers(const std::string& sessionID,
                       const std::vector<std::pair<std::string, std::vector<std::string>>>& peers);
    // {"PEER": {"connection", "roles"}, "SESSION_ID"}.
    void announcePeer(const std::string& sessionID, const std::string& connection, const std::vector<std::string>& roles);
    void announceLost(const std::string& connection);
    // {"contenttype": "INFORESPONSE", "peer", "content": the JSON text of the properties}.
    void answerInfo(const std::string& peer, const nlohmann::json& properties);
    // From now on, an "INFOREQUEST" to the peer is answered with these properties.
    void answerInfoRequests(const std::string& peer, nlohmann::json properties);
    // {"contenttype": "PLAYBACKSTATE", "peer", "content": the object}.
    void reportPlaybackState(const std::string& peer, const nlohmann::json& content);

    // --- What clients did ---
    size_t connectionsOpened() const;
    size_t handshakesRefused() const; // TLS handshakes that failed (the client refused us)
    size_t handshakesWaiting() const;
    std::vector<nlohmann::json> received() const;
    // The messages sent to a peer with that content type, in order.
    std::vector<nlohmann::json> sentTo(const std::string& peer, const std::string& contentType) const;
    // Waits (real time) until the condition holds on what was received (the condition must
    // not call back into the server).
    bool waitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& condition,
                 std::chrono::milliseconds limit = tavtest::kRealTimeWaitLimit) const;
    bool waitForCount(size_t count, std::chrono::milliseconds limit = tavtest::kRealTimeWaitLimit) const;
    bool waitForConnections(size_t count, std::chrono::milliseconds limit = tavtest::kRealTimeWaitLimit) const;

    // The units a streamer sent to a peer: the base64 pieces of "videofragment" messages
    // joined up to each "lastvideofragment", in sequence-number order; none when a piece
    // does not decode.
    struct Units {
        std::vector<std::vector<uint8_t>> units;
        std::vector<int64_t> sequenceNumbers; // of every piece, in the order received
        bool ok = true;
    };
    Units streamedTo(const std::string& peer) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace tavtest
