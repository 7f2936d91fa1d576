/*
 * Holds the process-wide services object and gives the base class its fallback answers for the
 * case that nothing else is installed. current() and install() share one slot under a mutex, and
 * the slot is filled with a base object from its first use. The fallbacks defined here only log:
 * stops then return normally, while play calls answer false and the server URL and proxy context
 * come back as none.
 */
#include "KRVNDLNA/renderer/KRVNRendererServices.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include <mutex>

namespace {

std::mutex& servicesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<KRVNRendererServices>& installedServices()
{
    // The pointer is allocated and never deleted, so threads still running during static
    // destruction can go on calling current().
    static auto* const services = new std::shared_ptr<KRVNRendererServices>(std::make_shared<KRVNRendererServices>()); // never released
    return *services;
}

// For log lines only: a null device and a device without a friendly name get different
// placeholders, so the two can be told apart.
std::string nameOf(const KRVNRendererServices::Device& device)
{
    return device ? device->friendlyName().value_or("(no name)") : "(no device)";
}

} // namespace

std::shared_ptr<KRVNRendererServices> KRVNRendererServices::current()
{
    std::lock_guard lock(servicesMutex());
    // The copy keeps the services alive for the caller even when install() replaces them during
    // the call.
    return installedServices();
}

void KRVNRendererServices::install(std::shared_ptr<KRVNRendererServices> services)
{
    std::lock_guard lock(servicesMutex());
    // Null is replaced by a fresh base object, which keeps the slot from ever being null and
    // spares the callers of current() a check. The previous object may be destroyed under the
    // mutex, so its destructor must not come back to current() or install().
    installedServices() = services ? std::move(services) : std::make_shared<KRVNRendererServices>();
}

// The stop methods return nothing, so a caller cannot tell this fallback from a driver that did
// stop the television; the warning in the log is the only trace.
void KRVNRendererServices::chromecastStop()
{
    KRVNLog(this, "WARNING: no Cast controller to stop playback");
}

void KRVNRendererServices::rokuStopMediaOnDevice(const Device& device)
{
    KRVNLog(this, "WARNING: no Roku driver to stop playback on {}", nameOf(device));
}

void KRVNRendererServices::lgStopMediaOnDevice(const Device& device)
{
    KRVNLog(this, "WARNING: no LG driver to stop playback on {}", nameOf(device));
}

void KRVNRendererServices::samsungStopMediaOnDevice(const Device& device)
{
    KRVNLog(this, "WARNING: no Samsung driver to stop playback on {}", nameOf(device));
}

void KRVNRendererServices::oonStopMediaOnDevice(const Device& device)
{
    KRVNLog(this, "WARNING: no relay driver to stop playback on {}", nameOf(device));
}

std::optional<std::string> KRVNRendererServices::httpServerURL() const
{
    KRVNLog(this, "ERROR: no local HTTP server is known; the television cannot be given a stream URL");
    // None rather than an empty string, so that a caller has to handle the missing server before
    // it builds a stream URL.
    return std::nullopt;
}

std::optional<KRVNRendererServices::ProxiedItem> KRVNRendererServices::createProxyContextForMediaItem(
    const std::shared_ptr<KRVNMediaItem>& item, const Device& requestingRendererDevice)
{
    (void)item;
    KRVNLog(this, "ERROR: no media proxy is running; the item cannot be proxied for {}", nameOf(requestingRendererDevice));
    return std::nullopt;
}

void KRVNRendererServices::closeAllProxyConnections()
{
    KRVNLog(this, "WARNING: no media proxy whose connections could be closed");
}

// The title and the options are left unnamed because the refusal does not use them. The play
// methods below do the same with the content type. An override must return true once its driver
// has taken the URL, as false means that nothing will play.
bool KRVNRendererServices::chromecastPlayOnDevice(const Device& device, const std::string& url, const std::string&,
                                                  const std::shared_ptr<KRVNPlaybackOptions>&)
{
    KRVNLog(this, "ERROR: no Cast controller to play {} on {}", url, nameOf(device));
    return false;
}

bool KRVNRendererServices::lgPlayMedia(const std::string& url, const std::string&, const Device& onDevice)
{
    KRVNLog(this, "ERROR: no LG driver to play {} on {}", url, nameOf(onDevice));
    return false;
}

bool KRVNRendererServices::fireTVPlayMedia(const std::string& url, const std::string&, const Device& onDevice)
{
    KRVNLog(this, "ERROR: no Fire TV driver to play {} on {}", url, nameOf(onDevice));
    return false;
}

bool KRVNRendererServices::oonPlayMedia(const std::string& url, const std::string&, const Device& onDevice)
{
    KRVNLog(this, "ERROR: no relay driver to play {} on {}", url, nameOf(onDevice));
    return false;
}

bool KRVNRendererServices::rokuPlayMedia(const std::string& url, const std::string&, const Device& onDevice)
{
    KRVNLog(this, "ERROR: no Roku driver to play {} on {}", url, nameOf(onDevice));
    return false;
}

bool KRVNRendererServices::samsungPlayMedia(const std::string& url, const std::string&, const Device& onDevice)
{
    KRVNLog(this, "ERROR: no Samsung driver to play {} on {}", url, nameOf(onDevice));
    return false;
}
