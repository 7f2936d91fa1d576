/*
 * Keeps the list of televisions found on the network, the selected one and the renderers that
 * drive them, and passes playback requests to the selected one's renderer. Sightings enter through
 * addMediaRenderer(), departures through removeDeviceWithUUID(); a change of address passes
 * between the two by way of moving_ and standbys_. Selecting a television makes or reuses a
 * renderer and remembers its uuid, so that it is selected again when it returns. List and
 * selection change under lock_, which methods take again while holding it, so it has to be
 * recursive. The smaller mutexes are taken inside lock_, not around it, and readers of the current
 * device get copies without waiting for lock_.
 */
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"

#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNElementParser.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNCommon/KRVNNotifications.h"
#include "KRVNCommon/KRVNPair.h"
#include "KRVNDLNA/upnp/KRVNControlledRenderer.h"
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"
#include "KRVNDLNA/upnp/KRVNMediaController.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNDLNA/upnp/UPnPMoveRules.h"
#include "KRVNModel/KRVNCodec.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNReceiverFamily.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/KRVNRendererDeviceDescription.h"

#include "platform/MainLoop.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>

namespace {

constexpr int kAlertType = 1;

// The limited-Sony-TV warning is shown once per process.
std::atomic<bool> limitedSonyWarningShown{false};

// Guards the pointer that defaultWrapperInstance() returns, not the wrapper behind it. As a local
// static it is built on first use, so a call made while other static objects are still being set
// up finds it ready.
std::mutex& defaultWrapperMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<KRVNMediaControllerWrapper>& defaultWrapperInstance()
{
    // Network threads still copy it while the program exits: it must outlive them.
    static auto* instance = new std::shared_ptr<KRVNMediaControllerWrapper>(); // never released
    return *instance;
}

std::string lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, and the bytes of a non-ASCII name can be negative as plain char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isOneOf(KRVNMediaRendererType value, std::initializer_list<KRVNMediaRendererType> values)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

} // namespace

// ---------------------------------------------------------------------------------------
// Creation

std::shared_ptr<KRVNMediaControllerWrapper> KRVNMediaControllerWrapper::defaultWrapper()
{
    // The pointer is copied under the mutex; the caller's copy keeps the wrapper alive even if
    // setDefaultWrapper() replaces it a moment later.
    std::lock_guard lock(defaultWrapperMutex());
    return defaultWrapperInstance();
}

void KRVNMediaControllerWrapper::setDefaultWrapper(std::shared_ptr<KRVNMediaControllerWrapper> wrapper)
{
    std::lock_guard lock(defaultWrapperMutex());
    defaultWrapperInstance() = std::move(wrapper);
}

std::shared_ptr<KRVNMediaControllerWrapper> KRVNMediaControllerWrapper::initWithMediaController(
    KRVNMediaController* mediaController, platform::UserDefaults* defaults, KRVNUPnPServiceWrapper* serviceWrapper)
{
    // The wrapper belongs to a shared_ptr from the start: the weak references below and
    // weak_from_this() in later methods need such an owner.
    std::shared_ptr<KRVNMediaControllerWrapper> wrapper(new KRVNMediaControllerWrapper(
        mediaController, defaults ? *defaults : platform::UserDefaults::standardUserDefaults(), serviceWrapper));
    if (mediaController) mediaController->setControllerWrapper(wrapper);
    // The three sources hold weak references. A strong one would keep the wrapper alive, and then
    // its destructor, which clears them, would not run.
    KRVNRendererDevice::setCurrentDeviceSource([weak = std::weak_ptr(wrapper)]() -> std::shared_ptr<KRVNRendererDevice> {
        const auto self = weak.lock();
        return self ? self->currentDevice() : nullptr;
    });
    // Media items write their DIDL-Lite for the renderer of the selected television.
    KRVNMediaItem::setCurrentRendererSource([weak = std::weak_ptr(wrapper)]() -> KRVNMediaItem::Renderer {
        const auto self = weak.lock();
        return self ? self->currentMediaRenderer() : nullptr;
    });
    // No wrapper, no selected device and a device without a name all give nullopt here.
    KRVNCommon::setCurrentRendererNameSource([weak = std::weak_ptr(wrapper)]() -> std::optional<std::string> {
        const auto self = weak.lock();
        const auto device = self ? self->currentDevice() : nullptr;
        return device ? device->friendlyName() : std::nullopt;
    });
    // A changed Wi-Fi address makes the listed televisions doubtful: didReceiveNotification()
    // answers it by emptying the lists and searching again.
    KRVNNotifications::RegisterObserver(static_cast<KRVNNotificationObserver*>(wrapper.get()),
                                        KRVNNetworking::kWiFiIPAddressChangedNotification);
    return wrapper;
}

KRVNMediaControllerWrapper::KRVNMediaControllerWrapper(KRVNMediaController* mediaController,
                                                       platform::UserDefaults& defaults,
                                                       KRVNUPnPServiceWrapper* serviceWrapper)
    : mediaController_(mediaController), defaults_(defaults), serviceWrapper_(serviceWrapper)
{
    // An empty stored value leaves the optional unset, so addMediaRenderer() selects no television
    // by itself until one has been chosen.
    const std::string remembered = defaults_.stringForKey(kLastSelectedDeviceUUIDKey);
    if (!remembered.empty()) lastSelectedDeviceUUID_ = remembered;
}

KRVNMediaControllerWrapper::~KRVNMediaControllerWrapper()
{
    // The observer was registered as a plain pointer, so it has to be withdrawn before the object
    // goes, or a later notification would call into freed memory.
    KRVNNotifications::UnregisterObserver(static_cast<KRVNNotificationObserver*>(this));
    KRVNRendererDevice::setCurrentDeviceSource(nullptr);
    KRVNMediaItem::setCurrentRendererSource(nullptr);
    KRVNCommon::setCurrentRendererNameSource(nullptr);
}

void KRVNMediaControllerWrapper::setMediaRendererFactory(RendererFactory factory)
{
    // A new factory serves renderers made from now on; those already in mediaRenderersList_ stay
    // and are reused. Until one is set, makeRendererLocked() returns null.
    std::lock_guard lock(lock_);
    factory_ = std::move(factory);
}

KRVNUPnPServiceWrapper& KRVNMediaControllerWrapper::serviceWrapper()
{
    // The service wrapper given at creation has precedence; without one the shared one is asked
    // for at each call.
    return serviceWrapper_ ? *serviceWrapper_ : KRVNUPnPServiceWrapper::sharedUPnPServiceWrapper();
}

// A null device and a missing value both read as "", here and in the two helpers below. Code that
// must tell "unknown" from "equal" tests for empty first, as standsByLocked() does with hosts.
std::string KRVNMediaControllerWrapper::friendlyNameOf(const Device& device)
{
    return device ? device->friendlyName().value_or("") : "";
}

std::string KRVNMediaControllerWrapper::hostOf(const Device& device)
{
    return device ? device->host().value_or("") : "";
}

std::string KRVNMediaControllerWrapper::uuidOf(const Device& device)
{
    return device ? device->uuid().value_or("") : "";
}

void KRVNMediaControllerWrapper::listChanged()
{
    // Has to follow each change of devicesList_, or the published count falls behind the list.
    devicesListCount_.set(devicesList_.count());
}

void KRVNMediaControllerWrapper::setCurrent(const Device& device)
{
    std::lock_guard lock(lock_);
    currentDevice_ = device;
    // The index is worked out from currentDevice_, so that is set first. The copy for readers
    // comes last: whoever sees the new device through currentDevice() finds its index already in
    // place.
    refreshCurrentIndexLocked();
    std::lock_guard copy(currentMutex_);
    currentDeviceCopy_ = device;
}

bool KRVNMediaControllerWrapper::isCurrentLocked(const Device& entry) const
{
    if (!entry || !currentDevice_) return false;
    if (entry == currentDevice_) return true;
    // A record without a uuid, or with an empty one, matches just as the same object. Otherwise
    // two televisions without an identity would count as one.
    const auto uuid = currentDevice_->uuid();
    return uuid && !uuid->empty() && entry->uuid() == uuid;
}

void KRVNMediaControllerWrapper::refreshCurrentIndexLocked()
{
    // Two passes: with the list [A, B2] and the old record B1 of the same television selected, the
    // first pass finds nothing and the second finds B2 at 1. The result is -1 when nothing is
    // selected or the selected television is not listed.
    int64_t found = -1;
    if (currentDevice_) {
        // The selected record itself, else a later record of the same television.
        for (const bool sameRecord : {true, false}) {
            devicesList_.enumerateUsingBlock([&](const Device& entry, int64_t index, bool& stop) {
                if (sameRecord ? entry == currentDevice_ : isCurrentLocked(entry)) {
                    found = index;
                    stop = true;
                }
            });
            if (found >= 0) break;
        }
    }
    // Stored once, after the search, so that readers without the lock do not see a passing -1.
    currentDeviceIndex_.store(found);
}

void KRVNMediaControllerWrapper::setCurrentRenderer(Renderer renderer)
{
    // currentMediaRenderer_ serves code that holds lock_, as the caller does here; the copy serves
    // readers that take currentMutex_ alone.
    currentMediaRenderer_ = renderer;
    std::lock_guard lock(currentMutex_);
    currentRendererCopy_ = std::move(renderer);
}

// ---------------------------------------------------------------------------------------
// Device list

void KRVNMediaControllerWrapper::addMediaRenderer(const Device& offered)
{
    if (!offered) {
        KRVNLog(this, "trying to add a 'nil' media renderer. I will ignore");
        return;
    }
    Device device = offered;
    const auto registries = KRVNDriverRegistries::current();
    // With this variable set, the native lookups and the support check are skipped and the
    // renderer goes on as it was offered. The limits on the list and per host still apply.
    if (!KRVNCommon::EnvironmentVariableEnabled("KRVNShowAllDevices")) {
        // Each lookup may give back another record for the device, or null. The tests in between
        // keep a null from reaching the next lookup, and a null at the end drops the offer without
        // parking it.
        if (registries->samsungNativeSupport()) device = registries->samsungFindNativePlayerOnDevice(device);
        if (device && registries->lgNativeSupport()) device = registries->lgFindNativePlayerOnDevice(device);
        if (device && registries->fireTVSupport()) device = registries->fireTVFindNativePlayerOnDevice(device);
        if (!device) return;
        // The maker's name is compared in lower case and as a part of the text, so "ROKU" matches
        // too. The record is handed over in addition to the steps below, not instead of them.
        if (registries->oonSupport() && registries->rokuSupport() &&
            lower(device->manufacturer().value_or("")).find("roku") != std::string::npos)
            registries->rokuAddRokuDevice(device);
        KRVNLog(this, "Trying to add device {} with alias {}", device->description(),
                device->alias().value_or("(null)"));
        // An unsupported device is parked, not forgotten: recheckUnsupportedDevices() offers it
        // here again, and it leaves the parked list once it gets listed.
        if (!registries->isMediaRendererSupported(device)) {
            registries->logRemoteEvent(
                fmt::format("Ignoring unsupported Media Renderer (friendly name = {}, model name = {}, model number = "
                            "{}, manufacturer = {}, model URL = {})",
                            device->friendlyName().value_or("(null)"), device->modelName().value_or("(null)"),
                            device->modelNumber().value_or("(null)"), device->manufacturer().value_or("(null)"),
                            device->modelURL().value_or("(null)")),
                "UNSUPPORTED_DEVICE");
            std::lock_guard parked(unsupportedMutex_);
            if (!unsupportedDevices_) unsupportedDevices_.emplace();
            // A television offered again (a new sighting makes a new record) replaces its entry.
            auto& list = *unsupportedDevices_;
            // Records without a uuid match just as the same object, so two of them do not replace
            // each other.
            const auto same = std::find_if(list.begin(), list.end(), [&](const Device& entry) {
                return entry == device || (device->uuid() && entry->uuid() == device->uuid());
            });
            if (same != list.end()) {
                *same = device;
            } else if (list.size() < kMaxDevices) {
                list.push_back(device);
                unsupportedFull_ = false;
            } else if (!unsupportedFull_) {
                // Set at the first refusal, so that repeated sightings do not fill the log; it is
                // cleared when a device finds room again.
                unsupportedFull_ = true;
                KRVNLog(this, "WARNING: {} unsupported devices are kept already: {} is not, nor any other until one "
                              "leaves",
                        kMaxDevices, device->description());
            }
            return;
        }
    }

    const std::string uuid = uuidOf(device);
    {
        // Held until the list, the index, the host map and the selection agree again, since each
        // step below relies on the ones before it.
        std::lock_guard lock(lock_);
        const Device current = currentDevice_;
        const std::string curName = friendlyNameOf(current);
        const std::string curHost = hostOf(current);
        // A new record of the current television (its uuid, or the same record again).
        const bool wasCurrent = isCurrentLocked(device);
        // Noted before the entry is taken out, to compare with where the new record lands. With
        // the current device at 2, a record that lands at 2 again is just swapped in, while one
        // that lands at 3 is selected anew.
        const int64_t currentIndexBefore = currentDeviceIndex_.load();

        const int64_t previousIndex = devicesList_.indexOfDeviceWithUUID(uuid);
        bool moved = false;
        if (previousIndex >= 0) {
            const Device listed = devicesList_.deviceAtIndex(previousIndex);
            if (const auto moving = moving_.find(uuid); moving != moving_.end()) {
                // The television that moved, at its new address (or back at its old one): its
                // new record takes its entry now, with a renderer made for it.
                moving_.erase(moving);
                // Erasing the moving_ entry also calls off the removal posted by
                // deviceMovedWithUUID(): its block finds no matching move number and returns.
                moved = true;
                // A record held for this uuid is overtaken by the one offered now. If it stayed,
                // the next removal would list it again.
                standbys_.erase(uuid);
                KRVNLog(this, "{} is now at {} (was at {})", friendlyNameOf(device), hostOf(device), hostOf(listed));
                // Has to come before the selection below: selectLocked() reuses a renderer of the
                // same uuid that is not finishing, and those were made for the old address.
                handOverLocked(uuid);
            } else if (standsByLocked(listed, device)) {
                // The listed entry stays as it is, so there is no change to announce.
                return;
            }
        }
        if (previousIndex < 0) {
            // Nothing listed under its identity: no earlier device stands by for it any more.
            standbys_.erase(uuid);
        }
        // A uuid that is listed already passes even when the list is full, because its entry is
        // replaced and the count does not grow.
        if (previousIndex < 0 && devicesList_.count() >= static_cast<int64_t>(kMaxDevices)) {
            if (!listFull_) {
                listFull_ = true;
                KRVNLog(this, "WARNING: The device list is full ({} devices): {} is not listed, nor any other new device "
                              "until one leaves",
                        kMaxDevices, device->description());
            }
            return;
        }
        // Below the limit again, so the next refusal is logged anew.
        if (devicesList_.count() < static_cast<int64_t>(kMaxDevices)) listFull_ = false;
        if (previousIndex < 0 && !hasRoomOnHostLocked(device, uuid)) return;
        // Read before the removal below, after which the old record can no longer be found in the
        // list.
        const std::string previousHost = previousIndex >= 0 ? hostOf(devicesList_.deviceAtIndex(previousIndex)) : "";
        // Removing first keeps one entry per uuid. The list picks the place of the new record,
        // which may differ from the old one.
        devicesList_.removeDeviceWithUUID(uuid);
        const int64_t newIndex = devicesList_.addDevice(device);
        if (wasCurrent) {
            // It stays current as the new record; landing elsewhere in the list starts its
            // renderer again, as a selection does. At a new address it gets a renderer of its
            // own, which plays on what the one before had in play.
            if (moved || newIndex != currentIndexBefore) {
                // A failed selection has already taken the device off the list; that shows further
                // down as an index of -1.
                selectLocked(newIndex, false);
            } else {
                setCurrent(device);
            }
        }
        KRVNLog(this,
                "newDeviceIndex for device {} is {} & the current device index is {} curDeviceFriendlyName is {} "
                "curDeviceHost {}",
                device->description(), newIndex, currentDeviceIndex_.load(), curName, curHost);
        {
            // The device is listed now, so it must not stay parked as unsupported as well.
            std::lock_guard parked(unsupportedMutex_);
            if (unsupportedDevices_) {
                std::erase_if(*unsupportedDevices_, [&](const Device& entry) {
                    return entry == device || (device->uuid() && entry->uuid() == device->uuid());
                });
            }
        }
        // The latest sighting names its address until refreshHostLocked() has to choose among the
        // entries that are left.
        renderersByHosts_[hostOf(device)] = device;
        if (previousHost != hostOf(device)) {
            // The television moved to another address: the old one names it no longer.
            refreshHostLocked(previousHost);
        }
        KRVNLog(this, "Added Media Renderer {} with host {}", friendlyNameOf(device), hostOf(device));
        // The selection stays on its device, whatever landed in front of it.
        refreshCurrentIndexLocked();
        listChanged();
        if (currentDevice_ && currentDeviceIndex_.load() == -1) {
            // Its new record could not be selected and left the list again.
            _unsetCurrentDevice();
        }

        // A remembered television that comes back is selected by itself, but just while nothing
        // else is: an index of -1 means there is no listed selection to displace.
        if (currentDeviceIndex_.load() == -1 && lastSelectedDeviceUUID_ && *lastSelectedDeviceUUID_ == uuid) {
            _setCurrentDeviceIndex(newIndex, false);
            if (currentMediaRenderer_) currentMediaRenderer_->setPlaylist(currentMediaPlaylist());
        }
        // Entries of these types do not rest on a UPnP record, and makeRendererLocked() asks for
        // none either, so there is no UPnP location to remember for them.
        if (!isOneOf(device->mrType(),
                     {KRVNMediaRendererTypeChromecast, KRVNMediaRendererTypeRoku, KRVNMediaRendererTypeNativeApp})) {
            serviceWrapper().rememberUPnPDeviceWithUUID(device->uuid(), device->location(), device->modelName(),
                                                       device->friendlyName());
        }
        registries->fillPlayerCapabilities(device);
        if (device->mrType() == KRVNMediaRendererTypeUPnP) registries->registerPlayerDevice(device);
    }
    // Posted after this method's lock guard is gone, when list, index and host map agree.
    KRVNNotifications::Post(kRendererDevicesChangedNotification);
}

// Tells whether a new entry may be added for the device's host, counting the entries listed now.
// The caller asks just for a uuid that is not listed yet, so a replacement is not held up by the
// limit.
bool KRVNMediaControllerWrapper::hasRoomOnHostLocked(const Device& device, const std::string& uuid)
{
    const std::string host = hostOf(device);
    // The remembered television gets in even when its host is full, since otherwise it could not
    // be selected again. Devices without a host cannot be counted and pass too.
    if (host.empty() || (lastSelectedDeviceUUID_ && *lastSelectedDeviceUUID_ == uuid)) return true;
    size_t ofHost = 0;
    for (int64_t index = 0; index < devicesList_.count(); ++index) ofHost += hostOf(devicesList_.deviceAtIndex(index)) == host;
    // The count leaves out the device being offered, hence the strict comparison. Room on the host
    // also clears its mark, so that the next refusal is logged.
    if (ofHost < kMaxDevicesPerHost) {
        hostsFull_.erase(host);
        return true;
    }
    // insert() reports true just for a host not yet in the set, which limits the warning to one
    // per host until it has room again.
    if (hostsFull_.insert(host).second) {
        KRVNLog(this, "WARNING: {} devices of {} are listed, as many as one host may have: {} is not listed, nor any "
                      "other new device of that host until one leaves",
                ofHost, host, device->description());
    }
    return false;
}

// Retires the renderers made for the television's old address. What the current one had in play is
// kept under the uuid, not under the renderer, so storedPlaylistForMediaRenderer() finds it for
// the renderer made next.
void KRVNMediaControllerWrapper::handOverLocked(const std::string& uuid)
{
    const Renderer current = currentMediaRenderer_;
    // A renderer's end may come back to retire it: walk a copy.
    const auto renderers = mediaRenderersList_;
    for (const auto& renderer : renderers) {
        if (uuidOf(renderer->rendererDevice()) != uuid || renderer->isFinishing()) continue;
        if (renderer != current) {
            // Made for the old address: never selected again.
            renderer->finish();
            continue;
        }
        const auto playlist = renderer->handOver();
        // Cleared at once, so that playback calls no longer reach the renderer that has handed
        // over.
        setCurrentRenderer(nullptr);
        std::lock_guard lock(propertiesMutex_);
        if (playlist) {
            storedPlaylists_[uuid] = playlist;
        } else {
            // Nothing was in play: an older stored playlist must not be taken for it.
            storedPlaylists_.erase(uuid);
        }
    }
}

// Handles a television that stopped answering at fromAddress while its identity is claimed at
// toAddress. Its entry is given a grace period, which addMediaRenderer() ends when a record with
// that uuid arrives in time; otherwise the entry is removed.
void KRVNMediaControllerWrapper::deviceMovedWithUUID(const std::string& uuid, const std::string& fromAddress,
                                                     const std::string& toAddress)
{
    platform::MainLoop* loop = platform::MainLoop::main();
    {
        std::lock_guard lock(lock_);
        const int64_t index = devicesList_.indexOfDeviceWithUUID(uuid);
        const Device listed = index >= 0 ? devicesList_.deviceAtIndex(index) : nullptr;
        if (!listed) return;
        if (hostOf(listed) != fromAddress) {
            // Of a record that is no longer the one listed (the television is listed at its new
            // address already, say): the entry stays as it is.
            KRVNLog(this, "{} is listed at {}: its record at {} that left changes nothing", friendlyNameOf(listed),
                    hostOf(listed), fromAddress);
            return;
        }
        if (loop) {
            // The number tells one wait from the next. If move 1 ends because the television came
            // and move 2 starts before the first block runs, that block finds 2 instead of 1 and
            // leaves the entry to the second.
            const uint64_t move = ++moves_;
            moving_[uuid] = move;
            const auto grace = UPnPMoveRules::moveGrace();
            KRVNLog(this, "{} no longer answers at {} and {} claims its identity: its entry waits {} s for it there",
                    friendlyNameOf(listed), hostOf(listed), toAddress,
                    std::chrono::duration_cast<std::chrono::seconds>(grace).count());
            // The block holds a weak reference, because the wrapper may be gone by the time the
            // grace period ends.
            loop->postAfter(grace, [weak = weak_from_this(), uuid, move, grace] {
                const auto self = weak.lock();
                if (!self) return;
                {
                    std::lock_guard lock(self->lock_);
                    const auto moving = self->moving_.find(uuid);
                    if (moving == self->moving_.end() || moving->second != move) return;
                    self->moving_.erase(moving);
                }
                KRVNLog(self.get(), "{} did not come at its new address within {} s", uuid,
                        std::chrono::duration_cast<std::chrono::seconds>(grace).count());
                // Called after the guard above is released: removeDeviceWithUUID() locks for
                // itself and does part of its work outside lock_.
                self->removeDeviceWithUUID(uuid);
            });
            return;
        }
    }
    // Reached just without a main loop: nothing could end the wait later, so the entry leaves now.
    removeDeviceWithUUID(uuid);
}

// True means the offer is settled here and must not be listed; false lets addMediaRenderer()
// replace the listed record with it.
bool KRVNMediaControllerWrapper::standsByLocked(const Device& listed, const Device& offered)
{
    const std::string listedHost = hostOf(listed);
    const std::string offeredHost = hostOf(offered);
    // The same record, or one from the same host, is an ordinary refresh. An unknown host gives no
    // proof of a second address, so it counts as a refresh too.
    if (listed == offered || listedHost.empty() || offeredHost.empty() || listedHost == offeredHost) {
        return false;
    }
    // The same identity at another address: the television listed keeps its entry (and the
    // selection and its session) while it is there; the newcomer takes its place once it
    // has left (goodbye, expiry, or its actions no longer answered: each withdraws it).
    const std::string uuid = uuidOf(offered);
    const auto held = standbys_.find(uuid);
    // The limit holds for new identities; one that stands by already may still be updated. A
    // refused newcomer returns true as well, since the listed television keeps its entry either
    // way.
    if (held == standbys_.end() && standbys_.size() >= kMaxDevices) {
        KRVNLog(this, "WARNING: {} at {} has the identity of {} listed at {}; {} devices stand by already: not kept",
                friendlyNameOf(offered), offeredHost, friendlyNameOf(listed), listedHost, kMaxDevices);
        return true;
    }
    // Logged for a first standby or one from yet another address, so that repeated sightings from
    // the same address stay quiet.
    if (held == standbys_.end() || hostOf(held->second) != offeredHost) {
        KRVNLog(this, "WARNING: {} at {} has the identity of {} listed at {}: it stands by until that one leaves",
                friendlyNameOf(offered), offeredHost, friendlyNameOf(listed), listedHost);
    }
    // One record is held per uuid, and the latest offer replaces the one before.
    standbys_[uuid] = offered;
    return true;
}

void KRVNMediaControllerWrapper::removeDeviceLocked(int64_t index, const Device& device)
{
    // The list changes first, because both refreshes read it. The selection itself is left alone:
    // when the current device was the one removed, the index becomes -1 and the caller has to
    // unset it.
    devicesList_.removeDeviceAtIndex(index);
    refreshHostLocked(hostOf(device));
    refreshCurrentIndexLocked();
    listChanged();
}

void KRVNMediaControllerWrapper::refreshHostLocked(const std::string& host)
{
    if (host.empty()) {
        return;
    }
    // One address may carry several entries (a television's Cast entry and its DLNA
    // renderer, a Fire TV's DIAL sighting and its receiver): the address stays known while
    // any of them is listed. The entry kept is the current device, else the one the address
    // named before when it is still listed, else the first listed.
    const Device current = currentDevice();
    const auto entry = renderersByHosts_.find(host);
    Device kept;
    Device first;
    // Example: the address named C before, D and C are listed there in that order, and the current
    // device is elsewhere. Then first becomes D and kept becomes C, so the address goes on naming
    // C.
    devicesList_.enumerateUsingBlock([&](const Device& listed, int64_t, bool& stop) {
        if (hostOf(listed) != host) {
            return;
        }
        if (!first) {
            first = listed;
        }
        // The search ends early just for the current device. A match with the earlier entry does
        // not stop it, because the current device may come later in the list and takes precedence.
        if (listed == current) {
            kept = listed;
            stop = true;
        } else if (!kept && entry != renderersByHosts_.end() && listed == entry->second) {
            kept = listed;
        }
    });
    if (!kept) {
        kept = first;
    }
    if (kept) {
        renderersByHosts_[host] = kept;
    } else if (entry != renderersByHosts_.end()) {
        // Nothing is listed at this address any more, so rendererDeviceWithHost() has to answer
        // null for it.
        renderersByHosts_.erase(entry);
    }
}

void KRVNMediaControllerWrapper::removeDeviceWithUUID(const std::optional<std::string>& uuid)
{
    if (!uuid) return;
    Device standby;
    const auto registries = KRVNDriverRegistries::current();
    // Done before the list is looked at, so the Samsung side hears of the departure even when the
    // uuid is not listed here.
    if (registries->samsungNativeSupport()) {
        if (const Device native = registries->samsungDeviceWithDLNAUUID(*uuid)) registries->samsungWSDeviceRemoved(native);
    }
    {
        std::lock_guard lock(lock_);
        const int64_t index = devicesList_.indexOfDeviceWithUUID(*uuid);
        // Ends the whole method: for an unlisted uuid no notification goes out and the Fire TV
        // side is not told.
        if (index < 0) return;
        const Device removed = devicesList_.deviceAtIndex(index);
        // Ends a wait begun by deviceMovedWithUUID(); its block will find no entry and do nothing.
        moving_.erase(*uuid);
        if (const auto held = standbys_.find(*uuid); held != standbys_.end()) {
            // Taken out now but added at the very end: while the old entry is listed,
            // addMediaRenderer() would just put it on standby again.
            standby = held->second;
            standbys_.erase(held);
        }
        // A renderer's finish may come back to retire it: walk a copy.
        const auto renderers = mediaRenderersList_;
        for (const auto& renderer : renderers) {
            if (uuidOf(renderer->rendererDevice()) == *uuid) renderer->finish();
        }
        registries->unregisterPlayerDevice(removed);
        const bool removedCurrent = isCurrentLocked(removed);
        // The index from before the removal, since removeDeviceLocked() renews it. With entry 1
        // removed and the current device at 3, the index is 2 afterwards; the branch that compares
        // them below just logs this.
        const int64_t currentIndex = currentDeviceIndex_.load();

        removeDeviceLocked(index, removed);
        if (removedCurrent) {
            KRVNLog(this, "Media Renderer (current) device removed: {}", removed->description());
            // The remembered uuid is kept, so that the television is selected again when it comes
            // back.
            _unsetCurrentDevice();
        } else {
            KRVNLog(this, "Media Renderer device removed: {}", removed->description());
            if (index < currentIndex) {
                const Device now = currentDevice();
                KRVNLog(this, "current device index decremanted to {} current device is {}", currentDeviceIndex_.load(),
                        now ? friendlyNameOf(now) : "nil");
            }
        }
        KRVNNotifications::Post(kRendererDevicesChangedNotification);

        // The second entry of a television that shows up twice under one host leaves with it.
        const std::string alias = removed->alias().value_or("");
        const bool companionFamily = KRVNReceiverFamily::traitsOf(alias).sharesHostWithCompanion;
        if (companionFamily && removed->host()) {
            std::optional<std::string> companion;
            // The removed entry has left the list already, so the first match on the host is a
            // different one.
            devicesList_.enumerateUsingBlock([&](const Device& entry, int64_t, bool& stop) {
                if (entry->host() == removed->host()) {
                    companion = entry->uuid();
                    stop = true;
                }
            });
            if (companion) {
                // Calls itself with lock_ held. This comes to an end because each round takes an
                // entry off the list before it looks for a companion.
                removeDeviceWithUUID(companion);
                registries->chromecastReloadChromecastDevice();
            }
        }
    }
    if (registries->fireTVSupport()) registries->fireTVRemoveDeviceWithDLNAUUID(*uuid);
    if (standby) {
        // The television at its new address; selected again when it was the current one (the
        // remembered selection names it).
        KRVNLog(this, "{} is now at {}", friendlyNameOf(standby), hostOf(standby));
        // The old entry is gone and this method's guard is released, so the standby is listed like
        // a new device.
        addMediaRenderer(standby);
    }
}

void KRVNMediaControllerWrapper::recheckUnsupportedDevices()
{
    std::vector<Device> parked;
    {
        // Copied first, because addMediaRenderer() takes unsupportedMutex_ itself and changes this
        // very list while the loop runs.
        std::lock_guard lock(unsupportedMutex_);
        if (unsupportedDevices_) parked = *unsupportedDevices_;
    }
    for (const auto& device : parked) addMediaRenderer(device);
    std::lock_guard lock(unsupportedMutex_);
    // Devices that are supported now were removed from the parked list as they were added; an
    // emptied list is dropped altogether.
    if (unsupportedDevices_ && unsupportedDevices_->empty()) unsupportedDevices_.reset();
}

int64_t KRVNMediaControllerWrapper::deviceCount()
{
    std::lock_guard lock(lock_);
    return devicesList_.count();
}

KRVNMediaControllerWrapper::Device KRVNMediaControllerWrapper::deviceAtIndex(int64_t index)
{
    std::lock_guard lock(lock_);
    return devicesList_.deviceAtIndex(index);
}

std::vector<KRVNMediaControllerWrapper::Device> KRVNMediaControllerWrapper::rendererDevices()
{
    // Returns a snapshot, so callers can walk it without lock_ while devices come and go.
    std::lock_guard lock(lock_);
    std::vector<Device> devices;
    devicesList_.enumerateUsingBlock([&](const Device& device, int64_t, bool&) { devices.push_back(device); });
    return devices;
}

KRVNMediaControllerWrapper::Device KRVNMediaControllerWrapper::rendererDeviceWithHost(const std::string& host)
{
    std::lock_guard lock(lock_);
    const auto found = renderersByHosts_.find(host);
    return found == renderersByHosts_.end() ? nullptr : found->second;
}

int64_t KRVNMediaControllerWrapper::indexOfDeviceWithUUID(const std::string& uuid)
{
    std::lock_guard lock(lock_);
    return devicesList_.indexOfDeviceWithUUID(uuid);
}

int64_t KRVNMediaControllerWrapper::getDeviceIndexWithFriendlyName(const std::string& name, const std::string& andHost)
{
    std::lock_guard lock(lock_);
    int64_t found = -1;
    devicesList_.enumerateUsingBlock([&](const Device& device, int64_t index, bool& stop) {
        // The first entry with both values wins. A device without a name or host compares as "",
        // so it is found by an empty argument.
        if (friendlyNameOf(device) == name && hostOf(device) == andHost) {
            found = index;
            stop = true;
        }
    });
    return found;
}

std::vector<KRVNMediaControllerWrapper::Device> KRVNMediaControllerWrapper::unsupportedDevices()
{
    std::lock_guard lock(unsupportedMutex_);
    return unsupportedDevices_.value_or(std::vector<Device>{});
}

// ---------------------------------------------------------------------------------------
// Selection

bool KRVNMediaControllerWrapper::setCurrentDeviceWithUUID(const std::string& uuid, bool silentInit)
{
    std::lock_guard lock(lock_);
    const int64_t index = devicesList_.indexOfDeviceWithUUID(uuid);
    // The television may have left since the user was shown the list, so this is answered with a
    // message and false.
    if (index < 0) {
        KRVNCommon::showAlertWithType(kAlertType, "Selected Media Renderer is no longer available.", std::nullopt);
        return false;
    }
    return _setCurrentDeviceIndex(index, silentInit);
}

bool KRVNMediaControllerWrapper::setCurrentDevice(const Device& device, bool silentInit)
{
    // Goes by uuid, not by object: an older record of a television selects the entry listed for it
    // now.
    return setCurrentDeviceWithUUID(uuidOf(device), silentInit);
}

bool KRVNMediaControllerWrapper::setCurrentDeviceIndex(int64_t index)
{
    std::lock_guard lock(lock_);
    return _setCurrentDeviceIndex(index, false);
}

bool KRVNMediaControllerWrapper::_setCurrentDeviceIndex(int64_t index, bool silentInit)
{
    std::lock_guard lock(lock_);
    // Returns true when there is nothing to do: the index is current already or lies outside the
    // list. False comes just from selectLocked(), when the television turns out to be gone.
    if (index == currentDeviceIndex_.load()) return true;
    if (index < 0 || index >= devicesList_.count()) {
        // An index of -1 clears the selection but keeps the remembered uuid, unlike
        // unsetCurrentDevice().
        if (index == -1) _unsetCurrentDevice();
        return true;
    }
    return selectLocked(index, silentInit);
}

// Makes the entry at index the current device, even if it is current already, which
// addMediaRenderer() needs to start its renderer again. The index has to be within the list, as it
// is used unchecked.
bool KRVNMediaControllerWrapper::selectLocked(int64_t index, bool silentInit)
{
    std::lock_guard lock(lock_);
    const Device device = devicesList_.deviceAtIndex(index);
    KRVNLog(this, "Selecting Media Renderer");
    device->setHasReceivedServicesData(false);
    // The renderer before is not finished here. It stays in mediaRenderersList_ and is used again
    // when its television is selected later.
    if (currentMediaRenderer_)
        KRVNLog(this, "Media Renderer deselected: {}", friendlyNameOf(currentMediaRenderer_->rendererDevice()));

    const std::string uuid = uuidOf(device);
    Renderer renderer;
    // The loop runs to the end, so the renderer added last wins. Finishing ones are passed over,
    // as they are about to be retired.
    for (const auto& candidate : mediaRenderersList_) {
        if (uuidOf(candidate->rendererDevice()) == uuid && !candidate->isFinishing()) renderer = candidate;
    }
    if (!renderer) {
        bool unknownToUPnP = false;
        renderer = makeRendererLocked(device, unknownToUPnP);
        if (unknownToUPnP) {
            // The UPnP side no longer knows the television: it leaves the list.
            KRVNDriverRegistries::current()->unregisterPlayerDevice(device);
            // The current device stays current wherever this moves it.
            removeDeviceLocked(index, device);
            KRVNCommon::showAlertWithType(kAlertType, fmt::format("{} is no longer available", friendlyNameOf(device)),
                                          std::nullopt);
            // Returns before anything current is set, so the selection from before stays in place.
            return false;
        }
    }
    // The renderer may be null here, when none could be made. The device still becomes the current
    // one, and playback calls then find no renderer.
    setCurrentRenderer(renderer);
    setCurrent(device);
    // Started after renderer and device are both current, so whatever asks for the current device
    // during the start gets the new one.
    if (renderer) renderer->initRenderer(silentInit);
    KRVNLog(this, "Media Renderer selected: {} with index {}", friendlyNameOf(device), index);
    KRVNNotifications::Post(kDeviceChangedNotification);
    KRVNLog(this, "Media Renderer device selected: {}", device->description());
    setLastSelectedDeviceUUID(uuid);

    // The workaround is tested first: exchange() sets the flag as a side effect, and other
    // televisions must not use up the one warning.
    if (KRVNDriverRegistries::current()->isWorkaroundEnabled(device, "LimitedSonyTV") &&
        !limitedSonyWarningShown.exchange(true)) {
        KRVNCommon::showAlertWithType(
            kAlertType, "Sony TV",
            "You have selected a Sony TV as your TV Playout Device. Please be aware that because of restriction in the "
            "Sony TV software, this TV is not capable of playing any video other than MPEG2 files. Images and Audio "
            "will work fine.");
    }
    return true;
}

// Makes a renderer through factory_ and adds it to mediaRenderersList_. A null result has two
// meanings, which unknownToUPnP tells apart: true when the UPnP side has no record of the
// television, false when the factory gave none.
KRVNMediaControllerWrapper::Renderer KRVNMediaControllerWrapper::makeRendererLocked(const Device& device,
                                                                                  bool& unknownToUPnP)
{
    unknownToUPnP = false;
    DeviceData deviceData;
    const KRVNMediaRendererType type = device->mrType();
    // These types, and receiver families marked noUPnPRecord, are driven without UPnP device data.
    // For the others the factory needs the record of the media controller.
    const bool upnp = !isOneOf(type, {KRVNMediaRendererTypeChromecast, KRVNMediaRendererTypeRoku,
                                      KRVNMediaRendererTypeRelay, KRVNMediaRendererTypeNativeApp}) &&
                      !KRVNReceiverFamily::traitsOf(device->alias()).noUPnPRecord;
    if (upnp) {
        // Without a media controller a UPnP television counts as unknown too.
        deviceData = mediaController_ ? mediaController_->GetDeviceData(uuidOf(device)) : nullptr;
        if (!deviceData) {
            unknownToUPnP = true;
            return nullptr;
        }
    }
    Renderer renderer = factory_ ? factory_(device, mediaController_, deviceData) : nullptr;
    if (renderer) {
        mediaRenderersList_.push_back(renderer);
    } else {
        KRVNLog(this, "WARNING: no media renderer could be made for {}", device->description());
    }
    return renderer;
}

// Gives a renderer for a listed television without selecting it. An empty or unlisted uuid gives
// null, and so does the current device while it has no renderer.
KRVNMediaControllerWrapper::Renderer KRVNMediaControllerWrapper::rendererOfDeviceWithUUID(const std::string& uuid)
{
    std::lock_guard lock(lock_);
    const int64_t index = uuid.empty() ? -1 : devicesList_.indexOfDeviceWithUUID(uuid);
    if (index < 0) {
        return nullptr;
    }
    const Device listed = devicesList_.deviceAtIndex(index);
    if (isCurrentLocked(listed)) {
        return currentMediaRenderer_;
    }
    // The renderer that drove it while it was selected (a renderer outlives its selection),
    // else a new one: neither changes the selection nor the remembered one.
    Renderer renderer;
    for (const auto& candidate : mediaRenderersList_) {
        if (uuidOf(candidate->rendererDevice()) == uuid && !candidate->isFinishing()) renderer = candidate;
    }
    if (!renderer) {
        bool unknownToUPnP = false;
        // Unlike selectLocked(), a television unknown to the UPnP side stays in the list; the
        // caller just gets null.
        renderer = makeRendererLocked(listed, unknownToUPnP);
        if (renderer) {
            renderer->initRenderer(true);
        } else if (unknownToUPnP) {
            KRVNLog(this, "WARNING: {} is no longer known on the UPnP side: no renderer drives it", friendlyNameOf(listed));
        }
    }
    return renderer;
}

void KRVNMediaControllerWrapper::_unsetCurrentDevice()
{
    std::lock_guard lock(lock_);
    // The local copy keeps the renderer alive while it is taken out of the current slot and then
    // finished. The slot is emptied first, so that a call coming back from finish() finds no
    // current renderer.
    if (const Renderer renderer = currentMediaRenderer_) {
        KRVNLog(this, "Media Renderer deselected: {}", friendlyNameOf(renderer->rendererDevice()));
        setCurrentRenderer(nullptr);
        // removeDeviceWithUUID() has called finish() on the television's renderers before it gets
        // here; the test avoids a second call on one that is finishing.
        if (!renderer->isFinishing()) renderer->finish();
    }
    setCurrent(nullptr);
    KRVNNotifications::Post(kDeviceChangedNotification);
    KRVNLog(this, "Current Media Renderer device unset._currentDeviceIndex is {}", currentDeviceIndex_.load());
}

void KRVNMediaControllerWrapper::unsetCurrentDevice(bool value)
{
    (void)value;
    std::lock_guard lock(lock_);
    _unsetCurrentDevice();
    // A deselection asked for from outside also forgets the uuid. Otherwise addMediaRenderer()
    // would select the television again at its next sighting.
    setLastSelectedDeviceUUID(std::nullopt);
}

void KRVNMediaControllerWrapper::setLastSelectedDeviceUUID(const std::optional<std::string>& uuid)
{
    std::lock_guard lock(lock_);
    // An unchanged value is not written to the user defaults again, as happens when the same
    // television is selected anew.
    if (uuid == lastSelectedDeviceUUID_) return;
    lastSelectedDeviceUUID_ = uuid;
    // A null JSON value stands for "nothing remembered".
    defaults_.setObject(kLastSelectedDeviceUUIDKey, uuid ? nlohmann::json(*uuid) : nlohmann::json());
}

std::optional<std::string> KRVNMediaControllerWrapper::lastSelectedDeviceUUID()
{
    std::lock_guard lock(lock_);
    return lastSelectedDeviceUUID_;
}

KRVNMediaControllerWrapper::Device KRVNMediaControllerWrapper::currentDevice()
{
    // Takes just currentMutex_, so a caller does not wait while a selection or removal holds
    // lock_.
    std::lock_guard lock(currentMutex_);
    return currentDeviceCopy_;
}

int64_t KRVNMediaControllerWrapper::currentDeviceIndex() const
{
    return currentDeviceIndex_.load();
}

KRVNMediaControllerWrapper::Renderer KRVNMediaControllerWrapper::currentMediaRenderer()
{
    Device device;
    Renderer renderer;
    {
        // Both copies are read under one lock, so neither changes between the two reads.
        std::lock_guard lock(currentMutex_);
        device = currentDeviceCopy_;
        renderer = currentRendererCopy_;
    }
    if (!device) return nullptr;
    // A mismatch is logged and the renderer is returned all the same; names are compared here, not
    // uuids.
    if (renderer && friendlyNameOf(renderer->rendererDevice()) != friendlyNameOf(device)) {
        KRVNLog(this, "WARNING: current device index points to {} but current media renderer points to {}",
                friendlyNameOf(device), friendlyNameOf(renderer->rendererDevice()));
    }
    return renderer;
}

// ---------------------------------------------------------------------------------------
// Renderers and UPnP housekeeping

void KRVNMediaControllerWrapper::removeMediaRendererWithUUID(const std::string& uuid)
{
    std::lock_guard lock(lock_);
    // Just a finishing renderer may be retired. One made later for the same uuid stays in the list
    // and in use.
    const auto found = std::find_if(mediaRenderersList_.begin(), mediaRenderersList_.end(), [&](const Renderer& r) {
        return uuidOf(r->rendererDevice()) == uuid && r->isFinishing();
    });
    if (found == mediaRenderersList_.end()) {
        KRVNLog(this, "Media Renderer NOT moved (not found): {}", uuid);
        return;
    }
    KRVNLog(this, "Media Renderer moved to dead renderers: {}", friendlyNameOf((*found)->rendererDevice()));
    // The renderer may be calling from inside its own finish(), so it is kept alive here after it
    // leaves the list.
    deadMediaRenderers_.push_back(*found);
    // Holds the last two retired: with R1 and R2 kept, adding R3 lets R1 go.
    if (deadMediaRenderers_.size() > 2) deadMediaRenderers_.erase(deadMediaRenderers_.begin());
    mediaRenderersList_.erase(found);
}

void KRVNMediaControllerWrapper::removeDeviceFromPlt(const Device& device)
{
    const std::string uuid = uuidOf(device);
    if (uuid.empty() || !mediaController_) return;
    mediaController_->RemoveDeviceWithUUID(uuid);
}

void KRVNMediaControllerWrapper::removePlatinumRendererDevicesAndReload(bool reload)
{
    const auto registries = KRVNDriverRegistries::current();
    // The sources with lists of their own are reset or reloaded here, because the media
    // controller's removal below covers the UPnP televisions. That part is queued and not waited
    // for.
    if (registries->samsungNativeSupport()) registries->samsungResetDeviceList();
    if (registries->lgNativeSupport()) registries->lgResetDeviceList();
    if (registries->chromecastSupport()) registries->chromecastReloadChromecastDevice();
    if (registries->oonSupport()) registries->oonReloadDevices();
    removePlatinumRendererDevicesAndReload(reload, false);
}

void KRVNMediaControllerWrapper::removePlatinumRendererDevicesAndReload(bool reload, bool synchronized)
{
    {
        std::lock_guard lock(lock_);
        // Finished, but not cleared as the current one: the selection ends when the removal of its
        // device is reported.
        if (currentMediaRenderer_ && !currentMediaRenderer_->isFinishing()) currentMediaRenderer_->finish();
    }
    // Every UPnP television leaves through the media controller's removal reports.
    auto removeAll = [weak = weak_from_this(), mediaController = mediaController_, reload] {
        if (mediaController) mediaController->RemoveAllRendererDevices();
        if (!reload) return;
        if (auto self = weak.lock()) self->serviceWrapper().searchForRenderers();
    };
    // Without a media controller there is no queue: the block runs right here, and just the search
    // has an effect.
    if (!mediaController_) {
        removeAll();
    } else if (synchronized) {
        mediaController_->queue().sync(removeAll);
    } else {
        mediaController_->queue().async(removeAll);
    }
}

void KRVNMediaControllerWrapper::handleActionResponseTimeout(const DeviceData& deviceData)
{
    KRVNLog(this, "handleActionResponseTimeout");
    // Shown on the main loop where there is one, since the timeout may be reported on another
    // thread. The message appears even when no device data came along.
    auto alert = [] {
        KRVNCommon::showAlertWithType(
            kAlertType, "Error occurred",
            "We didn't get a response from your play-out device. Please check your network connection and try again.");
    };
    if (platform::MainLoop* loop = platform::MainLoop::main()) {
        loop->post(alert);
    } else {
        alert();
    }
    if (!deviceData) return;
    // The device is removed first and then looked up again by its description address, so one that
    // is still reachable can come back as a new sighting.
    if (mediaController_) mediaController_->RemoveDevice(deviceData);
    serviceWrapper().inspectDeviceFromPortScannerWithUUID(deviceData->GetUUID(), deviceData->GetDescriptionUrl());
}

void KRVNMediaControllerWrapper::sendDeviceDescription(const std::shared_ptr<KRVNRendererDeviceDescription>& description)
{
    if (!description) return;
    KRVNLog(this, "Device description of {} ({}) lists {} supported formats", description->friendlyName(),
            description->uuid(), description->supportedFormats().size());
    // The television's sink list stays with its device: a playback it refuses for its MIME
    // type is offered again with a type from this list.
    for (const auto& device : rendererDevices()) {
        // The loop walks a snapshot, so the device is updated without lock_ held.
        if (uuidOf(device) == description->uuid()) device->setProtocolInfo(description->supportedFormats());
    }
}

std::vector<KRVNMediaControllerWrapper::Renderer> KRVNMediaControllerWrapper::mediaRenderers()
{
    std::lock_guard lock(lock_);
    return mediaRenderersList_;
}

std::vector<KRVNMediaControllerWrapper::Renderer> KRVNMediaControllerWrapper::deadMediaRenderers()
{
    std::lock_guard lock(lock_);
    return deadMediaRenderers_;
}

void KRVNMediaControllerWrapper::didReceiveNotification(const platform::Notification& notification)
{
    if (notification.name != KRVNNetworking::kWiFiIPAddressChangedNotification) return;
    const auto registries = KRVNDriverRegistries::current();
    if (registries->rokuSupport()) registries->rokuResetDeviceList();
    // After an address change the UPnP televisions are removed and searched for again; the
    // remembered one is selected once it is seen.
    removePlatinumRendererDevicesAndReload(true);
}

// ---------------------------------------------------------------------------------------
// Playback entry points

void KRVNMediaControllerWrapper::playForce(std::shared_ptr<KRVNMediaItem> item, bool force,
                                           std::shared_ptr<KRVNPlaybackOptions> andOptions)
{
    // A forced playback is sent with flag 4, an ordinary one with 1, the same value play() ends up
    // with.
    _play(std::move(item), force ? 4 : 1, std::move(andOptions));
}

void KRVNMediaControllerWrapper::playSendMetadata(std::shared_ptr<KRVNMediaItem> item, bool sendMetadata,
                                                  std::shared_ptr<KRVNPlaybackOptions> andOptions)
{
    // Flag 1 sends the metadata, 2 leaves it out.
    _play(std::move(item), sendMetadata ? 1 : 2, std::move(andOptions));
}

void KRVNMediaControllerWrapper::play(std::shared_ptr<KRVNMediaItem> item, std::shared_ptr<KRVNPlaybackOptions> andOptions)
{
    playSendMetadata(std::move(item), true, std::move(andOptions));
}

void KRVNMediaControllerWrapper::_play(std::shared_ptr<KRVNMediaItem> item, int withFlags,
                                      std::shared_ptr<KRVNPlaybackOptions> andOptions)
{
    // A refusal by canPlay() ends the call without a message to the caller. The renderer gets the
    // item as a task, so returning from here does not mean that playback has begun.
    if (!canPlay()) return;
    if (const Renderer renderer = currentMediaRenderer()) {
        renderer->addPlaybackTask(std::move(item), withFlags, std::move(andOptions));
    } else {
        KRVNLog(this, "Media renderer not found");
    }
}

void KRVNMediaControllerWrapper::togglePause()
{
    // The copy is taken under the mutex and used after it is released, so the renderer's work does
    // not hold up other readers. Unlike seek(), this does not ask canPlay().
    Renderer renderer;
    {
        std::lock_guard lock(currentMutex_);
        renderer = currentRendererCopy_;
    }
    if (renderer) renderer->addPauseTask();
}

void KRVNMediaControllerWrapper::seek(double seconds)
{
    if (!canPlay()) return;
    KRVNLog(this, "Seek playback time: {:f}", seconds);
    Renderer renderer;
    {
        std::lock_guard lock(currentMutex_);
        renderer = currentRendererCopy_;
    }
    if (renderer) renderer->addSeekTask(seconds);
}

void KRVNMediaControllerWrapper::stop()
{
    if (const Renderer renderer = currentMediaRenderer()) renderer->stopRenderer();
}

void KRVNMediaControllerWrapper::stopWithLogo()
{
    if (const Renderer renderer = currentMediaRenderer()) renderer->stopWithLogo();
}

void KRVNMediaControllerWrapper::resetRenderer()
{
    if (const Renderer renderer = currentMediaRenderer()) renderer->resetRenderer();
}

// ---------------------------------------------------------------------------------------
// Background playlists

void KRVNMediaControllerWrapper::haltPlaybackInBackgroundMode()
{
    KRVNLog(this, "Halting playback in background mode");
    for (const auto& renderer : mediaRenderers()) {
        // Stored before the halt, so that the playlist is noted as it was while playing. This is
        // done for each renderer in the list, not just the current one.
        storePlaybackInfoForMediaRenderer(renderer);
        renderer->haltPlayback();
    }
}

void KRVNMediaControllerWrapper::storePlaybackInfoForMediaRenderer(const Renderer& renderer)
{
    if (!renderer) return;
    const Device device = renderer->rendererDevice();
    const auto playlist = renderer->playlist();
    {
        std::lock_guard lock(propertiesMutex_);
        // Without a playlist the older entry is erased, so that restoreHaltedPlayback() does not
        // bring back something that was no longer playing.
        if (playlist) {
            storedPlaylists_[uuidOf(device)] = playlist;
        } else {
            storedPlaylists_.erase(uuidOf(device));
        }
    }
    KRVNLog(this, "Stored playlist {} for KRVNMediaRenderer {} ({})", static_cast<const void*>(playlist.get()),
            friendlyNameOf(device), uuidOf(device));
}

std::shared_ptr<KRVNMediaPlayList> KRVNMediaControllerWrapper::storedPlaylistForMediaRenderer(const Renderer& renderer)
{
    if (!renderer) return nullptr;
    std::lock_guard lock(propertiesMutex_);
    // Looked up by the television's uuid, so a new renderer for the same television finds what an
    // earlier one had stored.
    const auto found = storedPlaylists_.find(uuidOf(renderer->rendererDevice()));
    return found == storedPlaylists_.end() ? nullptr : found->second;
}

void KRVNMediaControllerWrapper::clearPlaybackInfoForRenderer(const Renderer& renderer)
{
    if (!renderer) return;
    const Device device = renderer->rendererDevice();
    {
        std::lock_guard lock(propertiesMutex_);
        storedPlaylists_.erase(uuidOf(device));
    }
    KRVNLog(this, "Removed playlist for KRVNMediaRenderer {} ({})", friendlyNameOf(device), uuidOf(device));
}

void KRVNMediaControllerWrapper::restoreHaltedPlayback()
{
    const Renderer renderer = currentMediaRenderer();
    if (!renderer) return;
    // Just the current renderer's playlist is restored; those stored for other televisions wait
    // until they are selected and this is called again.
    if (const auto playlist = storedPlaylistForMediaRenderer(renderer)) {
        KRVNNotifications::Post(kSetRendererPlaylistNotification, std::shared_ptr<void>(playlist), true);
        // Cleared after the post, so that a second call does not set the same playlist again.
        clearPlaybackInfoForRenderer(renderer);
    }
}

// ---------------------------------------------------------------------------------------
// Plain properties

int32_t KRVNMediaControllerWrapper::autoplay() const
{
    // The plain properties have a mutex of their own, so reading or setting them does not wait for
    // a selection or removal under lock_.
    std::lock_guard lock(propertiesMutex_);
    return autoplay_;
}

void KRVNMediaControllerWrapper::setAutoplay(int32_t value)
{
    std::lock_guard lock(propertiesMutex_);
    autoplay_ = value;
}

std::string KRVNMediaControllerWrapper::lastRequestedURI() const
{
    std::lock_guard lock(propertiesMutex_);
    return lastRequestedURI_;
}

void KRVNMediaControllerWrapper::setLastRequestedURI(std::string value)
{
    std::lock_guard lock(propertiesMutex_);
    lastRequestedURI_ = std::move(value);
}

std::shared_ptr<KRVNMediaItem> KRVNMediaControllerWrapper::lastRequestedMediaItem() const
{
    std::lock_guard lock(propertiesMutex_);
    return lastRequestedMediaItem_;
}

void KRVNMediaControllerWrapper::setLastRequestedMediaItem(std::shared_ptr<KRVNMediaItem> value)
{
    std::lock_guard lock(propertiesMutex_);
    lastRequestedMediaItem_ = std::move(value);
}

std::shared_ptr<KRVNMediaPlayList> KRVNMediaControllerWrapper::currentMediaPlaylist() const
{
    std::lock_guard lock(propertiesMutex_);
    return currentMediaPlaylist_;
}

void KRVNMediaControllerWrapper::setCurrentMediaPlaylist(std::shared_ptr<KRVNMediaPlayList> value)
{
    std::lock_guard lock(propertiesMutex_);
    currentMediaPlaylist_ = std::move(value);
}

// The maker's answer to a device report

KRVNMediaControllerWrapper::DeviceReport KRVNMediaControllerWrapper::readDeviceReportPairs(
    const std::vector<KRVNPair>& pairs)
{
    DeviceReport report;
    // A pair is read in two ways: the first half may be a setting's name with its value in the
    // second, or the second half is "codec" and the first names the codec. Pairs that fit neither
    // are skipped.
    for (const auto& pair : pairs) {
        const std::string one = pair.one().value_or("");
        const std::string two = pair.two().value_or("");
        if (one == "proxy") {
            report.proxy = KRVNElementParser::boolFromString(two);
        } else if (one == "useRenderingControl") {
            report.useRenderingControl = KRVNElementParser::boolFromString(two);
        } else if (one == "containers") {
            // A later "containers" pair replaces an earlier one instead of adding to it.
            report.containers.clear();
            size_t start = 0;
            // Example: "mp4, mkv," has 9 characters. The items end at 3, 8 and 9, giving "mp4", "
            // mkv" trimmed to "mkv", and an empty one that is dropped; start is then 10 and the
            // loop ends.
            while (start <= two.size()) {
                // After the last comma find() gives npos, which min() turns into the end of the
                // text.
                const size_t end = std::min(two.find(',', start), two.size());
                std::string item = two.substr(start, end - start);
                item.erase(0, std::min(item.find_first_not_of(" \t"), item.size()));
                // For a blank item the search gives npos, and npos + 1 wraps to 0, so erase()
                // empties it instead of failing.
                item.erase(item.find_last_not_of(" \t") + 1);
                if (!item.empty()) {
                    report.containers.push_back(std::move(item));
                }
                start = end + 1;
            }
        }
        // Tested apart from the chain above, because here the first half is the codec's name and
        // not a fixed key.
        if (two == "codec") {
            // A codec name that is not known gives null and is left out, so the report holds no
            // null entries.
            if (const KRVNCodec* codec = KRVNCodec::codecWithServerString(one)) {
                report.codecs.push_back(codec);
            }
        }
    }
    return report;
}

