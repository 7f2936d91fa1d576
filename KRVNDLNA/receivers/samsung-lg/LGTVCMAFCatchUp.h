#pragma once

#include <cstdint>
#include <mutex>

// How far an LG webOS receiver application may be skipped ahead on a fragmented-MP4 mirror
// stream, from the figures the receiver reports about itself: its webOS release, its last
// playback position and when it arrived, the time it has buffered ahead of that position,
// and the delay behind live it may run without catching up. The LG webOS device keeps one
// and answers the sample processor's durationToSkipFrameInNanoSec() from it.
//
// All times are host-clock nanoseconds. Thread-safe: the device writes the figures as the
// receiver's status messages arrive, the mirroring engine asks on its own thread.
class LGTVCMAFCatchUp {
public:
    // Receivers of this webOS release or lower take no fragmented MP4 and are never skipped.
    static constexpr double kLastReleaseWithoutCatchUp = 3.49;
    static constexpr uint64_t kDefaultAcceptableDelay = 2'000'000'000;
    // The largest single skip.
    static constexpr uint64_t kMaxSkip = 250'000'000;

    // The receiver's webOS release (0 while unknown).
    void setDeviceOSReleaseVersion(double version);
    double deviceOSReleaseVersion() const;
    // A playback position the receiver reported (nanoseconds of stream time) and the host
    // time at which it arrived.
    void setLastKnownPosition(uint64_t position, uint64_t atTime);
    uint64_t lastKnownPosition() const;
    uint64_t lastPositionUpdateTime() const;
    // Time buffered ahead of the position.
    void setBuffer(uint64_t buffered);
    uint64_t buffer() const;
    void setAcceptableDelay(uint64_t delay);
    uint64_t acceptableDelay() const;

    // Stream time the sender may skip now, 0 for none: 0 for a receiver of release 3.49 or
    // lower, else durationToSkipFrameInNanoSecForCMAFStream(). startTime and
    // accumulatedSkippedFrameTime are the stream's time base (host-clock nanoseconds); fps
    // and maxKeyFrameInterval (frames) describe the stream. Changes nothing.
    uint64_t durationToSkipFrameInNanoSec(uint64_t startTime, uint64_t accumulatedSkippedFrameTime, uint32_t fps,
                                          uint32_t maxKeyFrameInterval) const;
    // The catch-up rule itself. With the key-frame span G = interval × (10^9 / fps) and the
    // lag D = (time of the last position − startTime − accumulatedSkippedFrameTime) − the
    // last position: 0 when less than G + 1 s is buffered or D is below the acceptable delay
    // (also when the receiver runs ahead of the stream); otherwise the least of the buffer
    // beyond G + 1 s, D beyond the acceptable delay, G and 250 ms.
    uint64_t durationToSkipFrameInNanoSecForCMAFStream(uint64_t startTime, uint64_t accumulatedSkippedFrameTime,
                                                       uint32_t fps, uint32_t maxKeyFrameInterval) const;

private:
    mutable std::mutex mutex_;
    double deviceOSReleaseVersion_ = 0;
    uint64_t lastKnownPosition_ = 0;
    uint64_t lastPositionUpdateTime_ = 0;
    uint64_t buffer_ = 0;
    uint64_t acceptableDelay_ = kDefaultAcceptableDelay;
};
