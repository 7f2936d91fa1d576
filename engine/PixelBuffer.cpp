/*
 * Lays out one zeroed allocation as the planes of a picture: the constructor works out row strides
 * and row counts and puts plane 1 straight after plane 0, and the accessors and views hand out
 * pointers into that storage. Those pointers are valid no longer than the buffer itself.
 */
#include "engine/PixelBuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr size_t kRowAlignment = 64;

size_t alignUp(size_t value)
{
    // Rounds up to a multiple of 64 in whole numbers: 1,000 becomes 1,063 / 64 * 64 = 1,024.
    return (value + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}
} // namespace

std::shared_ptr<PixelBuffer> PixelBuffer::create(Format format, uint32_t width, uint32_t height)
{
    if (width == 0 || height == 0) {
        return nullptr;
    }
    return std::shared_ptr<PixelBuffer>(new PixelBuffer(format, width, height));
}

PixelBuffer::PixelBuffer(Format format, uint32_t width, uint32_t height)
    : format_(format), width_(width), height_(height)
{
    if (format == Format::NV12) {
        // Chroma rows hold width rounded up to even bytes (Cb and Cr for every 2 pixels).
        bytesPerRow_[0] = alignUp(width);
        rows_[0] = height;
        bytesPerRow_[1] = alignUp((static_cast<size_t>(width) + 1) / 2 * 2);
        // An odd height rounds up too: 1,079 luma rows need 540 chroma rows.
        rows_[1] = (static_cast<size_t>(height) + 1) / 2;
    } else {
        bytesPerRow_[0] = alignUp(static_cast<size_t>(width) * 4);
        rows_[0] = height;
    }
    const size_t size0 = bytesPerRow_[0] * rows_[0];
    const size_t total = size0 + bytesPerRow_[1] * rows_[1];
    // aligned_alloc wants a size that is a multiple of the alignment; every stride is one, so the
    // total is as well.
    storage_ = static_cast<uint8_t*>(std::aligned_alloc(kRowAlignment, total));
    if (!storage_) {
        throw std::bad_alloc();
    }
    std::memset(storage_, 0, total);
    planes_[0] = storage_;
    if (rows_[1] > 0) {
        planes_[1] = storage_ + size0;
    }
}

PixelBuffer::~PixelBuffer()
{
    std::free(storage_);
}

uint8_t* PixelBuffer::baseAddressOfPlane(size_t plane) const
{
    return plane < 2 ? planes_[plane] : nullptr;
}

size_t PixelBuffer::bytesPerRowOfPlane(size_t plane) const
{
    return plane < 2 ? bytesPerRow_[plane] : 0;
}

size_t PixelBuffer::heightOfPlane(size_t plane) const
{
    return plane < 2 ? rows_[plane] : 0;
}

platform::NV12ImageView PixelBuffer::nv12View() const
{
    if (format_ != Format::NV12) {
        return {};
    }
    return platform::NV12ImageView{planes_[0], bytesPerRow_[0], planes_[1], bytesPerRow_[1], width_, height_};
}

platform::BGRAImageView PixelBuffer::bgraView() const
{
    if (format_ != Format::BGRA) {
        return {};
    }
    return platform::BGRAImageView{planes_[0], bytesPerRow_[0], width_, height_};
}
