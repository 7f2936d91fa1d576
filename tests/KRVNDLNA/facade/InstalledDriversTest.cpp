// The drivers object the facade installs answers the Roku questions from the Roku devices.
#include "KRVNDLNA/facade/KRVNInstalledFacadeDrivers.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuDevice.h"

#include "tests/fakes/FakeRokuPlayer.h"
#include "tests/support/KindedDevice.h"

#include <gtest/gtest.h>

#include <thread>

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
    EXPECT_FALSE(drivers.rokuIsLimitedAccess(tavtest::deviceOfKind(4)));
    EXPECT_FALSE(drivers.rokuIsLimitedAccess(nullptr));
}
