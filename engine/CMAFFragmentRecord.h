#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// One published unit of the fragmented-MP4 stream: the initialisation segment (ftyp and
// moov) or one fragment (moof and mdat), with the times and counts a receiver needs to
// place it. Times are microseconds of the video track; the bytes are shared, never
// changed once published, so every reader can be handed the same block.
struct CMAFFragmentRecord {
    static constexpr int64_t kFlagKeyFrame = 1;              // a video key frame went into it
    static constexpr int64_t kFlagInitialisationSegment = 4; // ftyp + moov

    std::shared_ptr<const std::vector<uint8_t>> data;
    int64_t startCTS = 0;       // decode time of the fragment's first video sample
    int64_t duration = 0;       // decode time at which the video written so far ends
    int64_t sequenceNumber = 0; // fragments written so far (0 for the initialisation segment)
    int64_t flags = 0;
    // Its first video sample is a key frame (an IDR picture): a reader can start with it.
    // A fragment may hold a key frame further in, after pictures that need earlier ones.
    bool startsWithKeyFrame = false;

    bool isInitialisationSegment() const { return (flags & kFlagInitialisationSegment) != 0; }
    bool holdsKeyFrame() const { return (flags & kFlagKeyFrame) != 0; }
};
