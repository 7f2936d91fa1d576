#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One block of linear PCM sound on the host clock: 819,200 bytes per channel of signed
// 16-bit samples, interleaved, starting at the capture time of its first sample. Samples are
// placed by their capture times, so that what was not captured stays silent (the block is
// cleared when made); the block keeps the capture time of the last sample placed.
class PCMDataBuffer {
public:
    static constexpr size_t kBytesPerChannel = 819'200;
    static constexpr size_t kBytesPerSample = 2;

    PCMDataBuffer(uint64_t firstSampleCaptureTime, uint32_t channels, double sampleRate);

    uint32_t channels() const { return channels_; }
    // Frames (one sample of every channel) the block holds: 409,600.
    size_t capacityFrames() const { return kBytesPerChannel / kBytesPerSample; }
    uint64_t firstSampleCaptureTime() const { return firstSampleCaptureTime_; }
    // The capture time of the last sample placed; the first sample's while none was.
    uint64_t lastSampleCaptureTime() const { return lastSampleCaptureTime_; }
    // The capture time of a frame of the block (the frame after the last is where the next
    // block begins).
    uint64_t captureTimeOfFrame(size_t frame) const;
    // The frame at which a capture time falls, rounded to the nearest; the time must not lie
    // before the first sample.
    uint64_t frameAtCaptureTime(uint64_t captureTime) const;

    // Places `frames` interleaved frames whose first was captured at `captureTime` and
    // answers how many of them (from the first) the block held: the rest begins the next
    // block. Frames captured before the block's first sample are dropped (and counted as held).
    size_t place(uint64_t captureTime, const int16_t* samples, size_t frames);

    // The interleaved samples from a frame on.
    const int16_t* framesFrom(size_t frame) const { return samples_.data() + frame * channels_; }

private:
    const uint64_t firstSampleCaptureTime_;
    const uint32_t channels_;
    const double sampleRate_;
    uint64_t lastSampleCaptureTime_;
    std::vector<int16_t> samples_;
};
