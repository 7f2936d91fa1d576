/*
 * Keeps a JSON map from device uuid to location, model and name, and feeds it to the UPnP service.
 * The map is loaded at construction; after that it is read and changed in tasks of the serial
 * queue, which is its only protection. start() brings the service up before it queues the
 * inspections and the search, since the control point refuses both while it is not started.
 * Changes reach the user defaults in stop().
 */
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"

namespace {

void registerKnownDevices(platform::UserDefaults& defaults)
{
    defaults.registerDefaults({{KRVNUPnPServiceWrapper::kKnownDevicesKey, nlohmann::json::object()}});
}

} // namespace

KRVNUPnPServiceWrapper& KRVNUPnPServiceWrapper::sharedUPnPServiceWrapper()
{
    // Allocated and never deleted, so the destructor does not run at exit. The function-local
    // static makes the first call construct it once even when threads race.
    static KRVNUPnPServiceWrapper* instance = new KRVNUPnPServiceWrapper(
        std::make_unique<KRVNUPnPService>(), platform::UserDefaults::standardUserDefaults());
    return *instance;
}

KRVNUPnPServiceWrapper::KRVNUPnPServiceWrapper(std::unique_ptr<KRVNUPnPService> service,
                                               platform::UserDefaults& defaults)
    : service_(std::move(service)), defaults_(defaults), queue_("com.korvanetv.upnpservicewrapper")
{
    registerKnownDevices(defaults_);
    nlohmann::json known = defaults_.objectForKey(kKnownDevicesKey);
    // A stored value that is not a JSON object is replaced by an empty map, so the code below can
    // rely on items().
    rememberedDevices_ = known.is_object() ? known : nlohmann::json::object();
    // The televisions seen before go ahead of strangers' devices in discovery.
    if (const auto ctrlPoint = service_->GetCtrlPoint()) {
        for (const auto& [uuid, entry] : rememberedDevices_.items()) ctrlPoint->PreferDevice(uuid);
    }
}

KRVNUPnPServiceWrapper::~KRVNUPnPServiceWrapper()
{
    // Queued tasks capture this, so the queue has to stop before the members they use go away.
    queue_.stop();
}

void KRVNUPnPServiceWrapper::start()
{
    service_->Start();
    KRVNLog(nullptr, "[UPnPManager] started.");
    queue_.async([this] {
        inspectRememberedDevices();
        searchForRenderers();
    });
}

void KRVNUPnPServiceWrapper::stop()
{
    service_->Stop();
    // The copy is taken through the queue, so devices remembered by tasks queued earlier are in
    // what is saved.
    defaults_.setObject(kKnownDevicesKey, rememberedDevices());
    KRVNLog(nullptr, "[UPnPManager] stopped.");
}

void KRVNUPnPServiceWrapper::lookForKnownDevices()
{
    queue_.async([this] { inspectRememberedDevices(); });
}

void KRVNUPnPServiceWrapper::inspectRememberedDevices()
{
    for (const auto& [uuid, entry] : rememberedDevices_.items()) {
        if (!entry.is_object()) continue;
        // An entry without a location gives an empty string, which InspectKnownDevice turns down.
        const std::string location = entry.value("Location", "");
        KRVNLog(nullptr, "[UPnPManager] known device {} model \"{}\" name \"{}\" at {}", uuid,
                entry.value("ModelName", ""), entry.value("FriendlyName", ""), location);
        service_->InspectKnownDevice(location, uuid);
    }
}

void KRVNUPnPServiceWrapper::searchForRenderers()
{
    KRVNLog(nullptr, "[UPnPManager] searching for Media Renderers...");
    service_->SearchForMediaRenderers();
}

void KRVNUPnPServiceWrapper::stopLookingForRenderers()
{
    service_->StopFurtherSearches();
    KRVNLog(nullptr, "[UPnPManager] stopped further m-search requests");
}

void KRVNUPnPServiceWrapper::inspectDeviceFromPortScannerWithUUID(const std::string& uuid, const std::string& url)
{
    KRVNLog(nullptr, "INSPECTING DEVICE WITH UUID {} on {} IN USW", uuid, url);
    service_->InspectKnownDevice(url, uuid);
}

void KRVNUPnPServiceWrapper::rememberUPnPDeviceWithUUID(const std::optional<std::string>& uuid,
                                                        const std::optional<std::string>& location,
                                                        const std::optional<std::string>& modelName,
                                                        const std::optional<std::string>& friendlyName)
{
    if (!uuid) return;
    if (const auto ctrlPoint = service_->GetCtrlPoint()) ctrlPoint->PreferDevice(*uuid);
    // The entry holds the leading values that were given: those after a missing one are left out.
    nlohmann::json entry = nlohmann::json::object();
    if (location) {
        entry["Location"] = *location;
        if (modelName) {
            entry["ModelName"] = *modelName;
            if (friendlyName) entry["FriendlyName"] = *friendlyName;
        }
    }
    // The new entry replaces the old one whole: remembering a device with a location alone drops
    // the names stored before.
    queue_.async([this, key = *uuid, entry = std::move(entry)] { rememberedDevices_[key] = entry; });
}

nlohmann::json KRVNUPnPServiceWrapper::rememberedDevices()
{
    nlohmann::json copy = nlohmann::json::object();
    queue_.sync([&] { copy = rememberedDevices_; });
    return copy;
}

void KRVNUPnPServiceWrapper::drainQueue()
{
    queue_.sync([] {});
}
