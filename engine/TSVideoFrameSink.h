#pragma once

#include <cstdint>
#include <vector>

// Where the encoders put compressed frames bound for the transport stream: the session's
// frame queues, followed by a run of the packer's pump.
class TSVideoFrameSink {
public:
    virtual ~TSVideoFrameSink() = default;

    // Takes one Annex B access unit. captureTime is host-clock nanoseconds; pts is
    // nanoseconds on the session's time base; isNewHLSSegment marks a key frame that
    // was asked for to start a segment. Called on the encoder's delivery thread.
    virtual void pushVideoFrame(std::vector<uint8_t> accessUnit, uint64_t captureTime, uint64_t pts,
                                bool isNewHLSSegment) = 0;

    // Answers whether a reader has asked for a frame it can start decoding with, and clears
    // the wish: only one encoder call sees it set.
    virtual bool takeForceKeyFrameOnce() { return false; }
};
