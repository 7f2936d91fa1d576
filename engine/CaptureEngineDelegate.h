#pragma once

#include "engine/AudioSampleBuffer.h"
#include "engine/PixelBuffer.h"
#include "engine/VideoSettings.h"

#include <cstdint>
#include <memory>

// What the capture engine needs of the session's sample processor: the stream settings
// that size the display stream, which encoder is in use, and the places where every new
// display picture and every buffer of captured sound go. The sample processor implements
// it; the capture engine calls updateCurrentVideoFrame() on its display stream's thread and
// deliverAudioSample() on the sound capture's thread.
class CaptureEngineDelegate {
public:
    virtual ~CaptureEngineDelegate() = default;

    virtual VideoSettings videoSettings() const = 0;
    virtual bool isUsingX264Encoder() const = 0;
    // A new picture of the display, NV12 at the stream's raw frame size; orientation 1
    // is upright. The receiver keeps its own reference.
    virtual void updateCurrentVideoFrame(std::shared_ptr<PixelBuffer> frame, uint32_t orientation) = 0;
    // One buffer of captured system sound (AAC).
    virtual void deliverAudioSample(const AudioSampleBuffer& sampleBuffer) = 0;
};
