/*
 * Keeps the figures a receiver reports and turns them into the stream time the sender may skip.
 * The setters and getters take one mutex, and the skip rule reads its figures under a single hold
 * of it, so a status update cannot land halfway through the sum. The test of the webOS release
 * runs first and hands on to the rule.
 */
#include "KRVNDLNA/receivers/samsung-lg/LGTVCMAFCatchUp.h"

#include <algorithm>

namespace {
constexpr uint64_t kNanosPerSecond = 1'000'000'000;
}

void LGTVCMAFCatchUp::setDeviceOSReleaseVersion(double version)
{
    std::lock_guard lock(mutex_);
    deviceOSReleaseVersion_ = version;
}

double LGTVCMAFCatchUp::deviceOSReleaseVersion() const
{
    std::lock_guard lock(mutex_);
    return deviceOSReleaseVersion_;
}

void LGTVCMAFCatchUp::setLastKnownPosition(uint64_t position, uint64_t atTime)
{
    std::lock_guard lock(mutex_);
    lastKnownPosition_ = position;
    lastPositionUpdateTime_ = atTime;
}

uint64_t LGTVCMAFCatchUp::lastKnownPosition() const
{
    std::lock_guard lock(mutex_);
    return lastKnownPosition_;
}

uint64_t LGTVCMAFCatchUp::lastPositionUpdateTime() const
{
    std::lock_guard lock(mutex_);
    return lastPositionUpdateTime_;
}

void LGTVCMAFCatchUp::setBuffer(uint64_t buffered)
{
    std::lock_guard lock(mutex_);
    buffer_ = buffered;
}

uint64_t LGTVCMAFCatchUp::buffer() const
{
    std::lock_guard lock(mutex_);
    return buffer_;
}

void LGTVCMAFCatchUp::setAcceptableDelay(uint64_t delay)
{
    std::lock_guard lock(mutex_);
    acceptableDelay_ = delay;
}

uint64_t LGTVCMAFCatchUp::acceptableDelay() const
{
    std::lock_guard lock(mutex_);
    return acceptableDelay_;
}

uint64_t LGTVCMAFCatchUp::durationToSkipFrameInNanoSec(uint64_t startTime, uint64_t accumulatedSkippedFrameTime,
                                                       uint32_t fps, uint32_t maxKeyFrameInterval) const
{
    // The getter takes and releases the mutex before the rule below locks it again; holding it
    // across both would lock a std::mutex twice on one thread. The negated comparison also turns
    // away a release that is not a number.
    if (!(deviceOSReleaseVersion() > kLastReleaseWithoutCatchUp)) {
        return 0;
    }
    return durationToSkipFrameInNanoSecForCMAFStream(startTime, accumulatedSkippedFrameTime, fps, maxKeyFrameInterval);
}

uint64_t LGTVCMAFCatchUp::durationToSkipFrameInNanoSecForCMAFStream(uint64_t startTime,
                                                                    uint64_t accumulatedSkippedFrameTime, uint32_t fps,
                                                                    uint32_t maxKeyFrameInterval) const
{
    if (fps == 0) {
        return 0;
    }
    std::lock_guard lock(mutex_);
    // The stream time that had passed when the position arrived, and how far the position
    // lags behind it. A position ahead of the stream (or one from before it started) is no lag.
    const uint64_t base = startTime + accumulatedSkippedFrameTime;
    // Both tests come before the subtraction because unsigned values would wrap to a huge lag.
    if (lastPositionUpdateTime_ < base || lastPositionUpdateTime_ - base < lastKnownPosition_) {
        return 0;
    }
    const uint64_t delay = lastPositionUpdateTime_ - base - lastKnownPosition_;
    const uint64_t keyFrameSpan = uint64_t{maxKeyFrameInterval} * (kNanosPerSecond / fps);
    if (buffer_ < keyFrameSpan + kNanosPerSecond || delay < acceptableDelay_) {
        return 0;
    }
    // At 30 fps with an interval of 60, 3.5 s buffered, a lag of 3 s and 2 s acceptable, the span
    // is 1,999,999,980 ns. The buffer can spare 500,000,020 ns and the lag 1,000,000,000 ns, so
    // the cap decides: 250,000,000 ns.
    uint64_t skip = buffer_ - (keyFrameSpan + kNanosPerSecond);
    skip = std::min(skip, delay - acceptableDelay_);
    skip = std::min(skip, keyFrameSpan);
    skip = std::min(skip, kMaxSkip);
    return skip;
}
