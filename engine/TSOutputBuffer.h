#pragma once

#include <cstdint>
#include <vector>

// One output buffer of the transport stream packer: whole 188-byte packets, written in
// place into a block of MPEG2TSEncoder::MAX_TS_OUTPUT_BUFFER_BYTES bytes. When handed out,
// `data` is cut to `length`.
struct TSOutputBuffer {
    std::vector<uint8_t> data;
    // Bytes written so far; always a multiple of 188.
    uint64_t length = 0;
    // Capture time of the frame or chunk of the first media packet; 0 while only tables.
    uint64_t earliestCaptureTime = 0;
    // Capture time of the frame of the latest video packet; 0 while none.
    uint64_t latestVideoCaptureTime = 0;
};
