// The drivers object the facade installs answers the Roku questions from the Roku devices,
// and hands the LG registry only the LG receiver's own devices.
#include "KRVNDLNA/facade/KRVNFacadeRendererServices.h"
#include "KRVNDLNA/facade/KRVNInstalledFacadeDrivers.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuDevice.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSDevice.h"
#include "platform/VirtualMainLoop.h"

#include "tests/fakes/FakeRokuPlayer.h"
#include "tests/support/FeatureSwitches.h"
#include "tests/support/KindedDevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

TEST(InstalledFacadeDrivers, LimitedAccessIsTheRokuDevicesOwnAnswer)
{
    tavtest::FakeRokuPlayer limited("127.0.0.161");
    ASSERT_TRUE(limited.ok());
    limited.setAccess(tavtest::FakeRokuPlayer::Access::Limited);
    auto record = std::make_shared<KRVNRendererDevice>();
    record->setLocation(limited.ecpBase());
    record->setUuid(limited.uuid());
    const auto roku = RokuDevice::initWithDevice(record, {});
    KRVNInstalledFacadeDrivers drivers;
    EXPECT_FALSE(drivers.rokuIsLimitedAccess(roku)) << "not checked yet";
    std::thread([&] { roku->checkWhetherDeviceIsActive(); }).join();
    EXPECT_TRUE(drivers.rokuIsLimitedAccess(roku));
    // Another kind-4 record is no Roku device of ours: no limit known.
    EXPECT_FALSE(drivers.rokuIsLimitedAccess(tavtest::deviceOfKind(KRVNMediaRendererTypeRoku)));
    EXPECT_FALSE(drivers.rokuIsLimitedAccess(nullptr));
}

// The LG registry hears that a renderer starts on a television of the LG family only when
// the device is the LG receiver's own and the LG road is on: a plain DLNA television
// aliased "LGDLNATV" never reaches it, so the registry is not made for it.
TEST(InstalledFacadeDrivers, TheLGRegistryHearsOfARendererOnlyForTheLGReceiversDeviceWithTheRoadOn)
{
    class Drivers : public KRVNInstalledFacadeDrivers {
    public:
        void lgInitStarted(const Device& device) override { started.push_back(device.get()); }
        std::vector<const KRVNRendererDevice*> started;
    };
    class Services : public KRVNFacadeRendererServices {
    public:
        std::shared_ptr<FeatureProtocol> features() const override { return switches; }
        std::shared_ptr<tavtest::FeatureSwitches> switches;
    };
    const auto drivers = std::make_shared<Drivers>();
    KRVNFacadeDrivers::install(drivers);

    auto plain = std::make_shared<KRVNRendererDevice>();
    plain->setAlias("LGDLNATV");
    // The receiver's own device, as it stands in for the television's DLNA renderer; its
    // socket would open on this loop, which never turns.
    platform::VirtualMainLoop loop;
    ServiceDescription service = ServiceDescription::initWithAddress("127.0.0.1", "5a6b7c8d-0000-4000-8000-00000000e080");
    service.serviceId = LGTVWSDevice::kServiceId;
    service.manufacturer = "LG Electronics";
    LGTVWSDevice::Options options;
    options.loop = &loop;
    const auto receiver = LGTVWSDevice::initWithService(service, {}, options);
    ASSERT_TRUE(receiver);
    ASSERT_EQ(receiver->alias(), "LGDLNATV");

    struct Case {
        const char* name;
        std::shared_ptr<KRVNRendererDevice> device;
        std::optional<bool> lgRoad; // none: no feature switches at all
        bool heard;
    };
    const std::vector<Case> cases = {
        {"a plain DLNA television, road off", plain, false, false},
        {"a plain DLNA television, road on", plain, true, false},
        {"the receiver's device, road off", receiver, false, false},
        {"the receiver's device, no switches", receiver, std::nullopt, false},
        {"the receiver's device, road on", receiver, true, true},
    };
    for (const auto& c : cases) {
        drivers->started.clear();
        Services services;
        if (c.lgRoad) {
            services.switches = std::make_shared<tavtest::FeatureSwitches>();
            services.switches->lg = *c.lgRoad;
        }
        services.lgInitStarted(c.device);
        const auto expected = c.heard ? std::vector<const KRVNRendererDevice*>{c.device.get()}
                                      : std::vector<const KRVNRendererDevice*>{};
        EXPECT_EQ(drivers->started, expected) << c.name;
    }
    KRVNFacadeDrivers::install(nullptr);
}
