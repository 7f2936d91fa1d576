#pragma once

#include "KRVNModel/KorvaneTVDelegate.h"

#include <memory>

class KRVNHLSClientContext;

// Passes the mirror response's data requests to the stream source, the host's delegate
// (the mirroring engine), on the context's pull strand: one pull of a context at a time,
// and never on the server's I/O threads.
class KRVNScreenStreamReader {
public:
    // (Spelled as the initialiser has it.)
    static std::unique_ptr<KRVNScreenStreamReader> initwithContext(std::shared_ptr<KRVNHLSClientContext> context);

    const std::shared_ptr<KRVNHLSClientContext>& clientContext() const { return context_; }
    KorvaneTVDelegate* streamSource() const { return streamSource_; }
    void setStreamSource(KorvaneTVDelegate* source) { streamSource_ = source; }

    // The source's resetStream when it answers it.
    void resetStream();
    // The source's requestKeyFrame when it answers it.
    void requestKeyFrame();
    // The source's isIdle when it answers it, else false.
    bool isIdle();
    // Asks the source for up to `length` bytes on the pull strand; the block runs there
    // once with the data (none, without asking the source, once the context is closed).
    // False when there is no source (the block never runs then). A source that does not
    // read never calls the block either.
    bool readDataOfLength(uint64_t length, KorvaneTVDelegate::TSDataBlock completionBlock);

private:
    explicit KRVNScreenStreamReader(std::shared_ptr<KRVNHLSClientContext> context) : context_(std::move(context)) {}

    std::shared_ptr<KRVNHLSClientContext> context_;
    KorvaneTVDelegate* streamSource_ = nullptr;
};
