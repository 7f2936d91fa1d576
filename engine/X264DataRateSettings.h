#pragma once

#include <cstdint>

// Rate control of the software encoder. Without `useCRF` the stream runs at an average
// (and maximum) of `vbvBufferSize` × frame rate × `bitrateFactor` kbit/s through a
// `vbvBufferSize` kbit buffer, padded with filler; with it, quality is held constant.
struct X264DataRateSettings {
    bool intraRefresh = false;
    bool useCRF = false;
    uint32_t vbvBufferSize = 0;
    uint32_t bitrateFactor = 0;

    bool operator==(const X264DataRateSettings&) const = default;
};
