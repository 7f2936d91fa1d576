#pragma once

#include "platform/ImageViews.h"

struct SwsContext;

namespace platform {

// Converts and scales pictures between BGRA and NV12 (video range, BT.601). A picture of
// the destination's own size is converted with libyuv; a BGRA one that must be scaled goes
// through libswscale, whose context is kept between calls of the same geometry; NV12 is
// scaled to NV12 with libyuv. One object per thread.
class PixelTransfer {
public:
    PixelTransfer();
    ~PixelTransfer();
    PixelTransfer(const PixelTransfer&) = delete;
    PixelTransfer& operator=(const PixelTransfer&) = delete;

    // Draws the source scaled into the rectangle of the destination and paints the rest
    // of the destination black. For NV12 the rectangle's edges move down to even pixels
    // (the chroma samples cover 2 × 2 pixels). False for an empty rectangle or one that
    // leaves the destination.
    bool transfer(const BGRAImageView& source, const NV12ImageView& destination, PixelRect rect);
    bool transfer(const BGRAImageView& source, const BGRAImageView& destination, PixelRect rect);
    bool transfer(const NV12ImageView& source, const NV12ImageView& destination, PixelRect rect);

    // Where a picture of the source size lands in the destination: scaled to fit with its
    // aspect ratio kept and centred when preserveAspectRatio, else the whole destination.
    static PixelRect fittedRect(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t destinationWidth,
                                uint32_t destinationHeight, bool preserveAspectRatio);

private:
    ::SwsContext* scaler_ = nullptr;
};

} // namespace platform
