/*
 * Starts, stops and refreshes the services behind the device list: the local HTTP server, the
 * proxy, the receiver families that the feature switches allow, and UPnP discovery. The
 * constructor fills in whatever the environment leaves out and wires the media controller; start()
 * then brings the services up in a fixed order with discovery last. One mutex makes start() and
 * stop() exclude each other, and another guards the server pointer and the names. A refresh runs
 * on its own queue and may replace the HTTP server, so users should ask httpServer() anew instead
 * of keeping the result.
 */
#include "KRVNDLNA/facade/KRVNServiceManager.h"

#include "KRVNDLNA/facade/KRVNFacadeDeviceDirectory.h"
#include "KRVNDLNA/facade/KRVNFacadeDrivers.h"
#include "KRVNDLNA/facade/KorvaneTVPrivate.h"
#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNNetworkIndicator.h"
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNModel/FeatureProtocol.h"

#include "platform/GivenOrOwn.h"
#include "platform/HttpClient.h"
#include "platform/MainLoop.h"

KRVNServiceManager& KRVNServiceManager::defaultManager()
{
    static KRVNServiceManager* manager = new KRVNServiceManager(Environment{}); // never released
    return *manager;
}

KRVNServiceManager::KRVNServiceManager(Environment environment)
    : environment_(std::move(environment)),
      drivers_(platform::givenOrOwn(environment_.drivers, &KRVNFacadeDrivers::current))
{
    // The callbacks the environment gives are kept and the empty ones are filled in this
    // constructor. They have to be complete when it ends, because later calls use them without a
    // test.
    if (!environment_.waitForNetworkThread) {
        // Creating the watcher starts the network thread; the start waits for it.
        KRVNNetworking::instance();
        environment_.waitForNetworkThread = [] { KRVNNetworking::networkThread(); };
    }
    // Held as a plain pointer: a wrapper that is passed in is not owned and must outlive the
    // manager.
    upnp_ = environment_.upnp ? environment_.upnp : &KRVNUPnPServiceWrapper::sharedUPnPServiceWrapper();
    if (!environment_.startUPnP) {
        environment_.startUPnP = [upnp = upnp_] { upnp->start(); };
    }
    wrapper_ = KRVNMediaControllerWrapper::initWithMediaController(upnp_->mediaController(), environment_.defaults, upnp_);
    // A television whose own address does not answer a question about its identity is still
    // there while it acknowledges its session's stream from our server.
    if (const auto ctrlPoint = upnp_->service().GetCtrlPoint()) {
        // The probe captures the small holder and not the manager, and the holder refers to the
        // server weakly, so the probe does not keep a server alive. With no server left it answers
        // false.
        ctrlPoint->SetReachProbe([readers = streamReaders_](const std::string& host, std::chrono::milliseconds within) {
            std::shared_ptr<KRVNHTTPServer> server;
            {
                std::lock_guard lock(readers->mutex);
                // The lock covers only taking a strong reference. That reference keeps the server
                // alive during the question below, which is put without the mutex so that
                // startHTTPServer() need not wait for it.
                server = readers->server.lock();
            }
            return server && server->peerHeardWithin(host, within);
        });
    }
    wrapper_->setMediaRendererFactory(KRVNMediaRenderer::factory());
    KRVNMediaControllerWrapper::setDefaultWrapper(wrapper_);
    if (!environment_.makeHTTPServer) {
        // A weak reference, so this stored callback does not extend the wrapper's life.
        environment_.makeHTTPServer = [weak = std::weak_ptr(wrapper_)] {
            return KorvaneTVPrivate::sharedInstance().makeHTTPServer(std::make_shared<KRVNFacadeDeviceDirectory>(weak));
        };
    }
    if (!environment_.features) {
        // The facade is asked when the switches are read: it may be made after this manager.
        environment_.features = [] { return KorvaneTVPrivate::sharedInstance().features(); };
    }
}

KRVNServiceManager::~KRVNServiceManager()
{
    // Refresh tasks use this object, so their queue is stopped before anything they touch is taken
    // down.
    queue_.stop();
    // Another manager may have installed its own wrapper since; only the one set here is cleared.
    if (KRVNMediaControllerWrapper::defaultWrapper() == wrapper_) {
        KRVNMediaControllerWrapper::setDefaultWrapper(nullptr);
    }
    if (const auto server = httpServer()) {
        server->stop();
    }
}

std::shared_ptr<FeatureProtocol> KRVNServiceManager::features() const
{
    return environment_.features();
}

std::shared_ptr<KRVNFacadeDrivers> KRVNServiceManager::drivers() const
{
    return drivers_();
}

KRVNMediaController* KRVNServiceManager::mediaController() const
{
    return upnp_->mediaController();
}

void KRVNServiceManager::start()
{
    // Held during the whole start, so a second caller waits, then finds the flag set and returns
    // without starting the services twice.
    std::lock_guard lock(mutex_);
    if (started_.load()) {
        return;
    }
    KRVNLog(this, "start");
    _startServices();
    started_.store(true);
}

void KRVNServiceManager::stop()
{
    std::lock_guard lock(mutex_);
    if (!started_.load()) {
        return;
    }
    KRVNLog(this, "stop");
    _stopServices();
    started_.store(false);
    state_.store(0);
}

std::shared_ptr<KRVNHTTPServer> KRVNServiceManager::startHTTPServer()
{
    auto server = environment_.makeHTTPServer();
    std::string error;
    const bool listening = server && server->start(&error);
    {
        std::lock_guard lock(fieldsMutex_);
        // The server is stored even when it is not listening, so a pointer from httpServer() does
        // not prove that it runs; an empty httpServerError() does. If no server could be made, the
        // error is present but its text is empty.
        httpServer_ = server;
        httpServerError_ = listening ? std::nullopt : std::optional<std::string>(error);
    }
    {
        // Taken after the other lock is released, so the two are not nested here.
        std::lock_guard lock(streamReaders_->mutex);
        streamReaders_->server = server;
    }
    if (!listening) {
        KRVNLog(this, "ERROR: the HTTP server did not start: {}", error);
    }
    return server;
}

void KRVNServiceManager::_startServices()
{
    // The result is not tested: a server that fails to listen does not keep the other services
    // from starting.
    startHTTPServer();
    environment_.waitForNetworkThread();
    const auto services = drivers();
    services->proxyStart();

    // The switches are fetched again before each family, so each test sees the setting of that
    // moment. Without switches the family stays off.
    auto switches = features();
    if (switches && switches->CHROMECAST_SUPPORT()) {
        // The application ID is set before the scan is requested.
        services->chromecastSetAppID(switches->CCAppID());
        // The scan starts with the main loop's next turn.
        if (platform::MainLoop* loop = platform::MainLoop::main()) {
            // The copied pointer keeps this driver set alive until the posted call runs, even if
            // the installed one changes in between.
            loop->post([services] { services->chromecastScanChromecastDevices(); });
        } else {
            services->chromecastScanChromecastDevices();
        }
    }
    switches = features();
    if (switches && switches->OON_SUPPORT()) {
        services->oonOnlyInstance();
    }
    switches = features();
    if (switches && switches->ROKU_SUPPORT()) {
        services->rokuSetRokuChannelID(switches->rokuAppID());
    }
    switches = features();
    if (switches && switches->SAMSUNGNATIVE_SUPPORT()) {
        services->samsungOnlyInstance();
    }
    switches = features();
    if (switches && switches->LGNATIVE_SUPPORT()) {
        services->lgStartConnectSDKSearch();
    }
    // Discovery starts last, when the server, the proxy and the enabled receivers have been set
    // up.
    environment_.startUPnP();
}

void KRVNServiceManager::_stopServices()
{
    std::shared_ptr<KRVNHTTPServer> server;
    {
        std::lock_guard lock(fieldsMutex_);
        // The pointer is taken out under the lock and the server is stopped outside it, so callers
        // of httpServer() get null at once and do not wait for the shutdown.
        server = std::move(httpServer_);
        httpServer_.reset();
    }
    if (server) {
        server->stop();
    }
    upnp_->stop();
    drivers()->proxyStop();
}

void KRVNServiceManager::refresh(std::function<void()> done)
{
    // The check runs on the queue, and so does the callback: the caller must not expect it on its
    // own thread.
    queue_.async([this, done = std::move(done)] {
        const auto server = httpServer();
        const auto url = server ? server->serverURL() : std::nullopt;
        bool alive = false;
        // Without a server or an address no request is made; the flag stays false and a new server
        // is started.
        if (url) {
            platform::HttpRequest request;
            request.method = "HEAD";
            request.url = *url;
            request.timeout = kRefreshCheckTimeout;
            request.connectTimeout = kRefreshCheckTimeout;
            // A redirect is already an answer, so following it would only test some other address.
            request.followRedirects = false;
            // Any HTTP answer, an error status included, shows a live server.
            alive = platform::HttpClient::shared().perform(request).status > 0;
        }
        if (!alive) {
            KRVNLog(this, "The HTTP server does not answer{}; starting a new one", url ? " at " + *url : std::string());
            if (server) {
                // The silent server is stopped before its successor starts, so the two do not run
                // side by side.
                server->stop();
            }
            startHTTPServer();
        }
        // The search runs in both cases, after the server has been checked or replaced.
        upnp_->searchForRenderers();
        if (done) {
            done();
        }
    });
}

void KRVNServiceManager::refreshDevices()
{
    KRVNLog(this, "Refreshing device list\n");
    if (wrapper_) {
        wrapper_->removePlatinumRendererDevicesAndReload(true);
    }
    // Paired with the Hide() in deviceListRefreshed(), which is reached once through either branch
    // below; a new early return in between would leave the indicator showing.
    KRVNNetworkIndicator::Show();
    if (platform::MainLoop* loop = platform::MainLoop::main()) {
        // The multiplication comes before the cast, so a fraction of a second survives: 2.5 would
        // give 2500 milliseconds.
        loop->postAfter(std::chrono::milliseconds(static_cast<int64_t>(kDeviceListRefreshSeconds * 1000)),
                        [this] { deviceListRefreshed(); });
    } else {
        KRVNLog(this, "WARNING: no main loop: the device list refresh ends at once");
        deviceListRefreshed();
    }
}

void KRVNServiceManager::deviceListRefreshed()
{
    KRVNNetworkIndicator::Hide();
}

void KRVNServiceManager::scanForDevices()
{
    upnp_->searchForRenderers();
}

void KRVNServiceManager::lookForKnownDevices()
{
    upnp_->lookForKnownDevices();
}

void KRVNServiceManager::stopDeviceDiscovery()
{
    KRVNLog(this, "-------- Stopping Device discovery ----------");
    upnp_->stopLookingForRenderers();
    started_.store(false);
    const auto switches = features();
    if (switches && switches->CHROMECAST_SUPPORT()) {
        drivers()->chromecastStopScanningChromecastDevices();
    }
}

void KRVNServiceManager::backgroundMode()
{
    // Only the search ends. The HTTP server and the proxy keep running, unlike after stop(), so a
    // television can go on fetching its stream.
    upnp_->stopLookingForRenderers();
}

std::shared_ptr<KRVNHTTPServer> KRVNServiceManager::httpServer() const
{
    // The caller gets its own reference, which keeps the server object alive even if a refresh
    // replaces it meanwhile.
    std::lock_guard lock(fieldsMutex_);
    return httpServer_;
}

std::optional<std::string> KRVNServiceManager::httpServerError() const
{
    std::lock_guard lock(fieldsMutex_);
    return httpServerError_;
}

std::string KRVNServiceManager::applicationName() const
{
    // The text is returned as a copy, since a reference would be read after the lock is gone; the
    // other two names do the same.
    std::lock_guard lock(fieldsMutex_);
    return applicationName_;
}

void KRVNServiceManager::setApplicationName(std::string name)
{
    std::lock_guard lock(fieldsMutex_);
    applicationName_ = std::move(name);
}

std::string KRVNServiceManager::chromecastAppID() const
{
    std::lock_guard lock(fieldsMutex_);
    return chromecastAppID_;
}

void KRVNServiceManager::setChromecastAppID(std::string appID)
{
    std::lock_guard lock(fieldsMutex_);
    chromecastAppID_ = std::move(appID);
}

std::string KRVNServiceManager::rokuChannelID() const
{
    std::lock_guard lock(fieldsMutex_);
    return rokuChannelID_;
}

void KRVNServiceManager::setRokuChannelID(std::string channelID)
{
    // The argument was already copied for the call, so only a move happens under the lock.
    std::lock_guard lock(fieldsMutex_);
    rokuChannelID_ = std::move(channelID);
}
