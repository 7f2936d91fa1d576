// The Cast television device: what its description gives it, how discovery offers it to
// the device list, its heartbeat, and its fixed answers.
#include "KRVNDLNA/Opencast/OCNamespaces.h"

#include "tests/KRVNDLNA/Opencast/CastControllerTestSupport.h"

#include <gtest/gtest.h>

using namespace casttest;
using namespace std::chrono_literals;
using tavtest::FakeUPnPDevice;

namespace {

// Wraps the given elements in a minimal UPnP device document, so a case states just the elements
// it is about. The XML declaration names no encoding, which makes UTF-8 the default; a lone byte
// E9 in an element is therefore malformed input, and one case relies on that.
std::string description(const std::string& deviceElements)
{
    return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
           "  <specVersion><major>1</major><minor>0</minor></specVersion>\n"
           "  <device>\n" + deviceElements + "  </device>\n</root>\n";
}

// The name is padded with line breaks and spaces and the UDN carries its "uuid:" prefix, because
// the device has to strip both: the cases expect "Living Room TV" and a bare identifier.
const std::string kFull = description("    <deviceType>urn:dial-multiscreen-org:device:dial:1</deviceType>\n"
                                      "    <friendlyName>\n      Living Room TV  \n    </friendlyName>\n"
                                      "    <manufacturer>Google Inc.</manufacturer>\n"
                                      "    <modelName>Chromecast Ultra</modelName>\n"
                                      "    <UDN>uuid:4e0c2b8a-19d3-5f6e-a0b1-c2d3e4f5a6b7</UDN>\n");

// A description server on port 8008 of a loopback address of the test's own; it answers
// with what `answer` holds.
class DescriptionServer {
public:
    // The port is fixed, so when it cannot be bound the way out is another address: up to 20 are
    // tried, and the loop stops at the first one that listens. Failure is not thrown, so ok() has
    // to be checked before use.
    DescriptionServer()
    {
        for (int attempt = 0; attempt < 20 && !(server_ && server_->listening()); ++attempt) {
            address_ = freshLoopbackAddress();
            server_ = std::make_unique<FakeUPnPDevice>(address_, ChromecastDevice::kDescriptionPort);
        }
        // The handler copies answer_ at each request, so a new answer takes effect from the next
        // request on without restarting the server. The lock keeps that copy apart from a
        // replacement made by the test at the same moment.
        server_->setHandler([this](const FakeUPnPDevice::Request&) {
            std::lock_guard lock(mutex_);
            return answer_;
        });
    }
    bool ok() const { return server_ && server_->listening(); }
    const std::string& address() const { return address_; }
    void answer(FakeUPnPDevice::Answer answer)
    {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    // Shorthand for the overload above: status and body are given, the field between them stays
    // empty.
    void answer(const std::string& body, int status = 200) { answer(FakeUPnPDevice::Answer{status, {}, body}); }
    // Counts the description fetch and the heartbeat checks together, since both ask for the same
    // path. The tests tell them apart by order: the first request is the description, the second
    // the first check.
    size_t requests() { return server_->countRequests("GET", "/ssdp/device-desc.xml"); }

private:
    std::string address_;
    std::unique_ptr<FakeUPnPDevice> server_;
    std::mutex mutex_;
    FakeUPnPDevice::Answer answer_;
};

// A fixture with a description server beside the controller. The base SetUp has to run first, and
// a server that is not listening fails SetUp, so the test body does not run against a dead
// address.
class CastDevices : public CastControllerFixture {
protected:
    void SetUp() override
    {
        CastControllerFixture::SetUp();
        ASSERT_TRUE(server.ok());
    }
    // Makes a new object at each call, with the same address and, by default, the same name. Two
    // calls thus give two records with equal contents but separate identity, which the tests on
    // repeated discovery and on equality depend on.
    std::shared_ptr<OCDevice> record(const std::string& name = "Living Room TV")
    {
        auto made = std::make_shared<OCDevice>(server.address(), 8009);
        made->setFriendlyName(name);
        return made;
    }
    DescriptionServer server;
};

TEST_F(CastDevices, TheDescriptionGivesTheIdentity)
{
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::optional<bool> failed; // none: the completion is never called
        std::string friendlyName, modelName, manufacturer;
        std::optional<std::string> uuid;
    };
    // The expectations show the rules. A missing model name reads "ChromeCast". A manufacturer is
    // kept if it mentions Google or, in whatever case, Chromecast; "Sony" or none at all gives
    // "AndroidTV". An identifier loses its outer spaces and each "uuid:", so " uuid:a-uuid:b "
    // becomes "a-b". The oversized case has 70 * 1024 = 71,680 characters of name against a limit
    // of 65,536, and its extra <a/> keeps it from being the case of one element only, which would
    // not complete at all.
    const std::vector<Case> cases = {
        {"a full description", kFull, 200, false, "Living Room TV", "Chromecast Ultra", "Google Inc.",
         "4e0c2b8a-19d3-5f6e-a0b1-c2d3e4f5a6b7"},
        {"another maker", description("<friendlyName>Den</friendlyName><manufacturer>Sony</manufacturer>"), 200, false,
         "Den", "ChromeCast", "AndroidTV", std::nullopt},
        {"the maker named in another case",
         description("<modelName>X</modelName><manufacturer>the CHROMECAST people</manufacturer>"), 200, false,
         "ChromeCast", "X", "the CHROMECAST people", std::nullopt},
        {"repeated elements: the first counts",
         description("<friendlyName>First</friendlyName><friendlyName>Second</friendlyName>"
                     "<UDN> uuid:a-uuid:b </UDN>"),
         200, false, "First", "ChromeCast", "AndroidTV", "a-b"},
        {"one element only", description("<friendlyName>Lonely</friendlyName>"), 200, std::nullopt, "", "", "", {}},
        {"Latin-1 bytes in the name and the identifier, kept as they came",
         description("<friendlyName>Caf\xE9 TV</friendlyName><manufacturer>Google</manufacturer>"
                     "<UDN>uuid:caf\xE9-1</UDN>"),
         200, false, "Caf\xE9 TV", "ChromeCast", "Google", "caf\xE9-1"},
        {"not XML", "{\"friendlyName\":\"Den\"}", 200, true, "", "", "", {}},
        {"no description there", "", 404, true, "", "", "", {}},
        {"larger than 64 KiB", description("<friendlyName>" + std::string(70 * 1024, 'x') + "</friendlyName><a/>"),
         200, true, "", "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer(c.body, c.status);
        // A new device for each case, so no name or identifier of the case before can satisfy the
        // checks.
        const auto device = ChromecastDevice::initWithDevice(record(), controller);
        // Atomic because a failure is reported on the HTTP client's thread while the test's thread
        // polls these values.
        std::atomic<int> calls{0};
        std::atomic<bool> failed{false};
        std::atomic<bool> onMain{false};
        device->fetchPlayerDetails([&](const std::shared_ptr<ChromecastDevice>& reported, bool didFail) {
            EXPECT_EQ(reported, device);
            failed = didFail;
            onMain = platform::MainLoop::onMainThread();
            // Raised last, after the other two are stored: the test waits on this count and then
            // reads them.
            ++calls;
        });
        if (!c.failed) {
            const size_t before = server.requests();
            ASSERT_TRUE(pumpUntil([&] { return server.requests() > before; }));
            // That no callback comes can be shown only by waiting: the request has reached the
            // server, and the loop keeps running for a while so that a late completion would still
            // be counted.
            settle(300ms);
            EXPECT_EQ(calls, 0);
            EXPECT_FALSE(device->friendlyName());
            continue;
        }
        // The main loop has to be pumped here, because a success is delivered on it and would
        // otherwise never arrive.
        ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(failed.load(), *c.failed);
        EXPECT_EQ(onMain.load(), !*c.failed) << "success on the main loop, failure on the client's thread";
        // A heartbeat left running would go on asking the shared server and disturb the request
        // counts of later cases.
        device->stopHeartBeat();
        if (*c.failed) {
            continue;
        }
        EXPECT_EQ(device->friendlyName(), c.friendlyName);
        EXPECT_EQ(device->modelName(), c.modelName);
        EXPECT_EQ(device->manufacturer(), c.manufacturer);
        EXPECT_EQ(device->uuid(), c.uuid);
        EXPECT_EQ(device->host(), server.address());
        // The record always gets a string: without a UDN its device ID is expected to be empty,
        // while uuid() itself has no value.
        EXPECT_EQ(device->gckDevice()->deviceID(), c.uuid.value_or(""));
    }
}

TEST_F(CastDevices, DiscoveryOffersDescribedDevicesAndTheHeartbeatWithdrawsThem)
{
    server.answer(kFull);
    // Before discovery runs, a device found is ignored.
    controller->deviceDidComeOnline(record());
    EXPECT_TRUE(controller->chromeCastDevices().empty());

    controller->scanChromecastDevices();
    controller->deviceDidComeOnline(record());
    // The same service reported again keeps its device.
    controller->deviceDidComeOnline(record());
    // A record without an address stays in the list, unoffered.
    controller->deviceDidComeOnline(std::make_shared<OCDevice>("", 0));
    // Four reports leave two entries: the first came before the scan, the second was taken, the
    // third matched it although it is a separate object, and the fourth has no address.
    EXPECT_EQ(controller->chromeCastDevices().size(), 2u);
    // An entry reaches the renderer list only after its description has been fetched, so the loop
    // must be pumped before the device shows up there.
    ASSERT_TRUE(pumpUntil([&] { return wrapper->rendererDevices().size() == 1; }));
    const auto listed = wrapper->rendererDevices().front();
    EXPECT_EQ(listed->alias(), "CAST");
    EXPECT_EQ(listed->mrType(), KRVNMediaRendererTypeChromecast);
    EXPECT_EQ(listed->uuid(), "4e0c2b8a-19d3-5f6e-a0b1-c2d3e4f5a6b7");
    EXPECT_EQ(listed->host(), server.address());

    // Checks once a second: one unanswered check is borne, an answer resets the count.
    const auto checks = [&] { return server.requests(); };
    // Moves time on in small steps until the next check arrives: the pause before it is
    // timed when the previous answer has been read, on the HTTP client's thread.
    const auto nextCheck = [&](size_t expected) {
        // The deadline is in real time, the steps in virtual time. A pause of one second takes ten
        // steps of 100 ms; the 5 ms of real sleep after each lets the request and its answer cross
        // the network and the next pause be set. One jump of a second could pass before that pause
        // exists.
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        while (checks() < expected && std::chrono::steady_clock::now() < deadline) {
            loop.advance(100ms);
            std::this_thread::sleep_for(5ms);
        }
        return checks() >= expected;
    };
    // The renderer list holds the general type; the failure count belongs to the Cast device.
    const auto device = std::dynamic_pointer_cast<ChromecastDevice>(listed);
    ASSERT_TRUE(device);
    ASSERT_TRUE(pumpUntil([&] { return checks() >= 2; })); // the description, the first check
    server.answer("", 503);
    ASSERT_TRUE(nextCheck(3));
    // A separate wait, because the server counts a request when it arrives, before the device has
    // read the 503 and raised its count.
    ASSERT_TRUE(pumpUntil([&] { return device->heartBeatFailureCount() == 1; }));
    server.answer("not a description at all"); // an answer all the same
    ASSERT_TRUE(nextCheck(4));
    ASSERT_TRUE(pumpUntil([&] { return device->heartBeatFailureCount() == 0; }));
    EXPECT_EQ(wrapper->rendererDevices().size(), 1u);

    // Two unanswered checks in a row: one offline report, and the checks end.
    server.answer("", 503);
    // The count stood at 0 after the last answer, so check 5 makes it 1, which is borne, and check
    // 6 makes it 2, which takes the device off the list.
    ASSERT_TRUE(nextCheck(5));
    ASSERT_TRUE(nextCheck(6));
    ASSERT_TRUE(pumpUntil([&] { return wrapper->rendererDevices().empty(); }));
    EXPECT_EQ(controller->chromeCastDevices().size(), 1u); // the one without an address
    // The notification is held back on the virtual clock: the list is already empty, yet nothing
    // is posted until a second has been moved on.
    EXPECT_EQ(notifications.count(ChromecastController::kAvailabilityChangedNotification), 0u);
    loop.advance(1s);
    EXPECT_EQ(notifications.count(ChromecastController::kAvailabilityChangedNotification), 1u);
    // Five virtual seconds, 20 times 250 ms, time enough for several more checks if the heartbeat
    // were still running. The short settling after each step gives such a request real time to
    // arrive, and the count must stay at 6.
    for (int i = 0; i < 20; ++i) {
        loop.advance(250ms);
        settle(10ms);
    }
    EXPECT_EQ(checks(), 6u);

    // A device that goes offline without being listed: nothing removed, the notification all the same.
    controller->deviceDidGoOffline(record("Nobody"));
    loop.advance(1s);
    EXPECT_EQ(notifications.count(ChromecastController::kAvailabilityChangedNotification), 2u);
    EXPECT_EQ(controller->chromeCastDevices().size(), 1u);
}

TEST_F(CastDevices, FixedAnswersAndEquality)
{
    // Equality follows the record object: two devices around the same record are equal, while a
    // device around another record with the same address, port and name is not.
    const auto shared = record();
    const auto device = ChromecastDevice::initWithDevice(shared, controller);
    const auto twin = ChromecastDevice::initWithDevice(shared, controller);
    const auto other = ChromecastDevice::initWithDevice(record(), controller);
    EXPECT_TRUE(device->isEqual(*twin));
    EXPECT_FALSE(device->isEqual(*other));
    EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeChromecast);
    EXPECT_EQ(device->alias(), "CAST");
    EXPECT_EQ(device->host(), server.address());
    // The description comes from port 8008, whatever port the record holds; here that is 8009, the
    // port of the Cast connection.
    EXPECT_EQ(device->descriptionURL(), "http://" + server.address() + ":8008/ssdp/device-desc.xml");
    EXPECT_TRUE(device->canControlVolume());
    EXPECT_TRUE(device->supportsNativeHLS());
    EXPECT_EQ(device->isIOSDevice(), false);
    EXPECT_EQ(device->doesNativePlayerHandleStreamOrientation(), false);
    EXPECT_FALSE(device->iconURL());
    bool ads = false;
    // The completion is called before the method returns: the next line checks its result without
    // pumping a loop.
    EXPECT_TRUE(device->doesNativePlayerSupportAds([&](bool supported) { ads = supported; }));
    EXPECT_TRUE(ads);
    EXPECT_EQ(server.requests(), 0u) << "no network for fixed answers";
    // An IPv6 address needs brackets in a URL, or its colons would run into the port. The percent
    // sign before a zone must itself be escaped, so "fe80::1%eth0" becomes "[fe80::1%25eth0]".
    EXPECT_EQ(ChromecastDevice::initWithDevice(std::make_shared<OCDevice>("fe80::1", 8009), controller)->descriptionURL(),
              "http://[fe80::1]:8008/ssdp/device-desc.xml");
    EXPECT_EQ(ChromecastDevice::initWithDevice(std::make_shared<OCDevice>("fe80::1%eth0", 8009), controller)
                  ->descriptionURL(),
              "http://[fe80::1%25eth0]:8008/ssdp/device-desc.xml");
}

} // namespace
