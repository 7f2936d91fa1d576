/*
 * Either hands the caller's picture straight back or scales it into one NV12 buffer, made on first
 * need and reused for every later picture. The returned pointer therefore refers to the caller's
 * own memory in the first case and to memory owned by this object in the second.
 */
#include "engine/LetterboxScaler.h"

#include "platform/PixelTransfer.h"

LetterboxScaler::LetterboxScaler(uint32_t width, uint32_t height) : width_(width), height_(height) {}

LetterboxScaler::~LetterboxScaler() = default;

bool LetterboxScaler::fitsAsItIs(const PixelBuffer& picture) const
{
    return picture.format() == PixelBuffer::Format::NV12 && picture.width() == width_ && picture.height() == height_;
}

const PixelBuffer* LetterboxScaler::pictureForStream(const PixelBuffer& picture)
{
    if (fitsAsItIs(picture)) {
        return &picture;
    }
    if (picture.width() == 0 || picture.height() == 0) {
        return nullptr;
    }
    // A failed allocation leaves fitted_ null, so this call gives up and the next one tries again.
    if (!fitted_) {
        fitted_ = PixelBuffer::create(PixelBuffer::Format::NV12, width_, height_);
        transfer_ = std::make_unique<platform::PixelTransfer>();
    }
    if (!fitted_) {
        return nullptr;
    }
    const platform::PixelRect rect =
        platform::PixelTransfer::fittedRect(picture.width(), picture.height(), width_, height_, true);
    const bool transferred = picture.format() == PixelBuffer::Format::NV12
                                 ? transfer_->transfer(picture.nv12View(), fitted_->nv12View(), rect)
                                 : transfer_->transfer(picture.bgraView(), fitted_->nv12View(), rect);
    return transferred ? fitted_.get() : nullptr;
}
