#pragma once

#include "KRVNDLNA/server/KRVNHTTPResponse.h"

#include <memory>
#include <mutex>
#include <string>

class KRVNHLSClientContext;
class KRVNHTTPConnection;

// "/hls_native/<context id>": the playlist a context keeps, with absolute URIs and passed
// through the master-playlist filter, as one small document. The document is taken once,
// when the response is made, so its length, every byte range and the body agree.
class KRVNHLSWrapperResponse : public KRVNHTTPResponse {
public:
    // (Spelled as the initialiser has it.) Null when no context has the id.
    static std::shared_ptr<KRVNHLSWrapperResponse> initWithClientContextID(
        const std::string& contextID, const std::shared_ptr<KRVNHTTPConnection>& forConnection, bool resetPostion);

    uint64_t contentLength() const override { return document_.size(); }
    uint64_t offset() const override;
    // A byte range starts here.
    void setOffset(uint64_t offset) override;
    Bytes readDataOfLength(size_t length) override;
    bool isDone() const override;
    Fields httpHeaders() const override { return {{"Content-type", "application/x-mpegurl"}}; }
    void connectionDidClose() override;

    const Bytes& document() const { return document_; }

private:
    KRVNHLSWrapperResponse() = default;

    mutable std::mutex mutex_;
    std::weak_ptr<KRVNHTTPConnection> connection_;
    std::shared_ptr<KRVNHLSClientContext> clientContext_;
    Bytes document_;
    uint64_t offset_ = 0;
};
