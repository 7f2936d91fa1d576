#pragma once

#include <cstdint>
#include <vector>

// One encoded unit waiting to be packed: an H.264 access unit in Annex B form, or one AAC
// frame with its ADTS header. The frame queues own it until it is popped; then the popper
// owns it and its bytes.
struct DataChunk {
    std::vector<uint8_t> data;
    // Host-clock nanoseconds when the content was captured; orders video against audio.
    uint64_t captureTime = 0;
    // Presentation time in nanoseconds on the session's time base.
    uint64_t pts = 0;
    // Video only: the frame starts a new segment and is a key frame.
    bool isNewHLSSegment = false;
    // Video only: a decoder can start with this frame (parameter sets and an IDR picture).
    bool startsDecoding = false;

    uint64_t size() const { return data.size(); }
};
