#pragma once

// A renderer list with the Fire TV and DIAL registries installed, on a virtual main loop:
// what the facade sets up at start, with fresh registries for each test.
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/DialFinder.h"
#include "tests/support/FeatureSwitches.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDialDriverRegistries.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVFinder.h"
#include "KRVNDLNA/upnp/KRVNMediaController.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/upnp/KRVNUPnPService.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/upnp/AVTestDoubles.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace tavtest {

class ReceiverFeatures : public FeatureSwitches {
public:
    ReceiverFeatures()
    {
        fireTV = true;
        fireTVDialID = FireTVFinder::kKorvaneTVHostID;
    }
};

// The registries as the facade installs them; every family counts as supported (the
// capabilities list is not what these tests look at) and aliases stay as the registries set them.
class ReceiverRegistries : public FireTVDialDriverRegistries {
public:
    using FireTVDialDriverRegistries::FireTVDialDriverRegistries;
    bool isMediaRendererSupported(const Device& device) override { return device != nullptr; }
};

// A loopback address no other test process uses, so that a fake television listens on its
// own fixed port there (3001 for webOS, 8001 for Tizen).
inline std::string freshLoopbackAddress()
{
    static int next = 0;
    return "127." + std::to_string(50 + getpid() % 200) + "." + std::to_string((getpid() / 200) % 250) + "." +
           std::to_string(10 + next++);
}

// A plain record as the UPnP side makes it of a sighting.
inline std::shared_ptr<KRVNRendererDevice> sighting(const std::string& uuid, const std::string& name,
                                                    const std::string& location, const std::string& manufacturer,
                                                    const std::string& modelName, const std::string& applicationURL = "")
{
    auto record = std::make_shared<KRVNRendererDevice>();
    record->setUuid(uuid);
    record->setFriendlyName(name);
    record->setLocation(location);
    record->setManufacturer(manufacturer);
    record->setModelName(modelName);
    record->setModelNumber(std::string("1.0"));
    record->setModelURL(std::string("http://maker.example/") + modelName);
    record->setModelDescription(modelName + " description");
    record->setManufacturerURL(std::string("http://maker.example/"));
    if (!applicationURL.empty()) record->setApplicationURL(applicationURL);
    return record;
}

inline std::shared_ptr<KRVNRendererDevice> dialSighting(const std::string& uuid, const std::string& name,
                                                        const std::string& host, const std::string& appName = "AFTMM")
{
    return sighting(uuid, name, "http://" + host + ":60000/upnp/dev/" + uuid + "/desc", "Amazon", appName,
                    "http://" + host + ":60000/apps/");
}

inline std::shared_ptr<KRVNRendererDevice> rendererSighting(const std::string& uuid, const std::string& name,
                                                            const std::string& host,
                                                            const std::string& model = "KorvaneTV FireTV DLNA DMR")
{
    return sighting(uuid, name, "http://" + host + ":49152/description.xml", "Korvane", model);
}

class ReceiverFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::MainLoop::setMain(&loop);
        KRVNDriverRegistries::install(registries);
        wrapper = KRVNMediaControllerWrapper::initWithMediaController(&controller, &defaults, &services);
        wrapper->setMediaRendererFactory([this](const auto& device, auto*, const auto&) {
            return std::make_shared<FakeRenderer>(device, rendererLog);
        });
        KRVNMediaControllerWrapper::setDefaultWrapper(wrapper);
        platform::UserDefaults::standardUserDefaults().removeObjectForKey(FireTVDevice::kAliasFireTVKey);
    }
    void TearDown() override
    {
        KRVNMediaControllerWrapper::setDefaultWrapper(nullptr);
        wrapper.reset();
        KRVNDriverRegistries::install(nullptr);
        platform::MainLoop::setMain(nullptr);
    }

    // Turns the main loop without moving virtual time until the condition holds (real time
    // bound): for answers that arrive on the HTTP client's thread.
    bool settle(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(8))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            loop.runPending();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        loop.runPending();
        return done();
    }

    // The aliases of the renderer list, in order.
    std::vector<std::string> listed()
    {
        loop.runPending();
        std::vector<std::string> out;
        for (const auto& device : wrapper->rendererDevices())
            out.push_back(device->alias().value_or("?") + " " + device->uuid().value_or("?"));
        return out;
    }

    platform::VirtualMainLoop loop;
    TempDir dir;
    platform::UserDefaults defaults{dir / "defaults.json"};
    std::shared_ptr<PLT_CtrlPoint> ctrlPoint = std::make_shared<PLT_CtrlPoint>();
    KRVNMediaController controller{ctrlPoint};
    KRVNUPnPServiceWrapper services{std::make_unique<KRVNUPnPService>(std::make_shared<PLT_CtrlPoint>()), defaults};
    std::shared_ptr<ReceiverFeatures> features = std::make_shared<ReceiverFeatures>();
    std::shared_ptr<FireTVFinder> fireTV = std::make_shared<FireTVFinder>();
    std::shared_ptr<DialFinder> dial = std::make_shared<DialFinder>();
    std::shared_ptr<ReceiverRegistries> registries = std::make_shared<ReceiverRegistries>(features, fireTV, dial);
    std::shared_ptr<KRVNMediaControllerWrapper> wrapper;
    EventLog rendererLog;
};

} // namespace tavtest
