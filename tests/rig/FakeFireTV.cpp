/*
 * Sets up a television that offers both a DIAL server and a DLNA renderer, with gmediarender doing
 * the playing. start() launches gmediarender and reads its description, then makes the two servers
 * inside the television's namespace, and last the SSDP responder, whose announcements need the
 * URLs of both.
 */
#include "tests/rig/FakeFireTV.h"

#include "tests/rig/DisguisedRenderer.h"
#include "tests/rig/NetnsRig.h"

#include <thread>

namespace tavtest {

std::string FakeFireTV::start(NetnsRig& rig, const std::string& soundFile)
{
    // Without a file the sound is dropped, still at playing speed because of sync=true. With one,
    // it is written as raw samples without a header: 44100 * 2 channels * 2 bytes = 176400 bytes
    // for each second played.
    const std::string audioPipe =
        soundFile.empty() ? "fakesink sync=true"
                          : "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! "
                            "filesink sync=true location=" + soundFile;
    if (rig.startGmediarender(std::string("uuid:") + kGmediarenderUuid, kGmediarenderName, audioPipe) <= 0) {
        return "gmediarender did not start";
    }
    const auto description = DisguisedRenderer::gmediarenderDescription();
    // The uuid check makes sure that the answer comes from a gmediarender with this identity and
    // not from another renderer at the same address.
    if (!description || description->find(kGmediarenderUuid) == std::string::npos) {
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
        // Made after dial_, whose friendly name the description takes over so that both sightings
        // carry the same name.
        renderer_ = std::make_unique<FakeUPnPDevice>(NetnsRig::kTvAddress);
        // The receiver's renderer as the Fire TV announces it.
        renderer_->serve("/description.xml",
                         DisguisedRenderer::describedAs(*description,
                                                       {kReceiverUuid, dial_->identity().friendlyName, "Korvane",
                                                        "KorvaneTV FireTV DLNA DMR", ""},
                                                       recordsControl_ ? renderer_->baseUrl() + "/" : std::string()),
                         {{"Content-Type", "text/xml"}});
        // Needed only when the URL base points at renderer_; otherwise clients send their control
        // requests to gmediarender directly.
        if (recordsControl_) DisguisedRenderer::forwardToGmediarender(*renderer_);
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
