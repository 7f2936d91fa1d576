/*
 * Converts between host-clock capture times and frame indexes, and copies interleaved samples to
 * the frame their time falls on. place() cuts off input that begins too early, then fills up to
 * the block's end; the caller carries whatever was not taken into another block.
 */
#include "engine/PCMDataBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// samples_ is sized with channels_, so channels_ has to stay declared before it. A zero channel
// count or rate is replaced, as an empty block or a division by zero would follow.
PCMDataBuffer::PCMDataBuffer(uint64_t firstSampleCaptureTime, uint32_t channels, double sampleRate)
    : firstSampleCaptureTime_(firstSampleCaptureTime),
      channels_(std::max<uint32_t>(channels, 1)),
      sampleRate_(sampleRate > 0 ? sampleRate : 44'100.0),
      lastSampleCaptureTime_(firstSampleCaptureTime),
      samples_(capacityFrames() * channels_, 0)
{
}

uint64_t PCMDataBuffer::captureTimeOfFrame(size_t frame) const
{
    return firstSampleCaptureTime_ + static_cast<uint64_t>(static_cast<double>(frame) * 1e9 / sampleRate_);
}

uint64_t PCMDataBuffer::frameAtCaptureTime(uint64_t captureTime) const
{
    const uint64_t since = captureTime > firstSampleCaptureTime_ ? captureTime - firstSampleCaptureTime_ : 0;
    // At 48,000 Hz a time 10 ms after the start gives frame 480.
    return static_cast<uint64_t>(std::llround(static_cast<double>(since) * sampleRate_ / 1e9));
}

size_t PCMDataBuffer::place(uint64_t captureTime, const int16_t* samples, size_t frames)
{
    size_t skipped = 0;
    if (captureTime < firstSampleCaptureTime_) {
        // Frames before the block's start are dropped; the rest start at its first frame.
        skipped = std::min<size_t>(frames, static_cast<size_t>(std::llround(
                                               static_cast<double>(firstSampleCaptureTime_ - captureTime) * sampleRate_ / 1e9)));
        captureTime = firstSampleCaptureTime_;
    }
    const uint64_t start = frameAtCaptureTime(captureTime);
    if (start >= capacityFrames()) {
        return skipped;
    }
    // The start is below the capacity here, so the subtraction cannot wrap.
    const size_t fitting = std::min<size_t>(frames - skipped, capacityFrames() - static_cast<size_t>(start));
    if (fitting > 0) {
        std::memcpy(samples_.data() + start * channels_, samples + skipped * channels_,
                    fitting * channels_ * sizeof(int16_t));
        lastSampleCaptureTime_ = std::max(lastSampleCaptureTime_, captureTimeOfFrame(static_cast<size_t>(start) + fitting - 1));
    }
    return skipped + fitting;
}
