#pragma once

#include "engine/CaptureEngineDelegate.h"

#include <cstdint>
#include <functional>
#include <memory>

class CaptureEngine;

// What the capture engine needs of the mirroring engine: what to capture, the session's
// sample processor, and the stop of the session when a captured window closes. The
// mirroring engine implements it and outlives every capture engine it makes.
class CaptureEngineSession {
public:
    virtual ~CaptureEngineSession() = default;

    // The display to capture (a platform::DisplayConfiguration display ID).
    virtual uint32_t capturedDisplayID() const = 0;
    // The X window id of the captured window; -1 captures the whole display.
    virtual int64_t capturedWindowNumber() const = 0;
    virtual void setCapturedWindowNumber(int64_t windowNumber) = 0;
    // The session's sample processor; nullptr when there is none.
    virtual std::shared_ptr<CaptureEngineDelegate> sampleProcessor() const = 0;
    // Called on the main loop.
    virtual void stopMirroringWithCompletionBlock(std::function<void()> completionBlock) = 0;
    // The display stream of that capture engine ended by itself (the desktop stopped sharing
    // the screen): its session ends as one whose screen capture failed. On the main loop.
    virtual void screenCaptureEnded(const CaptureEngine* captureEngine) { (void)captureEngine; }
};
