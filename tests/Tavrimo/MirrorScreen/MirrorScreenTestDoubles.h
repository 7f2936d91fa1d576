#pragma once

// The engine's session and the screen-reading permission as the mirror screen's tests
// (and the screens' bench) play them.
#include "Tavrimo/MirrorScreen/MirrorScreenSession.h"
#include "Tavrimo/MirrorScreen/ScreenCapturePermission.h"
#include "platform/UserDefaults.h"

#include <optional>
#include <string>
#include <vector>

namespace mirrorscreentest {

// The engine's session: every call in order, by name. Display 2 is 720 lines high, every
// other 1080.
class FakeSession final : public MirrorScreenSession {
public:
    MirroringEngineState currentState() override { return state; }
    bool isMirroring() override { return state == MirroringEngineStateMirroring; }
    uint32_t capturedDisplayID() override { return displayID; }
    void stopScreenCapture() override { calls.push_back("stopScreenCapture"); }
    void startScreenCapture() override { calls.push_back("startScreenCapture"); }
    bool hasSampleProcessor() override { return sampleProcessor; }
    void increaseAccelerationMarginBy(double seconds) override
    {
        calls.push_back("margin " + std::to_string(seconds).substr(0, 4));
    }
    std::optional<uint32_t> sessionVideoHeight() override
    {
        return sampleProcessor ? std::optional<uint32_t>(sessionHeight) : std::nullopt;
    }
    void defineTargetStreamResolution() override
    {
        calls.push_back("defineTargetStreamResolution");
        if (defaults) {
            defaults->setInteger("videoStreamHeight", heightOfDisplay(displayID));
        }
    }
    void restartMirroringOrStartIfIdle(bool startIfIdle) override
    {
        calls.push_back(startIfIdle ? "restart startIfIdle" : "restart");
    }
    void stopMirroring() override { calls.push_back("stopMirroring"); }

    static int64_t heightOfDisplay(uint32_t id) { return id == 2 ? 720 : 1080; }

    MirroringEngineState state = MirroringEngineStateIdle;
    uint32_t displayID = 1;
    bool sampleProcessor = true;
    uint32_t sessionHeight = 1080;
    platform::UserDefaults* defaults = nullptr;
    std::vector<std::string> calls;
};

class FakePermission final : public ScreenCapturePermission {
public:
    bool preflight() override { return readable; }
    bool readable = true;
};

} // namespace mirrorscreentest
