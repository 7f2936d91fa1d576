/*
 * Keeps one entry per LG webOS television, whether the local search or the relay found it, and
 * joins it with the DLNA renderer at the same address so that the renderer list need not show
 * both. A device that reports itself active is re-offered to that list at once, or only after
 * playback stops if its television is the one rendering. Playback requests are passed on to the
 * matching device. mutex_ guards the shared state and is released before the renderer list is
 * touched, because the main thread also takes it in callbacks such as
 * isVersionAvailableForNativeApp().
 */
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSFinder.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverMainThread.h"
#include "KRVNDLNA/receivers/samsung-lg/ReceiverSupportList.h"
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNModel/FeatureProtocol.h"

#include <cstdlib>

namespace {

// Reads a release given as a number or as text. Text counts by its leading number, so "4.5 beta"
// gives 4.5, while text that does not start with a number, or is empty, gives none.
std::optional<double> releaseOf(const nlohmann::json& entry)
{
    if (entry.is_number()) return entry.get<double>();
    if (!entry.is_string()) return std::nullopt;
    const std::string text = entry.get<std::string>();
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return std::nullopt;
    return value;
}

} // namespace

std::shared_ptr<LGTVWSFinder> LGTVWSFinder::onlyInstance()
{
    // The pointer itself lives on the heap, so no destructor runs at process exit while other
    // threads may still use the finder.
    static auto* const instance = new std::shared_ptr<LGTVWSFinder>(create(Options{})); // never released
    return *instance;
}

// The download starts here and not in the constructor because it needs weak_from_this(), which is
// empty until a shared_ptr owns the object.
std::shared_ptr<LGTVWSFinder> LGTVWSFinder::create(Options options)
{
    auto finder = std::shared_ptr<LGTVWSFinder>(new LGTVWSFinder(std::move(options)));
    if (finder->options_.downloadSupportList) finder->downloadLGNativeAppSupportFile();
    return finder;
}

LGTVWSFinder::LGTVWSFinder(Options options) : options_(std::move(options)) {}

LGTVWSFinder::~LGTVWSFinder()
{
    if (discoveryManager_) discoveryManager_->stopDiscovery();
}

// Starts a fresh search, also when one is running. The delegate is set before the start so that
// the first services found already reach the finder.
void LGTVWSFinder::startConnectSDKSearch()
{
    KRVNLog(this, "LGTVWSF : startConnectSDKSearch");
    auto provider = SSDPDiscoveryProvider::init(options_.discovery);
    provider->setDelegate(weak_from_this());
    std::shared_ptr<SSDPDiscoveryProvider> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(discoveryManager_, provider);
    }
    // The replaced provider is stopped outside the lock and before the new one starts.
    if (previous) previous->stopDiscovery();
    provider->startDiscovery();
}

std::shared_ptr<SSDPDiscoveryProvider> LGTVWSFinder::discoveryManager() const
{
    std::lock_guard lock(mutex_);
    return discoveryManager_;
}

// Searches from the newest entry back, so the device added last wins if two share a host.
std::shared_ptr<LGTVWSDevice> LGTVWSFinder::deviceWithHost(const std::string& host) const
{
    std::lock_guard lock(mutex_);
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it)
        if ((*it)->host() == host) return *it;
    return nullptr;
}

std::vector<std::shared_ptr<LGTVWSDevice>> LGTVWSFinder::LGTVWSDevices() const
{
    std::lock_guard lock(mutex_);
    return devices_;
}

// The captured copy keeps the device alive until the main thread runs the offer. With wait set,
// the call returns only after the main-thread task has been handed to runAndWait(), which callers
// use when the next step depends on it.
void LGTVWSFinder::offerToRendererList(const std::shared_ptr<LGTVWSDevice>& device, bool wait)
{
    const auto offer = [device] {
        if (auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) wrapper->addMediaRenderer(device);
    };
    if (wait) {
        ReceiverMainThread::runAndWait(offer, "LGTVWSFinder addMediaRenderer");
    } else {
        ReceiverMainThread::post(offer);
    }
}

void LGTVWSFinder::removeFromRendererList(const std::string& uuid, bool wait)
{
    const auto remove = [uuid] {
        if (auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) wrapper->removeDeviceWithUUID(uuid);
    };
    if (wait) {
        ReceiverMainThread::runAndWait(remove, "LGTVWSFinder removeDeviceWithUUID");
    } else {
        ReceiverMainThread::post(remove);
    }
}

// A television already found locally is left as it is, while one known only through the relay is
// replaced by a new local device.
void LGTVWSFinder::didFindWebOSService(const ServiceDescription& service)
{
    KRVNLog(this, "LGTVWSFinder didFindWebOSService with address {}", service.address);
    if (service.address.empty()) return;
    std::shared_ptr<LGTVWSDevice> relayFound;
    {
        std::lock_guard lock(mutex_);
        for (const auto& device : devices_) {
            if (device->host() != service.address) continue;
            if (!device->oonDevice()) {
                KRVNLog(this, "Already have a matching device");
                return;
            }
            relayFound = device;
        }
        if (relayFound) std::erase(devices_, relayFound);
    }
    if (relayFound) {
        KRVNLog(this, "has a matching OON device");
        // The relay entry leaves the list before the local device for the same television is
        // created.
        if (const auto uuid = relayFound->uuid()) removeFromRendererList(*uuid, true);
    }
    auto device = LGTVWSDevice::initWithService(service, weak_from_this(), options_.devices);
    if (!device) return;
    {
        std::lock_guard lock(mutex_);
        devices_.push_back(device);
    }
    KRVNLog(this, "device added to LGTVWSDevices");
    auto wrapper = KRVNMediaControllerWrapper::defaultWrapper();
    const Device renderer = wrapper ? wrapper->rendererDeviceWithHost(service.address) : nullptr;
    // Only a plain DLNA renderer is merged; a renderer that is already an LGTVWSDevice has nothing
    // to take over. The new device inherits its uuid, current-device flag and model description,
    // so a selected television stays selected.
    if (renderer && !std::dynamic_pointer_cast<LGTVWSDevice>(renderer)) {
        KRVNLog(this, "DLNA was discovered first");
        device->setDLNAuuid(renderer->uuid());
        device->setIsCurrentDevice(renderer->isCurrentDevice());
        device->setModelDescription(renderer->modelDescription());
        // Waits for the removal so that the old entry is gone before its replacement is offered.
        if (const auto uuid = renderer->uuid()) removeFromRendererList(*uuid, true);
        offerToRendererList(device, false);
    } else {
        KRVNLog(this, "We found the service before we found the DLNA Device");
    }
}

// Covers the opposite order of discovery: for a DLNA renderer that turns up after the webOS
// service, it returns the webOS device at that host, given the renderer's identity. Null, an
// LGTVWSDevice or an unmatched renderer comes back unchanged.
LGTVWSFinder::Device LGTVWSFinder::FindNativePlayerOnDevice(const Device& renderer)
{
    if (!renderer || std::dynamic_pointer_cast<LGTVWSDevice>(renderer)) return renderer;
    const auto device = deviceWithHost(renderer->host().value_or(""));
    if (!device) return renderer;
    device->setDLNAuuid(renderer->uuid());
    device->setIsCurrentDevice(renderer->isCurrentDevice());
    device->setModelDescription(renderer->modelDescription());
    return device;
}

void LGTVWSFinder::LGTVWSDeviceDidBecomeActive(const std::shared_ptr<LGTVWSDevice>& device)
{
    if (!device) return;
    KRVNLog(this, "LGTVWSDeviceDidBecomeActive address {}", KRVNRendererDevice::nullToString(device->host()));
    // Repeated reports from an active device end here. A deferred device is not yet marked active,
    // so its reports go on to the check below.
    if (device->isActiveLGTVWSDevice()) return;
    {
        std::lock_guard lock(mutex_);
        if (renderingDevice_ && renderingDevice_->host() == device->host()) {
            // The same television plays over DLNA: the device keeps its DLNA face until that
            // playback ends, then turns to the receiver road.
            pendingDevice_ = device;
            return;
        }
    }
    device->setIsActiveLGTVWSDevice(true);
    offerToRendererList(device, false);
}

// Returns null when the host is already held by any device, local or relayed. The new device is
// only returned, not offered to the renderer list here.
std::shared_ptr<LGTVWSDevice> LGTVWSFinder::addDeviceFromOON(LGTVWSDevice::RelayPeer relay)
{
    if (!relay.device) return nullptr;
    const std::string host = relay.device->host().value_or("");
    KRVNLog(this, "addDeviceFromOON address {}", host);
    // Held across both the check and the insertion, so two reports of one host cannot both add a
    // device.
    std::lock_guard lock(mutex_);
    for (const auto& device : devices_)
        if (device->host() == host) return nullptr;
    KRVNLog(this, "OON device found first");
    auto device = LGTVWSDevice::initWithOONDevice(std::move(relay), weak_from_this(), options_.devices);
    if (device) devices_.push_back(device);
    return device;
}

void LGTVWSFinder::initStarted(const Device& device)
{
    KRVNLog(this, "initStarted");
    std::lock_guard lock(mutex_);
    // The cast gives null for a renderer that is not an LGTVWSDevice, so starting playback
    // elsewhere clears the record.
    renderingDevice_ = std::dynamic_pointer_cast<LGTVWSDevice>(device);
}

// Any stop counts, whichever device it names. The deferred device is taken out under the lock, so
// only one call can activate it.
void LGTVWSFinder::playStopped(const Device& device)
{
    (void)device;
    KRVNLog(this, "playStopped LGTVWSFinder");
    std::shared_ptr<LGTVWSDevice> pending;
    {
        std::lock_guard lock(mutex_);
        renderingDevice_.reset();
        pending = std::move(pendingDevice_);
        pendingDevice_.reset();
    }
    if (!pending) return;
    pending->setIsActiveLGTVWSDevice(true);
    offerToRendererList(pending, true);
}

// Matches by service UUID, not by host. The posted task holds its own reference, as the device has
// already left devices_.
void LGTVWSFinder::didLoseWebOSService(const ServiceDescription& service)
{
    std::shared_ptr<LGTVWSDevice> lost;
    {
        std::lock_guard lock(mutex_);
        for (const auto& device : devices_) {
            if (device->serviceUuid() == service.UUID) {
                lost = device;
                break;
            }
        }
        if (lost) std::erase(devices_, lost);
    }
    if (!lost) return;
    // The device's socket belongs to the main loop.
    ReceiverMainThread::post([lost] { lost->deviceLost(); });
    if (const auto uuid = lost->uuid()) removeFromRendererList(*uuid, false);
}

// Drops every device and searches again. The uuids are collected before the swap empties the list,
// and devices without one are skipped.
void LGTVWSFinder::resetDeviceList()
{
    std::vector<std::string> uuids;
    std::vector<std::shared_ptr<LGTVWSDevice>> dropped;
    {
        std::lock_guard lock(mutex_);
        for (const auto& device : devices_)
            if (const auto uuid = device->uuid(); uuid && !uuid->empty()) uuids.push_back(*uuid);
        dropped.swap(devices_);
    }
    ReceiverMainThread::post([dropped] {
        for (const auto& device : dropped) device->deviceLost();
    });
    // Each removal is waited for, so stale entries are gone before the new search can report the
    // same televisions.
    for (const auto& uuid : uuids) removeFromRendererList(uuid, true);
    startConnectSDKSearch();
}

// Looks the device up by host, so a DLNA renderer object for the same television also reaches its
// webOS device. pauseMedia and seekMedia do likewise.
void LGTVWSFinder::playMedia(const std::string& url, const std::string& contentType, const Device& onDevice)
{
    const auto device = onDevice ? deviceWithHost(onDevice->host().value_or("")) : nullptr;
    if (!device) {
        KRVNLog(this, "LGTVWSF : Cannot find specified LGTVWS device");
        return;
    }
    device->playMedia(url, contentType);
}

// Acts only when the object passed is itself an LGTVWSDevice; other renderers are ignored, with no
// lookup by host.
void LGTVWSFinder::stopMediaOnDevice(const Device& device)
{
    if (auto lg = std::dynamic_pointer_cast<LGTVWSDevice>(device)) lg->stopMedia();
}

void LGTVWSFinder::pauseMediaOnDevice(const Device& onDevice)
{
    const auto device = onDevice ? deviceWithHost(onDevice->host().value_or("")) : nullptr;
    if (!device) {
        KRVNLog(this, "LGTVWSF : Cannot find specified LGTVWS device to PAUSE");
        return;
    }
    device->pauseMedia();
}

void LGTVWSFinder::seekMedia(uint64_t seconds, const Device& onDevice)
{
    const auto device = onDevice ? deviceWithHost(onDevice->host().value_or("")) : nullptr;
    if (!device) {
        KRVNLog(this, "LGTVWSF : Cannot find specified LGTVWS device to SEEK");
        return;
    }
    device->seekMedia(seconds);
}

// Returns a copy, so callers can walk the list without holding the lock.
std::optional<nlohmann::json> LGTVWSFinder::lgNativeAppSupportList() const
{
    std::lock_guard lock(mutex_);
    return supportList_;
}

void LGTVWSFinder::setLGNativeAppSupportList(std::optional<nlohmann::json> list)
{
    std::lock_guard lock(mutex_);
    supportList_ = std::move(list);
}

void LGTVWSFinder::downloadLGNativeAppSupportFile(std::function<void()> done)
{
    // The download does not keep the finder alive; a list that arrives after its destruction is
    // dropped.
    std::weak_ptr<LGTVWSFinder> weak = weak_from_this();
    auto storage = options_.storage;
    // The sibling application keeps its own list under the same name.
    if (const auto features = KRVNDriverRegistries::current()->features())
        storage.sibling = storage.sibling || features->isPLENVORA().value_or(false);
    ReceiverSupportList::fetch(
        storage, kSupportListObject, {"LG Native app", "downloadLGNativeAppSupportFile", "supportedVersion"},
        [weak](nlohmann::json list) {
            if (const auto self = weak.lock()) self->setLGNativeAppSupportList(std::move(list));
        },
        done);
}

// Until a list has arrived every version is accepted; an empty list accepts none. Entries without
// a readable release are skipped.
bool LGTVWSFinder::isVersionAvailableForNativeApp(double version)
{
    const auto list = lgNativeAppSupportList();
    if (!list) return true;
    // Absorbs rounding, so a version read as 4.4999 still matches the entry 4.5.
    const double margin = static_cast<double>(0.001f);
    for (const auto& entry : *list) {
        const auto release = releaseOf(entry);
        // An entry covers just under half a release upwards: 4.0 accepts 4.0 and 4.4 but not 4.5,
        // which needs an entry of its own.
        if (release && *release < version + margin && version < *release + 0.499) return true;
    }
    return false;
}
