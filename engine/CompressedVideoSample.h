#pragma once

#include <cstdint>
#include <vector>

// One compressed H.264 frame as a compression session hands it out: the NAL units of
// the frame, each behind a 4-byte big-endian length (no start codes, no parameter sets,
// no delimiter), with the parameter sets that describe the stream beside it.
struct CompressedVideoSample {
    std::vector<uint8_t> data;   // length-prefixed NAL units
    std::vector<uint8_t> sps;    // sequence parameter set NAL unit, without start code
    std::vector<uint8_t> pps;    // picture parameter set NAL unit, without start code
    uint64_t pts = 0;            // presentation time, nanoseconds, as the frame was submitted
    bool isKeyFrame = false;     // decodable without other frames (an IDR picture)
};
