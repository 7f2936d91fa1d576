#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Views of pictures that other code owns: where the pixels are and how they are laid out.
// The platform layer reads and writes pictures through them without knowing the
// buffers of the layers above.

// 32-bit pixels, bytes in the order blue, green, red, alpha.
struct BGRAImageView {
    uint8_t* data = nullptr;
    size_t bytesPerRow = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Bi-planar 4:2:0: a luma plane, then interleaved Cb/Cr at half width and half height.
struct NV12ImageView {
    uint8_t* luma = nullptr;
    size_t lumaBytesPerRow = 0;
    uint8_t* chroma = nullptr;
    size_t chromaBytesPerRow = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// A rectangle in pixels, origin at the top left.
struct PixelRect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;

    bool operator==(const PixelRect&) const = default;
};

} // namespace platform
