#pragma once

#include <cstdint>

// The session's time base as the sample processor keeps it: presentation time =
// capture time − startPlaybackTime − playbackAccelerationAccumulatedTime (nanoseconds).
class PlaybackTimeSource {
public:
    virtual ~PlaybackTimeSource() = default;
    // Host-clock nanoseconds of the first delivered video frame; 0 before it.
    virtual uint64_t startPlaybackTime() const = 0;
    // Nanoseconds skipped by playback acceleration so far.
    virtual uint64_t playbackAccelerationAccumulatedTime() const = 0;
    // Host-clock nanoseconds where the acceleration in progress began; 0 while none is. The
    // accumulated time grows by what it dropped only once the first picture past it comes.
    virtual uint64_t currentPlaybackAccelerationStartTime() const { return 0; }
    // Host-clock nanoseconds of the first picture past the last acceleration that ended; 0
    // before one did. Set before the acceleration in progress is marked as ended.
    virtual uint64_t lastPlaybackAccelerationEndTime() const { return 0; }
};
