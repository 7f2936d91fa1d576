/*
 * Serves one folder over HTTP and answers which paths were requested from it. The constructor
 * gives the server a header policy object and keeps a shared pointer to it, so that paths noted
 * while requests are handled can be read later through wasAskedFor. A separate function writes
 * silent WAV files.
 */
#include "tests/rig/RigFileServer.h"

#include "KRVNDLNA/server/KRVNHTTPHeaderPolicy.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <vector>

namespace tavtest {

// The header step sees every file request: it notes the path and keeps the server's rules.
class RigFileServer::Recorder : public KRVNHTTPHeaderPolicy {
public:
    std::string mappedPath(const std::string& path, const KRVNRendererDevice* device) const override
    {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
        return KRVNHTTPHeaderPolicy::mappedPath(path, device);
    }
    bool wasAskedFor(const std::string& path) const
    {
        // The same lock as in mappedPath, so a test can ask while the server is still noting
        // paths.
        std::lock_guard lock(mutex_);
        return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> paths_;
};

RigFileServer::RigFileServer(const std::string& folder, const std::string& address, uint16_t port)
    : recorder_(std::make_shared<Recorder>())
{
    KRVNHTTPServer::Options options;
    // First and last are equal, so the range holds only the requested port.
    options.firstPort = port;
    options.lastPort = port;
    options.bindAddress = address;
    options.documentRoot = folder;
    options.headerPolicy = recorder_;
    server_ = std::make_unique<KRVNHTTPServer>(options);
    // A failed start does not throw: started_ stays false and error_ is there for the reason.
    started_ = server_->start(&error_);
}

RigFileServer::~RigFileServer()
{
    server_->stop();
}

void writeSilentWav(const std::string& path, uint32_t seconds)
{
    const uint32_t rate = 8000;
    // Two bytes per sample: 3 seconds give 48000 bytes. The product fits 32 bits up to 268435
    // seconds.
    const uint32_t bytes = rate * 2 * seconds;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8 bytes, so one second gives 36 + 16000 = 16036.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    const std::string zeros(bytes, '\0');
    out.write(zeros.data(), zeros.size());
}

bool RigFileServer::wasAskedFor(const std::string& path) const { return recorder_->wasAskedFor(path); }

} // namespace tavtest
