#pragma once

#include "engine/DataChunk.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

// The encoded media waiting to be packed into the transport stream: one first-in first-out
// queue of H.264 frames and one of AAC chunks, each behind its own mutex, with the bytes each
// holds. Video encoders and the audio manager push; the packer, its only consumer, pops and
// reads the cached facts about each queue's head (without the mutexes) to interleave them.
class FrameManager {
public:
    FrameManager() = default;
    ~FrameManager();
    FrameManager(const FrameManager&) = delete;
    FrameManager& operator=(const FrameManager&) = delete;

    // Appends a frame, taking its bytes; dropped once the queues are stopped. Whether a decoder
    // can start with a video frame is read from its first bytes here.
    void pushVideoFrame(std::vector<uint8_t> data, uint64_t captureTime, uint64_t pts, bool isNewHLSSegment);
    void pushAudioDataChunk(std::vector<uint8_t> data, uint64_t captureTime, uint64_t pts);

    // The oldest frame or chunk, handed to the caller; none when empty or stopped.
    std::optional<DataChunk> popVideoFrame();
    std::optional<DataChunk> popAudioDataChunk();

    // Discards both queues (video first, then audio) and refuses every later push and pop.
    void stop();
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    // Cached facts, readable from any thread. A nonzero count stays true for the only consumer
    // until it pops; the head facts are valid whenever the count read before them is nonzero.
    uint64_t videoFrameCount() const { return videoCount_.load(std::memory_order_acquire); }
    uint64_t audioChunkCount() const { return audioCount_.load(std::memory_order_acquire); }
    uint64_t headVideoCaptureTime() const { return headVideoCaptureTime_.load(std::memory_order_acquire); }
    uint64_t headAudioCaptureTime() const { return headAudioCaptureTime_.load(std::memory_order_acquire); }
    uint64_t headVideoPTS() const { return headVideoPTS_.load(std::memory_order_acquire); }
    uint64_t headAudioPTS() const { return headAudioPTS_.load(std::memory_order_acquire); }
    bool headVideoIsNewHLSSegment() const { return headVideoIsNewHLSSegment_.load(std::memory_order_acquire); }
    bool headVideoStartsDecoding() const { return headVideoStartsDecoding_.load(std::memory_order_acquire); }
    uint64_t bufferedVideoBytes() const { return bufferedVideoBytes_.load(std::memory_order_acquire); }
    uint64_t bufferedAudioBytes() const { return bufferedAudioBytes_.load(std::memory_order_acquire); }

private:
    void refreshVideoFacts();
    void refreshAudioFacts();

    std::mutex videoMutex_;
    std::mutex audioMutex_;
    std::deque<DataChunk> videoQueue_;
    std::deque<DataChunk> audioQueue_;
    std::atomic<bool> stopped_{false};

    std::atomic<uint64_t> videoCount_{0};
    std::atomic<uint64_t> audioCount_{0};
    std::atomic<uint64_t> headVideoCaptureTime_{0};
    std::atomic<uint64_t> headAudioCaptureTime_{0};
    std::atomic<uint64_t> headVideoPTS_{0};
    std::atomic<uint64_t> headAudioPTS_{0};
    std::atomic<bool> headVideoIsNewHLSSegment_{false};
    std::atomic<bool> headVideoStartsDecoding_{false};
    std::atomic<uint64_t> bufferedVideoBytes_{0};
    std::atomic<uint64_t> bufferedAudioBytes_{0};
};
