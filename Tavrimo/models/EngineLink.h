#pragma once

#include "engine/MirroringEngineState.h"
#include "platform/Observable.h"

#include <cstdint>
#include <memory>

// The mirroring engine as the screens' models see it: its observable keys (announced on
// the thread that changes them), the start of a session, and the sound of a running
// session. MirroringEngineLink connects it to the application's engine; tests put a
// fake in its place.
class EngineLink {
public:
    // The session's capture engine and sample processor, for switching sound on or off
    // while mirroring.
    class SessionSound {
    public:
        virtual ~SessionSound() = default;
        virtual bool isCapturing() = 0;
        virtual void stopAudioCapture() = 0;
        virtual void startAudioCapture() = 0;
        virtual void restartAudio() = 0;
    };

    virtual ~EngineLink() = default;

    virtual platform::Observable<MirroringEngineState>& currentState() = 0;
    // Seconds since the user started the session.
    virtual platform::Observable<double>& mirroringDuration() = 0;
    virtual platform::Observable<uint32_t>& capturedDisplayID() = 0;
    // -1: the whole display.
    virtual platform::Observable<int64_t>& capturedWindowNumber() = 0;

    // Starts a session to the device manager's current TV (main loop).
    virtual void startMirroring() = 0;
    virtual bool isMirroring() = 0;
    // Null while the session has no capture engine or no sample processor.
    virtual std::shared_ptr<SessionSound> sessionSound() = 0;
};
