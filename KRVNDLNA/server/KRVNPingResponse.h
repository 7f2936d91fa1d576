#pragma once

#include "KRVNDLNA/server/KRVNHTTPResponse.h"

#include <atomic>
#include <memory>

class KRVNHTTPConnection;

// The answer to "/ping": the four bytes "pong", never chunked.
class KRVNPingResponse : public KRVNHTTPResponse {
public:
    static std::shared_ptr<KRVNPingResponse> initForConnection(const std::shared_ptr<KRVNHTTPConnection>& connection,
                                                               bool chunked);

    uint64_t contentLength() const override { return 4; }
    uint64_t offset() const override { return 0; }
    void setOffset(uint64_t /*offset*/) override {}
    Bytes readDataOfLength(size_t length) override;
    bool isDone() const override { return done_.load(); }
    bool isChunked() const override { return false; }
    void connectionDidClose() override;
    // The flag given at creation.
    bool chunkedFlag() const { return chunked_; }

private:
    KRVNPingResponse(std::weak_ptr<KRVNHTTPConnection> connection, bool chunked)
        : connection_(std::move(connection)), chunked_(chunked)
    {
    }

    std::weak_ptr<KRVNHTTPConnection> connection_;
    std::atomic<bool> done_{false};
    bool chunked_; // kept as given; the response reports not chunked whatever it holds
};
