/*
 * Chooses between two ways to answer whether the screen may be read: the capture engine's own
 * check or the screen-cast portal's consent. The choice is made on each call, while the object
 * handed out lives as long as the process.
 */
#include "Tavrimo/MirrorScreen/ScreenCapturePermission.h"

#include "engine/CaptureEngine.h"
#include "platform/ScreenCastConsent.h"

#include <utility>

namespace {

class SystemScreenCapturePermission final : public ScreenCapturePermission {
public:
    bool preflight() override { return CaptureEngine::isScreenRecordingAllowed(); }
};

class PortalScreenCapturePermission final : public ScreenCapturePermission {
public:
    bool preflight() override { return consent_.preflight(); }
    void requestAccess(std::function<void()> answered) override
    {
        // The portal's verdict is dropped here: the caller learns only that the question is
        // settled and has to call preflight() for the answer.
        consent_.requestAccess([answered = std::move(answered)](bool) { answered(); });
    }
    bool isPortalConsent() const override { return true; }

private:
    platform::ScreenCastConsent consent_;
};

} // namespace

ScreenCapturePermission& ScreenCapturePermission::system()
{
    // Asked each time (an X11 session answers without the bus): the engine decides so too.
    if (CaptureEngine::usesScreenCastPortal()) {
        static PortalScreenCapturePermission permission;
        return permission;
    }
    static SystemScreenCapturePermission permission;
    return permission;
}
