#pragma once

#include "engine/AudioFormatDescription.h"

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// Encodes interleaved signed 16-bit PCM to AAC LC with libavcodec's own AAC encoder at a
// constant bit rate: 1024 samples per frame, raw frames without ADTS header, each stamped
// with the host-clock time of its first sample.
class AACEncoder {
public:
    static constexpr uint32_t kFramesPerPacket = 1024;
    static constexpr uint32_t kDefaultBitRate = 128'000;
    // Input times further than this from the running sample count re-anchor it.
    static constexpr uint64_t kMaximumJumpNanos = 10'000'000;

    struct Frame {
        std::vector<uint8_t> data;
        uint64_t captureTime = 0;
    };

    AACEncoder(uint32_t sampleRate = 44'100, uint32_t channels = 2, uint32_t bitRate = kDefaultBitRate);
    ~AACEncoder();
    AACEncoder(const AACEncoder&) = delete;
    AACEncoder& operator=(const AACEncoder&) = delete;

    bool isOpen() const { return context_ != nullptr; }
    const std::string& error() const { return error_; }
    // libavcodec's status of the last encode() call: 0, or the negative error code with
    // which it refused a frame (the frame's samples are then lost).
    int lastStatus() const { return lastStatus_; }

    // Takes `frames` frames of PCM whose first was captured at `captureTime` and answers the
    // AAC frames completed so far. Times that jump away from the running sample count by more
    // than kMaximumJumpNanos (sound lost or the source suspended) re-anchor the count.
    std::vector<Frame> encode(const int16_t* samples, size_t frames, uint64_t captureTime);

    // The format of the frames: MPEG-4 AAC with an elementary stream descriptor as cookie.
    const AudioFormatDescription& formatDescription() const { return formatDescription_; }

private:
    void encodeFrame(std::vector<Frame>& out);
    void collect(std::vector<Frame>& out);

    const uint32_t sampleRate_;
    const uint32_t channels_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::string error_;
    int lastStatus_ = 0;
    AudioFormatDescription formatDescription_;

    std::vector<int16_t> pending_; // interleaved samples not yet in a frame
    uint64_t pendingStartTime_ = 0;
    int64_t nextPts_ = 0;
    std::deque<std::pair<int64_t, uint64_t>> frameTimes_; // pts → capture time of frames in flight
};
