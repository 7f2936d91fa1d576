#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace servertest {

// A small HTTP origin on 127.0.0.1 whose misbehaviour a test chooses, for what a real
// server does not do on demand:
//  - Silent: accepts and reads the request, then never answers.
//  - Stalling: answers the body (honouring "Range: bytes=N-"), but sends at most
//    `bytesPerConnection` body bytes on each connection and then goes silent.
//  - Shoutcast: answers "ICY 200 OK" with an "icy-metaint" field, then the body, then closes.
// Connections stay open until the origin is destroyed.
class ScriptedOrigin {
public:
    enum class Mode { Silent, Stalling, Shoutcast };

    ScriptedOrigin(Mode mode, std::string body, size_t bytesPerConnection = 0);
    ~ScriptedOrigin();
    ScriptedOrigin(const ScriptedOrigin&) = delete;
    ScriptedOrigin& operator=(const ScriptedOrigin&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    // The request heads received, in order.
    std::vector<std::string> requests() const;

private:
    void acceptLoop();
    void serve(int fd);

    const Mode mode_;
    const std::string body_;
    const size_t bytesPerConnection_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> clients_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

} // namespace servertest
