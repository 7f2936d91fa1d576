/*
 * Checks the requests built for the web service, without sending them, and the port scanner's
 * description reader and port table. The first test builds one call against the default service
 * address and one after overriding that address in the user defaults. Those defaults are shared by
 * the process, so the override has to go before the test ends. The second test needs no network,
 * as it works on literal text and a fixed table.
 */
#include "KRVNModel/KRVNDLNAWebMethodCall.h"
#include "KRVNModel/KRVNPortScanner.h"
#include "KRVNModel/KRVNRendererDeviceDescription.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

TEST(KRVNDLNAWebMethodCallTest, DeviceReportAndCapabilitiesCallsOnTheConfiguredService)
{
    KRVNRendererDeviceDescription::DeviceData data;
    data.uuid = "4d696e69-444c-164e-9d41-b827eb54e0ad";
    data.deviceType = "urn:schemas-upnp-org:device:MediaRenderer:1";
    data.manufacturer = "Maker & Sons";
    data.modelName = "TV 55?";
    data.modelNumber = "X1";
    data.modelURL = "http://maker.example/tv";
    data.modelDescription = "Living room";
    data.serviceTypes = {"urn:upnp-org:serviceId:AVTransport", "urn:upnp-org:serviceId:RenderingControl"};
    KRVNRendererDeviceDescription description(data);
    description.setSupportedFormats({"http-get:*:video/mp4:*", "http-get:*:video/mpeg:*"});

    auto call = KRVNDLNAWebMethodCall::addDeviceSDK(description);
    EXPECT_EQ(call->webServiceURL(), KRVNDLNAWebMethodCall::kDefaultWebMethodService);
    const auto request = call->requestForURL(*call->webServiceURL());
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, std::string(KRVNDLNAWebMethodCall::kDefaultWebMethodService) + "/DeviceDirectory/addDeviceSDK");
    // Spaces, question marks and ampersands inside values are percent-encoded, while colons,
    // slashes and asterisks stay as they are: "Maker & Sons" becomes Maker%20%26%20Sons. The
    // formats are joined by commas into one caps field, but each service type gets a srvcs field
    // of its own.
    EXPECT_EQ(request.body,
              "name=TV%2055%3F&version=X1&type=urn:schemas-upnp-org:device:MediaRenderer:1&mfc=Maker%20%26%20Sons"
              "&url=http://maker.example/tv&desc=Living%20room"
              "&caps=http-get:*:video/mp4:*,http-get:*:video/mpeg:*"
              "&srvcs=urn:upnp-org:serviceId:AVTransport&srvcs=urn:upnp-org:serviceId:RenderingControl"
              "&udn=4d696e69-444c-164e-9d41-b827eb54e0ad");

    platform::UserDefaults::standardUserDefaults().setString(KRVNDLNAWebMethodCall::kWebMethodServiceKey,
                                                              "https://other.example/services");
    auto capabilities = KRVNDLNAWebMethodCall::getRendererCapabilities();
    const auto get = capabilities->requestForURL(*capabilities->webServiceURL());
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.url, "https://other.example/services/UserDirectory/getPlistByVersion?version=9999");
    EXPECT_TRUE(get.body.empty());
    // Setting null removes the override. Left in place, it would break the default address check
    // above if the test ran again in this process.
    platform::UserDefaults::standardUserDefaults().setObject(KRVNDLNAWebMethodCall::kWebMethodServiceKey, nullptr);
}

TEST(KRVNPortScannerTest, UDNOfADescription)
{
    struct Case {
        std::string description;
        std::optional<std::string> udn;
    };
    // The uuid: prefix is stripped but not required. An empty identifier still counts as found and
    // gives an empty string; a missing tag, or an opening tag with no closing tag after it, gives
    // nullopt.
    const std::vector<Case> cases = {
        {"<root><device><UDN>uuid:abc-123</UDN></device></root>", "abc-123"},
        {"<UDN>abc-123</UDN>", "abc-123"},
        {"<UDN>uuid:</UDN>", ""},
        {"<device><friendlyName>TV</friendlyName></device>", std::nullopt},
        {"</UDN><UDN>uuid:x", std::nullopt},
        {"<UDN>uuid:x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KRVNPortScanner::udnFromDescription(c.description), c.udn) << c.description;
    }
    const auto& table = KRVNPortScanner::knownRenderers();
    // A fatal check, because front and back need a table that is not empty.
    ASSERT_EQ(table.size(), 6u);
    EXPECT_EQ(table.front(), (std::pair<std::string, std::string>{"56634", ""}));
    EXPECT_EQ(table.back(), (std::pair<std::string, std::string>{"37904", "MediaRenderer1.xml"}));
}
