#pragma once

#include "engine/PixelBuffer.h"

#include <cstdint>
#include <memory>

// Moving, screen-like test pictures in NV12: a drifting gradient, a textured window that
// slides across, and a band of blocky "text" that scrolls. Every frame differs from the
// one before, as a busy desktop does. Deterministic: frame n is always the same picture.
class SyntheticNV12Source {
public:
    SyntheticNV12Source(uint32_t width, uint32_t height)
        : buffer_(PixelBuffer::create(PixelBuffer::Format::NV12, width, height))
    {
    }

    // The picture of frame n, in a buffer reused from call to call.
    const PixelBuffer& frame(uint32_t n)
    {
        PixelBuffer& b = *buffer_;
        const uint32_t w = b.width();
        const uint32_t h = b.height();
        const uint32_t boxX = (n * 12) % (w / 2 + 1);
        const uint32_t boxY = h / 4;
        for (uint32_t y = 0; y < h; ++y) {
            uint8_t* row = b.baseAddressOfPlane(0) + y * b.bytesPerRowOfPlane(0);
            const bool inTextBand = y >= h * 2 / 3 && y < h * 2 / 3 + h / 6;
            const bool inBoxRows = y >= boxY && y < boxY + h / 4;
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t value = (x / 4 + y / 4 + n * 3) & 0xFF;
                if (inBoxRows && x >= boxX && x < boxX + w / 4) {
                    value = ((x - boxX) ^ (y - boxY)) * 7 & 0xFF;
                } else if (inTextBand) {
                    // 8 × 8 glyph cells, scrolling up by two pixels per frame.
                    const uint32_t cell = hash(x / 8, (y + n * 2) / 8);
                    const bool ink = (hash(x % 8 + cell, (y + n * 2) % 8) & 3) == 0;
                    value = ink ? 16 : 235;
                }
                row[x] = static_cast<uint8_t>(value);
            }
        }
        for (uint32_t y = 0; y < b.heightOfPlane(1); ++y) {
            uint8_t* row = b.baseAddressOfPlane(1) + y * b.bytesPerRowOfPlane(1);
            for (uint32_t x = 0; x + 1 < b.bytesPerRowOfPlane(1) && x < w; x += 2) {
                row[x] = static_cast<uint8_t>(128 + ((x / 8 + n) & 31) - 16);
                row[x + 1] = static_cast<uint8_t>(128 + ((y / 4 + n * 2) & 31) - 16);
            }
        }
        return b;
    }

private:
    static uint32_t hash(uint32_t a, uint32_t b)
    {
        uint32_t v = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
        v ^= v >> 15;
        v *= 0x2C1B3C6Du;
        return v ^ (v >> 12);
    }

    std::shared_ptr<PixelBuffer> buffer_;
};
