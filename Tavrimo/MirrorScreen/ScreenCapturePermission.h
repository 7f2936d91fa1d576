#pragma once

#include <functional>

// Whether the program may read the screen. On X11 the display can be read whenever the
// program reaches the X server; on a Wayland desktop with a screen-cast portal, once the
// user has chosen a screen in the portal's dialog (the consent kept as its restore token).
// The answer is asked for again each time, never cached.
class ScreenCapturePermission {
public:
    virtual ~ScreenCapturePermission() = default;
    // Asks without prompting.
    virtual bool preflight() = 0;
    // Asks the user where the desktop can ask (the portal's dialog); `answered` runs once the
    // question is settled, on any thread (at once, here, where there is nothing to ask).
    virtual void requestAccess(std::function<void()> answered) { answered(); }
    // Whether the consent is the screen-cast portal's (the texts say so).
    virtual bool isPortalConsent() const { return false; }

    // The capture engine's own answer (CaptureEngine::isScreenRecordingAllowed), through the
    // portal on a Wayland desktop that has one.
    static ScreenCapturePermission& system();
};
