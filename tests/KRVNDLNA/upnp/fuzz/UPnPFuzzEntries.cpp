/*
 * Turns raw fuzz bytes into text and drives the SSDP and description parsers with it. No parsed
 * value is checked, so a run shows trouble by crashing. Text that fails to parse is dropped, and
 * what parses goes on to the next stage. One control point is kept across datagrams, while each
 * description starts from a null device.
 */
#include "tests/KRVNDLNA/upnp/fuzz/UPnPFuzzEntries.h"

#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNDLNA/upnp/PLT_EventNotification.h"

#include <string>

namespace tavfuzz {

int ssdpDatagram(const uint8_t* data, size_t size)
{
    static const auto ctrlPoint = std::make_shared<PLT_CtrlPoint>(); // never started: nothing is fetched
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto message = UPnPHttpMessage::parse(text);
    if (!message) return 0;
    UPnPPacketContext context;
    context.remoteAddress = "10.99.0.2";
    if (message->isRequest()) {
        ctrlPoint->OnSsdpPacket(*message, context);
        auto response = UPnPHttpMessage::response(200, "OK");
        // A request also runs through the event parser, which is handed a prepared 200 response to
        // work on.
        PLT_EventNotification::Parse(*message, response);
    } else {
        ctrlPoint->ProcessSsdpSearchResponse(0, context, &*message);
    }
    (void)message->serialize();
    return 0;
}

int descriptionDocument(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<PLT_DeviceData> root;
    const UPnPUrl base = *UPnPUrl::parse("http://10.99.0.2:49494/description.xml");
    if (PLT_DeviceData::SetDescription(root, 1800, base, text, "10.99.0.1", 0) == NPT_SUCCESS) {
        root->FindDeviceByUUID("x");
        for (const auto& service : root->GetServices()) {
            service->GetAbsoluteSCPDURL();
            service->GetAbsoluteControlURL();
        }
        (void)root->IsReady();
    }
    // The same text as a service description.
    PLT_Service service({}, "urn:x:service:y:1", "id", "/s.xml", "/c", "/e");
    // Runs whether or not the device parse succeeded, so one input tries both readings.
    if (service.SetSCPDXML(text) == NPT_SUCCESS) {
        for (const auto& variable : service.GetStateVariables()) variable->SetValue("PLAYING");
    }
    return 0;
}

} // namespace tavfuzz
