#pragma once

#include "engine/CMAFVideoFrameSink.h"
#include "engine/TSVideoFrameSink.h"

#include <cstdint>
#include <memory>
#include <string>

// What an H.264 encoder needs of the running session: the time base that turns capture
// times into presentation times, facts about the current TV, and the two places a
// compressed frame can go. The engine answers it; tests answer it with fakes. Every
// method may be called from the encoding thread and from an encoder's output thread.
class H264EncoderContext {
public:
    virtual ~H264EncoderContext() = default;

    // Whether the session's sample processor exists (frames are only made while it does).
    virtual bool hasSampleProcessor() const = 0;
    // The sample processor's startPlaybackTime and playbackAccelerationAccumulatedTime,
    // host-clock nanoseconds.
    virtual uint64_t startPlaybackTime() const = 0;
    virtual uint64_t playbackAccelerationAccumulatedTime() const = 0;

    // The current TV's alias ("SamsungTV" when there is none), whether it takes
    // fragmented MP4, and whether it reports that it is playing.
    virtual std::string currentDeviceAlias() const = 0;
    virtual bool isCurrentDeviceCMAF() const = 0;
    virtual bool isTransportStatePlaying() const = 0;

    // The frame queues of the transport-stream packer, or nullptr while the session has
    // no transport-stream provider or packer.
    virtual std::shared_ptr<TSVideoFrameSink> tsVideoFrameSink() = 0;
    // The fragmented-MP4 muxer, or nullptr while the session has none.
    virtual std::shared_ptr<CMAFVideoFrameSink> ffmpegMuxer() = 0;
};
