#pragma once

#include "engine/PixelBuffer.h"

#include <cstdint>
#include <memory>

namespace platform {
class PixelTransfer;
}

// Fits pictures into a stream's size the way a compression session's letterbox scaling
// mode does: an NV12 picture of the stream's own size is encoded as it is; any other
// (another size, or BGRA) is scaled up or down until it fits, with its aspect ratio kept,
// centred, and the rest of the stream's picture black. One object per encoder, used on its
// encoding thread.
class LetterboxScaler {
public:
    LetterboxScaler(uint32_t width, uint32_t height);
    ~LetterboxScaler();
    LetterboxScaler(const LetterboxScaler&) = delete;
    LetterboxScaler& operator=(const LetterboxScaler&) = delete;

    // The picture to encode: `picture` itself, or the fitted picture, which stays valid until
    // the next call; nullptr when the picture cannot be fitted (nothing in it, no memory).
    const PixelBuffer* pictureForStream(const PixelBuffer& picture);
    // Whether the picture goes into the stream as it is.
    bool fitsAsItIs(const PixelBuffer& picture) const;

private:
    uint32_t width_;
    uint32_t height_;
    std::shared_ptr<PixelBuffer> fitted_;
    std::unique_ptr<platform::PixelTransfer> transfer_;
};
