/*
 * Hands out and swaps the process-wide registries object under a mutex, and supplies the answers
 * the base class gives. The switch questions go through the virtual features(), so a subclass that
 * overrides that one method controls them all. Support and workaround checks go to the default
 * capabilities manager, while the calls that add devices only log that nothing is listed.
 */
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"

#include "KRVNModel/KRVNRendererCapabilitiesManager.h"
#include "KRVNModel/KRVNRendererWorkarounds.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include <mutex>

namespace {

std::mutex& registriesMutex()
{
    // Created on first use, so a call made during the static initialisation of another file finds
    // it ready.
    static std::mutex mutex;
    return mutex;
}

// Returns the slot itself and not a copy, so a caller must hold registriesMutex() for as long as
// it uses the reference.
std::shared_ptr<KRVNDriverRegistries>& installed()
{
    static auto* const registries = new std::shared_ptr<KRVNDriverRegistries>(std::make_shared<KRVNDriverRegistries>()); // never released
    return *registries;
}

std::string describe(const KRVNDriverRegistries::Device& device)
{
    return device ? device->description() : std::string("(no device)");
}

} // namespace

std::shared_ptr<KRVNDriverRegistries> KRVNDriverRegistries::current()
{
    std::lock_guard lock(registriesMutex());
    // The shared_ptr is copied while the lock is held, so the caller's object stays alive even if
    // install() replaces it right after.
    return installed();
}

void KRVNDriverRegistries::install(std::shared_ptr<KRVNDriverRegistries> registries)
{
    std::lock_guard lock(registriesMutex());
    installed() = registries ? std::move(registries) : std::make_shared<KRVNDriverRegistries>();
}

bool KRVNDriverRegistries::rokuSupport() const
{
    // The result is kept in a local so that the object tested for null is the one asked. The other
    // switch checks follow the same pattern.
    const auto switches = features();
    return switches && switches->ROKU_SUPPORT();
}

bool KRVNDriverRegistries::fireTVSupport() const
{
    const auto switches = features();
    return switches && switches->FIRETV_SUPPORT();
}

bool KRVNDriverRegistries::samsungNativeSupport() const
{
    const auto switches = features();
    return switches && switches->SAMSUNGNATIVE_SUPPORT();
}

bool KRVNDriverRegistries::lgNativeSupport() const
{
    const auto switches = features();
    return switches && switches->LGNATIVE_SUPPORT();
}

bool KRVNDriverRegistries::oonSupport() const
{
    const auto switches = features();
    return switches && switches->OON_SUPPORT();
}

bool KRVNDriverRegistries::chromecastSupport() const
{
    const auto switches = features();
    return switches && switches->CHROMECAST_SUPPORT();
}

bool KRVNDriverRegistries::isMediaRendererSupported(const Device& device)
{
    // Resolves the device's alias from the capabilities list on the way.
    return device && KRVNRendererCapabilitiesManager::defaultManager().isMediaRendererSupported(*device);
}

bool KRVNDriverRegistries::isWorkaroundEnabled(const Device& device, const std::string& name)
{
    // A null device has no workarounds, and neither has one for which the manager returns no
    // record; both give false.
    if (!device) {
        return false;
    }
    const auto workarounds = KRVNRendererCapabilitiesManager::defaultManager().getWorkaroundsForDevice(*device);
    return workarounds && workarounds->isWorkaroundEnabled(name);
}

void KRVNDriverRegistries::logRemoteEvent(const std::string& message, const std::string& eventType)
{
    // Without a remote event log the line goes to the program's log only.
    (void)eventType;
    KRVNLog(nullptr, "{}", message);
}

void KRVNDriverRegistries::fireTVAddFireTVDialDevice(const Device& device)
{
    KRVNLog(this, "WARNING: no Fire TV registry: DIAL device {} is not listed", describe(device));
}

void KRVNDriverRegistries::fireTVAddDeviceFromOON(const Device& device)
{
    KRVNLog(this, "WARNING: no Fire TV registry: relay player {} gets no Fire TV device", describe(device));
}

void KRVNDriverRegistries::lgAddDeviceFromOON(const Device& device)
{
    KRVNLog(this, "WARNING: no LG registry: relay player {} gets no LG device", describe(device));
}

void KRVNDriverRegistries::rokuAddRokuDevice(const Device& device)
{
    KRVNLog(this, "WARNING: no Roku registry: Roku player {} is not listed", describe(device));
}

void KRVNDriverRegistries::dialAddDialDevice(const Device& device)
{
    KRVNLog(this, "WARNING: no DIAL registry: DIAL device {} is not listed", describe(device));
}
