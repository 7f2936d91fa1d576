/*
 * Checks a renderer device as a store of described properties whose getters partly override what
 * was stored. Some answers are derived on writing, such as the host from the location and the
 * short name from the friendly name; others are decided on reading, from the alias, product
 * capability or uuid. A small subclass shows how a device family can expose stored fields that the
 * base class ignores. The remaining tests cover the two textual descriptions, the announcement of
 * permission changes, the replaceable source of the current device, and reading while another
 * thread writes.
 */
#include "KRVNModel/KRVNRendererDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Text = KRVNRendererDevice::Text;

// A family device as drivers write them: it answers mrType and isActive from the stored
// fields that the base class keeps but does not read.
class StoredTypeDevice : public KRVNRendererDevice {
public:
    KRVNMediaRendererType mrType() const override { return storedMrType(); }
    bool isActive() const override { return storedIsActive(); }
};

} // namespace

TEST(KRVNRendererDeviceTest, NewDeviceHasTheDocumentedDefaults)
{
    KRVNRendererDevice device;
    EXPECT_EQ(device.resolution(), std::string());
    // This has to be an ASSERT, because the next line indexes the first element and would read
    // past the end of an empty list.
    ASSERT_EQ(device.supportedCodecs().size(), 1u);
    EXPECT_EQ(device.supportedCodecs()[0], KRVNCodec::codecWithServerString("0/0/0"));
    EXPECT_EQ(device.maxDLNAURLLength(), 5000);
    EXPECT_EQ(device.connectionPermissionState(), 4);
    EXPECT_EQ(device.priority(), 0u);
    EXPECT_EQ(device.mrType(), KRVNMediaRendererTypeUPnP);
    EXPECT_TRUE(device.isActive());
    EXPECT_FALSE(device.needsProxy());
    EXPECT_FALSE(device.supportsNativeHLS());
    EXPECT_FALSE(device.supportsNativePlayer());
    EXPECT_EQ(device.deviceType(), 2);
    EXPECT_EQ(device.isIOSDevice(), false);
    EXPECT_FALSE(device.host().has_value());
    EXPECT_FALSE(device.supportedContainers().has_value());
    EXPECT_TRUE(device.protocolInfo().is_null());

    // The six-text initialiser also switches native HLS on.
    KRVNRendererDevice described("Den TV", "M1", "7", "http://10.0.0.9:1400/d.xml", "u-1", "http://10.0.0.9/i.png");
    EXPECT_EQ(device.supportsNativeHLS(), false);
    EXPECT_TRUE(described.supportsNativeHLS());
    // Host and short name are not among the six arguments. The constructor derives them as the
    // setters do: the host from the location without its port, and "Den" from "Den TV".
    EXPECT_EQ(described.host(), "10.0.0.9");
    EXPECT_EQ(described.shortName(), "Den");
    EXPECT_EQ(described.modelNumber(), "7");
    EXPECT_EQ(described.iconURL(), "http://10.0.0.9/i.png");
}

TEST(KRVNRendererDeviceTest, EveryPermissionVerdictIsAnnouncedOnTheDriversThread)
{
    KRVNRendererDevice device;
    // The vector needs no lock: the driver thread fills it, and this thread reads it after join,
    // which orders the two accesses.
    std::vector<std::pair<int, std::thread::id>> seen;
    auto subscription = device.connectionPermissionStateObservable().subscribe([&](const int& value) {
        seen.emplace_back(value, std::this_thread::get_id());
        // Calling the getter from inside the announcement also means that the setter cannot be
        // holding a non-recursive lock that the getter takes, or this would hang.
        EXPECT_EQ(device.connectionPermissionState(), value); // stored before the announcement
    });
    std::thread driver([&] {
        device.setConnectionPermissionState(3);
        device.setConnectionPermissionState(3);
        device.setConnectionPermissionState(0);
    });
    // The id must be taken before join, since a joined std::thread reports the id of no thread.
    const std::thread::id driverID = driver.get_id();
    driver.join();
    // Three entries for three calls: the repeated 3 is announced again instead of being filtered
    // out, and subscribing did not deliver the initial 4.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(3, driverID));
    EXPECT_EQ(seen[1], std::make_pair(3, driverID));
    EXPECT_EQ(seen[2], std::make_pair(0, driverID));
}

TEST(KRVNRendererDeviceTest, FamilyRulesForHLSURLLengthAndProxy)
{
    struct Case {
        Text productCap;
        Text alias;
        // These two are handed to the setters; the three fields after them are what the getters
        // must answer, which a family rule can turn into the opposite.
        bool storedProxy;
        bool storedHLS;
        bool hls;
        int maxURL;
        bool proxy;
    };
    // In the first row the proxy is stored as true and native HLS as false, but the product
    // capability contains "tizen" in mixed case between other pieces, so the answers are no proxy,
    // HLS and a limit of 255 instead of 5000. FireTV forces HLS on, while FireTVOON follows the
    // stored HLS flag; neither uses a proxy. SharpTV through LGDLNATV need one although false is
    // stored. PhilipsTV and a device without alias simply return the stored flags.
    const Case cases[] = {
        {"Y2017,TiZeN,UHD_SCREEN", "SamsungTV", true, false, true, 255, false},
        {"tizen", std::nullopt, true, false, true, 255, false},
        {std::nullopt, "FireTV", true, false, true, 5000, false},
        {std::nullopt, "FireTVOON", true, false, false, 5000, false},
        {std::nullopt, "FireTVOON", false, true, true, 5000, false},
        {std::nullopt, "FIRETVDIAL", true, false, false, 5000, false},
        {std::nullopt, "SharpTV", false, false, false, 5000, true},
        {std::nullopt, "ToshibaTV", false, false, false, 5000, true},
        {std::nullopt, "IPIMediaRenderer", false, false, false, 5000, true},
        {std::nullopt, "SamsungTV", false, false, false, 5000, true},
        {std::nullopt, "samsungtvnative", false, false, false, 5000, true},
        {std::nullopt, "SonyTV", false, false, false, 5000, true},
        {"Y2013", "LGDLNATV", false, false, false, 5000, true},
        {std::nullopt, "PhilipsTV", false, false, false, 5000, false},
        {std::nullopt, "PhilipsTV", true, false, false, 5000, true},
        {std::nullopt, std::nullopt, true, true, true, 5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alias.value_or("(none)") + " / " + c.productCap.value_or("(none)"));
        // A fresh device for each row keeps the alias and flags of one family from leaking into
        // the next.
        KRVNRendererDevice device;
        device.setProductCap(c.productCap);
        device.setAlias(c.alias);
        device.setNeedsProxy(c.storedProxy);
        device.setSupportsNativeHLS(c.storedHLS);
        EXPECT_EQ(device.supportsNativeHLS(), c.hls);
        EXPECT_EQ(device.maxDLNAURLLength(), c.maxURL);
        EXPECT_EQ(device.needsProxy(), c.proxy);
    }
}

TEST(KRVNRendererDeviceTest, TypeActivityAndIdentityRules)
{
    KRVNRendererDevice device;
    device.setMrType(KRVNMediaRendererTypeRoku);
    device.setIsActive(false);
    device.setSupportsNativePlayer(true);
    EXPECT_EQ(device.mrType(), KRVNMediaRendererTypeUPnP);
    EXPECT_TRUE(device.isActive());
    // The stored true has no effect here either: a plain device denies a native player whatever
    // was set.
    EXPECT_FALSE(device.supportsNativePlayer());

    StoredTypeDevice family;
    family.setMrType(KRVNMediaRendererTypeRoku);
    family.setIsActive(false);
    EXPECT_EQ(family.mrType(), KRVNMediaRendererTypeRoku);
    EXPECT_FALSE(family.isActive());

    EXPECT_EQ(device.matchesUUID("abc"), false); // no uuid yet
    device.setUuid("abc");
    EXPECT_EQ(device.matchesUUID("abc"), true);
    EXPECT_EQ(device.matchesUUID("abd"), false);

    // This uuid decides the type before anything else in the base class: the device had Roku
    // stored and answered UPnP until now, and switches to Local without another setMrType call.
    device.setUuid("iOS");
    EXPECT_EQ(device.mrType(), KRVNMediaRendererTypeLocal);
    EXPECT_EQ(device.isIOSDevice(), true);
}

TEST(KRVNRendererDeviceTest, LocationSetsHostAndFriendlyNameSetsShortName)
{
    struct LocationCase {
        const char* location;
        Text host;
    };
    // The expected host is the bare name or address: port, user information and the brackets
    // around an IPv6 address are removed. Texts without a scheme, with a malformed percent escape
    // or with nothing between the slashes give no host.
    const LocationCase locations[] = {
        {"http://192.168.1.20:49152/description.xml", "192.168.1.20"},
        {"http://tv.local/desc", "tv.local"},
        {"http://admin:pw@10.1.2.3:8060/", "10.1.2.3"},
        {"http://[fe80::1]:8080/dd.xml", "fe80::1"},
        {"not a url", std::nullopt},
        {"description.xml", std::nullopt},
        {"http://bad%zz/", std::nullopt},
        {"http:///path", std::nullopt},
    };
    for (const LocationCase& c : locations) {
        SCOPED_TRACE(c.location);
        KRVNRendererDevice device;
        // Without this value the rows that expect no host would also pass if setLocation left the
        // field untouched; it has to clear the old host.
        device.setHost("stale");
        device.setLocation(std::string(c.location));
        // The location is kept word for word even when no host can be read from it.
        EXPECT_EQ(device.location(), c.location);
        EXPECT_EQ(device.host(), c.host);
    }

    KRVNRendererDevice device;
    device.setLocation(std::string("http://192.168.1.20:49152/description.xml"));
    device.setHost("192.168.1.99"); // a later direct set wins
    EXPECT_EQ(device.host(), "192.168.1.99");
    device.setLocation(std::string("http://192.168.1.21/d.xml"));
    EXPECT_EQ(device.host(), "192.168.1.21");
    // Host and location share no precedence; the later write decides. Removing the location
    // therefore removes the host as well.
    device.setLocation(std::nullopt);
    EXPECT_FALSE(device.host().has_value());

    struct NameCase {
        const char* name;
        const char* shortName;
    };
    // The short name ends before the first blank or tab, so "Living Room TV" gives "Living", and a
    // name without either is taken whole. One device serves all rows, so each call must replace
    // the previous short name.
    const NameCase names[] = {{"Living Room TV", "Living"}, {" Leading blank", ""}, {"Solo", "Solo"}, {"Tab\tSeparated", "Tab"}};
    for (const NameCase& c : names) {
        device.setFriendlyName(std::string(c.name));
        EXPECT_EQ(device.shortName(), c.shortName) << c.name;
        EXPECT_EQ(device.name(), c.name);
    }
}

TEST(KRVNRendererDeviceTest, DescriptionDictionaryAndText)
{
    KRVNRendererDevice fresh;
    const auto empty = fresh.descriptionDict();
    // The vectors are compared element by element, so the order of the keys counts as well as
    // their presence. A dictionary that sorts its keys would fail, because "alias" comes after
    // "class" here.
    const std::vector<std::string> expectedKeys = {
        "class", "friendlyName", "modelName", "modelNumber", "location", "iconURL", "alias",
        "uuid", "manufacturer", "modelURL", "modelDescription", "shortName", "host", "priority",
        "needsProxy", "resolution", "name", "useRenderingControlService", "canControlVolume", "canMute",
        "hasReceivedServicesData"};
    std::vector<std::string> keys;
    for (const auto& [key, value] : empty.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, expectedKeys);
    for (const char* key : {"friendlyName", "modelName", "modelNumber", "location", "iconURL", "alias", "uuid",
                            "manufacturer", "modelURL", "modelDescription", "shortName", "host", "name"}) {
        // Missing texts are not left out of the dictionary but written as "nil"; numbers and flags
        // are texts too, such as "0" and "no".
        EXPECT_EQ(empty[key], "nil") << key;
    }
    EXPECT_EQ(empty["class"], "KRVNRendererDevice");
    EXPECT_EQ(empty["priority"], "0");
    EXPECT_EQ(empty["resolution"], "");
    for (const char* key : {"needsProxy", "useRenderingControlService", "canControlVolume", "canMute",
                            "hasReceivedServicesData"}) {
        EXPECT_EQ(empty[key], "no") << key;
    }

    StoredTypeDevice device;
    device.setFriendlyName(std::string("Bedroom TV"));
    device.setAlias(std::string("SonyTV"));
    device.setLocation(std::string("http://10.0.0.5:52323/dmr.xml"));
    device.setPriority(3);
    device.setCanMute(true);
    const auto dict = device.descriptionDict();
    // The dictionary names the actual class of the object, while description() further down begins
    // with the base class name even for this subclass.
    EXPECT_EQ(dict["class"], "StoredTypeDevice");
    EXPECT_EQ(dict["shortName"], "Bedroom");
    EXPECT_EQ(dict["host"], "10.0.0.5");
    EXPECT_EQ(dict["priority"], "3");
    // Nobody set this flag. The dictionary asks the getter, which applies the alias rule for
    // SonyTV, instead of copying the stored value.
    EXPECT_EQ(dict["needsProxy"], "yes");
    EXPECT_EQ(dict["canMute"], "yes");
    EXPECT_EQ(dict["canControlVolume"], "no");

    device.setUuid("uuid:1");
    device.setManufacturer("Sony");
    // This text marks missing values as (null), unlike the "nil" of the dictionary, and puts
    // quotes around the friendly name and manufacturer but not around the UUID or location.
    EXPECT_EQ(device.description(),
              "KRVNRendererDevice {friendlyName=\"Bedroom TV\", modelName=(null), UUID=uuid:1, "
              "location=http://10.0.0.5:52323/dmr.xml, manufacturer=\"Sony\", manufacturerURL=(null), "
              "modelURL=(null)}");

    EXPECT_EQ(KRVNRendererDevice::nullToString(std::nullopt), "nil");
    EXPECT_EQ(KRVNRendererDevice::nullToString(std::string("abc")), "abc");
    // nilOrString reverses nullToString, with one consequence: a real text "nil" reads back as
    // absent.
    EXPECT_FALSE(KRVNRendererDevice::nilOrString(std::string("nil")).has_value());
    EXPECT_FALSE(KRVNRendererDevice::nilOrString(std::nullopt).has_value());
    EXPECT_EQ(KRVNRendererDevice::nilOrString(std::string("abc")), "abc");
}

TEST(KRVNRendererDeviceTest, PlainDeviceAnswersNoReceiverOperation)
{
    KRVNRendererDevice device;
    bool called = false;
    // The callback records whether it ran. An operation that the plain device does not offer
    // returns false and leaves the callback uncalled, so a caller has to act on the return value.
    const auto mark = [&called](bool) { called = true; };
    EXPECT_FALSE(device.doesSupportNativePlayerForDevice().has_value());
    EXPECT_FALSE(device.isNativePlayerReady().has_value());
    EXPECT_FALSE(device.getDeviceOSVersion().has_value());
    EXPECT_FALSE(device.getDLNAUUID().has_value());
    EXPECT_FALSE(device.isNativePlayerInstalled(mark));
    EXPECT_FALSE(device.sendPin("1234", mark));
    EXPECT_FALSE(device.setPlaybackURL("mirror://x"));
    EXPECT_FALSE(called);
    // Every device keeps the two optional properties.
    device.setApplicationURL(std::string("http://10.0.0.2:8008/apps"));
    EXPECT_EQ(device.applicationURL(), "http://10.0.0.2:8008/apps");
}

TEST(KRVNRendererDeviceTest, CurrentDeviceComesFromTheInstalledSource)
{
    EXPECT_EQ(KRVNRendererDevice::currentDevice(), nullptr);
    auto device = std::make_shared<KRVNRendererDevice>();
    // The source is static and outlives the test, so it is replaced by an empty function at the
    // end; otherwise the first expectation would fail when the test is repeated in the same
    // process.
    KRVNRendererDevice::setCurrentDeviceSource([device] { return device; });
    EXPECT_EQ(KRVNRendererDevice::currentDevice(), device);
    KRVNRendererDevice::setCurrentDeviceSource({});
    EXPECT_EQ(KRVNRendererDevice::currentDevice(), nullptr);
}

// Drivers write a device on their own threads while the stream pipeline reads it.
TEST(KRVNRendererDeviceTest, FieldsCanBeReadWhileAnotherThreadWritesThem)
{
    auto device = std::make_shared<KRVNRendererDevice>();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            // Alternating a long and a short text makes the string change between heap storage
            // and, in common standard libraries, its internal buffer, so an unguarded read is more
            // likely to show up.
            device->setAlias(i % 2 ? std::string("SamsungTV-with-a-long-enough-name") : std::string("FireTV"));
            device->setLocation("http://10.0.0." + std::to_string(i % 250) + ":8080/description/of/a/renderer.xml");
            device->setFriendlyName("Television number " + std::to_string(i));
        }
        done = true;
    });
    size_t reads = 0;
    // The body runs before the flag is tested, so at least one read happens even when the writer
    // finishes first, and the final check on reads can hold.
    do {
        const auto alias = device->alias();
        const auto dict = device->descriptionDict();
        reads += alias.has_value() + dict.size();
        // "nil" is valid until the writer's first setLocation; afterwards a host must be a whole
        // value with the common prefix. The key is present in both cases, which matters because
        // operator[] on a const dictionary must not be given a missing key.
        ASSERT_TRUE(dict["host"] == "nil" || dict["host"].get<std::string>().starts_with("10.0.0."));
    } while (!done);
    writer.join();
    EXPECT_GT(reads, 0u);
}
