#pragma once

#include <cstdint>
#include <memory>
#include <string>

class KRVNHTTPServer;

namespace tavtest {

// Silent 8 kHz mono 16-bit WAV of the given length: plays on any renderer without a decoder.
void writeSilentWav(const std::string& path, uint32_t seconds);

// The program's own HTTP server serving a folder to the TVs of a rig, remembering which
// files it was asked for. Listens on the application namespace's address (the creating
// thread's namespace).
class RigFileServer {
public:
    RigFileServer(const std::string& folder, const std::string& address, uint16_t port);
    ~RigFileServer();
    RigFileServer(const RigFileServer&) = delete;
    RigFileServer& operator=(const RigFileServer&) = delete;

    bool started() const { return started_; }
    const std::string& error() const { return error_; }
    // Whether a request for the path ("/first.wav") reached the server.
    bool wasAskedFor(const std::string& path) const;

private:
    class Recorder;
    std::shared_ptr<Recorder> recorder_;
    std::unique_ptr<KRVNHTTPServer> server_;
    bool started_ = false;
    std::string error_;
};

} // namespace tavtest
