/*
 * Keeps one list of Fire TV devices fed by three kinds of sighting: DIAL records, DLNA renderers
 * and relay reports. DIAL and renderer sightings of one box are joined through deviceForSighting,
 * by uuid first and then by address, while relay devices stay entries of their own. The list is
 * guarded by lock_, which is released before waiting for the main thread or starting playback. The
 * renderer list is separate: it is changed on the main thread, and FindNativePlayerOnDevice
 * decides which object it gets for a renderer.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVFinder.h"

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVReceiverFinder.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverMainThread.h"
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/server/WSReceiverRegistry.h"
#include "KRVNDLNA/upnp/UPnPUrl.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNLog.h"
#include "platform/JsonText.h"

#include <algorithm>
#include <array>

namespace {

struct ReceiverFamily {
    const char* modelName; // the renderer's model name, compared exactly
    const char* alias;     // the alias of a renderer that is not merged
    const char* hostID;    // DIAL application name of the family's host application
};

// For example, a renderer with model name "Trimbeck DLNA DMR" is merged when FireTVDialID() is
// kTrimbeckHostID or kRemoteControlHostID; with another ID it only gets the alias kFireTVTR.
constexpr std::array<ReceiverFamily, 5> kFamilies{{
    {"KorvaneTV FireTV DLNA DMR", KRVNReceiverFamily::kFireTVKO, FireTVFinder::kKorvaneTVHostID},
    {"Plenvora FireTV DLNA DMR", KRVNReceiverFamily::kFireTVPL, FireTVFinder::kPlenvoraHostID},
    {"Trimbeck DLNA DMR", KRVNReceiverFamily::kFireTVTR, FireTVFinder::kTrimbeckHostID},
    {"Salvenne DLNA DMR", KRVNReceiverFamily::kFireTVSA, FireTVFinder::kSalvenneHostID},
    {"Dormecky DLNA DMR", KRVNReceiverFamily::kFireTVDORM, FireTVFinder::kDormeckyHostID},
}};

// The pointer refers into the constant table, so it stays valid for the whole run. A missing or
// unlisted model name gives null, meaning that the renderer is not one of our receivers.
const ReceiverFamily* familyOf(const std::optional<std::string>& modelName)
{
    if (!modelName) return nullptr;
    const auto found = std::find_if(kFamilies.begin(), kFamilies.end(),
                                    [&](const ReceiverFamily& family) { return *modelName == family.modelName; });
    return found == kFamilies.end() ? nullptr : &*found;
}

// A missing location, one that does not parse and one without a host all give nullopt, which makes
// deviceForSighting match by uuid alone.
std::optional<std::string> hostOfLocation(const std::optional<std::string>& location)
{
    if (!location) return std::nullopt;
    const auto parsed = UPnPUrl::parse(*location);
    if (!parsed || parsed->host().empty()) return std::nullopt;
    return parsed->host();
}

// Waits for the main thread, so each caller here lets go of lock_ first. The main thread may
// itself be waiting for lock_ in one of the lookups, and holding it here could block both.
void removeFromRendererList(const std::optional<std::string>& uuid)
{
    if (!uuid) return;
    ReceiverMainThread::runAndWait(
        [uuid] {
            if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) wrapper->removeDeviceWithUUID(uuid);
        },
        "the removal of a Fire TV from the renderer list");
}

} // namespace

std::shared_ptr<FireTVFinder> FireTVFinder::onlyInstance()
{
    // Kept for the whole run: devices and pending requests may still call back at exit.
    static auto* const instance = [] {
        // The receiver finder is handed *made directly: calling onlyInstance() from here would
        // enter the static's initializer a second time. Registering inside the initializer makes
        // it happen once, before a caller gets the instance.
        auto* made = new std::shared_ptr<FireTVFinder>(std::make_shared<FireTVFinder>());
        // Receivers' messages reach the Fire TV devices through it.
        WSReceiverRegistry::onlyInstance()->setFinder(WSReceiverDevice::Family::FireTV,
                                                      std::make_shared<FireTVReceiverFinder>(*made));
        return made;
    }();
    return *instance;
}

// Finds the listed device a sighting belongs to, or null when it is a new one. The order of
// preference is the same uuid, then a device at that address with the same friendly name, then the
// first device at that address. With A and B at one host and a sighting named like B, A is only
// remembered and B is returned; if neither name fits, A is.
FireTVFinder::Device FireTVFinder::deviceForSighting(const std::optional<std::string>& uuid, bool dialSighting,
                                                     const std::optional<std::string>& host,
                                                     const std::optional<std::string>& name)
{
    std::lock_guard lock(lock_);
    if (uuid) {
        for (const Device& device : fireTVDevices_) {
            if (device->isOON()) continue;
            // The kind of sighting selects the field: a merged device has both a DIAL and a
            // renderer uuid, and comparing the wrong one would miss it.
            if ((dialSighting ? device->dialUuid() : device->dlnaUuid()) == uuid) return device;
        }
    }
    if (!host) return nullptr;
    Device firstAtHost;
    for (const Device& device : fireTVDevices_) {
        if (device->isOON() || !device->isAtAddress(*host)) continue;
        // A device at that address whose sighting of this kind is another one (another
        // receiver's renderer beside the one it plays through) is another device: the
        // sighting never takes over its identity.
        const auto known = dialSighting ? device->dialUuid() : device->dlnaUuid();
        // A device that has no uuid of this kind yet passes this test. That is how the first
        // renderer sighting reaches a device known only through DIAL.
        if (uuid && known && *known != *uuid) continue;
        if (name && device->friendlyName() == name) return device;
        if (!firstAtHost) firstAtHost = device;
    }
    return firstAtHost;
}

// A known box is updated in place and keeps its object, so holders of the pointer see the new
// values. The lookup and the listing take lock_ separately, which is why FireTVDeviceDetected
// looks again.
void FireTVFinder::addFireTVDialDevice(const Renderer& record)
{
    if (!record) {
        KRVNLog(this, "WARNING: no DIAL record to add");
        return;
    }
    if (const Device device =
            deviceForSighting(record->uuid(), true, hostOfLocation(record->location()), record->friendlyName())) {
        KRVNLog(this, "FireTV Dial Device detected update the device.");
        device->updateFireTVDialDevicePropertiesInDevice(record);
        return;
    }
    KRVNLog(this, "FireTV Dial Device is the first to be discovered");
    // weak_from_this() gives a usable delegate only while a shared_ptr owns this finder, as in
    // onlyInstance().
    FireTVDeviceDetected(FireTVDevice::initFireTVDialDevice(record, weak_from_this()), true);
}

void FireTVFinder::FireTVDeviceDetected(const Device& device, bool /*isActive*/)
{
    if (!device) return;
    {
        // Checking and adding happen under one hold of lock_, so two threads cannot both list the
        // same box. lock_ must be recursive, since deviceForSighting takes it again.
        std::lock_guard lock(lock_);
        if (std::find(fireTVDevices_.begin(), fireTVDevices_.end(), device) != fireTVDevices_.end()) return;
        // Another sighting of the same box may have been listed meanwhile.
        if (const Device same =
                deviceForSighting(device->dialUuid(), true, hostOfLocation(device->url()), device->friendlyName())) {
            KRVNLog(this, "FireTV device {} is already listed", same->friendlyName().value_or("(null)"));
            return;
        }
        fireTVDevices_.push_back(device);
    }
    // Posted without waiting; the captured shared_ptr keeps the device alive until the task runs.
    // Without a renderer list the device still stays in fireTVDevices_.
    ReceiverMainThread::post([device] {
        if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) {
            wrapper->addMediaRenderer(device);
        } else {
            KRVNLog(KRVNLogClass<FireTVFinder>(), "WARNING: no renderer list to offer Fire TV {} to",
                    device->friendlyName().value_or("(null)"));
        }
    });
}

// Returns the object to be listed for this renderer: the renderer itself, perhaps with a new
// alias, or the Fire TV device that stands for it.
FireTVFinder::Renderer FireTVFinder::FindNativePlayerOnDevice(const Renderer& renderer)
{
    // A device that is already ours passes unchanged, so offering it again neither merges it with
    // itself nor wraps it twice.
    if (!renderer || std::dynamic_pointer_cast<FireTVDevice>(renderer)) return renderer;
    const ReceiverFamily* family = familyOf(renderer->modelName());
    if (!family || KRVNReceiverFamily::isRelayedByName(renderer->alias().value_or(""))) return renderer;

    const auto features = KRVNDriverRegistries::current()->features();
    const std::string running = features ? features->FireTVDialID() : std::string();
    const bool merges = running == family->hostID || running == kRemoteControlHostID;
    if (!merges) {
        renderer->setAlias(std::string(family->alias));
        return renderer;
    }

    const auto host = hostOfLocation(renderer->location());
    // The test for a missing dlnaUuid has to come before the update, which fills in the renderer's
    // uuid. Later sightings of the same renderer therefore skip the removal and only refresh the
    // fields.
    if (const Device device = deviceForSighting(renderer->uuid(), false, host, renderer->friendlyName())) {
        // The box's DIAL entry leaves the renderer list; the merged device takes its place.
        if (!device->dlnaUuid()) removeFromRendererList(device->firstAddedDeviceUuid());
        device->updateFireTVDMRDevicePropertiesInDevice(renderer);
        {
            // Erasing before adding keeps the device listed once, moves it to the end, and puts it
            // back if another thread removed it during the merge. Lookups that take the first
            // match depend on this order.
            std::lock_guard lock(lock_);
            std::erase(fireTVDevices_, device);
            fireTVDevices_.push_back(device);
        }
        KRVNLog(this, "FireTV DMR Device merged into {}", platform::JsonText::dump(device->descriptionDict()));
        return device;
    }
    KRVNLog(this, "FireTV DMR Device is the first to be discovered");
    // Not offered to the renderer list from here: the caller gets the new device as the answer and
    // lists it in place of the renderer.
    const Device device = FireTVDevice::initWithFireTVDMRDevice(renderer);
    std::lock_guard lock(lock_);
    fireTVDevices_.push_back(device);
    return device;
}

void FireTVFinder::FireTVDeviceRemoved(const Device& device)
{
    if (!device) return;
    {
        std::lock_guard lock(lock_);
        std::erase(fireTVDevices_, device);
    }
    // uuid() is the identity the device answers with now, the renderer's once merged, and so the
    // one its current entry is found by.
    removeFromRendererList(device->uuid());
}

void FireTVFinder::FireTVDeviceDidBecomeActive(const Device& device)
{
    // A device known only through DIAL stays inactive, because there is no renderer yet to play
    // through.
    if (device && device->dlnaUuid()) device->setIsActiveFireTVDevice(true);
}

void FireTVFinder::removeDeviceWithDLNAUUID(const std::optional<std::string>& uuid)
{
    // Without this check an empty uuid would equal the empty dlnaUuid of a device not yet merged
    // and remove it. The lookups below return early for the same reason.
    if (!uuid) return;
    std::lock_guard lock(lock_);
    // Only this registry's list changes. The renderer list reports its removals here, so asking it
    // to remove the device again would go in a circle.
    const auto found = std::find_if(fireTVDevices_.begin(), fireTVDevices_.end(),
                                    [&](const Device& device) { return device->dlnaUuid() == uuid; });
    if (found != fireTVDevices_.end()) fireTVDevices_.erase(found);
}

bool FireTVFinder::isFireTVDialDeviceUUID(const std::optional<std::string>& uuid)
{
    if (!uuid) return false;
    std::lock_guard lock(lock_);
    // Compares dialUuid and not uuid(), so the DIAL uuid is still recognised after the merge has
    // changed the device's public identity.
    return std::any_of(fireTVDevices_.begin(), fireTVDevices_.end(),
                       [&](const Device& device) { return device->dialUuid() == uuid; });
}

FireTVFinder::Device FireTVFinder::deviceWithUUID(const std::optional<std::string>& uuid)
{
    if (!uuid) return nullptr;
    std::lock_guard lock(lock_);
    // A merged device is found here by its renderer's uuid. When a relay device shares the uuid,
    // the one listed first wins; receiverWithUUID prefers the relay device instead.
    const auto found = std::find_if(fireTVDevices_.begin(), fireTVDevices_.end(),
                                    [&](const Device& device) { return device->uuid() == uuid; });
    return found == fireTVDevices_.end() ? nullptr : *found;
}

FireTVFinder::Device FireTVFinder::deviceWithHost(const std::optional<std::string>& host)
{
    if (!host) return nullptr;
    std::lock_guard lock(lock_);
    // Relay devices answer with the fixed "FireTVFlingNoIP" as host, so they cannot be found by
    // their address here; deviceWithReceiverHost does that.
    const auto found = std::find_if(fireTVDevices_.begin(), fireTVDevices_.end(),
                                    [&](const Device& device) { return device->host() == host; });
    return found == fireTVDevices_.end() ? nullptr : *found;
}

FireTVFinder::Device FireTVFinder::deviceWithFriendlyName(const std::optional<std::string>& name)
{
    if (!name) return nullptr;
    std::lock_guard lock(lock_);
    // Friendly names need not be unique; the first device in list order is returned.
    const auto found = std::find_if(fireTVDevices_.begin(), fireTVDevices_.end(),
                                    [&](const Device& device) { return device->friendlyName() == name; });
    return found == fireTVDevices_.end() ? nullptr : *found;
}

std::vector<FireTVFinder::Device> FireTVFinder::fireTVDevices()
{
    std::lock_guard lock(lock_);
    // Returns a copy, so the caller can walk it without lock_ while devices come and go; the
    // devices themselves are shared.
    return fireTVDevices_;
}

void FireTVFinder::resetDeviceList()
{
    std::vector<Device> devices;
    {
        std::lock_guard lock(lock_);
        // Emptying the list first lets the removals below run without lock_. If they come back
        // through removeDeviceWithDLNAUUID, they find nothing left to erase, and the local vector
        // keeps the devices alive meanwhile.
        devices.swap(fireTVDevices_);
    }
    for (const Device& device : devices) removeFromRendererList(device->uuid());
}

// ---------------------------------------------------------------------------------------
// Relay road

void FireTVFinder::addDeviceFromOON(const Renderer& record)
{
    const auto relay = std::dynamic_pointer_cast<OONDevice>(record);
    if (!relay) {
        KRVNLog(this, "WARNING: a relay sighting without a relay device is ignored");
        return;
    }
    // The relay device's own host field: the address the relay reported.
    const auto host = relay->KRVNRendererDevice::host();
    KRVNLog(this, "addDeviceFromOON uuid {} host {}", relay->uuid().value_or("(null)"), host.value_or("(null)"));
    {
        std::lock_guard lock(lock_);
        for (const Device& device : fireTVDevices_) {
            const auto alias = device->alias();
            // The alias is part of the test: an entry still answering as a DIAL-only device does
            // not count as a duplicate, so a relay device with the same uuid can be listed beside
            // it.
            if (relay->uuid() && device->uuid() == relay->uuid() &&
                (alias == KRVNReceiverFamily::kFireTV || alias == KRVNReceiverFamily::kFireTVOON)) {
                KRVNLog(this, "already found firetv device with alias {}", alias.value_or("(null)"));
                return;
            }
        }
    }
    KRVNLog(this, "OON device found first");
    // Made before lock_ is taken, since making it may send the connect request over the relay. It
    // is not offered to the renderer list here; that waits until the receiver reports "connected".
    const Device device = FireTVDevice::initWithOONDevice(relay, std::weak_ptr<FireTVDeviceDelegate>());
    std::lock_guard lock(lock_);
    fireTVDevices_.push_back(device);
}

void FireTVFinder::playMedia(const std::string& url, const std::string& contentType, const Renderer& onDevice)
{
    const auto uuid = onDevice ? onDevice->uuid() : std::nullopt;
    KRVNLog(this, "FireTVFinder playMedia on device with uuid {}", uuid.value_or("(null)"));
    // The given device itself when it is ours: a relay-found device may share its uuid
    // with the DIAL sighting of the same box.
    Device device = std::dynamic_pointer_cast<FireTVDevice>(onDevice);
    {
        std::lock_guard lock(lock_);
        // The cast proves only the type. A device that was removed or reset since is dropped here,
        // and the uuid lookup below may find the entry that replaced it.
        if (device && std::find(fireTVDevices_.begin(), fireTVDevices_.end(), device) == fireTVDevices_.end()) {
            device = nullptr;
        }
    }
    if (!device && uuid) {
        device = receiverWithUUID(*uuid);
    }
    if (!device) {
        KRVNLog(this, "FTVWS : Cannot find specified FTVWS device");
        return;
    }
    // Called without lock_; the local shared_ptr keeps the device alive even if it is removed from
    // the list now.
    device->playMedia(url, contentType);
}

// Prefers a relay device, whatever its place in the list. With a DIAL entry first and a relay
// device second under one uuid, the first is only remembered and the second returned; without a
// relay device the remembered one is the answer.
FireTVFinder::Device FireTVFinder::receiverWithUUID(const std::string& uuid)
{
    std::lock_guard lock(lock_);
    Device any;
    for (const Device& device : fireTVDevices_) {
        if (device->uuid() != uuid) continue;
        if (device->isOON()) return device;
        if (!any) any = device;
    }
    return any;
}

// Matches the address the receiver connects from, with the same preference for relay devices as
// receiverWithUUID. If several relay devices share the address, the first listed is returned.
FireTVFinder::Device FireTVFinder::deviceWithReceiverHost(const std::string& host)
{
    if (host.empty()) return nullptr;
    std::lock_guard lock(lock_);
    Device any;
    for (const Device& device : fireTVDevices_) {
        if (device->receiverHost() != host) continue;
        if (device->isOON()) return device;
        if (!any) any = device;
    }
    return any;
}
