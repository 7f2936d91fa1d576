// Fuzz target over what our receiver application on a Samsung television sends on its
// websocket to our server: each input is one text message, routed by the websocket server
// to the current renderer (a Samsung television playing through the receiver) and read by
// the device, as during a session.

#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGReceiverFace.h"
#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGWSDevice.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include "tests/KRVNDLNA/receivers/samsung-lg/fuzz/ReceiverMessageRig.h"
#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <memory>
#include <string>

using tavfuzz::require;

namespace {

std::shared_ptr<SAMSUNGWSDevice> makeDevice(platform::MainLoop& loop, const std::shared_ptr<WSServer>& server)
{
    auto record = std::make_shared<KRVNRendererDevice>();
    record->setUuid(std::string("uuid:0f5a8c3e-1d2b-4c5e-8f70-5a5e5a0b2019"));
    record->setHost(std::string("10.99.0.8"));
    record->setFriendlyName(std::string("[TV] Samsung Q60"));
    record->setLocation(std::string("http://10.99.0.8:9197/dmr"));
    record->setProductCap(std::string("Tizen,Y2019,UHD_SCREEN"));
    SAMSUNGWSDevice::Options options;
    options.loop = &loop;
    options.server = server;
    options.appId = "tvkorvane.Receiver";
    options.appIdWAS = "3201901017640";
    options.httpServerURL = [] { return std::optional<std::string>("http://10.99.0.1:8080"); };
    options.senderRegistry.baseURL = "https://127.0.0.1:9/";
    auto device = SAMSUNGWSDevice::initWithDevice(record, {}, options);
    device->setIsActiveWSDevice(true);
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
    const auto device = makeDevice(input.loop, rig.server);
    require(device->mrType() == KRVNMediaRendererTypeNativeApp && device->uuid() == "10.99.0.8");
    rig.setCurrentDevice(std::make_shared<SAMSUNGReceiverFace>(device));
    rig.receive(std::string(tavfuzz::textOf(data, size)));
    input.loop.runPending();
    rig.setCurrentDevice(nullptr);
    return 0;
}
