#pragma once

#include "engine/AudioFormatDescription.h"

#include <cstdint>
#include <memory>
#include <vector>

// One buffer of captured sound as the capture engine hands it over: for AAC, one raw frame
// (without ADTS header) with its presentation time on the host clock.
struct AudioSampleBuffer {
    bool valid = true;
    bool dataReady = true;
    // Host-clock nanoseconds of the first sample.
    uint64_t presentationTimeNanos = 0;
    AudioFormatDescription formatDescription;
    // The bytes; null when the buffer carries no data block.
    std::shared_ptr<const std::vector<uint8_t>> blockBuffer;
};
