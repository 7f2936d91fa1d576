#pragma once

#include "engine/PixelBuffer.h"
#include "engine/VideoSettings.h"

#include <cstdint>
#include <memory>

// What the capture engine needs of the session's sample processor: the stream settings
// that size the display stream, which encoder is in use, and the place where every new
// display picture goes. The sample processor implements it; the capture engine calls
// updateCurrentVideoFrame() on its display stream's thread.
class CaptureEngineDelegate {
public:
    virtual ~CaptureEngineDelegate() = default;

    virtual VideoSettings videoSettings() const = 0;
    virtual bool isUsingX264Encoder() const = 0;
    // A new picture of the display, NV12 at the stream's raw frame size; orientation 1
    // is upright. The receiver keeps its own reference.
    virtual void updateCurrentVideoFrame(std::shared_ptr<PixelBuffer> frame, uint32_t orientation) = 0;
};
