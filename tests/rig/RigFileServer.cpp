#include "tests/rig/RigFileServer.h"

#include "KRVNDLNA/server/KRVNHTTPHeaderPolicy.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"

#include <algorithm>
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
    options.firstPort = port;
    options.lastPort = port;
    options.bindAddress = address;
    options.documentRoot = folder;
    options.headerPolicy = recorder_;
    server_ = std::make_unique<KRVNHTTPServer>(options);
    started_ = server_->start(&error_);
}

RigFileServer::~RigFileServer()
{
    server_->stop();
}

bool RigFileServer::wasAskedFor(const std::string& path) const { return recorder_->wasAskedFor(path); }

} // namespace tavtest
