/*
 * Checks how KRVNRendererCapabilitiesManager works out a device's alias from its description, and
 * whether it then calls the device supported. Each test starts from a manager that has taken in
 * the built-in list; two of them replace it with a small list of their own. Devices come from
 * makeDevice(), and the tests look both at the answer and at the alias left on the device, since a
 * lookup can change the device. The last test also reads the log on standard error.
 */
#include "CapabilitiesTestSupport.h"
#include "tests/support/CapturedOutput.h"

#include <gtest/gtest.h>

using tavtest::DeviceDescription;
using tavtest::makeDevice;

namespace {

// world is declared before manager and is therefore destroyed after it, so the manager made from
// it goes first.
class KRVNRendererAliasTest : public ::testing::Test {
protected:
    // Each test gets its own world and manager, so a list or a restriction set in one test does
    // not carry over through them. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        manager = world.makeManager();
        ASSERT_TRUE(manager->setDevicesListFromData(
            tavtest::bytesOf(KRVNRendererCapabilitiesManager::standardCapabilities())));
    }
    tavtest::CapabilitiesWorld world;
    std::unique_ptr<KRVNRendererCapabilitiesManager> manager;
};

} // namespace

TEST_F(KRVNRendererAliasTest, DevicesResolveToTheirFamilies)
{
    // alias and stored can differ: when one of the list's expressions gives the answer, the caller
    // gets an alias but the device is left without one.
    struct Case {
        const char* what;
        DeviceDescription device;
        std::optional<std::string> alias;  // the answer
        std::optional<std::string> stored; // the device's alias afterwards
    };
    // Members not named in a row stay unset, which is not the same as empty: Living Room TV with
    // an empty model number is a HisenseTV, and without a model number it gets no alias.
    // UE55MU6179 shows the list at work: two letters, two digits, MU and four digits fit a
    // SamsungTV expression, and the device's own alias stays empty.
    const Case cases[] = {
        {"Sony by manufacturer, step 10", {.manufacturer = "Sony Corporation", .modelName = "XYZ"}, "SonyTV", "SonyTV"},
        {"Sony by web address", {.modelName = "Q", .manufacturerURL = "http://www.sony.net/"}, "SonyTV", "SonyTV"},
        {"Sony model number, list expression", {.manufacturer = "Sony", .modelName = "KD-55XH9005"}, "SonyTV", {}},
        {"Samsung model, list expression, not stored",
         {.manufacturer = "Samsung Electronics", .modelName = "UE55MU6179"},
         "SamsungTV",
         {}},
        {"Roku keeps its driver's alias", {.manufacturer = "Sony Corporation", .alias = "ROKU"}, "ROKU", "ROKU"},
        {"Samsung alias with an LG maker", {.manufacturer = "LG Electronics", .alias = "SamsungTV"}, "LGDLNATV",
         "LGDLNATV"},
        {"LG by model URL", {.modelName = "LG TV", .modelURL = "http://www.lge.com/"}, "LGDLNATV", "LGDLNATV"},
        {"LG receiver keeps its alias", {.manufacturer = "LG Electronics", .alias = "LGTVNative"}, "LGTVNative",
         "LGTVNative"},
        {"own maker, receiver alias kept", {.manufacturer = "KorvaneTV BV", .alias = "FireTVKO"}, "FireTVKO",
         "FireTVKO"},
        {"own maker without alias", {.manufacturer = "KorvaneTV BV", .modelName = "KorvaneTV DLNA DMR"}, "ANDROIDTV",
         "ANDROIDTV"},
        {"Cast by Google", {.manufacturer = "Google Inc.", .alias = "CAST"}, "CASTGoogle", "CASTGoogle"},
        {"OLED then a slash", {.friendlyName = "65OLED806/12"}, "PhilipsTV", "PhilipsTV"},
        {"oled in small letters", {.friendlyName = "65oled806/12"}, {}, {}},
        {"OLED without a slash after it", {.friendlyName = "55/OLED806"}, {}, {}},
        {"Smart TV thrice", {.manufacturer = "Smart TV", .modelName = "Smart TV", .modelDescription = "Smart TV"},
         "PhilipsTV", "PhilipsTV"},
        {"Hisense by friendly name", {.friendlyName = "Smart TV"}, "HisenseTV", "HisenseTV"},
        {"Living Room TV with empty description",
         {.manufacturer = "", .modelName = "", .friendlyName = "Living Room TV", .modelNumber = ""},
         "HisenseTV",
         "HisenseTV"},
        {"Living Room TV with absent model number",
         {.manufacturer = "", .modelName = "", .friendlyName = "Living Room TV"},
         {},
         {}},
        {"TCL", {.manufacturer = "TCL"}, "TCLTV", "TCLTV"},
        {"Toshiba by friendly name", {.friendlyName = "[TV] toshiba 43"}, "ToshibaTV", "ToshibaTV"},
        {"Toshiba by model and maker", {.manufacturer = "TOSHIBA", .modelName = "43L3863DG"}, "ToshibaTV",
         "ToshibaTV"},
        {"Sharp by MStar addresses",
         {.manufacturerURL = "http://www.mstarsemi.com/", .modelURL = "http://www.mstarsemi.com/"},
         "SharpTV",
         "SharpTV"},
        {"Arcelik", {.modelName = "mediaCTRL", .friendlyName = "Beko TV", .modelURL = "http://www.awox.com"},
         "ARCELIK", "ARCELIK"},
        // Normalisation of the model name before the list's expressions.
        {"Philips by description", {.manufacturer = "Philips", .modelName = "55PUS7504/12"}, "PhilipsTV", {}},
        {"Philips model number in the friendly name", {.modelName = "Q5551", .friendlyName = "55pus6401/12"},
         "PhilipsTV", {}},
        {"TP Vision", {.modelName = "X", .friendlyName = "TPVision TV"}, "PhilipsTV", {}},
        {"Panasonic by friendly name", {.modelName = "DMR", .friendlyName = "VIERA Panasonic"}, "PanasonicTV", {}},
        {"Panasonic ACCESS model -", {.manufacturer = "ACCESS CO.", .modelName = "-"}, "PanasonicTV", {}},
        {"model - alone", {.manufacturer = "Acme", .modelName = "-"}, "PanasonicTV", {}},
        {"Sharp NFLC", {.manufacturer = "SHARP", .modelName = "NFLC SDK v2", .friendlyName = "SHARPTV 40"},
         "SharpTV", {}},
        {"Xbox One", {.manufacturer = "Microsoft", .modelName = "Xbox One"}, "Xbox360", {}},
        {"Blu-ray by manufacturer", {.manufacturer = "Sony", .modelName = "Blu-ray Disc Player"}, "SonyTV", {}},
        {"Toshiba model by manufacturer table", {.manufacturer = "TOSHIBA Corp", .modelName = "DTV_A1234"}, {}, {}},
        {"fallback Samsung maker", {.manufacturer = "SamsungTV Inc", .modelName = "zz"}, "SamsungTV", {}},
        {"unknown", {.manufacturer = "Acme", .modelName = "Box 3000"}, {}, {}},
        {"nothing known", {}, {}, {}},
    };
    for (const auto& c : cases) {
        // Each row gets a device of its own, because the lookup may write to it.
        auto device = makeDevice(c.device);
        EXPECT_EQ(manager->aliasForRendererDevice(*device), c.alias) << c.what;
        // Must come after the lookup, which is what stores or replaces the alias. In the row with
        // an LG maker, the device goes in as SamsungTV and comes out as LGDLNATV.
        EXPECT_EQ(device->alias(), c.stored) << c.what;
    }
}

TEST_F(KRVNRendererAliasTest, SupportCheckStoresTheAliasAndHonoursTheRestriction)
{
    auto unknown = makeDevice({.manufacturer = "Acme", .modelName = "Box 3000"});
    EXPECT_FALSE(manager->isMediaRendererSupported(*unknown));
    // A device that is not recognised must not be left with an alias.
    EXPECT_FALSE(unknown->alias().has_value());

    auto samsung = makeDevice({.manufacturer = "Samsung Electronics", .modelName = "UE55MU6179"});
    EXPECT_TRUE(manager->isMediaRendererSupported(*samsung));
    // The support check stores the alias even when the list's expressions gave it; for the same
    // description, aliasForRendererDevice() alone leaves the device without one.
    EXPECT_EQ(samsung->alias(), "SamsungTV");
    EXPECT_FALSE(manager->isMediaRendererSupportLimited());

    // A restriction filters the list's expressions at the next apply and the check.
    manager->setSupportedAliases({"SonyTV"});
    EXPECT_TRUE(manager->isMediaRendererSupportLimited());
    ASSERT_TRUE(manager->setDevicesListFromData(
        tavtest::bytesOf(KRVNRendererCapabilitiesManager::standardCapabilities())));
    // The built-in list has 67 expressions, 12 of them for SonyTV, and those 12 are what the
    // filter leaves.
    EXPECT_EQ(manager->aliases().size(), 12u);
    auto samsungAgain = makeDevice({.manufacturer = "Samsung Electronics", .modelName = "UE55MU6179"});
    EXPECT_FALSE(manager->isMediaRendererSupported(*samsungAgain));
    auto sony = makeDevice({.manufacturer = "Sony Corporation"});
    EXPECT_TRUE(manager->isMediaRendererSupported(*sony));
    auto lg = makeDevice({.manufacturer = "LG Electronics"});
    EXPECT_FALSE(manager->isMediaRendererSupported(*lg));
    // The restriction changes the verdict, not the recognition: the maker still gives the device
    // its alias, although support is refused.
    EXPECT_EQ(lg->alias(), "LGDLNATV");
}

TEST_F(KRVNRendererAliasTest, ListExpressionsAreTriedInTheListsOrder)
{
    // Sorting the keys would change the answers below: 4K$ sorts before ^Cube and would give
    // AlphaTV, and Cube sorts before ^Cube and would hide the row for Acme. Parsing and applying
    // the list must therefore keep the order of the document.
    ASSERT_TRUE(manager->setDevicesListFromData(tavtest::bytesOf(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>AliasesByManufacturer</key><dict>
  <key>^Cube</key><dict><key>Acme</key><string>AcmeTV</string></dict>
  <key>Cube</key><dict><key>Other</key><string>OtherTV</string></dict>
</dict>
<key>Aliases</key><dict>
  <key>^Cube</key><string>ZetaTV</string>
  <key>4K$</key><string>AlphaTV</string>
</dict></dict></plist>)")));
    // Both alias expressions match "Cube 4K": the first one in the list wins.
    auto cube = makeDevice({.modelName = "Cube 4K"});
    EXPECT_EQ(manager->aliasForRendererDevice(*cube), "ZetaTV");
    // By manufacturer: only the first matching expression counts, and it knows Acme
    // but not Other.
    auto acme = makeDevice({.manufacturer = "Acme", .modelName = "Cube 4K"});
    EXPECT_EQ(manager->aliasForRendererDevice(*acme), "AcmeTV");
    auto other = makeDevice({.manufacturer = "Other", .modelName = "Cube 4K"});
    // ^Cube matches first and has no row for Other, so the search by manufacturer ends there and
    // OtherTV is not reached. The plain aliases then answer, as they did for the device without a
    // maker.
    EXPECT_EQ(manager->aliasForRendererDevice(*other), "ZetaTV");
}

TEST_F(KRVNRendererAliasTest, BadAndRunawayExpressionsFromAListArePassedOver)
{
    // Capture starts before the list is applied, so a complaint is caught whether it is written
    // while applying or while looking up.
    testing::internal::CaptureStderr();
    // The list is accepted although its first expression does not compile. The second allows
    // nothing but the letter a up to the end, so the closing "!" rules it out. The third has no
    // anchors and is content with four of the letters.
    ASSERT_TRUE(manager->setDevicesListFromData(tavtest::bytesOf(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Aliases</key><dict>
  <key>([unclosed</key><string>BrokenTV</string>
  <key>^(a+)+$</key><string>SlowTV</string>
  <key>aaaa</key><string>GoodTV</string>
</dict></dict></plist>)")));
    // Thirty "a" and a "!" make the nested repetition backtrack for a very long time; the
    // time limit ends it and the next expression answers.
    auto device = makeDevice({.modelName = std::string(30, 'a') + "!"});
    EXPECT_EQ(manager->aliasForRendererDevice(*device), "GoodTV");
    const std::string log = tavtest::capturedStderr();
    EXPECT_NE(log.find("Bad alias expression ([unclosed"), std::string::npos) << log;
    EXPECT_NE(log.find("^(a+)+$ ran out of time"), std::string::npos) << log;
    // The count covers the unclosed and the slow expression as well: they are passed over in a
    // lookup, not dropped from the list.
    EXPECT_EQ(manager->aliases().size(), 3u);
}
