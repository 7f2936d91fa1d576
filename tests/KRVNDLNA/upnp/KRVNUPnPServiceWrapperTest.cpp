/*
 * Runs the UPnP service and its wrapper against a control point that writes each search and
 * inspection down as text, so the tests can compare exact calls without a network. The fixture
 * builds a service on that control point, hands it to the wrapper, and backs the wrapper with a
 * defaults file in a temporary directory. One test follows the device list from the defaults
 * through changes in memory and back at stop. Another turns stored records into inspections and
 * then reads the searches made in normal and in extension mode. Reading the recorded calls also
 * empties them, so each expectation covers the calls since the previous read.
 */
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace {

// Records searches and inspections in order instead of touching the network.
class RecordingCtrlPoint : public PLT_CtrlPoint {
public:
    NPT_Result Search(const UPnPUrl& url, const std::string& target, unsigned int mx, Duration frequency,
                      Duration initialDelay) override
    {
        std::lock_guard lock(mutex);
        calls.push_back("search " + url.toString() + " " + target + " mx=" + std::to_string(mx) + " period=" +
                        std::to_string(frequency.count()) + " delay=" + std::to_string(initialDelay.count()));
        return 0;
    }
    NPT_Result InspectDevice(const UPnPUrl& location, const std::string& uuid, uint32_t lease) override
    {
        std::lock_guard lock(mutex);
        calls.push_back("inspect " + uuid + " " + location.toString() + " " + std::to_string(lease));
        return 0;
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex);
        // Leaves an empty list behind, so a later take() returns new calls only and an unexpected
        // extra call shows up in the next comparison.
        return std::exchange(calls, {});
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

class UPnPServiceWrapper : public ::testing::Test {
protected:
    // The raw handle is taken before the service moves into the wrapper. It lets a test configure
    // the service afterwards, and may be used only while the wrapper keeps that service alive.
    std::unique_ptr<KRVNUPnPServiceWrapper> makeWrapper()
    {
        auto service = std::make_unique<KRVNUPnPService>(ctrlPoint);
        serviceHandle = service.get();
        return std::make_unique<KRVNUPnPServiceWrapper>(std::move(service), defaults);
    }
    // Declared before the defaults, whose path is built from it: members are constructed in this
    // order and destroyed in reverse.
    tavtest::TempDir dir;
    platform::UserDefaults defaults{dir / "defaults.json"};
    std::shared_ptr<RecordingCtrlPoint> ctrlPoint = std::make_shared<RecordingCtrlPoint>();
    KRVNUPnPService* serviceHandle = nullptr;
};

TEST_F(UPnPServiceWrapper, RememberedDevicesKeepTheirLeadingValuesAndPersistAtStop)
{
    defaults.setObject("KnownUPnPDevices", {{"old", {{"Location", "http://10.0.0.9:1/d.xml"}}}});
    auto wrapper = makeWrapper();
    wrapper->rememberUPnPDeviceWithUUID("a", "http://10.0.0.2:1/a.xml", "M", "Name A");
    wrapper->rememberUPnPDeviceWithUUID("b", "http://10.0.0.3:1/b.xml", std::nullopt, "Name B");
    wrapper->rememberUPnPDeviceWithUUID("c", std::nullopt, "M", "Name C");
    wrapper->rememberUPnPDeviceWithUUID(std::nullopt, "http://10.0.0.4:1/x.xml", "M", "N");
    // A second report of "a" replaces its whole record. Of the others, "b" lacks a model name and
    // keeps its location alone, losing the friendly name too; "c" lacks a location and becomes an
    // empty object; the report without a uuid adds nothing.
    wrapper->rememberUPnPDeviceWithUUID("a", "http://10.0.0.2:2/a.xml", "M2", "Name A2");
    const nlohmann::json expected = {
        {"old", {{"Location", "http://10.0.0.9:1/d.xml"}}},
        {"a", {{"Location", "http://10.0.0.2:2/a.xml"}, {"ModelName", "M2"}, {"FriendlyName", "Name A2"}}},
        {"b", {{"Location", "http://10.0.0.3:1/b.xml"}}},
        {"c", nlohmann::json::object()}};
    EXPECT_EQ(wrapper->rememberedDevices(), expected);
    // Written only by stop: a process that ends without it keeps the earlier list.
    EXPECT_EQ(defaults.objectForKey("KnownUPnPDevices").size(), 1u);
    wrapper->stop();
    EXPECT_EQ(defaults.objectForKey("KnownUPnPDevices"), expected);
}

TEST_F(UPnPServiceWrapper, KnownDevicesAreInspectedAndSearchesCarryTheFiveTargets)
{
    // Only "a" has a location to inspect. The empty record and the one that is a string must be
    // passed over without an error.
    defaults.setObject("KnownUPnPDevices", {{"a", {{"Location", "http://10.0.0.2:1/a.xml"}, {"ModelName", "M"}}},
                                            {"b", nlohmann::json::object()},
                                            {"c", "not a dictionary"}});
    auto wrapper = makeWrapper();
    wrapper->lookForKnownDevices();
    wrapper->drainQueue();
    EXPECT_EQ(ctrlPoint->take(), std::vector<std::string>{"inspect a http://10.0.0.2:1/a.xml 1800"});

    wrapper->searchForRenderers();
    const std::string prefix = "search http://239.255.255.250:1900/* ";
    const std::string suffix = " mx=5 period=0 delay=0";
    EXPECT_EQ(ctrlPoint->take(), (std::vector<std::string>{
                                     prefix + "urn:schemas-upnp-org:device:MediaRenderer:1" + suffix,
                                     prefix + "upnp:rootdevice" + suffix,
                                     prefix + "roku:ecp" + suffix,
                                     prefix + "urn:dial-multiscreen-org:device:dial:1" + suffix,
                                     prefix + "urn:dial-multiscreen-org:service:dial:1" + suffix,
                                 }));

    wrapper->inspectDeviceFromPortScannerWithUUID("p", "http://10.0.0.7:9/p.xml");
    EXPECT_EQ(ctrlPoint->take(), std::vector<std::string>{"inspect p http://10.0.0.7:9/p.xml 1800"});

    // In an extension with a preferred device: one targeted search, or none at all.
    KRVNUPnPService::ExtensionMode mode{true, "X", false};
    // The provider captures the mode by reference, so changing the flag below affects the next
    // search without installing a new provider.
    serviceHandle->SetExtensionModeProvider([&] { return mode; });
    wrapper->searchForRenderers();
    EXPECT_TRUE(ctrlPoint->take().empty());
    mode.runUPNPInExtension = true;
    wrapper->searchForRenderers();
    EXPECT_EQ(ctrlPoint->take(), std::vector<std::string>{prefix + "uuid:X" + suffix});
}

TEST(UPnPService, UserAgentFollowsTheHostApplication)
{
    EXPECT_EQ(KRVNUPnPService::UserAgentForBundleIdentifier("org.tavrimo.Tavrimo"), "KorvaneTV");
    EXPECT_EQ(KRVNUPnPService::UserAgentForBundleIdentifier("com.korvanetv.trimbeck.mac"), "Trimbeck");
    EXPECT_EQ(KRVNUPnPService::UserAgentForBundleIdentifier("com.korvanetv.haskovin"), "Haskovin for WebOS TV");
}

} // namespace
