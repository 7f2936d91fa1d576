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

std::shared_ptr<KRVNRendererServices>& installed()
{
    static std::shared_ptr<KRVNRendererServices> services = std::make_shared<KRVNRendererServices>();
    return services;
}

std::string nameOf(const KRVNRendererServices::Device& device)
{
    return device ? device->friendlyName().value_or("(no name)") : "(no device)";
}

} // namespace

std::shared_ptr<KRVNRendererServices> KRVNRendererServices::current()
{
    std::lock_guard lock(servicesMutex());
    return installed();
}

void KRVNRendererServices::install(std::shared_ptr<KRVNRendererServices> services)
{
    std::lock_guard lock(servicesMutex());
    installed() = services ? std::move(services) : std::make_shared<KRVNRendererServices>();
}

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
