#pragma once

#include "KRVNDLNA/server/KRVNHTTPResponse.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class KRVNHLSClientContext;
class KRVNHTTPConnection;
class KRVNHTTPDeviceDirectory;
class KRVNHTTPHeaderPolicy;
class KRVNScreenStreamReader;

// The live mirror stream as one endless HTTP body of MPEG transport-stream packets. The
// bytes come from the host's delegate through the stream context, which keeps one store
// for the stream and one read position per connection; every connection of the context
// reads what any of them pulled; one that joins a running stream starts where decoding can
// start, and asks the stream source for a key frame so that this comes soon. Televisions of
// the family that takes 192-byte units get each packet with four zero bytes in front.
class KRVNScreenClientResponse : public KRVNHTTPResponse,
                                 public std::enable_shared_from_this<KRVNScreenClientResponse> {
public:
    // (Spelled as the initialiser has it.) Registers the connection with the context of
    // that id on the connection's server; null when there is no such context. A reset
    // (every GET) asks the stream source to reset its stream.
    static std::shared_ptr<KRVNScreenClientResponse> initWithClientContextID(
        const std::string& contextID, const std::shared_ptr<KRVNHTTPConnection>& forConnection, bool resetPostion);
    ~KRVNScreenClientResponse() override;

    uint64_t contentLength() const override { return kUnknownLength; }
    uint64_t offset() const override { return 0; }
    void setOffset(uint64_t offset) override { requestedOffset_.store(offset); }
    Bytes readDataOfLength(size_t length) override;
    bool isDone() const override;
    bool isChunked() const override { return chunked_; }
    Fields httpHeaders() const override;
    void connectionDidClose() override;

    // One 188-byte packet in its 192-byte form: four zero bytes, then the packet.
    static Bytes processTSFrame(const uint8_t* packet);
    // Whole packets of the data in their 192-byte form; a trailing part is dropped.
    static Bytes toSonyFraming(const Bytes& data);

    const std::string& contextID() const { return contextID_; }

private:
    KRVNScreenClientResponse() = default;
    std::shared_ptr<KRVNHTTPConnection> connection() const;
    void didReceive(Bytes data, bool sonyFraming);
    // Puts pulled bytes in the context's store and wakes its readers other than `puller`.
    static void store(KRVNHLSClientContext& context, const Bytes& data, bool sonyFraming,
                      const KRVNScreenClientResponse* puller);
    // The connection asks this response for data again.
    void wake();

    mutable std::mutex mutex_;
    std::weak_ptr<KRVNHTTPConnection> connection_;
    std::string contextID_;
    std::shared_ptr<KRVNHLSClientContext> context_;
    std::unique_ptr<KRVNScreenStreamReader> reader_;
    std::shared_ptr<KRVNHTTPHeaderPolicy> policy_;
    std::shared_ptr<KRVNHTTPDeviceDirectory> devices_;
    bool chunked_ = false;
    std::atomic<bool> pullInFlight_{false};
    std::atomic<bool> keyFrameRequested_{false};
    std::atomic<uint64_t> requestedOffset_{0};
    mutable std::atomic<bool> loggedDone_{false};
};
