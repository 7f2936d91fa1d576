/*
 * Answers permission queries with a fixed grant from one shared object.
 */
#include "platform/AudioCapturePermission.h"

namespace platform {

namespace {

class SoundServerPermission final : public AudioCapturePermission {
public:
    Status authorizationStatus() override { return Authorized; }
    void requestAccess(std::function<void(bool granted)> completion) override
    {
        // An empty completion is allowed; otherwise it runs on the caller's thread before
        // requestAccess returns.
        if (completion) {
            completion(true);
        }
    }
};

} // namespace

AudioCapturePermission& AudioCapturePermission::system()
{
    static SoundServerPermission permission;
    return permission;
}

} // namespace platform
