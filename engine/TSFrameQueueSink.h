#pragma once

#include "engine/TSVideoFrameSink.h"

#include <memory>

class MPEG2TSDataProvider;

// The encoders' road into the transport stream: each access unit is queued in the
// session's frame queues, then the packer's pump runs on the encoder's thread.
// Frames arriving after the provider stopped are dropped.
class TSFrameQueueSink final : public TSVideoFrameSink {
public:
    explicit TSFrameQueueSink(std::shared_ptr<MPEG2TSDataProvider> provider);

    void pushVideoFrame(std::vector<uint8_t> accessUnit, uint64_t captureTime, uint64_t pts,
                        bool isNewHLSSegment) override;
    // The packer's key-frame request.
    bool takeForceKeyFrameOnce() override;

private:
    std::shared_ptr<MPEG2TSDataProvider> provider_;
};
