#include "tests/rig/DisguisedRenderer.h"

#include "tests/rig/NetnsRig.h"
#include "tests/support/ChildProcess.h"

#include <thread>
#include <vector>

namespace tavtest {

namespace {

std::string gmediarenderBase()
{
    return std::string("http://") + NetnsRig::kTvAddress + ":49494/";
}

// Replaces the text of the first element of that name (gmediarender describes one device).
void replaceElementText(std::string& xml, const std::string& element, const std::string& value)
{
    const std::string open = "<" + element + ">";
    const size_t start = xml.find(open);
    const size_t end = start == std::string::npos ? start : xml.find("</" + element + ">", start);
    if (end == std::string::npos) return;
    xml.replace(start + open.size(), end - start - open.size(), value);
}

void insertAfter(std::string& xml, const std::string& marker, const std::string& text)
{
    const size_t at = xml.find(marker);
    if (at != std::string::npos) xml.insert(at + marker.size(), text);
}

} // namespace

std::optional<std::string> DisguisedRenderer::gmediarenderDescription()
{
    const ChildResult answer = runChild({"/usr/bin/curl", "-sf", "--max-time", "5", gmediarenderBase() + "description.xml"});
    if (answer.status != 0 || answer.output.find("<UDN>") == std::string::npos) return std::nullopt;
    return answer.output;
}

std::string DisguisedRenderer::describedAs(std::string xml, const Identity& identity)
{
    replaceElementText(xml, "friendlyName", identity.friendlyName);
    replaceElementText(xml, "manufacturer", identity.manufacturer);
    replaceElementText(xml, "modelName", identity.modelName);
    replaceElementText(xml, "UDN", "uuid:" + identity.uuid);
    if (!identity.productCap.empty()) {
        insertAfter(xml, "</UDN>",
                    "\n<sec:ProductCap xmlns:sec=\"http://www.sec.co.kr/dlna\">" + identity.productCap +
                        "</sec:ProductCap>");
    }
    insertAfter(xml, "</specVersion>", "\n<URLBase>" + gmediarenderBase() + "</URLBase>");
    return xml;
}

std::string DisguisedRenderer::start(NetnsRig& rig, Identity identity, const std::string& gmediarenderUuid,
                                     const std::string& gmediarenderName)
{
    identity_ = std::move(identity);
    if (rig.startGmediarender("uuid:" + gmediarenderUuid, gmediarenderName) <= 0) return "gmediarender did not start";
    const auto own = gmediarenderDescription();
    if (!own) return "gmediarender's description could not be read";
    const std::string xml = describedAs(*own, identity_);
    // Sockets made on a thread inside the television's namespace stay there when it ends.
    std::string error;
    std::thread([&] {
        if (!rig.enterTv()) {
            error = "cannot enter the television's namespace";
            return;
        }
        description_ = std::make_unique<FakeUPnPDevice>(NetnsRig::kTvAddress);
        description_->serve("/dmr.xml", xml, {{"Content-Type", "text/xml"}});
        ssdp_ = std::make_unique<FakeSsdpResponder>(
            NetnsRig::kTvAddress,
            std::vector<FakeSsdpResponder::Announcement>{
                {identity_.uuid, "urn:schemas-upnp-org:device:MediaRenderer:1", description_->baseUrl() + "/dmr.xml"}});
        if (!ssdp_->ok()) error = "the SSDP responder did not start";
    }).join();
    return error;
}

} // namespace tavtest
