#pragma once

#include "engine/MirroringEngineState.h"

#include <cstdint>
#include <optional>

// The mirroring engine as the mirror screen steers it: the state, the capture of the
// running session (its capture engine and sample processor), restarts and the stop.
// Without a session the capture calls do nothing.
class MirrorScreenSession {
public:
    virtual ~MirrorScreenSession() = default;

    virtual MirroringEngineState currentState() = 0;
    virtual bool isMirroring() = 0;
    virtual uint32_t capturedDisplayID() = 0;

    // The session's capture engine; nothing happens while there is none.
    virtual void stopScreenCapture() = 0;
    virtual void startScreenCapture() = 0;

    virtual bool hasSampleProcessor() = 0;
    // Changes the sample processor's acceleration margin by this many seconds.
    virtual void increaseAccelerationMarginBy(double seconds) = 0;
    // The height of the session's video settings; none without a sample processor.
    virtual std::optional<uint32_t> sessionVideoHeight() = 0;

    // Recomputes the stream height for the captured source and stores it in
    // "videoStreamHeight".
    virtual void defineTargetStreamResolution() = 0;
    virtual void restartMirroringOrStartIfIdle(bool startIfIdle) = 0;
    virtual void stopMirroring() = 0;
};
