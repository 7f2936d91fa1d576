/*
 * Holds two process-wide slots, the installed drivers and the running media proxy, each behind its
 * own mutex. Readers copy a shared reference under the lock and use it after the lock is released,
 * so a replaced object lives until its last user lets go. The proxy is put in its slot only after
 * a successful start and is taken out before it is stopped. The device-family requests here only
 * write a log line, and those with a result return false.
 */
#include "KRVNDLNA/facade/KRVNFacadeDrivers.h"

#include "KRVNDLNA/server/KRVNProxyService.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include <mutex>

namespace {

// A function's static is created on first use, and thread-safely, so the lock works even for a
// caller that runs during static initialisation.
std::mutex& driversMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Returns the slot itself, so callers must hold driversMutex() while they use the reference. The
// slot starts with a base-class object, and because it is never destroyed it stays usable while
// other statics are torn down at exit.
std::shared_ptr<KRVNFacadeDrivers>& installed()
{
    static auto* const drivers = new std::shared_ptr<KRVNFacadeDrivers>(std::make_shared<KRVNFacadeDrivers>()); // never released
    return *drivers;
}

// Keeps log lines valid for a null device, and tells that case apart from a device without a name.
std::string nameOf(const KRVNFacadeDrivers::Device& device)
{
    return device ? device->friendlyName().value_or("(no name)") : "(no device)";
}

} // namespace

std::shared_ptr<KRVNFacadeDrivers> KRVNFacadeDrivers::current()
{
    std::lock_guard lock(driversMutex());
    // The copy is made before the lock is released, so a concurrent install() cannot free the
    // object under the caller.
    return installed();
}

void KRVNFacadeDrivers::install(std::shared_ptr<KRVNFacadeDrivers> drivers)
{
    std::lock_guard lock(driversMutex());
    // Null is replaced by a new base-class object, which keeps current() from ever returning null.
    // The previous drivers' reference is dropped under the lock, so their destructor must not call
    // current() or install(): the mutex is not recursive.
    installed() = drivers ? std::move(drivers) : std::make_shared<KRVNFacadeDrivers>();
}

namespace {

std::mutex& proxyMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The process's media proxy while it runs.
std::shared_ptr<KRVNProxyService>& runningProxy()
{
    // Callers hold proxyMutex(); null means that no proxy is running.
    static std::shared_ptr<KRVNProxyService> proxy;
    return proxy;
}

} // namespace

bool KRVNFacadeDrivers::proxyStart()
{
    // The lock is held through start(), so two callers at once cannot start two proxies: the
    // second waits, finds the first one's proxy and returns true.
    std::lock_guard lock(proxyMutex());
    if (runningProxy()) {
        return true;
    }
    auto proxy = std::make_shared<KRVNProxyService>();
    // A failed start leaves the slot empty, so a later call tries again with a new proxy.
    if (!proxy->start()) {
        KRVNLog(this, "ERROR: Proxy couldn't start!");
        return false;
    }
    runningProxy() = std::move(proxy);
    return true;
}

void KRVNFacadeDrivers::proxyStop()
{
    std::shared_ptr<KRVNProxyService> proxy;
    {
        std::lock_guard lock(proxyMutex());
        // Moving out leaves the slot null, so a second stop finds nothing to do. stop() then runs
        // outside the lock, and other threads asking for the proxy get null at once instead of
        // waiting for it.
        proxy = std::move(runningProxy());
    }
    if (proxy) {
        proxy->stop();
    }
}

void KRVNFacadeDrivers::proxyCloseAllConnectionsFromHost(const std::string& host)
{
    // Goes through the virtual proxyService(), so drivers that override it have their own proxy
    // closed here. The local reference keeps the proxy alive if it is stopped meanwhile.
    if (const auto proxy = proxyService()) {
        proxy->closeAllConnectionsFromHost(host);
    }
}

std::shared_ptr<KRVNProxyService> KRVNFacadeDrivers::proxyService()
{
    std::lock_guard lock(proxyMutex());
    return runningProxy();
}

void KRVNFacadeDrivers::chromecastSetAppID(const std::string& appID)
{
    // The id is logged but not kept, so drivers installed later must be given it again.
    KRVNLog(this, "WARNING: no Cast controller to take the receiver application id {}", appID);
}

void KRVNFacadeDrivers::chromecastScanChromecastDevices()
{
    KRVNLog(this, "WARNING: no Cast controller: Cast devices are not looked for");
}

void KRVNFacadeDrivers::chromecastPause()
{
    KRVNLog(this, "WARNING: no Cast controller to pause playback");
}

void KRVNFacadeDrivers::chromecastSeekToPosition(double seconds)
{
    // Rounded for the log only: 12.34 is written as 12.3 s.
    KRVNLog(this, "WARNING: no Cast controller to seek to {:.1f} s", seconds);
}

void KRVNFacadeDrivers::chromecastDisconnect(const Device& device)
{
    KRVNLog(this, "WARNING: no Cast controller to disconnect {}", nameOf(device));
}

void KRVNFacadeDrivers::chromecastStop()
{
    KRVNLog(this, "WARNING: no Cast controller to stop playback");
}

bool KRVNFacadeDrivers::fireTVPlayMedia(const std::string& url, const std::string& contentType,
                                        const Device& onDevice)
{
    (void)contentType;
    KRVNLog(this, "ERROR: no Fire TV registry to play {} on {}", url, nameOf(onDevice));
    // False tells the caller that nothing took the stream, so it must not wait for playback to
    // begin.
    return false;
}

void KRVNFacadeDrivers::oonOnlyInstance()
{
    KRVNLog(this, "WARNING: no relay registry: the relay is not connected");
}

void KRVNFacadeDrivers::oonConnectToDeviceWithSessionID(const std::string& sessionID)
{
    (void)sessionID;
    // The session id is left out of the log and is not kept for a later registry.
    KRVNLog(this, "WARNING: no relay registry to join a relay session");
}

bool KRVNFacadeDrivers::oonPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice)
{
    (void)contentType;
    KRVNLog(this, "ERROR: no relay registry to play {} on {}", url, nameOf(onDevice));
    return false;
}

void KRVNFacadeDrivers::oonStopMediaOnDevice(const Device& device)
{
    KRVNLog(this, "WARNING: no relay registry to stop playback on {}", nameOf(device));
}

void KRVNFacadeDrivers::rokuSetRokuChannelID(const std::string& channelID)
{
    KRVNLog(this, "WARNING: no Roku registry to take the channel id {}", channelID);
}

void KRVNFacadeDrivers::rokuPauseMediaOnDevice(const Device& device)
{
    KRVNLog(this, "RKF : Cannot find specified Roku device to PAUSE ({})", nameOf(device));
}

void KRVNFacadeDrivers::rokuSeekMedia(uint64_t seconds, const Device& onDevice)
{
    KRVNLog(this, "RKF : Cannot find specified Roku device to SEEK to {} ({})", seconds, nameOf(onDevice));
}

void KRVNFacadeDrivers::rokuInstallPlayerOnDevice(const Device& device)
{
    KRVNLog(this, "RKF : Cannot find specified Roku device to install the channel on ({})", nameOf(device));
}

void KRVNFacadeDrivers::rokuStopMediaOnDevice(const Device& device)
{
    KRVNLog(this, "RKF : Cannot find specified Roku device to STOP ({})", nameOf(device));
}

bool KRVNFacadeDrivers::rokuPlayMedia(const std::string& url, const std::string&, const Device& onDevice)
{
    KRVNLog(this, "RKF : Cannot find specified Roku device to play {} on ({})", url, nameOf(onDevice));
    return false;
}

void KRVNFacadeDrivers::samsungOnlyInstance()
{
    KRVNLog(this, "WARNING: no Samsung registry in this build");
}

void KRVNFacadeDrivers::samsungPauseMediaOnDevice(const Device& device)
{
    KRVNLog(this, "WARNING: no Samsung registry to pause {}", nameOf(device));
}

void KRVNFacadeDrivers::samsungSeekMedia(uint64_t seconds, const Device& onDevice)
{
    // The text names the device before the position, the reverse of the parameter order.
    KRVNLog(this, "WARNING: no Samsung registry to seek {} to {}", nameOf(onDevice), seconds);
}

void KRVNFacadeDrivers::samsungInstallSamsungAppOnDevice(const Device& device)
{
    KRVNLog(this, "WARNING: no Samsung registry to install the receiver on {}", nameOf(device));
}

void KRVNFacadeDrivers::samsungStopMediaOnDevice(const Device& device)
{
    KRVNLog(this, "WARNING: no Samsung registry to stop {}", nameOf(device));
}

void KRVNFacadeDrivers::lgStartConnectSDKSearch()
{
    KRVNLog(this, "WARNING: no LG registry: LG televisions are not looked for");
}

void KRVNFacadeDrivers::lgPauseMediaOnDevice(const Device& device)
{
    KRVNLog(this, "WARNING: no LG registry to pause {}", nameOf(device));
}

void KRVNFacadeDrivers::lgSeekMedia(uint64_t seconds, const Device& onDevice)
{
    KRVNLog(this, "WARNING: no LG registry to seek {} to {}", nameOf(onDevice), seconds);
}

void KRVNFacadeDrivers::lgStopMediaOnDevice(const Device& device)
{
    KRVNLog(this, "WARNING: no LG registry to stop {}", nameOf(device));
}
