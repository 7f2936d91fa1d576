// Fuzz target over what a DIAL server (a Fire TV stick, a television's DIAL service)
// answers: its device description and the Application-URL header that comes with it go
// the program's whole way from the control point through the action layer to the Fire TV
// and DIAL registries; its application status answer is read as the Fire TV device reads
// it. Besides crashes it checks that an Application-URL is kept only on the address of
// the description.
//
// The input is the description, the Application-URL, the answer's status (decimal) and
// the answer's body, separated by NUL bytes.

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/DialDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/DialFinder.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDialDriverRegistries.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVFinder.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/KRVNDialAppResource.h"
#include "KRVNDLNA/upnp/KRVNMediaController.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/UPnPUrl.h"
#include "platform/MainLoop.h"
#include "platform/VirtualMainLoop.h"

#include "tests/support/FeatureSwitches.h"
#include "tests/support/FuzzSupport.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>

using tavfuzz::require;

namespace {

constexpr const char* kLocation = "http://10.99.0.11:8008/ssdp/device-desc.xml";

struct Rig {
    platform::VirtualMainLoop loop;
    std::shared_ptr<tavtest::FeatureSwitches> features = std::make_shared<tavtest::FeatureSwitches>();
    std::shared_ptr<PLT_CtrlPoint> ctrlPoint = std::make_shared<PLT_CtrlPoint>();
    std::unique_ptr<KRVNMediaController> controller;

    Rig()
    {
        platform::MainLoop::setMain(&loop);
        features->fireTV = true;
        features->fireTVDialID = "tv.korvane.receiver";
        controller = std::make_unique<KRVNMediaController>(ctrlPoint);
    }
};

UPnPHttpFetcher::Result descriptionAnswer(const std::string& body, const std::string& applicationURL)
{
    UPnPHttpFetcher::Result answer;
    answer.result = NPT_SUCCESS;
    answer.hasResponse = true;
    answer.localAddress = "10.99.0.1";
    answer.response = UPnPHttpMessage::response(200, "OK");
    if (!applicationURL.empty()) answer.response.setHeader("Application-URL", applicationURL);
    answer.response.setBody(body);
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return tavfuzz::initialize<Rig>();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& rig = tavfuzz::rig<Rig>();
    tavfuzz::Pieces input(data, size);
    const std::string description = input.next();
    const std::string applicationURL = input.next();
    const std::string statusText = input.next();
    KRVNDialAppResource::Answer answer;
    answer.body = input.next();

    // Registries of this input's own, so that what one input found is gone at the next.
    auto fireTV = std::make_shared<FireTVFinder>();
    auto dial = std::make_shared<DialFinder>();
    KRVNDriverRegistries::install(std::make_shared<FireTVDialDriverRegistries>(rig.features, fireTV, dial));

    UPnPHttpFetcher::Request request;
    request.url = kLocation;
    rig.ctrlPoint->ProcessGetDescriptionResponse(NPT_SUCCESS, request, descriptionAnswer(description, applicationURL),
                                                 1800, "uuid:fuzz");
    rig.loop.runPending();
    for (const auto& device : dial->dialDevices()) {
        if (const auto kept = device->appUrl()) {
            const auto url = UPnPUrl::parse(*kept);
            require(url && url->host() == "10.99.0.11");
        }
    }
    for (const auto& root : rig.ctrlPoint->GetRootDevices()) rig.ctrlPoint->RemoveDevice(root);
    rig.loop.runPending();
    KRVNDriverRegistries::install(nullptr);

    // The application's status answer, as the Fire TV device reads it.
    std::from_chars(statusText.data(), statusText.data() + statusText.size(), answer.status);
    const bool installed = FireTVDevice::answerShowsInstalled(answer);
    const bool running = FireTVDevice::answerShowsRunning(answer);
    require(!running || installed || answer.body.find("Error 404") != std::string::npos);
    (void)FireTVDevice::answerShowsStopped(answer);
    (void)KRVNDialAppResource::checkedApplicationURL(applicationURL, std::string(kLocation));
    return 0;
}
