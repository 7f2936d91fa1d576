/*
 * Swaps renderers for Samsung devices and keeps a registry of those devices. A renderer enters
 * through FindNativePlayerOnDevice(), which checks it against the support list, wraps it and
 * records the wrapper in devices_; play, pause and seek later find that wrapper by uuid.
 * WSDeviceDidBecomeActive() puts a device into the renderer list, while WSDeviceRemoved() and
 * resetDeviceList() take devices out of both lists. The support list arrives asynchronously, and
 * until then no Tizen renderer counts as supported, so its arrival triggers a second offer. mutex_
 * is released before any step that waits for the main thread.
 */
#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGWSFinder.h"

#include "platform/AsciiText.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverMainThread.h"
#include "KRVNDLNA/receivers/samsung-lg/ReceiverSupportList.h"
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNModel/FeatureProtocol.h"

#include <algorithm>
#include <cctype>

namespace {

// The search ignores case by raising the text first: "Tizen-x" becomes "TIZEN-X" and matches. An
// absent capability counts as not Tizen.
bool isTizen(const std::optional<std::string>& productCap)
{
    return productCap && platform::AsciiText::uppercased(*productCap).find("TIZEN") != std::string::npos;
}

std::mutex& instanceMutex()
{
    static std::mutex mutex;
    return mutex;
}

SAMSUNGWSFinder::Options& instanceOptions()
{
    static SAMSUNGWSFinder::Options options;
    return options;
}

} // namespace

// The lock is held through create(), so two first callers cannot build two registries. The mutex
// is not recursive: nothing that create() runs on this thread may call back into this function or
// the two option functions.
std::shared_ptr<SAMSUNGWSFinder> SAMSUNGWSFinder::onlyInstance()
{
    std::lock_guard lock(instanceMutex());
    // Never released: devices and HTTP completions may outlive every other holder.
    static std::shared_ptr<SAMSUNGWSFinder>* instance = nullptr;
    if (!instance) instance = new std::shared_ptr<SAMSUNGWSFinder>(create(instanceOptions()));
    return *instance;
}

// Takes effect only before the first onlyInstance() call, because the registry copies the options
// when it is created. Later changes show up in onlyInstanceOptions() but not in the existing
// registry.
void SAMSUNGWSFinder::setOnlyInstanceOptions(Options options)
{
    std::lock_guard lock(instanceMutex());
    instanceOptions() = std::move(options);
}

SAMSUNGWSFinder::Options SAMSUNGWSFinder::onlyInstanceOptions()
{
    std::lock_guard lock(instanceMutex());
    return instanceOptions();
}

std::shared_ptr<SAMSUNGWSFinder> SAMSUNGWSFinder::create(Options options)
{
    auto finder = std::shared_ptr<SAMSUNGWSFinder>(new SAMSUNGWSFinder(std::move(options)));
    // The download needs weak_from_this(), which yields an empty pointer until a shared_ptr owns
    // the object. It therefore starts here and not in the constructor.
    if (finder->options_.downloadSupportList) finder->downloadSamsungNativeAppSupportFile();
    return finder;
}

SAMSUNGWSFinder::SAMSUNGWSFinder(Options options) : options_(std::move(options)) {}

// --- Devices ---

SAMSUNGWSFinder::Device SAMSUNGWSFinder::FindNativePlayerOnDevice(const Device& device)
{
    if (!device) return device;
    if (std::dynamic_pointer_cast<OONDevice>(device)) {
        // A television seen through the relay: a Samsung device of its own, listed once its
        // receiver is found; the relay device itself is listed as it is.
        const auto samsung = SAMSUNGWSDevice::initWithDevice(device, weak_from_this(), options_.devices);
        // The suffix must be set before WSDeviceDetected(), which drops any held device with an
        // equal uuid. With own uuid "A" the relay's device becomes "A_oon" and can stand beside a
        // directly found "A".
        samsung->setUuid(samsung->ownUuid() + SAMSUNGWSDevice::kRelaySuffix);
        samsung->setDLNAuuid(device->uuid().value_or("") + SAMSUNGWSDevice::kRelaySuffix);
        WSDeviceDetected(samsung, false);
        samsung->checkReceiverAppInstalledOrNot();
        return device;
    }
    // A Samsung device comes back unchanged, so offering one again does not wrap it twice. A
    // renderer without product capabilities cannot be judged and stays as it is.
    if (std::dynamic_pointer_cast<SAMSUNGWSDevice>(device) || !device->productCap()) return device;
    const auto productCap = device->productCap();
    // While the support list is absent isSupported() answers false, so a Tizen renderer is
    // returned as itself here and gets its next chance in reofferTizenRenderers().
    if (!isTizen(productCap) || !isSupported(*productCap)) return device;
    const auto samsung = SAMSUNGWSDevice::initWithDevice(device, weak_from_this(), options_.devices);
    // The wrapper takes the renderer's place, so it has to carry over whether that renderer is the
    // current one.
    samsung->setIsCurrentDevice(device->isCurrentDevice());
    WSDeviceDetected(samsung, false);
    // The function is tested first because calling an empty std::function throws.
    if (options_.isExtension && options_.isExtension()) samsung->checkReceiverAppInstalledOrNot();
    return samsung;
}

std::shared_ptr<SAMSUNGWSDevice> SAMSUNGWSFinder::deviceWithDLNAUUID(const std::string& uuid) const
{
    std::lock_guard lock(mutex_);
    for (const auto& device : devices_)
        if (device->DLNAuuid() == uuid) return device;
    return nullptr;
}

// Searches from the back, where WSDeviceDetected() appends, so the most recently detected match
// wins. An empty result means the uuid is not registered.
std::shared_ptr<SAMSUNGWSDevice> SAMSUNGWSFinder::deviceWithUUID(const std::string& uuid) const
{
    std::lock_guard lock(mutex_);
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it)
        if ((*it)->uuid() == uuid) return *it;
    return nullptr;
}

// Hosts, unlike uuids, are not kept unique in devices_: a television may be held both directly and
// through the relay. The one detected last is returned.
std::shared_ptr<SAMSUNGWSDevice> SAMSUNGWSFinder::deviceWithHost(const std::string& host) const
{
    std::lock_guard lock(mutex_);
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it)
        if ((*it)->host() == host) return *it;
    return nullptr;
}

// Hands out a copy of the list, so callers can iterate without the lock while devices come and go.
std::vector<std::shared_ptr<SAMSUNGWSDevice>> SAMSUNGWSFinder::WSDevices() const
{
    std::lock_guard lock(mutex_);
    return devices_;
}

// Registers the device at the end of the list, replacing an equal uuid: with A(u1), B(u2) held,
// detecting C(u1) leaves B, C. The renderer list is not touched here.
void SAMSUNGWSFinder::WSDeviceDetected(const std::shared_ptr<SAMSUNGWSDevice>& device, bool isActive)
{
    (void)isActive;
    if (!device) return;
    KRVNLog(this, "WSDeviceDetected wsDevice : {}", KRVNRendererDevice::nullToString(device->friendlyName()));
    const auto uuid = device->uuid();
    std::lock_guard lock(mutex_);
    std::erase(devices_, device);
    // At most one device per uuid: the newer one stays.
    std::erase_if(devices_, [&](const auto& held) { return held->uuid() == uuid; });
    devices_.push_back(device);
}

// Blocks until the main thread has done the removal. Never call it with mutex_ held: if the main
// thread were waiting for that mutex, neither side could go on.
void SAMSUNGWSFinder::removeFromRendererList(const std::string& uuid)
{
    ReceiverMainThread::runAndWait(
        [uuid] {
            if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) wrapper->removeDeviceWithUUID(uuid);
        },
        "SAMSUNGWSFinder removeDeviceWithUUID");
}

void SAMSUNGWSFinder::WSDeviceRemoved(const Device& device)
{
    const auto samsung = std::dynamic_pointer_cast<SAMSUNGWSDevice>(device);
    if (!samsung) return;
    KRVNLog(this, "WSDeviceRemoved wsDevice : {}", KRVNRendererDevice::nullToString(samsung->friendlyName()));
    {
        std::lock_guard lock(mutex_);
        std::erase(devices_, samsung);
    }
    if (const auto uuid = samsung->uuid()) removeFromRendererList(*uuid);
}

// The active flag is raised before the listing is posted, so a repeated call for an active device
// returns early and does not post again. The posted task owns a reference, which keeps the device
// alive until it has run.
void SAMSUNGWSFinder::WSDeviceDidBecomeActive(const std::shared_ptr<SAMSUNGWSDevice>& device)
{
    if (!device || device->isActiveWSDevice()) return;
    KRVNLog(this, "WSDeviceDidBecomeActive wsDevice : {}", KRVNRendererDevice::nullToString(device->friendlyName()));
    device->setIsActiveWSDevice(true);
    ReceiverMainThread::post([device] {
        if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) wrapper->addMediaRenderer(device);
    });
}

// The uuids are gathered under the lock and the renderers removed after it, one blocking call
// each. Devices without a uuid, or with an empty one, are only dropped from devices_, as the
// renderer list is addressed by uuid.
void SAMSUNGWSFinder::resetDeviceList()
{
    std::vector<std::string> uuids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& device : devices_)
            if (const auto uuid = device->uuid(); uuid && !uuid->empty()) uuids.push_back(*uuid);
        devices_.clear();
    }
    for (const auto& uuid : uuids) removeFromRendererList(uuid);
}

// --- Commands ---

void SAMSUNGWSFinder::playMedia(const std::string& url, const std::string& contentType, const Device& onDevice)
{
    // The lookup goes by uuid, so the caller may pass any renderer object that carries the uuid of
    // a registered device. A null renderer or an unknown uuid ends in the log message below.
    const auto device = onDevice ? deviceWithUUID(onDevice->uuid().value_or("")) : nullptr;
    if (!device) {
        KRVNLog(this, "WSF : Cannot find specified WS device");
        return;
    }
    device->playMedia(url, contentType);
}

void SAMSUNGWSFinder::pauseMediaOnDevice(const Device& onDevice)
{
    const auto device = onDevice ? deviceWithUUID(onDevice->uuid().value_or("")) : nullptr;
    if (!device) {
        KRVNLog(this, "WSF : Cannot find specified WS device to PAUSE");
        return;
    }
    device->pauseMedia();
}

void SAMSUNGWSFinder::seekMedia(uint64_t seconds, const Device& onDevice)
{
    const auto device = onDevice ? deviceWithUUID(onDevice->uuid().value_or("")) : nullptr;
    if (!device) {
        KRVNLog(this, "WSF : Cannot find specified WS device to SEEK");
        return;
    }
    device->seekMedia(seconds);
}

// Unlike play, pause and seek, this acts on the object passed in and does not consult devices_, so
// it also reaches a Samsung device that has already left the registry.
void SAMSUNGWSFinder::stopMediaOnDevice(const Device& device)
{
    const auto samsung = std::dynamic_pointer_cast<SAMSUNGWSDevice>(device);
    if (!samsung) {
        KRVNLog(this, "WSF : Cannot find specified WS device to STOP");
        return;
    }
    samsung->stopMedia();
}

void SAMSUNGWSFinder::installSamsungAppOnDevice(const std::string& host)
{
    KRVNLog(this, "installSamsungAppOnDevice : device host : {}", host);
    const auto device = deviceWithHost(host);
    if (!device) {
        KRVNLog(this, "installSamsungAppOnDevice : Cannot find specified Samsung WS device to install player app");
        return;
    }
    device->checkDeviceStateAfterInstallCommand();
}

// --- Support list ---

std::optional<nlohmann::json> SAMSUNGWSFinder::samsungNativeAppSupportList() const
{
    std::lock_guard lock(mutex_);
    return supportList_;
}

void SAMSUNGWSFinder::setSamsungNativeAppSupportList(std::optional<nlohmann::json> list)
{
    std::lock_guard lock(mutex_);
    supportList_ = std::move(list);
}

// Only the capabilities are upper-cased, so codes in the list must be in upper case to match:
// "ABC" is found in "x-abc-1", "abc" is not. Empty strings are skipped because find("") succeeds
// on every text, and entries that are not strings are ignored.
bool SAMSUNGWSFinder::isSupported(const std::string& productCap) const
{
    // Works on a copy, so the scan runs without the lock and a new list may be set meanwhile.
    const auto list = samsungNativeAppSupportList();
    if (!list) return false;
    const std::string cap = platform::AsciiText::uppercased(productCap);
    for (const auto& entry : *list) {
        if (entry.is_string() && !entry.get<std::string>().empty() &&
            cap.find(entry.get<std::string>()) != std::string::npos)
            return true;
    }
    return false;
}

void SAMSUNGWSFinder::downloadSamsungNativeAppSupportFile(std::function<void()> done)
{
    auto storage = options_.storage;
    if (const auto features = KRVNDriverRegistries::current()->features())
        storage.sibling = storage.sibling || features->isPLENVORA().value_or(false);
    const char* object = storage.sibling ? kSiblingSupportListObject : kSupportListObject;
    KRVNLog(this, "samsungSupportedYearListURL: {}", KRVNMakerStorage(storage).urlForObject(object));
    // A weak pointer keeps a pending download from prolonging the finder's life; a list that
    // arrives after its end is discarded.
    std::weak_ptr<SAMSUNGWSFinder> weak = weak_from_this();
    ReceiverSupportList::fetch(
        storage, object, {"Samsung Native app", "downloadSamsungNativeAppSupportFile", "supportedYear"},
        [weak](nlohmann::json list) {
            const auto self = weak.lock();
            if (!self) return;
            // The list must be stored before the renderers are offered again, since that offer
            // ends in isSupported().
            self->setSamsungNativeAppSupportList(std::move(list));
            self->reofferTizenRenderers();
        },
        std::move(done));
}

void SAMSUNGWSFinder::reofferTizenRenderers()
{
    // Tizen renderers listed before the list arrived stood for themselves: offered again,
    // the supported ones become Samsung devices.
    ReceiverMainThread::post([] {
        const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper();
        if (!wrapper) return;
        for (const auto& renderer : wrapper->rendererDevices()) {
            // Samsung devices need no second offer, and a relay device offered again would produce
            // another Samsung device for the same television.
            if (!std::dynamic_pointer_cast<SAMSUNGWSDevice>(renderer) && !std::dynamic_pointer_cast<OONDevice>(renderer) &&
                isTizen(renderer->productCap()))
                wrapper->addMediaRenderer(renderer);
        }
    });
}
