#pragma once

// Whether the program may read the screen. On X11 the display can be read whenever the
// program reaches the X server; under native Wayland it cannot. The answer is asked for
// again each time, never cached.
class ScreenCapturePermission {
public:
    virtual ~ScreenCapturePermission() = default;
    // Asks without prompting.
    virtual bool preflight() = 0;

    // The capture engine's own answer (CaptureEngine::isScreenRecordingAllowed).
    static ScreenCapturePermission& system();
};
