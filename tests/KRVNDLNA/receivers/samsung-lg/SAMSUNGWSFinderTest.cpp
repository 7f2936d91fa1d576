// The Samsung registry and the forms of its devices in the renderer list: which renderers
// become Samsung devices, how a device's uuid, alias and kind follow its receiver and its
// playback URL, relay televisions, and the support list from the maker's storage over
// verified HTTPS.
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDevice.h"
#include "KRVNCommon/KRVNNotifications.h"

#include "tests/KRVNDLNA/receivers/samsung-lg/SamsungTestSupport.h"
#include "tests/support/HttpFixture.h"
#include "tests/support/LogReader.h"

#include <fstream>
#include <future>

using namespace tavtest;
using namespace tavtest::samsung;

namespace {

class SamsungRegistry : public SamsungFixture {
protected:
    // The form the device shows the renderer list: "<alias> <uuid> <kind>".
    static std::string form(const std::shared_ptr<SAMSUNGWSDevice>& device)
    {
        return device->alias().value_or("?") + " " + device->uuid().value_or("?") + " " + std::to_string(static_cast<int>(device->mrType()));
    }
    size_t listChanges() const { return changes; }

    void SetUp() override
    {
        SamsungFixture::SetUp();
        KRVNNotifications::RegisterObserver(this, KRVNMediaControllerWrapper::kRendererDevicesChangedNotification,
                                            [this](const platform::Notification&) { ++changes; });
    }
    void TearDown() override
    {
        KRVNNotifications::UnregisterObserver(this);
        SamsungFixture::TearDown();
    }
    size_t changes = 0;
};

TEST_F(SamsungRegistry, SupportedTizenRenderersBecomeSamsungDevices)
{
    struct Case {
        std::string productCap;
        bool replaced;
    };
    const Case cases[] = {
        {"Tizen,Y2019,UHD_SCREEN", true},
        {"tizen,uhd,y2019", true}, // the capabilities are compared in upper case
        {"Tizen,Y2016", false},
        {"Orsay,Y2019", false}, // not Tizen
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.productCap);
        const auto record = renderer(c.productCap, "uuid:dlna-" + c.productCap);
        const auto offered = finder->FindNativePlayerOnDevice(record);
        const auto samsung = std::dynamic_pointer_cast<SAMSUNGWSDevice>(offered);
        EXPECT_EQ(samsung != nullptr, c.replaced);
        if (!samsung) {
            EXPECT_EQ(offered, record);
            continue;
        }
        EXPECT_EQ(samsung->DLNAuuid(), record->uuid());
        EXPECT_EQ(form(samsung), "SamsungTV uuid:dlna-" + c.productCap + " 1");
        EXPECT_EQ(samsung->friendlyName(), "[TV] Samsung Q60");
        EXPECT_EQ(samsung->appId(), kReceiverApp);
        EXPECT_EQ(samsung->appIdWAS(), kStoreId);
        // Offered again, it comes back as it is and stays registered once.
        EXPECT_EQ(finder->FindNativePlayerOnDevice(samsung), samsung);
        EXPECT_EQ(finder->WSDevices().size(), 1u);
        finder->resetDeviceList();
    }
    // A list entry in lower case never matches; a record without product capabilities passes.
    finder->setSamsungNativeAppSupportList(nlohmann::json{"y2019"});
    EXPECT_FALSE(std::dynamic_pointer_cast<SAMSUNGWSDevice>(finder->FindNativePlayerOnDevice(renderer("tizen,y2019"))));
    auto bare = sighting("uuid:bare", "TV", "http://" + address + ":1/", "Samsung", "TV");
    EXPECT_EQ(finder->FindNativePlayerOnDevice(bare), bare);
    EXPECT_TRUE(finder->WSDevices().empty());
}

TEST_F(SamsungRegistry, TheFormFollowsTheReceiverAndThePlaybackURL)
{
    const auto device = listedDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(listed(), std::vector<std::string>{"SamsungTV " + kDLNAUuid});
    EXPECT_EQ(form(device), "SamsungTV " + kDLNAUuid + " 1");

    // Found: listed under the television's address; kind 5 once a URL is set.
    finder->WSDeviceDidBecomeActive(device);
    EXPECT_EQ(listed(), std::vector<std::string>{"SamsungTVNative " + address});
    EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeUPnP);
    const size_t before = listChanges();
    finder->WSDeviceDidBecomeActive(device); // already active: nothing
    loop.runPending();
    EXPECT_EQ(listChanges(), before);

    struct Step {
        std::string url;
        std::string form;
        bool reoffered;
    };
    const Step steps[] = {
        {"mirror://VovEduvir", "SamsungTVNative " + address + " 5", false},
        {"file:///home/u/Videos/trip.mp4", "SamsungTV " + kDLNAUuid + " 1", true},
        {"file:///home/u/Videos/other.mkv", "SamsungTV " + kDLNAUuid + " 1", false},
        {"mirror://VovEduvir", "SamsungTVNative " + address + " 5", true},
        {"mirror://VovEduvir?noHWEncoder=true", "SamsungTV " + kDLNAUuid + " 1", true},
        {"file:///home/u/dormecky/trip.mp4", "SamsungTVNative " + address + " 5", true}, // never forced
        {"http://10.0.0.2/noHWEncoder=true&dormecky", "SamsungTVNative " + address + " 5", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.url);
        const size_t changesBefore = listChanges();
        device->setPlaybackURL(step.url);
        loop.runPending();
        EXPECT_EQ(form(device), step.form);
        EXPECT_EQ(listChanges() - changesBefore, step.reoffered ? 1u : 0u);
        EXPECT_EQ(listed(), std::vector<std::string>{*device->alias() + " " + *device->uuid()});
    }
    // Asking whether the receiver may be used clears the URL: kind 1 until the next one.
    EXPECT_TRUE(device->supportsNativePlayer());
    EXPECT_EQ(form(device), "SamsungTVNative " + address + " 1");
    device->setPlaybackURL("mirror://VovEduvir");
    EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeNativeApp);
}

TEST_F(SamsungRegistry, RelayTelevisionsGetADeviceOfTheirOwn)
{
    OONDevice::Environment environment;
    environment.runInBackground = [](std::function<void()>) {};
    const auto relay = OONDevice::initWithRemoteID("peer-4", "S1", {}, environment);
    relay->setHost(address);
    relay->setUuid(std::string("relay-uuid"));
    relay->setFriendlyName(std::string("Living room"));
    EXPECT_EQ(finder->FindNativePlayerOnDevice(relay), relay);
    ASSERT_EQ(finder->WSDevices().size(), 1u);
    const auto device = finder->WSDevices()[0];
    EXPECT_EQ(device->uuid(), address + "_oon");
    EXPECT_EQ(device->DLNAuuid(), "relay-uuid_oon");
    EXPECT_EQ(device->alias(), "SamsungTVNative_Manual");
    // Its receiver is looked for at once; found, the device is listed beside the relay's.
    ASSERT_TRUE(settle([&] { return device->isActiveWSDevice(); }));
    EXPECT_EQ(tv->count("GET", kReceiverApp), 1u);
    EXPECT_EQ(listed(), std::vector<std::string>{"SamsungTVNative_Manual " + address + "_oon"});
    EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeUPnP);
    device->setPlaybackURL("mirror://VovEduvir");
    EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeNativeApp);
    device->setPlaybackURL("file:///trip.mp4");
    EXPECT_EQ(device->uuid(), address + "_oon");
    EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeUPnP);
}

TEST_F(SamsungRegistry, LookupsRegistrationAndRequestsForUnknownTelevisions)
{
    const auto first = listedDevice();
    ASSERT_TRUE(first);
    // A second sighting of the same television replaces the first device.
    wrapper->addMediaRenderer(renderer());
    loop.runPending();
    ASSERT_EQ(finder->WSDevices().size(), 1u);
    EXPECT_NE(finder->WSDevices()[0], first);
    const auto device = finder->WSDevices()[0];
    EXPECT_EQ(finder->deviceWithHost(address), device);
    EXPECT_EQ(finder->deviceWithUUID(kDLNAUuid), device);
    EXPECT_FALSE(finder->deviceWithDLNAUUID("uuid:other"));

    LogReader log;
    const auto stranger = renderer(kProductCap, "uuid:stranger");
    finder->playMedia("mirror://VovEduvir", "video/mp2t", stranger);
    finder->pauseMediaOnDevice(stranger);
    finder->seekMedia(3, stranger);
    finder->stopMediaOnDevice(stranger);
    finder->installSamsungAppOnDevice("192.0.2.77");
    EXPECT_EQ(log.count("WSF : Cannot find specified WS device"), 4u); // the play's, and the three below
    EXPECT_EQ(log.count("WSF : Cannot find specified WS device to PAUSE"), 1u);
    EXPECT_EQ(log.count("WSF : Cannot find specified WS device to SEEK"), 1u);
    EXPECT_EQ(log.count("WSF : Cannot find specified WS device to STOP"), 1u);
    EXPECT_EQ(log.count("Cannot find specified Samsung WS device to install player app"), 1u);
    EXPECT_EQ(tv->requests().size(), 0u);

    // The DLNA renderer leaves the list: its Samsung device goes with it.
    wrapper->removeDeviceWithUUID(kDLNAUuid);
    loop.runPending();
    EXPECT_TRUE(finder->WSDevices().empty());
    EXPECT_TRUE(listed().empty());
}

class SupportList : public SamsungRegistry {
protected:
    static void SetUpTestSuite() { pki = new TestPki(); }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }
    // The registry's list as fetched from a server holding that text.
    std::optional<nlohmann::json> fetch(const std::string& text, bool trusted = true)
    {
        std::filesystem::create_directories(files / "files");
        std::ofstream(files / "files" / SAMSUNGWSFinder::kSupportListObject) << text;
        HttpFixtureServer server({pki->path(trusted ? "server.pem" : "rogue.pem"),
                                  pki->path(trusted ? "server.key" : "rogue.key")},
                                 {{"TAV_FIXTURE_DIR", (files / "files").string()}});
        SAMSUNGWSFinder::Options options;
        options.storage.http = &client;
        options.storage.baseURL = server.url("https", "/files/");
        options.downloadSupportList = false;
        options.devices = deviceOptions();
        finder = SAMSUNGWSFinder::create(options);
        samsungRegistries->samsung = finder;
        std::promise<void> done;
        finder->downloadSamsungNativeAppSupportFile([&] { done.set_value(); });
        EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
        loop.runPending();
        return finder->samsungNativeAppSupportList();
    }

    static TestPki* pki;
    TempDir files;
    platform::HttpClient client{platform::HttpClient::Options{pki->path("ca.pem"), "KorvaneTV"}};
};
TestPki* SupportList::pki = nullptr;

TEST_F(SupportList, ArrivingLateItTurnsListedTizenRenderersIntoSamsungDevices)
{
    // Listed before any list was there: a plain renderer.
    finder->setSamsungNativeAppSupportList(std::nullopt);
    wrapper->addMediaRenderer(renderer());
    wrapper->addMediaRenderer(renderer("Tizen,Y2016", "uuid:older"));
    EXPECT_EQ(listed(), (std::vector<std::string>{"? " + kDLNAUuid, "? uuid:older"}));

    EXPECT_EQ(fetch(R"(["Y2018", "Y2019"])"), (nlohmann::json{"Y2018", "Y2019"}));
    auto now = listed();
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, (std::vector<std::string>{"? uuid:older", "SamsungTV " + kDLNAUuid}));
    ASSERT_TRUE(finder->deviceWithDLNAUUID(kDLNAUuid));

    // Anything but a list of codes is ignored; an untrusted server gives nothing.
    EXPECT_FALSE(fetch(R"({"Y2019": true})"));
    EXPECT_FALSE(fetch("not json"));
    EXPECT_FALSE(fetch(R"(["Y2019"])", false));
    EXPECT_FALSE(finder->isSupported(kProductCap));
}

} // namespace
