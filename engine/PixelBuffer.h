#pragma once

#include "platform/ImageViews.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// One picture in memory, shared between capture, pacing and encoding (the last frame is
// kept and sent again while the screen does not change). NV12 is bi-planar 4:2:0: a
// luma plane and a plane of interleaved Cb/Cr samples at half width and half height.
// BGRA is one plane of 4 bytes per pixel. Rows are padded to 64 bytes.
class PixelBuffer {
public:
    enum class Format { NV12, BGRA };

    // A new buffer with every byte zero; nullptr for an empty size.
    static std::shared_ptr<PixelBuffer> create(Format format, uint32_t width, uint32_t height);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    Format format() const { return format_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    size_t planeCount() const { return format_ == Format::NV12 ? 2 : 1; }

    // Plane accessors; nullptr and 0 for a plane the format does not have.
    uint8_t* baseAddressOfPlane(size_t plane) const;
    size_t bytesPerRowOfPlane(size_t plane) const;
    size_t heightOfPlane(size_t plane) const;

    // The picture as the platform layer reads and writes it (empty views for the other format).
    platform::NV12ImageView nv12View() const;
    platform::BGRAImageView bgraView() const;

private:
    PixelBuffer(Format format, uint32_t width, uint32_t height);

    Format format_;
    uint32_t width_;
    uint32_t height_;
    size_t bytesPerRow_[2] = {0, 0};
    size_t rows_[2] = {0, 0};
    uint8_t* planes_[2] = {nullptr, nullptr};
    uint8_t* storage_ = nullptr;
};
