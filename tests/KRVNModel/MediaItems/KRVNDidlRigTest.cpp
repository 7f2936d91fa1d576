// The DIDL-Lite we hand a real renderer: gmediarender in a network namespace takes it
// with SetAVTransportURI and gives it back with GetMediaInfo; an XML reader (xmllint)
// must then find in it exactly the URL we meant.
#include "MediaTestSupport.h"

#include "KRVNModel/MediaItems/PLT_MediaObject.h"

#include "tests/rig/NetnsRig.h"

#include <gtest/gtest.h>

using tavtest::NetnsRig;

namespace {

const std::string kRenderer = std::string("http://") + NetnsRig::kTvAddress + ":49494";

std::string between(const std::string& text, const std::string& start, const std::string& end)
{
    const size_t from = text.find(start);
    if (from == std::string::npos) return {};
    const size_t to = text.find(end, from + start.size());
    return to == std::string::npos ? std::string() : text.substr(from + start.size(), to - from - start.size());
}

// The text of the first element of that local name, as an XML reader reads it.
std::string xpathText(const tavtest::TempDir& dir, const std::string& document, const std::string& element)
{
    tavtest::writeFile(dir / "doc.xml", document);
    std::string text =
        runChild({"/usr/bin/xmllint", "--xpath", "string(//*[local-name()='" + element + "'])", (dir / "doc.xml").string()})
            .output;
    if (!text.empty() && text.back() == '\n') text.pop_back(); // xmllint ends its answer with a line break
    return text;
}

class DidlRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = NetnsRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        rig = std::make_unique<NetnsRig>();
        ASSERT_TRUE(rig->ok()) << rig->error();
        ASSERT_GT(rig->startGmediarender("uuid:4a1f0c5e-0d1b-4c4e-9f5e-7a6b5c4d3e2f", "Rig DIDL"), 0)
            << "gmediarender did not start";
        const ChildResult fetched = runChild({"/usr/bin/curl", "-sS", "--max-time", "5", kRenderer + "/description.xml"});
        const std::string& description = fetched.output;
        const size_t service = description.find("AVTransport:1</serviceType>");
        ASSERT_NE(service, std::string::npos) << "curl " << fetched.status << ": " << description;
        controlURL = kRenderer + between(description.substr(service), "<controlURL>", "</controlURL>");
    }

    std::string soap(const std::string& action, const std::string& arguments)
    {
        const std::string body =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action +
            " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>" + arguments + "</u:" +
            action + "></s:Body></s:Envelope>";
        tavtest::writeFile(dir / "body.xml", body);
        return runChild({"/usr/bin/curl", "-s", "--max-time", "5", "-H", "Content-Type: text/xml; charset=\"utf-8\"", "-H",
                         "SOAPAction: \"urn:schemas-upnp-org:service:AVTransport:1#" + action + "\"",
                         "--data-binary", "@" + (dir / "body.xml").string(), controlURL})
            .output;
    }

    // The res URL that the renderer's copy of the metadata holds for an XML reader.
    std::string roundTrip(const std::string& url, const std::string& didl)
    {
        const std::string set = soap("SetAVTransportURI", "<CurrentURI>" + PLT_MediaObject::EscapeXML(url) +
                                                               "</CurrentURI><CurrentURIMetaData>" +
                                                               PLT_MediaObject::EscapeXML(didl) + "</CurrentURIMetaData>");
        EXPECT_NE(set.find("SetAVTransportURIResponse"), std::string::npos) << set;
        const std::string info = soap("GetMediaInfo", "");
        const std::string metadata = xpathText(dir, info, "CurrentURIMetaData");
        EXPECT_EQ(tavtest::xmllintComplaint(metadata), "") << metadata;
        return xpathText(dir, metadata, "res");
    }

    std::unique_ptr<NetnsRig> rig;
    tavtest::TempDir dir{"tavdidlrig"};
    std::string controlURL;
};

} // namespace

TEST_F(DidlRig, RendererReadsBackTheURLWithItsAmpersands)
{
    const std::string url = std::string("http://") + NetnsRig::kAppAddress + ":8099/proxy?file=a.mp4&token=x&y=1";
    auto item = KRVNMediaItem::initWithUri(url, std::string("Rig & DIDL"), 30);
    item->setObjectID(url);
    item->setMediaType(KRVNMediaTypeVideo);
    item->mainResource()->setContentType(std::string("video/mp4"));
    const tavtest::FamilyRenderer renderer("GenericTV");
    const std::string didl = item->getDidlForURI(url, &renderer);
    EXPECT_EQ(roundTrip(url, didl), url);

    // The URL escaped twice before serialising (an extra "&amp;amp;" in the document
    // text) reads back as a different address: that form is never written.
    std::string doubled = didl;
    const std::string once = "a.mp4&amp;token=x&amp;y=1";
    const size_t inRes = doubled.rfind(once); // the res element follows the item's id
    ASSERT_NE(inRes, std::string::npos);
    doubled.replace(inRes, once.size(), "a.mp4&amp;amp;amp;token=x&amp;amp;amp;y=1");
    EXPECT_EQ(roundTrip(url, doubled), std::string("http://") + NetnsRig::kAppAddress +
                                           ":8099/proxy?file=a.mp4&amp;amp;token=x&amp;amp;y=1");
}
