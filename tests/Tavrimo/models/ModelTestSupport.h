#pragma once

// What the models' tests put around them: the virtual main loop as the process's main
// loop, the device layer's facade with scripted devices (tests/engine's fake), the real
// device manager over it, and the engine as a fake behind the models' seam.

#include "KRVNModel/KRVNRendererDevice.h"
#include "Tavrimo/models/AudioDriverLink.h"
#include "Tavrimo/models/EngineLink.h"
#include "Tavrimo/models/MirroringEngineModel.h"
#include "Tavrimo/runtime/UrlOpener.h"
#include "engine/DMRManager.h"
#include "engine/MirroringSessionControl.h"
#include "platform/VirtualMainLoop.h"
#include "tests/engine/SessionTestDoubles.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace modeltest {

using Device = std::shared_ptr<KRVNPlayerPresentation>;
using Text = KRVNPlayerPresentation::Text;

// A TV as a driver makes it; type and activity are the stored fields, as families keep them.
class TestDevice : public KRVNRendererDevice {
public:
    KRVNMediaRendererType mrType() const override { return storedMrType(); }
};

inline std::shared_ptr<TestDevice> tv(const Text& name, const Text& alias,
                                      KRVNMediaRendererType mrType = KRVNMediaRendererTypeUPnP,
                                      const Text& uuid = std::nullopt, const Text& productCap = std::nullopt)
{
    auto device = std::make_shared<TestDevice>();
    device->setFriendlyName(name);
    device->setAlias(alias);
    device->setMrType(mrType);
    device->setUuid(uuid ? uuid : Text("uuid-" + name.value_or("none") + "-" + alias.value_or("none")));
    static int hosts = 0; // every TV on its own address
    device->setHost("10.0.0." + std::to_string(++hosts % 250 + 2));
    device->setProductCap(productCap);
    return device;
}

// The engine behind the models' seam: its keys, what a start and the sound switch did.
class FakeEngine final : public EngineLink {
public:
    struct Sound final : SessionSound {
        bool isCapturing() override { return capturing; }
        void stopAudioCapture() override { calls.push_back("stopAudioCapture"); }
        void startAudioCapture() override { calls.push_back("startAudioCapture"); }
        void restartAudio() override { calls.push_back("restartAudio"); }
        bool capturing = true;
        std::vector<std::string> calls;
    };

    platform::Observable<MirroringEngineState>& currentState() override { return state; }
    platform::Observable<double>& mirroringDuration() override { return duration; }
    platform::Observable<uint32_t>& capturedDisplayID() override { return displayID; }
    platform::Observable<int64_t>& capturedWindowNumber() override { return windowNumber; }
    void startMirroring() override { ++starts; }
    bool isMirroring() override { return state.get() == MirroringEngineStateMirroring; }
    std::shared_ptr<SessionSound> sessionSound() override { return sound; }

    platform::Observable<MirroringEngineState> state{MirroringEngineStateIdle};
    platform::Observable<double> duration{0};
    platform::Observable<uint32_t> displayID{0};
    platform::Observable<int64_t> windowNumber{-1};
    int starts = 0;
    std::shared_ptr<Sound> sound; // none: no session objects
};

// The audio-driver list: the virtual device can be had, or not (no sound server).
class FakeAudioDrivers final : public AudioDriverLink {
public:
    bool isValidAudioDriverInstalled() override { return installed; }
    void loadAudioDriversListFromCache() override {}
    void updateAudioDriversListFromServer() override {}
    bool installed = true;
};

// Records the pages opened instead of opening them.
class RecordingOpener final : public UrlOpener {
public:
    void openURL(const std::string& url) override { pages.push_back(url); }
    std::vector<std::string> pages;
};

// The fake engine as the device manager sees it.
class FakeSessionControl final : public MirroringSessionControl {
public:
    explicit FakeSessionControl(FakeEngine& engine) : engine_(engine) {}
    MirroringEngineState currentState() const override { return engine_.state.get(); }
    // Keeps the last completion only, as the engine does.
    void stopMirroringWithCompletionBlock(std::function<void()> block) override
    {
        ++stops;
        completion = std::move(block);
    }
    int stops = 0;
    std::function<void()> completion;

private:
    FakeEngine& engine_;
};

// The virtual main loop as the process's main loop, the facade with scripted devices and
// the real device manager over it.
class DeviceLayerTest : public ::testing::Test {
protected:
    DeviceLayerTest()
    {
        platform::MainLoop::setMain(&loop);
        manager = std::make_unique<DMRManager>(
            DMRManager::Environment{&layer, &sessionControl, nullptr, [] { return false; }});
    }
    ~DeviceLayerTest() override
    {
        manager.reset();
        platform::MainLoop::setMain(nullptr);
    }

    // The device layer now detects these devices.
    void detect(std::vector<Device> devices)
    {
        layer.devices = std::move(devices);
        layer.deviceCount().set(static_cast<int32_t>(layer.devices.size()));
    }
    void runFor(std::chrono::milliseconds time) { loop.advance(time); }
    // The engine model's surroundings here: this loop, engine and device manager, and the
    // given driver list and defaults.
    MirroringEngineModel::Environment engineModelEnvironment(AudioDriverLink& drivers, platform::UserDefaults& defaults)
    {
        MirroringEngineModel::Environment environment;
        environment.mainLoop = &loop;
        environment.engine = &engine;
        environment.deviceManager = manager.get();
        environment.audioDrivers = &drivers;
        environment.userDefaults = &defaults;
        return environment;
    }

    platform::VirtualMainLoop loop;
    enginetest::FakeDeviceLayer layer{loop};
    FakeEngine engine;
    FakeSessionControl sessionControl{engine};
    std::unique_ptr<DMRManager> manager;
};

} // namespace modeltest
