#pragma once

#include <cstdint>

// Plain helpers of the stream pipeline.

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, most significant bit first, no reflection, no
// final exclusive-or) over `length` bytes, starting from `initialValue`. The transport
// stream's table sections pass 0xFFFFFFFF and store the result big-endian after the section.
uint32_t mpeg2CRC32(const uint8_t* bytes, int32_t length, uint32_t initialValue);

// A rectangle: origin and size.
struct StreamRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const StreamRect&) const = default;
};

// Places a picture inside a box keeping its aspect ratio: scaled to the box's width (and
// centred vertically) when it is at least as wide as the box, else scaled to the box's height
// (and centred horizontally). Without allowUpscale a picture that already fits keeps its size.
StreamRect fitAndCenterRect(bool allowUpscale, const StreamRect& picture, const StreamRect& box);
