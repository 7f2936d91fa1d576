// A fake Fire TV in a network namespace of its own (its DIAL server and the renderer of our
// receiver application, both answering SSDP searches) is found by the UPnP side and becomes
// one "FireTV" device whose receiver is checked and launched over DIAL. Needs root.
#include "KRVNDLNA/upnp/UPnPCurlFetcher.h"

#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverTestSupport.h"
#include "tests/KRVNDLNA/upnp/CtrlPointRecorder.h"
#include "tests/fakes/FakeDialServer.h"
#include "tests/fakes/FakeSsdpResponder.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/BesideExecutable.h"

#include <atomic>
#include <regex>

using namespace tavtest;
using namespace std::chrono_literals;

namespace {

// Used both in the renderer's description and in its SSDP announcement, which must agree for the
// two to be taken as the same device. It is also the uuid the merged Fire TV ends up with.
const std::string kRendererUuid = "7d3f1a52-8c41-4b6e-9f0a-3c2b1a0f9e8d";

// The fake Fire TV's servers, made inside the television's namespace.
struct FakeFireTV {
    // Members are destroyed in reverse order, so the SSDP responder stops announcing before the
    // two servers it points to go away.
    std::unique_ptr<FakeDialServer> dial;
    std::unique_ptr<FakeUPnPDevice> renderer;
    std::unique_ptr<FakeSsdpResponder> ssdp;
};

// Turns the description of a real renderer into that of our receiver application by replacing four
// elements. Each pattern takes the text up to the next "<", so it cannot run on into a following
// element. The name goes in as it is: one with "&" or "<" would break the XML, and a "$" has a
// meaning of its own in a regex replacement.
std::string rendererDescription(const std::string& friendlyName)
{
    std::string xml = readFile(tavtest::besideExecutable(TAV_UPNP_FIXTURES) + "/description/gmediarender.xml");
    xml = std::regex_replace(xml, std::regex("<friendlyName>[^<]*</friendlyName>"),
                             "<friendlyName>" + friendlyName + "</friendlyName>");
    xml = std::regex_replace(xml, std::regex("<modelName>[^<]*</modelName>"),
                             "<modelName>KorvaneTV FireTV DLNA DMR</modelName>");
    xml = std::regex_replace(xml, std::regex("<manufacturer>[^<]*</manufacturer>"), "<manufacturer>Korvane</manufacturer>");
    return std::regex_replace(xml, std::regex("<UDN>[^<]*</UDN>"), "<UDN>uuid:" + kRendererUuid + "</UDN>");
}

class FireTVRig : public ReceiverFixture {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps gtest from running the test body, so a machine without root or
        // namespaces reports a skip and not a failure.
        if (const auto why = NetnsRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        rig = std::make_unique<NetnsRig>();
        ASSERT_TRUE(rig->ok()) << rig->error();
        ReceiverFixture::SetUp();
    }

    // Starts the fake Fire TV: sockets made on a thread inside the television's namespace
    // stay there when the thread ends.
    bool startFakeFireTV()
    {
        std::atomic<bool> ok{false};
        // On Linux a network namespace belongs to the thread, so a separate one enters the
        // television's and the test's own thread stays where it was. The join makes sure the
        // members of tv are complete before they are read.
        std::thread([&] {
            if (!rig->enterTv()) return;
            // The DIAL server comes first, because its identity and address go into the renderer's
            // description and into the announcements.
            tv.dial = std::make_unique<FakeDialServer>(FakeDialServer::Identity{}, NetnsRig::kTvAddress);
            tv.renderer = std::make_unique<FakeUPnPDevice>(NetnsRig::kTvAddress);
            const std::string fixtures = tavtest::besideExecutable(TAV_UPNP_FIXTURES) + "/scpd/";
            tv.renderer->serve("/description.xml", rendererDescription(tv.dial->identity().friendlyName),
                               {{"Content-Type", "text/xml"}});
            // These paths are the ones the fixture's description names for its three services, so
            // they have to change together with it.
            tv.renderer->serve("/upnp/rendertransportSCPD.xml", readFile(fixtures + "gmediarender-avtransport.xml"));
            tv.renderer->serve("/upnp/renderconnmgrSCPD.xml", readFile(fixtures + "gmediarender-connectionmanager.xml"));
            tv.renderer->serve("/upnp/rendercontrolSCPD.xml", readFile(fixtures + "gmediarender-renderingcontrol.xml"));
            // Announced last, when the description and service files can already be fetched; a
            // search answered earlier could lead to a page that is not there yet.
            tv.ssdp = std::make_unique<FakeSsdpResponder>(
                NetnsRig::kTvAddress,
                std::vector<FakeSsdpResponder::Announcement>{
                    {tv.dial->identity().uuid, "urn:dial-multiscreen-org:service:dial:1", tv.dial->descriptionUrl()},
                    {kRendererUuid, "urn:schemas-upnp-org:device:MediaRenderer:1",
                     tv.renderer->baseUrl() + "/description.xml"}});
            ok = tv.ssdp->ok();
        }).join();
        return ok;
    }

    std::unique_ptr<NetnsRig> rig; // first: torn down last
    FakeFireTV tv;
};

TEST_F(FireTVRig, FakeFireTVIsFoundAsOneFireTVAndItsReceiverAnswersOverDial)
{
    ASSERT_TRUE(startFakeFireTV()) << "the fake Fire TV did not start";
    PLT_CtrlPoint::Options options;
    options.loop = &loop;
    options.fetcher = std::make_shared<UPnPCurlFetcher>(UPnPCurlFetcher::Limits{5s, 4 << 20});
    KRVNUPnPServiceWrapper upnp(std::make_unique<KRVNUPnPService>(std::make_shared<PLT_CtrlPoint>(nullptr, options)),
                                defaults);
    auto found = KRVNMediaControllerWrapper::initWithMediaController(upnp.mediaController(), &defaults, &upnp);
    // The fake renderer stands in for real playback control, so the test covers the discovery
    // without steering a renderer.
    found->setMediaRendererFactory(
        [this](const auto& device, auto*, const auto&) { return std::make_shared<FakeRenderer>(device, rendererLog); });
    KRVNMediaControllerWrapper::setDefaultWrapper(found);

    upnp.start();
    // A count of one is not enough: if the DIAL server is found first, the list may hold a device
    // that is not yet merged. The alias "FireTV" and the known DIAL uuid together show that both
    // halves have met.
    const auto oneFireTV = [&] {
        return found->deviceCount() == 1 && found->deviceAtIndex(0)->alias() == "FireTV" &&
               fireTV->isFireTVDialDeviceUUID(tv.dial->identity().uuid);
    };
    ASSERT_TRUE(pumpUntil(loop, oneFireTV, 10s)) << "listed: " << found->deviceCount();
    EXPECT_GT(tv.ssdp->searchesSeen(), 0u);

    const auto device = std::dynamic_pointer_cast<FireTVDevice>(found->deviceAtIndex(0));
    ASSERT_TRUE(device);
    // The uuid comes from the renderer while the application address comes from DIAL, so these
    // checks together show that one device carries the data of both.
    EXPECT_EQ(device->uuid(), kRendererUuid);
    EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeUPnP);
    EXPECT_TRUE(device->isActive());
    EXPECT_EQ(device->host(), NetnsRig::kTvAddress);
    EXPECT_EQ(device->friendlyName(), tv.dial->identity().friendlyName);
    EXPECT_EQ(device->appUrl(), tv.dial->applicationUrl());
    EXPECT_EQ(fireTV->fireTVDevices().size(), 1u);

    // -1 stands for no answer yet, so that an answer of false, stored as 0, ends the wait as well
    // and is reported as a wrong value and not as a timeout.
    std::atomic<int> installed{-1};
    device->isNativePlayerInstalled([&](bool answer) { installed = answer; });
    ASSERT_TRUE(pumpUntil(loop, [&] { return installed >= 0; }, 6s));
    EXPECT_EQ(installed, 1);

    std::atomic<int> launched{-1};
    device->launchNativePlayerIfRequired([&](bool answer) { launched = answer; });
    ASSERT_TRUE(pumpUntil(loop, [&] { return launched >= 0; }, 6s));
    EXPECT_EQ(launched, 1);
    // One POST to the application's path is the launch itself; a second would mean that the
    // receiver was started twice.
    EXPECT_EQ(tv.dial->countRequests("POST", tv.dial->appPath()), 1u);
    EXPECT_EQ(tv.dial->appState(), FakeDialServer::AppState::Running);

    // Stopped while the wrapper, the loop and the fake television still exist, as discovery
    // reports to them. The default wrapper is global and would otherwise keep this test's list
    // alive.
    upnp.stop();
    KRVNMediaControllerWrapper::setDefaultWrapper(nullptr);
}

} // namespace
