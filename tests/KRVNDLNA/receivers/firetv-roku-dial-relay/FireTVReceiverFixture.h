#pragma once

// A Fire TV as the registries make it of a DIAL sighting, its receiver application served
// by a fake DIAL server on loopback, on a virtual main loop; its receiver's renderer can
// join it (alias "FireTV").
#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverTestSupport.h"
#include "tests/KRVNDLNA/upnp/CtrlPointRecorder.h"
#include "tests/fakes/FakeDialServer.h"
#include "KRVNDLNA/upnp/PLT_DeviceData.h"

#include <atomic>
#include <memory>
#include <string>

namespace tavtest {

// One completion's outcome, delivered on any thread.
struct Outcome {
    std::atomic<int> calls{0};
    std::atomic<bool> value{false};
    KRVNPlayerPresentation::Completion completion()
    {
        return [this](bool result) {
            value = result;
            ++calls;
        };
    }
};

class FireTVReceiver : public ReceiverFixture {
protected:
    void SetUp() override
    {
        ReceiverFixture::SetUp();
        server = std::make_unique<FakeDialServer>();
        const auto& id = server->identity();
        registries->fireTVAddFireTVDialDevice(
            sighting(id.uuid, id.friendlyName, server->descriptionUrl(), id.manufacturer, id.modelName,
                     server->applicationUrl()));
        loop.runPending();
        device = fireTV->deviceWithUUID(id.uuid);
        ASSERT_TRUE(device);
    }
    // The receiver's renderer (on the same box) is found on the UPnP road and joins the device.
    void mergeRenderer()
    {
        if (rendererFound) {
            // Seen again (the receiver came back): the UPnP side offers the record anew.
            wrapper->addMediaRenderer(sighting("dmr-1", server->identity().friendlyName, server->baseUrl() + "/renderer.xml",
                                               "Korvane", "KorvaneTV FireTV DLNA DMR"));
            loop.runPending();
            ASSERT_EQ(device->alias(), "FireTV");
            return;
        }
        rendererFound = true;
        std::string xml = deviceDescription("urn:schemas-upnp-org:device:MediaRenderer:1", "dmr-1",
                                            server->identity().friendlyName,
                                            {{"urn:schemas-upnp-org:service:AVTransport:1", "avt", "/avt.xml"},
                                             {"urn:schemas-upnp-org:service:ConnectionManager:1", "cm", "/cm.xml"},
                                             {"urn:schemas-upnp-org:service:RenderingControl:1", "rc", "/rc.xml"}});
        xml.replace(xml.find("<modelName>Model</modelName>"), 28, "<modelName>KorvaneTV FireTV DLNA DMR</modelName>");
        std::shared_ptr<PLT_DeviceData> renderer;
        ASSERT_EQ(PLT_DeviceData::SetDescription(renderer, 1800, *UPnPUrl::parse(server->baseUrl() + "/renderer.xml"),
                                                 xml, "127.0.0.1", 0),
                  0);
        ASSERT_EQ(controller.OnDeviceAdded(renderer), 0);
        loop.runPending();
        ASSERT_EQ(device->alias(), "FireTV");
    }
    bool installed()
    {
        Outcome outcome;
        EXPECT_TRUE(device->isNativePlayerInstalled(outcome.completion()));
        EXPECT_TRUE(settle([&] { return outcome.calls > 0; }));
        EXPECT_EQ(outcome.calls, 1);
        return outcome.value;
    }
    bool aliasFireTV() { return platform::UserDefaults::standardUserDefaults().boolForKey("AliasFireTV"); }

    std::unique_ptr<FakeDialServer> server;
    std::shared_ptr<FireTVDevice> device;
    bool rendererFound = false;
};

} // namespace tavtest
