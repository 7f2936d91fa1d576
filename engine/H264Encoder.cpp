/*
 * Chooses the concrete encoder and carries what both kinds share: the conversion of capture times
 * to session time, the one-way stop and the delivery of compressed frames. Each didCompressFrame
 * overload first checks the stop flag, then asks the context for its destination anew, so a packer
 * or muxer that comes or goes during the session is picked up at the next frame.
 */
#include "engine/H264Encoder.h"

#include "KRVNCommon/KRVNLog.h"
#include "engine/H264EncoderVT.h"
#include "engine/H264EncoderX264.h"

#include <utility>

std::shared_ptr<H264Encoder> H264Encoder::createEncoderWithVideoToolbox(bool useVideoToolbox, bool hwAccelerated,
                                                                        const VideoSettings& videoSettings,
                                                                        std::shared_ptr<H264EncoderContext> context)
{
    // Refused here because the base class dereferences the context without checking it.
    if (!context) {
        KRVNLog(KRVNLogClass<H264Encoder>(), "ERROR: No session to encode for");
        return nullptr;
    }
    if (useVideoToolbox) {
        return H264EncoderVT::initWithVideoSettings(videoSettings, hwAccelerated, std::move(context));
    }
    return H264EncoderX264::initWithVideoSettings(videoSettings, std::move(context));
}

H264Encoder::H264Encoder(std::shared_ptr<H264EncoderContext> context) : context_(std::move(context)) {}

H264Encoder::~H264Encoder()
{
    // Does nothing when a derived destructor has already stopped the encoder.
    stopOperation();
}

void H264Encoder::encodeFrameWithPixelBuffer(const PixelBuffer&, uint64_t, bool) {}

void H264Encoder::setDataRateSettings(const DataRateSettings&) {}

void H264Encoder::stopOperation()
{
    // The exchange lets just one caller see false, so subscribers are notified once even if two
    // threads stop together.
    if (terminateOperation_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    terminateObservable_.setIfChanged(true);
}

uint64_t H264Encoder::sessionPTSForCaptureTime(uint64_t captureTime) const
{
    const uint64_t start = context_->startPlaybackTime();
    const uint64_t accelerated = context_->playbackAccelerationAccumulatedTime();
    // A capture time ahead of the session start would wrap around to a time centuries
    // away; such a frame is shown at the start instead.
    if (captureTime < start || captureTime - start < accelerated) {
        return 0;
    }
    // With start 1000 and accelerated 200, a capture at 1500 gives 300, while one at 1100 is only
    // 100 past the start and was answered with 0 above.
    return captureTime - start - accelerated;
}

void H264Encoder::didCompressFrame(std::vector<uint8_t> accessUnit, uint64_t captureTime, uint64_t pts,
                                   bool isNewHLSSegment)
{
    if (terminateOperation()) {
        return;
    }
    // The local shared pointer keeps the sink alive through the push, even if the session lets go
    // of its packer meanwhile.
    if (auto sink = context_->tsVideoFrameSink()) {
        sink->pushVideoFrame(std::move(accessUnit), captureTime, pts, isNewHLSSegment);
    }
}

void H264Encoder::didCompressFrame(CompressedVideoSample sample)
{
    if (terminateOperation()) {
        return;
    }
    auto muxer = context_->ffmpegMuxer();
    if (!muxer) {
        KRVNLog(this, "ERROR: No muxer in {}", "-[H264Encoder didCompressFrame:]");
        return;
    }
    muxer->pushVideoFrame(std::move(sample));
}

void H264Encoder::didCompressFrame(std::vector<uint8_t> accessUnit, uint64_t captureTime, uint64_t pts,
                                   std::vector<uint8_t> extradata, bool isKeyframe)
{
    if (terminateOperation()) {
        return;
    }
    auto muxer = context_->ffmpegMuxer();
    if (!muxer) {
        KRVNLog(this, "ERROR: No muxer in {}",
                "-[H264Encoder didCompressFrame:bytes:captureTime:pts:extradata:isKeyframe:]");
        return;
    }
    muxer->pushVideoFrame(std::move(accessUnit), captureTime, pts, std::move(extradata), isKeyframe);
}
