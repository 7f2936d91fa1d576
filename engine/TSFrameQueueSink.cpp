#include "engine/TSFrameQueueSink.h"

#include "engine/MPEG2TSDataProvider.h"
#include "engine/MPEG2TSEncoder.h"

TSFrameQueueSink::TSFrameQueueSink(std::shared_ptr<MPEG2TSDataProvider> provider) : provider_(std::move(provider)) {}

void TSFrameQueueSink::pushVideoFrame(std::vector<uint8_t> accessUnit, uint64_t captureTime, uint64_t pts,
                                      bool isNewHLSSegment)
{
    if (!provider_ || provider_->terminated()) {
        return;
    }
    // Held for the whole call: a provider stopping meanwhile leaves this packer's queues
    // stopped, and the push is dropped there.
    const std::shared_ptr<MPEG2TSEncoder> encoder = provider_->mpeg2tsEncoder();
    if (!encoder) {
        return;
    }
    encoder->frameManager().pushVideoFrame(std::move(accessUnit), captureTime, pts, isNewHLSSegment);
    encoder->generatePackets();
}

bool TSFrameQueueSink::takeForceKeyFrameOnce()
{
    const std::shared_ptr<MPEG2TSEncoder> encoder = provider_ ? provider_->mpeg2tsEncoder() : nullptr;
    return encoder && encoder->takeKeyFrameRequest();
}
