#include "tests/rig/FakeFireTV.h"

#include "tests/rig/NetnsRig.h"
#include "tests/support/ChildProcess.h"

#include <regex>
#include <thread>

namespace tavtest {

namespace {

std::string gmediarenderBase()
{
    return std::string("http://") + NetnsRig::kTvAddress + ":49494/";
}

// gmediarender's description as the Fire TV's receiver would announce its renderer.
std::string receiverDescription(std::string xml, const std::string& friendlyName)
{
    const auto replace = [&xml](const std::string& element, const std::string& value) {
        xml = std::regex_replace(xml, std::regex("<" + element + ">[^<]*</" + element + ">"),
                                 "<" + element + ">" + value + "</" + element + ">");
    };
    replace("friendlyName", friendlyName);
    replace("modelName", "KorvaneTV FireTV DLNA DMR");
    replace("manufacturer", "Korvane");
    replace("UDN", std::string("uuid:") + FakeFireTV::kReceiverUuid);
    return std::regex_replace(xml, std::regex("</specVersion>"),
                              "</specVersion>\n<URLBase>" + gmediarenderBase() + "</URLBase>");
}

} // namespace

std::string FakeFireTV::start(NetnsRig& rig, const std::string& soundFile)
{
    const std::string audioPipe =
        soundFile.empty() ? "fakesink sync=true"
                          : "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! "
                            "filesink sync=true location=" + soundFile;
    if (rig.startGmediarender(std::string("uuid:") + kGmediarenderUuid, kGmediarenderName, audioPipe) <= 0) {
        return "gmediarender did not start";
    }
    const ChildResult description =
        runChild({"/usr/bin/curl", "-sf", "--max-time", "5", gmediarenderBase() + "description.xml"});
    if (description.status != 0 || description.output.find(kGmediarenderUuid) == std::string::npos) {
        return "gmediarender's description could not be read";
    }
    // Sockets made on a thread inside the television's namespace stay there when it ends.
    std::string error;
    std::thread([&] {
        if (!rig.enterTv()) {
            error = "cannot enter the television's namespace";
            return;
        }
        dial_ = std::make_unique<FakeDialServer>(FakeDialServer::Identity{}, NetnsRig::kTvAddress);
        // Installed, not running: the program launches it.
        dial_->setAppState(FakeDialServer::AppState::Stopped);
        renderer_ = std::make_unique<FakeUPnPDevice>(NetnsRig::kTvAddress);
        renderer_->serve("/description.xml", receiverDescription(description.output, dial_->identity().friendlyName),
                         {{"Content-Type", "text/xml"}});
        ssdp_ = std::make_unique<FakeSsdpResponder>(
            NetnsRig::kTvAddress,
            std::vector<FakeSsdpResponder::Announcement>{
                {dial_->identity().uuid, "urn:dial-multiscreen-org:service:dial:1", dial_->descriptionUrl()},
                {kReceiverUuid, "urn:schemas-upnp-org:device:MediaRenderer:1", renderer_->baseUrl() + "/description.xml"}});
        if (!ssdp_->ok()) error = "the SSDP responder did not start";
    }).join();
    return error;
}

} // namespace tavtest
