#pragma once

#include "engine/DataRateSettings.h"
#include "engine/H264EncoderContext.h"
#include "engine/PixelBuffer.h"
#include "engine/VideoSettings.h"
#include "platform/Observable.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// The H.264 encoder of a mirroring session. The sample processor makes one per session
// through createEncoderWithVideoToolbox(), hands it one picture per stream frame and may
// change its data rate. The concrete encoders hand every compressed frame back to this
// class, which sends it on to the transport stream's frame queues or to the muxer.
class H264Encoder {
public:
    // The hardware-capable encoder when useVideoToolbox is set (its compression session
    // tries the hardware encoder when hwAccelerated is set), else the software encoder.
    // nullptr when the chosen encoder cannot be opened.
    static std::shared_ptr<H264Encoder> createEncoderWithVideoToolbox(bool useVideoToolbox, bool hwAccelerated,
                                                                      const VideoSettings& videoSettings,
                                                                      std::shared_ptr<H264EncoderContext> context);

    virtual ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    virtual bool isX264Encoder() const { return false; }
    virtual bool isHWAccelerated() const { return false; }
    virtual uint32_t streamWidth() const { return 0; }
    virtual uint32_t streamHeight() const { return 0; }
    virtual uint32_t maxKeyFrameInterval() const { return 0; }
    // Whether the encoder gave up on its codec session because it kept failing (a hardware
    // encoder that could not take pictures any more): it encodes nothing from then on, and
    // the session replaces it with the software encoder.
    virtual bool hasFailed() const { return false; }

    // Encodes one picture captured at captureTime (host-clock nanoseconds).
    // isNewHLSSegment asks for a key frame that starts a new segment.
    virtual void encodeFrameWithPixelBuffer(const PixelBuffer& pixelBuffer, uint64_t captureTime,
                                            bool isNewHLSSegment);
    virtual void setDataRateSettings(const DataRateSettings& settings);

    // Ends encoding and delivery for good; subscribers of terminateOperationObservable()
    // hear of it. Also run when the encoder is released.
    void stopOperation();
    bool terminateOperation() const { return terminateOperation_.load(std::memory_order_acquire); }
    platform::Observable<bool>& terminateOperationObservable() { return terminateObservable_; }

protected:
    explicit H264Encoder(std::shared_ptr<H264EncoderContext> context);

    H264EncoderContext& context() const { return *context_; }

    // capture time − startPlaybackTime − playbackAccelerationAccumulatedTime, never
    // below 0: the presentation time every medium of the session shares.
    uint64_t sessionPTSForCaptureTime(uint64_t captureTime) const;

    // The transport-stream road: one Annex B access unit to the frame queues. Dropped
    // after stopOperation() and while the session has no packer.
    void didCompressFrame(std::vector<uint8_t> accessUnit, uint64_t captureTime, uint64_t pts,
                          bool isNewHLSSegment);
    // The fragmented-MP4 road of the hardware encoder: the sample to the muxer.
    void didCompressFrame(CompressedVideoSample sample);
    // The fragmented-MP4 road of the software encoder.
    void didCompressFrame(std::vector<uint8_t> accessUnit, uint64_t captureTime, uint64_t pts,
                          std::vector<uint8_t> extradata, bool isKeyframe);

private:
    std::shared_ptr<H264EncoderContext> context_;
    std::atomic<bool> terminateOperation_{false};
    platform::Observable<bool> terminateObservable_{false};
};
