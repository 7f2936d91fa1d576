#pragma once

#include "engine/DataRateSettings.h"
#include "engine/X264DataRateSettings.h"

#include <cstdint>

// The video settings of one mirroring session, copied by value into the encoders and
// the muxer when they are made.
struct VideoSettings {
    uint32_t width = 0;              // encoded picture width in pixels
    uint32_t height = 0;             // encoded picture height in pixels
    uint32_t framesPerSecond = 30;   // stream frame rate (display stream and pacing too)
    uint32_t maxKeyFrameInterval = 0; // frames between key frames; 0 leaves it to the encoder
    double playbackAccelerationMargin = -1.0;       // seconds; negative: no acceleration
    double bufferDurationAccelerationMargin = -1.0; // seconds; 0 or negative: no skipping
    DataRateSettings dataRateVT;     // byte rates of the hardware encoder
    X264DataRateSettings dataRateX264; // rate control of the software encoder
    uint64_t maxPlaybackAccelerationSec = 4; // the largest single skip, seconds

    bool operator==(const VideoSettings&) const = default;
};
