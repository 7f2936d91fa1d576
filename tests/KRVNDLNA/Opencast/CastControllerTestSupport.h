#pragma once

// The Cast controller as the facade sets it up, on a virtual main loop: a device list with
// every device supported, a local server URL for the mirror stream and the HLS proxy, a
// record of the Cast notifications, and fake receivers on loopback addresses of the test's
// own (the description is always read on port 8008).
#include "KRVNDLNA/Opencast/ChromecastController.h"
#include "KRVNDLNA/Opencast/ChromecastDevice.h"
#include "KRVNDLNA/Opencast/OCDevice.h"
#include "KRVNDLNA/Opencast/OCDeviceManager.h"
#include "KRVNDLNA/renderer/KRVNRendererServices.h"
#include "KRVNDLNA/server/HLSm3u8Proxy.h"
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"
#include "KRVNDLNA/upnp/KRVNMediaController.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/upnp/KRVNUPnPService.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"
#include "tests/support/RealTimeWait.h"

#include "tests/KRVNDLNA/Opencast/CastTestSupport.h"
#include "tests/KRVNDLNA/upnp/AVTestDoubles.h"
#include "tests/fakes/FakeCastReceiverApp.h"
#include "tests/fakes/FakeUPnPDevice.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

namespace casttest {

inline constexpr const char* kServerURL = "http://10.0.0.5:8080";
inline constexpr const char* kAppId = "5C3F0A7B";

// Every device counts as supported; the capabilities list is not what these tests look at.
class CastRegistries : public KRVNDriverRegistries {
public:
    bool isMediaRendererSupported(const Device& device) override { return device != nullptr; }
};

// The local server's URL as the facade answers it.
class CastServices : public KRVNRendererServices {
public:
    std::optional<std::string> httpServerURL() const override { return serverURL; }
    std::optional<std::string> serverURL = std::string(kServerURL);
};

// The Cast notifications posted, in order.
class NotificationRecord {
public:
    NotificationRecord()
    {
        for (const char* name : {ChromecastController::kStateChangedNotification,
                                 ChromecastController::kPlaybackFailureNotification,
                                 ChromecastController::kAvailabilityChangedNotification}) {
            registrations_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                name, [this](const platform::Notification& notification) {
                    std::lock_guard lock(mutex_);
                    posted_.emplace_back(notification.name, notification.userInfo);
                }));
        }
    }
    std::vector<std::pair<std::string, nlohmann::json>> posted()
    {
        std::lock_guard lock(mutex_);
        return posted_;
    }
    size_t count(const std::string& name)
    {
        const auto all = posted();
        return std::count_if(all.begin(), all.end(), [&](const auto& entry) { return entry.first == name; });
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::json>> posted_;
    std::vector<platform::NotificationCenter::Registration> registrations_;
};

// A loopback address of its own, 127.x.y.1, with port 8008 free on it.
inline std::string freshLoopbackAddress()
{
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> octet(16, 250);
    return "127." + std::to_string(octet(random)) + "." + std::to_string(octet(random)) + ".1";
}

class CastControllerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pki().ok);
        // Discovery stays off the machine's own bus.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavrimo-bus", 1);
        platform::MainLoop::setMain(&loop);
        KRVNDriverRegistries::install(registries);
        KRVNRendererServices::install(services);
        HLSm3u8Proxy::setServerURLProvider(this, [] { return std::optional<std::string>(kServerURL); });
        wrapper = KRVNMediaControllerWrapper::initWithMediaController(&mediaController, &defaults, &upnpServices);
        wrapper->setMediaRendererFactory([this](const auto& device, auto*, const auto&) {
            return std::make_shared<tavtest::FakeRenderer>(device, rendererLog);
        });
        KRVNMediaControllerWrapper::setDefaultWrapper(wrapper);
        controller = ChromecastController::make();
        controller->setAppID(kAppId);
    }
    void TearDown() override
    {
        if (controller) {
            controller->disconnect();
        }
        loop.advance(std::chrono::seconds(2));
        controller.reset();
        KRVNMediaControllerWrapper::setDefaultWrapper(nullptr);
        wrapper.reset();
        HLSm3u8Proxy::removeServerURLProvider(this);
        KRVNRendererServices::install(nullptr);
        KRVNDriverRegistries::install(nullptr);
        platform::MainLoop::setMain(nullptr);
    }

    // Turns the main loop without moving virtual time until the condition holds (a real
    // time bound): for what arrives from the network.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = tavtest::kRealTimeWaitLimit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            loop.runPending();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        loop.runPending();
        return done();
    }
    // Lets what is in flight arrive, without a condition to wait for.
    void settle(std::chrono::milliseconds real = std::chrono::milliseconds(150))
    {
        pumpUntil([] { return false; }, real);
    }

    size_t sent(tavtest::FakeCastReceiver& fake, const std::string& ns, const std::string& type)
    {
        const auto frames = fake.framesOn(ns);
        return std::count_if(frames.begin(), frames.end(), [&](const auto& frame) { return frame.type() == type; });
    }

    // A Cast device record for the fake, and its television device.
    std::shared_ptr<ChromecastDevice> deviceFor(tavtest::FakeCastReceiver& fake, const std::string& name = "Fake Cast")
    {
        auto record = std::make_shared<OCDevice>(fake.options().bindAddress, fake.port());
        record->setFriendlyName(name);
        return ChromecastDevice::initWithDevice(record, controller);
    }

    // The controller's connection is up and its receiver controller added (the launch is timed).
    bool sessionUp()
    {
        const auto manager = controller->deviceManager();
        return manager && manager->connected() && manager->channelForNamespace(OCNamespaces::kReceiver);
    }

    // Plays the URL and brings the session up to its LOAD: connection, launch 1 s later,
    // join, and the completion 1 s after the join.
    void playUpToLoad(tavtest::FakeCastReceiver& fake, const std::shared_ptr<ChromecastDevice>& device,
                      const std::string& url, std::shared_ptr<KRVNPlaybackOptions> options = nullptr)
    {
        const size_t loads = sent(fake, OCNamespaces::kMedia, "LOAD");
        controller->playOnDevice(device, url, "KorvaneTV", options);
        ASSERT_TRUE(pumpUntil([&] { return sessionUp(); }));
        loop.advance(std::chrono::seconds(1)); // the launch
        // The join's GET_STATUS is answered on the new connection (the completion is timed
        // before it is sent).
        ASSERT_TRUE(pumpUntil([&] { return controller->receiverApp()->mediaStatus() != nullptr; }))
            << "no media status after the join";
        loop.advance(std::chrono::seconds(1)); // the completion: the LOAD
        ASSERT_TRUE(pumpUntil([&] { return sent(fake, OCNamespaces::kMedia, "LOAD") > loads; }));
    }

    platform::VirtualMainLoop loop;
    tavtest::TempDir dir;
    platform::UserDefaults defaults{dir / "defaults.json"};
    std::shared_ptr<PLT_CtrlPoint> ctrlPoint = std::make_shared<PLT_CtrlPoint>();
    KRVNMediaController mediaController{ctrlPoint};
    KRVNUPnPServiceWrapper upnpServices{std::make_unique<KRVNUPnPService>(std::make_shared<PLT_CtrlPoint>()),
                                        defaults};
    std::shared_ptr<CastRegistries> registries = std::make_shared<CastRegistries>();
    std::shared_ptr<CastServices> services = std::make_shared<CastServices>();
    std::shared_ptr<KRVNMediaControllerWrapper> wrapper;
    tavtest::EventLog rendererLog;
    NotificationRecord notifications;
    std::shared_ptr<ChromecastController> controller;
};

} // namespace casttest
