#pragma once

#include "engine/CompressedVideoSample.h"

#include <cstdint>
#include <vector>

// Where the encoders put compressed frames bound for fragmented MP4: the session's muxer.
class CMAFVideoFrameSink {
public:
    virtual ~CMAFVideoFrameSink() = default;

    // A frame of the hardware encoder, as its compression session gave it; sample.pts is
    // on the session's time base.
    virtual void pushVideoFrame(CompressedVideoSample sample) = 0;

    // A frame of the software encoder: one Annex B access unit, with the stream's SPS
    // and PPS (Annex B, start codes included) in extradata.
    virtual void pushVideoFrame(std::vector<uint8_t> accessUnit, uint64_t captureTime, uint64_t pts,
                                std::vector<uint8_t> extradata, bool isKeyframe) = 0;

    // Answers whether the muxer wants the next frame to be a key frame, and clears the
    // wish: only one encoder call sees it set.
    virtual bool takeForceKeyFrameOnce() = 0;
};
