// The device layer started through the facade in a network namespace of its own, with
// gmediarender as the television next door: the services come up in order and the
// renderer reaches the facade's device list. Needs root.
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNDLNA/facade/KRVNMoviePlayerObserver.h"
#include "KRVNDLNA/facade/KRVNServiceManager.h"
#include "KRVNDLNA/facade/KorvaneTVPrivate.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/UPnPCurlFetcher.h"

#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/facade/FacadeTestSupport.h"
#include "tests/KRVNDLNA/upnp/CtrlPointRecorder.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;
using tavtest::NetnsRig;

TEST(FacadeRig, TheStartedLayerListsGmediarender)
{
    if (const auto why = NetnsRig::unavailableReason(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    NetnsRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    // gmediarender is in no family of the capabilities list: list every renderer.
    ::setenv("KRVNShowAllDevices", "1", 1);
    ASSERT_GT(rig.startGmediarender("3c0d7c2e-facade-rig-0000-000000000001", "Rig Renderer"), 0);

    platform::VirtualMainLoop loop;
    platform::MainLoop::setMain(&loop);
    tavtest::TempDir dir;
    platform::UserDefaults defaults(dir / "defaults.json");
    PLT_CtrlPoint::Options options;
    options.loop = &loop;
    options.fetcher = std::make_shared<UPnPCurlFetcher>(UPnPCurlFetcher::Limits{5s, 4 << 20});
    KRVNUPnPServiceWrapper upnp(std::make_unique<KRVNUPnPService>(std::make_shared<PLT_CtrlPoint>(nullptr, options)),
                                defaults);
    KRVNNetworking networking;
    facadetest::Record record;
    auto features = std::make_shared<facadetest::SwitchFeatures>();

    KRVNServiceManager::Environment services;
    services.makeHTTPServer = [&] {
        KRVNHTTPServer::Options server;
        server.firstPort = 0;
        server.documentRoot = (dir / "media").string();
        server.lanAddress = [&] { return networking.wifiIPAddress(); };
        return std::make_shared<KRVNHTTPServer>(server);
    };
    services.waitForNetworkThread = [&] { (void)networking.ownNetworkThread(); };
    services.upnp = &upnp;
    services.drivers = std::make_shared<facadetest::RecordingDrivers>(record);
    services.features = [&] { return features; };
    services.defaults = &defaults;
    KRVNServiceManager manager(services);
    KorvaneTVPrivate::Environment environment;
    environment.networking = &networking;
    environment.prepareLogger = [] {};
    environment.loadCapabilities = [] { return true; };
    environment.serviceManager = [&]() -> KRVNServiceManager& { return manager; };
    KorvaneTVPrivate facade(environment);
    KorvaneTV_DevicesAndMedia::Environment media;
    media.wrapper = manager.mediaControllerWrapper();
    media.drivers = services.drivers;
    media.features = services.features;
    media.serviceManager = &manager;
    media.facade = &facade;
    KorvaneTV_DevicesAndMedia devices(media);

    facadetest::RecordingDelegate host;
    facade.startWithDelegate(&host, features);
    EXPECT_EQ(host.taken(), (std::vector<int>{0, 8, 9})) << "the namespace's veth carries the LAN address";
    const auto url = facade.httpServerUrl();
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with(std::string("http://") + NetnsRig::kAppAddress + ":")) << *url;

    ASSERT_TRUE(tavtest::pumpUntil(loop, [&] { return devices.deviceCount().get() == 1; }, 10s))
        << "gmediarender was not listed";
    const auto listed = devices.detectedMediaRenderers();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.front()->friendlyName(), "Rig Renderer");
    EXPECT_EQ(listed.front()->host(), NetnsRig::kTvAddress);
    EXPECT_EQ(listed.back()->uuid(), "iOS");

    manager.stop();
    loop.advance(10s);
    platform::MainLoop::setMain(nullptr);
    ::unsetenv("KRVNShowAllDevices");
}
