#pragma once

#include <functional>

namespace platform {

// The user's permission to record sound, which capturing the virtual audio device needs.
// PulseAudio (and PipeWire through it) asks no permission of a program running in the
// user's session: the system's answer is always Authorized, and a request is granted at
// once. Tests put their own answers in its place.
class AudioCapturePermission {
public:
    enum Status : int {
        NotDetermined = 0,
        Restricted = 1,
        Denied = 2,
        Authorized = 3,
    };

    virtual ~AudioCapturePermission() = default;

    virtual Status authorizationStatus() = 0;
    // Asks the user; the completion learns the answer, on any thread.
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;

    // The system's answer.
    static AudioCapturePermission& system();
};

} // namespace platform
