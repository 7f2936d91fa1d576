#pragma once

#include "engine/H264EncoderContext.h"

#include <cstdint>
#include <memory>
#include <string>

// What the session's video settings need of the session around them: the current TV,
// what is captured, how long the session runs, and the context the encoders work in.
// The sample processor answers it from the mirroring engine and the device manager.
class VideoSettingsSession {
public:
    virtual ~VideoSettingsSession() = default;

    // The current TV's alias; "SamsungTV" when there is none.
    virtual std::string currentDeviceAlias() const = 0;
    virtual bool isCurrentDeviceCMAF() const = 0;
    virtual uint32_t capturedDisplayID() const = 0;
    // -1 while the whole display is captured.
    virtual int64_t capturedWindowNumber() const = 0;
    // Seconds since the user started the session.
    virtual double mirroringDuration() const = 0;
    // The current TV's own settings; nothing when there is no TV or it has no such setting.
    virtual void setPlaybackAccelerationMarginSec(double seconds) = 0;
    virtual void setPlaybackURL(const std::string& url) = 0;
    virtual std::shared_ptr<H264EncoderContext> encoderContext() = 0;
};
