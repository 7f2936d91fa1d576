// Fuzz target over what an LG webOS television and our receiver application on it send:
// the television's replies on its SSAP socket, and the receiver's messages on its
// websocket to our server, routed by the server to the current renderer (the television
// playing through the receiver), as during a session.
//
// The input names its channel ("ssap" or "receiver"), then a NUL byte, then the message.

#include "KRVNDLNA/receivers/samsung-lg/LGTVReceiverFace.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSDevice.h"
#include "KRVNDLNA/receivers/samsung-lg/ServiceDescription.h"

#include "tests/KRVNDLNA/receivers/samsung-lg/fuzz/ReceiverMessageRig.h"
#include "tests/support/FuzzSupport.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>

using tavfuzz::require;

namespace {

std::shared_ptr<LGTVWSDevice> makeDevice(platform::MainLoop& loop, boost::asio::io_context& io)
{
    ServiceDescription service = ServiceDescription::initWithAddress("10.99.0.9", "uuid:lg-fuzz-tv");
    service.serviceId = LGTVWSDevice::kServiceId;
    service.port = LGTVWSDevice::kSSAPPort;
    service.friendlyName = "[LG] webOS TV OLED55";
    service.manufacturer = "LG Electronics";
    service.modelName = "OLED55C1";
    LGTVWSDevice::Options options;
    options.loop = &loop;
    // The television's socket is made on a context that never runs: nothing is sent.
    options.io = &io;
    options.pairingSuite = "LGTVPairingFuzz";
    options.nativeAppId = "tv.korvane.receiver";
    options.receiverServer = [] { return std::make_pair(std::string("10.99.0.1"), 9001); };
    options.sendToReceiver = [](const std::string&) { return false; };
    options.receiverConnected = [] { return false; };
    options.receiverServerStarted = [] { return true; };
    options.httpServerURL = [] { return std::optional<std::string>("http://10.99.0.1:8080"); };
    auto device = LGTVWSDevice::initWithService(service, {}, options);
    device->setIsActiveLGTVWSDevice(true);
    device->setPlaybackURL("http://10.99.0.1:8080/mirror/ws/3f1c");
    return device;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return tavfuzz::initialize<tavfuzz::ReceiverMessageRig>();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto& rig = tavfuzz::rig<tavfuzz::ReceiverMessageRig>();
    tavfuzz::ReceiverMessageRig::Input input;
    boost::asio::io_context io;
    const auto device = makeDevice(input.loop, io);
    require(device->mrType() == KRVNMediaRendererTypeNativeApp);
    rig.setCurrentDevice(std::make_shared<LGTVReceiverFace>(device));
    tavfuzz::Pieces pieces(data, size);
    const std::string channel = pieces.next();
    const std::string message = pieces.next();
    if (channel == "ssap") {
        device->receivedReply(message);
    } else {
        rig.receive(message);
    }
    input.loop.runPending();
    rig.setCurrentDevice(nullptr);
    return 0;
}
