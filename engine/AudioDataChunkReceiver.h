#pragma once

#include "engine/AudioFormatDescription.h"

#include <cstdint>
#include <vector>

// Takes ADTS-framed AAC frames for the fragmented-MP4 road; the muxer implements it.
class AudioDataChunkReceiver {
public:
    virtual ~AudioDataChunkReceiver() = default;
    // Takes ownership of the frame's bytes.
    virtual void pushAudioDataChunk(std::vector<uint8_t> data, uint64_t captureTime, uint64_t pts,
                                    const AudioFormatDescription& formatDescription) = 0;
};
