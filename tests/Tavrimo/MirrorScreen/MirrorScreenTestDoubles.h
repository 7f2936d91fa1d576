#pragma once

// The engine's session and the screen-reading permission as the mirror screen's tests
// (and the screens' bench) play them.
#include "Tavrimo/MirrorScreen/MirrorScreenSession.h"
#include "Tavrimo/MirrorScreen/ScreenCapturePermission.h"
#include "platform/UserDefaults.h"
#include "tests/Tavrimo/models/ModelTestSupport.h"

#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
    bool isPortalConsent() const override { return portal; }
    bool readable = true;
    bool portal = false; // the consent of a Wayland desktop's screen-cast portal
};

// A TV with a scripted receiver application. Each answer is unanswered until the test sets
// it. The installed check, the launch and the pin answer at once with the value set for
// them; without one the completion is held until the test delivers it, on the thread it
// chooses.
class ScriptedTV final : public modeltest::TestDevice {
public:
    using Completion = KRVNPlayerPresentation::Completion;

    std::optional<bool> isConnecting() override { return connecting; }
    std::optional<bool> isConnected() override { return connected; }
    std::optional<bool> isNativeAppConnected() override { return nativeAppConnected; }
    std::optional<bool> doesSupportNativePlayerForDevice() override { return receiverExists; }
    std::optional<bool> isNativePlayerReady() override { return ready; }
    std::optional<bool> isNativePlayerRequiredForDevice() override { return receiverRequired; }
    std::optional<bool> isConnectionRequired() override { return connectionRequired; }
    bool requestNativePlayerInstallation() override
    {
        ++installationRequests;
        return true;
    }
    bool isNativePlayerInstalled(Completion completion) override
    {
        return answer(installed, installedChecks, heldInstalled, std::move(completion));
    }
    bool launchNativePlayerIfRequired(Completion completion) override
    {
        return answer(launched, launches, heldLaunch, std::move(completion));
    }
    bool sendPin(const std::string& pin, Completion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            pins.push_back(pin);
        }
        completion(true);
        return true;
    }

    // Delivers the held completion of the installed check or the launch, on a thread of
    // its own when asked, which has ended on return.
    void deliverInstalled(bool value, bool onWorkerThread) { deliver(heldInstalled, value, onWorkerThread); }
    void deliverLaunch(bool value, bool onWorkerThread) { deliver(heldLaunch, value, onWorkerThread); }
    // Drops the completions still held (they hold the TV itself).
    void forgetHeld()
    {
        heldInstalled = nullptr;
        heldLaunch = nullptr;
    }

    std::optional<bool> connecting, connected, nativeAppConnected, receiverExists, ready;
    std::optional<bool> receiverRequired, connectionRequired;
    int installationRequests = 0;
    // Immediate answers of the installed check and the launch; none: held.
    std::optional<bool> installed, launched;
    int installedChecks = 0;
    int launches = 0;
    std::vector<std::string> pins;

private:
    bool answer(const std::optional<bool>& value, int& count, Completion& held, Completion completion)
    {
        ++count;
        if (value) {
            completion(*value);
        } else {
            held = std::move(completion);
        }
        return true;
    }
    static void deliver(Completion& held, bool value, bool onWorkerThread)
    {
        Completion completion = std::move(held);
        held = nullptr;
        if (!completion) {
            return;
        }
        if (onWorkerThread) {
            std::thread([&] { completion(value); }).join();
        } else {
            completion(value);
        }
    }

    std::mutex mutex_;
    Completion heldInstalled;
    Completion heldLaunch;
};

// A scripted TV with this alias, named after it.
inline std::shared_ptr<ScriptedTV> scriptedTV(const std::string& name, const std::string& alias,
                                              const std::optional<std::string>& productCap = std::nullopt)
{
    auto device = std::make_shared<ScriptedTV>();
    device->setFriendlyName(name);
    device->setAlias(alias);
    device->setMrType(KRVNMediaRendererTypeUPnP);
    device->setUuid("uuid-" + name);
    device->setHost(std::string("10.0.0.9"));
    device->setProductCap(productCap);
    return device;
}

} // namespace mirrorscreentest
