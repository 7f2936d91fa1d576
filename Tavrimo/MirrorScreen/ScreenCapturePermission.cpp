#include "Tavrimo/MirrorScreen/ScreenCapturePermission.h"

#include "engine/CaptureEngine.h"

namespace {

class SystemScreenCapturePermission final : public ScreenCapturePermission {
public:
    bool preflight() override { return CaptureEngine::isScreenRecordingAllowed(); }
};

} // namespace

ScreenCapturePermission& ScreenCapturePermission::system()
{
    static SystemScreenCapturePermission permission;
    return permission;
}
