#pragma once

// Samsung Tizen devices and their registry with the renderer list of the receiver tests,
// against a fake television's application interface on a loopback address of the test's own.
#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGWSDevice.h"
#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGWSFinder.h"
#include "platform/NotificationCenter.h"

#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverTestSupport.h"
#include "tests/fakes/FakeTizenTV.h"

using namespace std::chrono_literals;

namespace tavtest::samsung {

// Our receiver's identifier and its store id, as the build configures them (the receiver
// whose installation a request waits for).
const std::string kReceiverApp = TAV_SAMSUNG_NATIVE_ID;
const std::string kStoreId = TAV_SAMSUNG_NATIVE_STORE_ID;
const std::string kDLNAUuid = "uuid:0f5a8c3e-1d2b-4c5e-8f70-5a5e5a0b2019";
const std::string kProductCap = "Tizen,Y2019,UHD_SCREEN";

// The registries as the facade installs them, with the Samsung registry's hooks.
class SamsungRegistries : public ReceiverRegistries {
public:
    using ReceiverRegistries::ReceiverRegistries;
    Device samsungFindNativePlayerOnDevice(const Device& device) override
    {
        return samsung->FindNativePlayerOnDevice(device);
    }
    Device samsungDeviceWithDLNAUUID(const std::string& uuid) override { return samsung->deviceWithDLNAUUID(uuid); }
    void samsungWSDeviceRemoved(const Device& device) override { samsung->WSDeviceRemoved(device); }
    std::shared_ptr<SAMSUNGWSFinder> samsung;
};

// Every notification of the Samsung road, as posted.
struct Posted {
    std::vector<nlohmann::json> unauthorized;
    std::vector<nlohmann::json> progress;
    int deviceState = 0;
    std::vector<platform::NotificationCenter::Registration> registrations;
    Posted()
    {
        auto& center = platform::NotificationCenter::defaultCenter();
        registrations.push_back(center.addObserver(SAMSUNGWSDevice::kUnauthorizedNotification,
                                                   [this](const auto& n) { unauthorized.push_back(n.userInfo); }));
        registrations.push_back(center.addObserver(SAMSUNGWSDevice::kProgressNotification,
                                                   [this](const auto& n) { progress.push_back(n.userInfo); }));
        registrations.push_back(
            center.addObserver(SAMSUNGWSDevice::kDeviceStateNotification, [this](const auto&) { ++deviceState; }));
    }
};

class SamsungFixture : public ReceiverFixture {
protected:
    void SetUp() override
    {
        ReceiverFixture::SetUp();
        features->samsung = true;
        features->samsungID = kReceiverApp;
        features->samsungWASID = kStoreId;
        address = freshLoopbackAddress();
        tv = std::make_unique<FakeTizenTV>(address);
        ASSERT_TRUE(tv->ok()) << "cannot listen on " << address << ":8001";
        tv->changeScript([](FakeTizenTV::Script& script) {
            script.installedApps = {kReceiverApp};
        });
        SAMSUNGWSFinder::Options options;
        options.downloadSupportList = false;
        options.devices = deviceOptions();
        finder = SAMSUNGWSFinder::create(options);
        finder->setSamsungNativeAppSupportList(nlohmann::json{"Y2019"});
        samsungRegistries = std::make_shared<SamsungRegistries>(features, fireTV, dial);
        samsungRegistries->samsung = finder;
        KRVNDriverRegistries::install(samsungRegistries);
    }
    void TearDown() override
    {
        finder.reset();
        settle([] { return false; }, 20ms);
        tv.reset();
        ReceiverFixture::TearDown();
    }
    virtual SAMSUNGWSDevice::Options deviceOptions()
    {
        SAMSUNGWSDevice::Options options;
        options.loop = &loop;
        options.requestTimeout = 400ms;
        // No registry answers here: the launch goes on without it.
        options.senderRegistry.baseURL = "https://127.0.0.1:9/";
        return options;
    }
    // The television's DLNA renderer record, as the UPnP side lists it.
    std::shared_ptr<KRVNRendererDevice> renderer(const std::string& productCap = kProductCap,
                                                 const std::string& uuid = kDLNAUuid)
    {
        auto record = sighting(uuid, "[TV] Samsung Q60", "http://" + address + ":9197/dmr", "Samsung Electronics",
                               "QE55Q60");
        record->setHost(address);
        record->setProductCap(productCap);
        return record;
    }
    // The Samsung device the registry makes of the renderer (listed in its DLNA form).
    std::shared_ptr<SAMSUNGWSDevice> listedDevice()
    {
        wrapper->addMediaRenderer(renderer());
        loop.runPending();
        return finder->deviceWithDLNAUUID(kDLNAUuid);
    }

    std::string address;
    std::unique_ptr<FakeTizenTV> tv;
    std::shared_ptr<SAMSUNGWSFinder> finder;
    std::shared_ptr<SamsungRegistries> samsungRegistries;
};

} // namespace tavtest::samsung
