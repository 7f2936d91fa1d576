#pragma once

#include <cstdint>

// Byte rates of a stream, in bytes per second. The hardware encoder keeps its output
// between the two bounds: at most `maxBytesPerSecond`, and at least the floor that
// applies (`minBytesPerSecond` while the TV plays, `minBytesPerSecondWhenNotPlaying`
// otherwise), padding small frames with filler data. 0 means "no bound".
struct DataRateSettings {
    uint64_t maxBytesPerSecond = 0;
    uint64_t minBytesPerSecond = 0;
    uint64_t minBytesPerSecondWhenNotPlaying = 0;

    bool operator==(const DataRateSettings&) const = default;
};
