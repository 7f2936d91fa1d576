#pragma once

#include "engine/CompressedVideoSample.h"
#include "engine/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// A real-time H.264 compression session as the hardware-capable encoder drives it:
// pictures go in with a presentation time and the caller's frame information, and one
// output call per frame comes back with the compressed sample. The output call may run
// on the submitting thread (inside encodeFrame) or on a thread of the session's own.
class H264CompressionSession {
public:
    struct Configuration {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t framesPerSecond = 30;       // the expected frame rate
        uint32_t maxKeyFrameInterval = 0;    // 0: key frames only when forced
        bool hardwareAccelerated = false;    // use a hardware encoder (and nothing else)
        // The letterbox scaling mode: a picture of another size than the session's is scaled
        // into it with its aspect ratio kept, centred on black. Without it such pictures are
        // refused.
        bool letterbox = false;
    };

    // Travels with a frame from submission to output.
    struct FrameInfo {
        uint64_t captureTimeNSec = 0;
        bool isNewHLSSegment = false;
    };

    // status 0 and frameDropped false: sample holds the frame (the receiver may move it).
    using OutputCallback =
        std::function<void(int status, bool frameDropped, CompressedVideoSample* sample, const FrameInfo& info)>;
    // Makes a session; nullptr when none can be made with that configuration.
    using Factory = std::function<std::unique_ptr<H264CompressionSession>(const Configuration& configuration,
                                                                          OutputCallback output)>;

    virtual ~H264CompressionSession() = default;

    // Whether the session really runs on a hardware encoder; nothing when unknown.
    virtual std::optional<bool> usingHardwareAcceleratedVideoEncoder() const = 0;
    // Average rate in bits per second and a hard limit in bytes per any one second.
    virtual void setDataRate(uint64_t averageBitRate, uint64_t dataRateLimitBytesPerSecond) = 0;
    // Readies the encoder; false when it cannot encode with this configuration.
    virtual bool prepareToEncodeFrames() = 0;
    // Submits one picture; pts is nanoseconds. Answers 0 or a negative error code;
    // frameDropped is set when the session discarded the picture.
    virtual int encodeFrame(const PixelBuffer& pixelBuffer, uint64_t pts, bool forceKeyFrame,
                            const FrameInfo& info, bool& frameDropped) = 0;
    // Pictures submitted whose output has not come yet.
    virtual size_t pendingFrameCount() const = 0;
    // Delivers the output of every pending picture.
    virtual void completeFrames() = 0;
    // Ends the session; later submissions fail.
    virtual void invalidate() = 0;
};
