#pragma once

// The device layer as the application starts it through the facade, for the rig tests that
// play a television in a network namespace: real UPnP on the virtual main loop, the local
// HTTP server on a free port, the facade's devices and media, and the facade's renderer
// services. Made on the test's thread, inside the rig's network.
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNDLNA/facade/KRVNFacadeDeviceDirectory.h"
#include "KRVNDLNA/facade/KRVNFacadeRendererServices.h"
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

#include <filesystem>
#include <memory>

namespace facadetest {

class FacadeRigLayer {
public:
    // Starts the layer with these switches; `engine` stands in for the engine (the host's
    // delegate, which the HTTP server reads the stream from). With `builtInCapabilities` the
    // built-in capabilities list names the devices, else no list is loaded.
    FacadeRigLayer(platform::VirtualMainLoop& loop, const std::filesystem::path& dir,
                   std::shared_ptr<FeatureProtocol> features, KorvaneTVDelegate& engine, bool builtInCapabilities)
        : loop_(loop), features_(std::move(features)), defaults_(dir / "defaults.json")
    {
        using namespace std::chrono_literals;
        PLT_CtrlPoint::Options options;
        options.loop = &loop;
        options.fetcher = std::make_shared<UPnPCurlFetcher>(UPnPCurlFetcher::Limits{5s, 4 << 20});
        upnp = std::make_unique<KRVNUPnPServiceWrapper>(
            std::make_unique<KRVNUPnPService>(std::make_shared<PLT_CtrlPoint>(nullptr, options)), defaults_);
        KRVNServiceManager::Environment services;
        services.makeHTTPServer = [this, dir, &engine] {
            KRVNHTTPServer::Options server;
            server.firstPort = 0;
            server.documentRoot = (dir / "media").string();
            server.lanAddress = [this] { return networking.wifiIPAddress(); };
            server.delegate = &engine;
            server.features = features_;
            server.devices = std::make_shared<KRVNFacadeDeviceDirectory>(manager->mediaControllerWrapper());
            return std::make_shared<KRVNHTTPServer>(server);
        };
        services.waitForNetworkThread = [this] { (void)networking.ownNetworkThread(); };
        services.upnp = upnp.get();
        services.features = [this] { return features_; };
        services.defaults = &defaults_;
        manager = std::make_unique<KRVNServiceManager>(services);
        KorvaneTVPrivate::Environment environment;
        environment.networking = &networking;
        environment.prepareLogger = [] {};
        if (!builtInCapabilities) environment.loadCapabilities = [] { return true; };
        environment.serviceManager = [this]() -> KRVNServiceManager& { return *manager; };
        facade = std::make_unique<KorvaneTVPrivate>(environment);
        observer = std::make_unique<KRVNMoviePlayerObserver>([this] { return manager->httpServer(); });
        KorvaneTV_DevicesAndMedia::Environment media;
        media.wrapper = manager->mediaControllerWrapper();
        media.features = services.features;
        media.serviceManager = manager.get();
        media.facade = facade.get();
        media.observer = observer.get();
        devices = std::make_unique<KorvaneTV_DevicesAndMedia>(media);
        facade->startWithDelegate(&engine, features_);
        KRVNRendererServices::install(std::make_shared<RigRendererServices>(features_, *manager));
    }
    ~FacadeRigLayer()
    {
        using namespace std::chrono_literals;
        KRVNRendererServices::install(nullptr);
        manager->stop();
        loop_.advance(10s);
    }
    FacadeRigLayer(const FacadeRigLayer&) = delete;
    FacadeRigLayer& operator=(const FacadeRigLayer&) = delete;

private:
    platform::VirtualMainLoop& loop_;
    std::shared_ptr<FeatureProtocol> features_;
    platform::UserDefaults defaults_;

public:
    KRVNNetworking networking;
    std::unique_ptr<KRVNUPnPServiceWrapper> upnp;
    std::unique_ptr<KRVNServiceManager> manager;
    std::unique_ptr<KorvaneTVPrivate> facade;
    std::unique_ptr<KRVNMoviePlayerObserver> observer;
    std::unique_ptr<KorvaneTV_DevicesAndMedia> devices;
};

} // namespace facadetest
