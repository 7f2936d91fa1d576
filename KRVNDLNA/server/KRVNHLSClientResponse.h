#pragma once

#include "KRVNDLNA/server/KRVNHTTPResponse.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class KRVNHLSClientContext;
class KRVNHLSStreamReader;
class KRVNHTTPConnection;

// "/hls/<context id>": a context's remote HLS source as one transport stream of 192-byte
// units, read from the context's segment reader. The body has no length; it ends only
// when an ended playlist has been sent whole. Reads of the reader (which may wait up to
// its low-water wait) run on the context's pull strand, never on the server's threads:
// a read that finds nothing fetched answers empty, asks the reader there, and the
// connection is told when the bytes are ready.
class KRVNHLSClientResponse : public KRVNHTTPResponse, public std::enable_shared_from_this<KRVNHLSClientResponse> {
public:
    // (Spelled as the initialiser has it.) Null when no context has the id. A reset
    // (every GET) restarts the stream with the oldest repaired bytes still kept.
    static std::shared_ptr<KRVNHLSClientResponse> initWithClientContextID(
        const std::string& contextID, const std::shared_ptr<KRVNHTTPConnection>& forConnection, bool resetPostion);

    uint64_t contentLength() const override { return kUnknownLength; }
    uint64_t offset() const override { return 0; }
    // Recorded only: the stream has no positions to go to.
    void setOffset(uint64_t offset) override;
    Bytes readDataOfLength(size_t length) override;
    bool isDone() const override;
    Fields httpHeaders() const override;
    void connectionDidClose() override;

    uint64_t readData() const { return readData_.load(); }

private:
    KRVNHLSClientResponse() = default;
    void didRead(Bytes data);

    mutable std::mutex mutex_;
    std::weak_ptr<KRVNHTTPConnection> connection_;
    std::shared_ptr<KRVNHLSStreamReader> reader_;
    std::shared_ptr<KRVNHLSClientContext> clientContext_;
    std::atomic<uint64_t> readData_{0};
    uint64_t reqestedLenght_ = 0;
    bool ofsetRequest_ = false;
    uint64_t bytesToSkip_ = 0;
    uint64_t initialOffset_ = 0;
    Bytes data_;               // delivered by the reader, not yet returned
    bool readInFlight_ = false;
    bool ended_ = false;       // the reader reported the end of the stream
};
