// The DIAL registry and its devices: which DIAL servers are offered to the renderer
// list, one entry per uuid, the Application-URL rule, and the DIAL application requests
// against a fake DIAL server.
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/DialDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/KRVNDialAppResource.h"

#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverTestSupport.h"
#include "tests/fakes/FakeDialServer.h"

#include <future>

using namespace tavtest;

namespace {

// Feeds hand-made sightings to the DIAL registry and reads back what it holds through its lookups
// and through listed(), the renderer list as text. The registry keeps each device by uuid, but
// only some become active and reach the list, so the tests check both sides. The last two tests
// leave the registry out: one calls the static URL helpers of KRVNDialAppResource, the other sends
// real requests from a DialDevice to a fake server. There the description URL and the application
// URL must share an address, or the device has no resource to ask.
class DialRegistry : public ReceiverFixture {};

TEST_F(DialRegistry, OnlyAmazonAFTDevicesAreOffered)
{
    struct Case {
        std::string manufacturer, model, alias;
    };
    // Both the manufacturer and the model prefix must match, and case counts: "Amazon" with
    // "AFTMM" is offered, while "amazon" or "aftmm" alone is enough to get the plain "DIAL" alias.
    const std::vector<Case> cases = {
        {"Amazon", "AFTMM", "FIRETVDIAL"},
        {"Amazon", "Fire TV Cube", "DIAL"},
        {"amazon", "AFTMM", "DIAL"},
        {"Amazon", "aftmm", "DIAL"},
        {"Sony", "BRAVIA", "DIAL"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string uuid = "dial-" + std::to_string(++n);
        // Each case gets its own uuid and address, so no case replaces an earlier one. The model
        // also serves as the friendly name.
        registries->dialAddDialDevice(sighting(uuid, c.model, "http://10.0.0." + std::to_string(n) + ":5/dd.xml",
                                               c.manufacturer, c.model));
        const auto device = dial->deviceWithUUID(uuid);
        ASSERT_TRUE(device) << uuid;
        EXPECT_EQ(device->alias(), c.alias) << c.manufacturer << " " << c.model;
        EXPECT_EQ(device->isActive(), c.alias == "FIRETVDIAL");
        EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeNativeApp);
        EXPECT_EQ(device->isIOSDevice(), false);
    }
    // The counter is raised before use, so the first row is dial-1. The other four stay in the
    // registry, findable by uuid, but inactive and unlisted.
    EXPECT_EQ(listed(), (std::vector<std::string>{"FIRETVDIAL dial-1"}));
    EXPECT_EQ(dial->activeDevices().size(), 1u);
    EXPECT_EQ(dial->dialDevices().size(), cases.size());
}

// Sightings a, b, a leave [b, a]: the older entry is dropped and the new one appended, not put
// back in the old place. The old friendly name then finds nothing.
TEST_F(DialRegistry, TheSameUuidTwiceLeavesTheNewerAtTheEnd)
{
    registries->dialAddDialDevice(sighting("a", "First", "http://10.0.0.1:5/dd.xml", "Sony", "X"));
    registries->dialAddDialDevice(sighting("b", "Second", "http://10.0.0.2:5/dd.xml", "Sony", "X"));
    registries->dialAddDialDevice(sighting("a", "First again", "http://10.0.0.1:5/dd.xml", "Sony", "X"));
    const auto devices = dial->dialDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->uuid(), "b");
    EXPECT_EQ(devices[1]->friendlyName(), "First again");
    EXPECT_EQ(dial->deviceWithFriendlyName("First again"), devices[1]);
    EXPECT_FALSE(dial->deviceWithFriendlyName("First"));
}

// An empty registry must take a reset and null devices without gaining an entry. A sighting with
// an empty description URL is still registered; its URL, address and icon are simply absent, and
// the log dictionary writes the missing URL as "nil".
TEST_F(DialRegistry, DeviceWithoutDescriptionUrlAndEmptyRegistry)
{
    EXPECT_TRUE(dial->activeDevices().empty());
    dial->resetDeviceList();
    dial->dialDeviceRemoved(nullptr);
    dial->dialDeviceDidBecomeActive(nullptr);
    EXPECT_TRUE(dial->dialDevices().empty());

    registries->dialAddDialDevice(sighting("a", "No URL", "", "Sony", "X"));
    const auto device = dial->deviceWithUUID("a");
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->url());
    EXPECT_FALSE(device->ipAddress());
    EXPECT_EQ(device->iconURL(), std::nullopt);
    const auto dict = device->descriptionDict();
    EXPECT_EQ(dict["url"], "nil");
    EXPECT_EQ(dict["isActiveDialDevice"], "no");
    EXPECT_EQ(dict["super"]["uuid"], "a");
}

TEST_F(DialRegistry, ResetTakesOfferedDevicesOffTheList)
{
    registries->dialAddDialDevice(dialSighting("a", "Den", "10.0.0.5"));
    registries->dialAddDialDevice(sighting("b", "TV", "http://10.0.0.6:5/dd.xml", "Sony", "X"));
    // The registry holds two devices here but only the Amazon one is listed. The reset has to
    // clear both the registry and the list.
    EXPECT_EQ(listed().size(), 1u);
    dial->resetDeviceList();
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(dial->dialDevices().empty());
}

TEST(DialApplicationURL, UsedOnlyAsHttpOnTheRespondersAddress)
{
    const std::string location = "http://10.0.0.5:60000/dd.xml";
    struct Case {
        std::string applicationURL;
        bool kept;
    };
    // The host must equal the one in the location and the scheme must be http, but the port may
    // differ: 8008 is kept against a location on 60000. Relative and empty values are refused.
    const std::vector<Case> cases = {
        {"http://10.0.0.5:60000/apps/", true},
        {"http://10.0.0.5:8008/apps", true},
        {"https://10.0.0.5:60000/apps/", false},
        {"http://10.0.0.66:60000/apps/", false},
        {"http://evil.example/apps/", false},
        {"ftp://10.0.0.5/apps/", false},
        {"file:///etc/", false},
        {"/apps/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KRVNDialAppResource::checkedApplicationURL(c.applicationURL, location).has_value(), c.kept)
            << c.applicationURL;
    }
    // Without a location there is no address to compare with, so even a well-formed URL is
    // refused.
    EXPECT_FALSE(KRVNDialAppResource::checkedApplicationURL(std::string("http://10.0.0.5/apps/"), std::nullopt));
    // The slash is added only when the base lacks one, so both spellings give the same resource.
    EXPECT_EQ(KRVNDialAppResource::resourceURL("http://h:1/apps/", "app"), "http://h:1/apps/app");
    EXPECT_EQ(KRVNDialAppResource::resourceURL("http://h:1/apps", "app"), "http://h:1/apps/app");

    // The same rule applies while a device is built: the device is still created, only without an
    // application URL and so without a resource URL.
    const auto device = DialDevice::initWithDevice(
        sighting("a", "TV", location, "Sony", "X", "http://10.0.0.66:60000/apps/"), {});
    EXPECT_FALSE(device->appUrl()) << "an Application-URL on another address is dropped";
    EXPECT_FALSE(device->applicationResourceURL());
}

TEST_F(DialRegistry, ApplicationStatusAndLaunchOnAFakeServer)
{
    FakeDialServer server;
    const auto device = DialDevice::initWithDevice(
        sighting("a", "TV", server.descriptionUrl(), "Sony", "X", server.applicationUrl()), {});
    EXPECT_EQ(device->applicationResourceURL(), server.baseUrl() + server.appPath());

    // Turns the asynchronous call into a blocking one. The promise lives on this stack frame,
    // which is kept until get() returns, so capturing it by reference holds. The completion must
    // come exactly once, since a second set_value throws, and must not depend on this thread,
    // which is blocked.
    auto ask = [&](bool launch) {
        std::promise<KRVNDialAppResource::Answer> answered;
        auto done = [&](KRVNDialAppResource::Answer answer) { answered.set_value(std::move(answer)); };
        if (launch) {
            device->launchApplication(done);
        } else {
            device->applicationStatus(done);
        }
        return answered.get_future().get();
    };
    const auto stopped = ask(false);
    EXPECT_EQ(stopped.status, 200);
    EXPECT_NE(stopped.body.find("<state>stopped</state>"), std::string::npos) << stopped.body;
    // The launch answers 201 and changes the server's state, so the next status request reads
    // running where the first read stopped.
    EXPECT_EQ(ask(true).status, 201);
    EXPECT_EQ(server.countRequests("POST", server.appPath()), 1u);
    EXPECT_NE(ask(false).body.find("<state>running</state>"), std::string::npos);

    server.stop();
    // A refused connection still reaches the completion, as a transport error with a text, so
    // ask() does not hang.
    const auto refused = ask(false);
    EXPECT_TRUE(refused.transportError);
    EXPECT_FALSE(refused.error.empty());
}

} // namespace
