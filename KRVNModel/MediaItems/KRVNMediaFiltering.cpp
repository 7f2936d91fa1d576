/*
 * Keeps a registry of players and uses it to decide which devices, resources and list items go
 * together. Registering a device files its codecs, containers and protocols in three maps from
 * capability to devices; queries look an item's resources up there and return devices in registry
 * order, which follows a list of known uuids kept in the user defaults. For lists,
 * filterMatchingQuery searches the device list that filterForCurrentDevices sets, so the latter
 * runs first. The shared state is guarded by lock_, which has to be recursive because methods
 * holding it call others that take it again.
 */
#include "KRVNModel/MediaItems/KRVNMediaFiltering.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/NSArrayBlocks.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "KRVNModel/MediaItems/KRVNMediaItemList.h"
#include "KRVNModel/MediaItems/KRVNMediaFilterBy.h"

#include "platform/UserDefaults.h"

#include <algorithm>
#include <cctype>

namespace {

std::string lowerASCII(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF; as a signed char, a byte such as 0xC3 would arrive as -61.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool containsIgnoringCase(const std::string& text, const std::string& part)
{
    return lowerASCII(text).find(lowerASCII(part)) != std::string::npos;
}

std::string deviceName(const KRVNPlayerDevice& device) { return device.name().value_or("(null)"); }

template <class Key>
void addDevice(std::map<Key, KRVNMediaFiltering::DeviceSet>& map, const Key& key,
               const KRVNMediaFiltering::Device& device)
{
    // The subscript creates the set for a key's first device. A device that lists the same key
    // twice is still held once.
    map[key].insert(device);
}

template <class Key>
void removeDevice(std::map<Key, KRVNMediaFiltering::DeviceSet>& map, const Key& key,
                  const KRVNMediaFiltering::Device& device)
{
    const auto found = map.find(key);
    // A device that lists one key twice is also removed twice, and the second pass may find the
    // key already gone.
    if (found == map.end()) return;
    found->second.erase(device);
    if (found->second.empty()) map.erase(found); // a key present always has a device
}

} // namespace

KRVNMediaFiltering& KRVNMediaFiltering::sharedKRVNMediaFiltering()
{
    // The instance is created on first use, which the language makes thread-safe for a local
    // static. It is not deleted, so it stays usable while other static objects are being destroyed
    // at exit.
    static KRVNMediaFiltering* instance = new KRVNMediaFiltering(platform::UserDefaults::standardUserDefaults());
    return *instance;
}

KRVNMediaFiltering::KRVNMediaFiltering(platform::UserDefaults& defaults) : defaults_(defaults)
{
    defaults_.registerDefaults({{kKnownPlayerDevicesKey, nlohmann::json::array()}});
    const nlohmann::json known = defaults_.objectForKey(kKnownPlayerDevicesKey);
    // A stored value that is not an array leaves the list empty, and entries that are not strings
    // are skipped, so a damaged setting costs no more than the remembered order.
    if (known.is_array()) {
        for (const nlohmann::json& uuid : known) {
            if (uuid.is_string()) knownUUIDs_.push_back(uuid.get<std::string>());
        }
    }
}

// ----------------------------------------------------------------------------------
// Registry

KRVNMediaFiltering::Capabilities KRVNMediaFiltering::capabilitiesOf(const KRVNPlayerDevice& device)
{
    Capabilities capabilities;
    for (const KRVNCodec* codec : device.supportedCodecs()) {
        // Null codecs are dropped here, so null is not a key of playableCodecs_. Lookups that pass
        // a resource's codec unchecked rely on this to miss when the resource has none.
        if (codec) capabilities.codecs.push_back(codec);
    }
    capabilities.containers = device.supportedContainers().value_or(std::vector<std::string>());
    capabilities.protocols = device.supportedProtocols().value_or(std::vector<std::string>());
    return capabilities;
}

// Takes no lock of its own: the caller holds lock_ and keeps the same capabilities in
// registeredCapabilities_, so that they can be taken out again later.
void KRVNMediaFiltering::addToMaps(const Device& device, const Capabilities& capabilities)
{
    for (const KRVNCodec* codec : capabilities.codecs) addDevice(playableCodecs_, codec, device);
    for (const std::string& container : capabilities.containers) addDevice(playableContainers_, container, device);
    for (const std::string& protocol : capabilities.protocols) addDevice(playableProtocols_, protocol, device);
}

// Needs the capabilities that addToMaps was given for this device, not freshly asked ones.
// Otherwise a codec the device has stopped reporting would stay in the map and still lead to it.
void KRVNMediaFiltering::removeFromMaps(const Device& device, const Capabilities& capabilities)
{
    for (const KRVNCodec* codec : capabilities.codecs) removeDevice(playableCodecs_, codec, device);
    for (const std::string& container : capabilities.containers) removeDevice(playableContainers_, container, device);
    for (const std::string& protocol : capabilities.protocols) removeDevice(playableProtocols_, protocol, device);
}

std::string KRVNMediaFiltering::oneLine(const std::vector<std::string>& items)
{
    return NSArrayBlocks::descriptionsOfItemsInOneLine(items);
}

// Reads playerDevices_ without locking; the methods here that call it already hold lock_.
std::string KRVNMediaFiltering::registryDescription() const
{
    std::vector<std::string> names;
    for (const Device& device : playerDevices_) names.push_back(deviceName(*device));
    return oneLine(names);
}

// Files the device in the maps, keeps the copy of its capabilities that removal needs, and then
// works out its place in the list. A null device is ignored.
void KRVNMediaFiltering::registerPlayerDevice(const Device& device)
{
    if (!device) return;
    std::lock_guard lock(lock_);
    if (registeredCapabilities_.count(device.get())) {
        // Registered already: refresh its capabilities, keep its one entry.
        updatePlayerDevice(device);
        return;
    }
    const Capabilities capabilities = capabilitiesOf(*device);
    addToMaps(device, capabilities);
    // The key is the raw pointer, so the entry has to go when the device is unregistered; a later
    // object at the same address would otherwise pass for a registered one.
    registeredCapabilities_[device.get()] = capabilities;

    // The registered list keeps the order of the known uuids.
    size_t place = playerDevices_.size();
    // A device without a uuid goes to the end of the list and is not remembered.
    const std::optional<std::string> uuid = device->uuid();
    const bool known = uuid && std::find(knownUUIDs_.begin(), knownUUIDs_.end(), *uuid) != knownUUIDs_.end();
    // Walks the known uuids while k counts the registered devices already passed. With A, B, C
    // known and A, C registered, adding B passes A (k becomes 1, next is C), then meets B and
    // inserts it at 1, giving A, B, C. If the registered devices run out first, the place stays at
    // the end.
    if (known && !playerDevices_.empty()) {
        size_t k = 0;
        std::optional<std::string> next = playerDevices_[0]->uuid();
        for (const std::string& knownUUID : knownUUIDs_) {
            if (knownUUID == *uuid) {
                place = k;
                break;
            }
            if (next && knownUUID == *next) {
                ++k;
                if (k >= playerDevices_.size()) break;
                next = playerDevices_[k]->uuid();
            }
        }
    } else if (uuid && !known) {
        // A uuid seen for the first time joins the end of the known list just as its device joins
        // the end of the registered one, which keeps the two orders in step.
        knownUUIDs_.push_back(*uuid);
        storeKnownUUIDs();
    }
    playerDevices_.insert(playerDevices_.begin() + static_cast<std::ptrdiff_t>(place), device);

    KRVNLog(this,
            "PlayOut device registered: {}\nsupported codecs:\n{}\nsupported containers:\n{}\nsupported "
            "protocols:\n{}\ncurrently registered devices:\n{}",
            deviceName(*device), oneLine(KRVNCodec::codecStringsArrayWithCodecArray(capabilities.codecs)),
            oneLine(capabilities.containers), oneLine(capabilities.protocols), registryDescription());
}

void KRVNMediaFiltering::unregisterPlayerDevice(const Device& device)
{
    if (!device) return;
    std::lock_guard lock(lock_);
    const auto registered = registeredCapabilities_.find(device.get());
    if (registered != registeredCapabilities_.end()) {
        removeFromMaps(device, registered->second);
        registeredCapabilities_.erase(registered);
    }
    // The uuid stays in knownUUIDs_, so a device that comes back is put in its old place relative
    // to the others.
    playerDevices_.erase(std::remove(playerDevices_.begin(), playerDevices_.end(), device), playerDevices_.end());
    KRVNLog(this, "PlayOut device unregistered: {}", deviceName(*device));
}

void KRVNMediaFiltering::updatePlayerDevice(const Device& device)
{
    if (!device) return;
    std::lock_guard lock(lock_);
    const auto registered = registeredCapabilities_.find(device.get());
    if (registered == registeredCapabilities_.end()) {
        KRVNLog(this, "WARNING: PlayOut device {} is not registered and was not updated", deviceName(*device));
        return;
    }
    // The old entries have to go before the new ones are added: a codec present in both lists
    // would be lost if the removal came second.
    removeFromMaps(device, registered->second);
    const Capabilities capabilities = capabilitiesOf(*device);
    addToMaps(device, capabilities);
    // The iterator is still valid, since the two map helpers do not touch registeredCapabilities_.
    registered->second = capabilities;
    KRVNLog(this,
            "PlayOut device updated: {}\nsupported codecs:\n{}\nsupported containers:\n{}\nsupported "
            "protocols:\n{}\ncurrently registered devices:\n{}",
            deviceName(*device), oneLine(KRVNCodec::codecStringsArrayWithCodecArray(capabilities.codecs)),
            oneLine(capabilities.containers), oneLine(capabilities.protocols), registryDescription());
}

// Moves the device to the front of the registered list and its uuid to the front of the known
// list. With A, B, C known, using C gives C, A, B, and devices registered later are placed by that
// order. Both lists have to move together, because registerPlayerDevice matches one against the
// other.
void KRVNMediaFiltering::setLastUsedPlayerDevice(const Device& device)
{
    if (!device) return;
    std::lock_guard lock(lock_);
    playerDevices_.erase(std::remove(playerDevices_.begin(), playerDevices_.end(), device), playerDevices_.end());
    playerDevices_.insert(playerDevices_.begin(), device);
    if (const std::optional<std::string> uuid = device->uuid()) {
        // Erasing before inserting keeps the uuid from appearing twice.
        knownUUIDs_.erase(std::remove(knownUUIDs_.begin(), knownUUIDs_.end(), *uuid), knownUUIDs_.end());
        knownUUIDs_.insert(knownUUIDs_.begin(), *uuid);
    }
    storeKnownUUIDs();
    KRVNLog(this, "{}", registryDescription());
}

void KRVNMediaFiltering::storeKnownUUIDs()
{
    std::lock_guard lock(lock_);
    defaults_.setObject(kKnownPlayerDevicesKey, knownUUIDs_);
}

// This getter and the ones that follow return copies made under the lock, so a caller can walk
// them while devices come and go. The copied lists still point to the same device objects.
KRVNMediaFiltering::Devices KRVNMediaFiltering::playerDevices() const
{
    std::lock_guard lock(lock_);
    return playerDevices_;
}

std::map<const KRVNCodec*, KRVNMediaFiltering::DeviceSet> KRVNMediaFiltering::playableCodecs() const
{
    std::lock_guard lock(lock_);
    return playableCodecs_;
}

std::map<std::string, KRVNMediaFiltering::DeviceSet> KRVNMediaFiltering::playableContainers() const
{
    std::lock_guard lock(lock_);
    return playableContainers_;
}

std::map<std::string, KRVNMediaFiltering::DeviceSet> KRVNMediaFiltering::playableProtocols() const
{
    std::lock_guard lock(lock_);
    return playableProtocols_;
}

std::vector<std::string> KRVNMediaFiltering::knownUUIDs() const
{
    std::lock_guard lock(lock_);
    return knownUUIDs_;
}

// ----------------------------------------------------------------------------------
// Device queries

KRVNMediaFiltering::Devices KRVNMediaFiltering::orderedDevices(const DeviceSet* set) const
{
    Devices result;
    if (!set) return result;
    // Walking the registered list instead of the set is what gives the result its order, most
    // recently used devices first.
    for (const Device& device : playerDevices_) {
        // Once as many devices are found as the set holds, the rest cannot match: with two members
        // at positions 0 and 3, the walk ends before looking at position 4.
        if (result.size() >= set->size()) break;
        if (set->count(device)) result.push_back(device);
    }
    return result;
}

KRVNMediaFiltering::Devices KRVNMediaFiltering::playerDevicesCapableOfPlayingCodec(const KRVNCodec* codec) const
{
    std::lock_guard lock(lock_);
    const auto found = playableCodecs_.find(codec);
    return orderedDevices(found == playableCodecs_.end() ? nullptr : &found->second);
}

// Gathers the devices that play at least one of the item's resources; the set merges those found
// through several of them. The codecs vector serves just the log line.
KRVNMediaFiltering::Devices KRVNMediaFiltering::playerDevicesCapableOfPlayingMediaItem(const KRVNMediaItem& item) const
{
    std::lock_guard lock(lock_);
    DeviceSet devices;
    std::vector<const KRVNCodec*> codecs;
    for (const Resource& resource : item.resourceList()) {
        if (!resource || !resource->codec()) continue;
        codecs.push_back(resource->codec());
        if (const auto found = playableCodecs_.find(resource->codec()); found != playableCodecs_.end())
            devices.insert(found->second.begin(), found->second.end());
    }
    Devices result = orderedDevices(&devices);
    std::vector<std::string> names;
    for (const Device& device : result) names.push_back(deviceName(*device));
    KRVNLog(this, "Players capable of playing \"{}\" (required codecs: {}):\n{}", item.title().value_or("(null)"),
            oneLine(KRVNCodec::codecStringsArrayWithCodecArray(codecs)), oneLine(names));
    return result;
}

KRVNMediaFiltering::Devices KRVNMediaFiltering::playerDevicesCapableOfPlayingMediaItemByExt(
    const KRVNMediaItem& item) const
{
    std::lock_guard lock(lock_);
    DeviceSet devices;
    // A resource without a codec still counts here, unlike in the codec query, because the item
    // derives the container from the resource itself.
    for (const Resource& resource : item.resourceList()) {
        if (!resource) continue;
        const std::string container = lowerASCII(item.containerForResource(*resource));
        if (const auto found = playableContainers_.find(container); found != playableContainers_.end())
            devices.insert(found->second.begin(), found->second.end());
    }
    return orderedDevices(&devices);
}

KRVNMediaFiltering::Devices KRVNMediaFiltering::playerDevicesCapableOfPlayingMediaItem(const KRVNMediaItem& item,
                                                                                        int32_t filterBy) const
{
    // Every mode other than extension is answered by codec, KRVNMediaFilterByDLNA included,
    // although filterForCurrentDevices lets each item through in that mode.
    return filterBy == KRVNMediaFilterByExtension ? playerDevicesCapableOfPlayingMediaItemByExt(item)
                                                  : playerDevicesCapableOfPlayingMediaItem(item);
}

KRVNMediaFiltering::Devices KRVNMediaFiltering::playerDevicesOfType(int32_t type) const
{
    (void)type; // only renderer devices register here
    std::lock_guard lock(lock_);
    Devices result;
    for (const Device& device : playerDevices_) {
        if (device->deviceType() == 2) result.push_back(device);
    }
    return result;
}

// ----------------------------------------------------------------------------------
// Per-device answers

bool KRVNMediaFiltering::canPlayMediaItem(const KRVNMediaItem& item, const KRVNPlayerDevice& onPlayerDevice)
{
    // Asks the device itself instead of the maps, so the answer needs no lock and also holds for a
    // device that is not registered. One resource with a matching codec is enough.
    const std::vector<const KRVNCodec*> codecs = onPlayerDevice.supportedCodecs();
    return std::any_of(item.resourceList().begin(), item.resourceList().end(), [&](const Resource& resource) {
        return resource && resource->codec() &&
               std::find(codecs.begin(), codecs.end(), resource->codec()) != codecs.end();
    });
}

KRVNPlayerDevice::Texts KRVNMediaFiltering::ContainersListForPlayerDevice(const KRVNPlayerDevice& device)
{
    return device.supportedContainers();
}

bool KRVNMediaFiltering::CanPlayContainer(const std::string& container, const KRVNPlayerDevice& onPlayerDevice)
{
    const auto containers = onPlayerDevice.supportedContainers();
    // A device that reports no container list at all counts as playing none.
    return containers && NSArrayBlocks::containsNSString(*containers, container, false);
}

int KRVNMediaFiltering::CanPlayMediaItemByExt(const KRVNMediaItem& item, const KRVNPlayerDevice& onPlayerDevice) const
{
    // The resource is chosen by codec and then just that one's container is checked. If no
    // resource suits the device's codecs the answer is 0, whatever the containers; a device that
    // lists no codecs is given the first resource in preference order.
    const Resource resource = bestResource(item.resourceList(), &onPlayerDevice);
    if (!resource) return 0;
    return CanPlayContainer(item.containerForResource(*resource), onPlayerDevice) ? 1 : 0;
}

std::string KRVNMediaFiltering::titleOfPlayerDevice(const KRVNPlayerDevice& device, const KRVNMediaItem& forMediaItem)
{
    // The mask tests bits 0, 1 and 8 of the media type, and one of them being set is enough.
    if (device.deviceType() == 1 && (forMediaItem.mediaType() & 0x103) != 0)
        return fmt::format("{} or AirPlay", deviceName(device));
    return deviceName(device);
}

bool KRVNMediaFiltering::codecListContainsPlayableCodec(const std::vector<const KRVNCodec*>& codecs) const
{
    std::lock_guard lock(lock_);
    // The presence of a key is answer enough, as removeDevice drops keys whose set has become
    // empty. An empty codec list gives false.
    return std::any_of(codecs.begin(), codecs.end(),
                       [&](const KRVNCodec* codec) { return playableCodecs_.count(codec) != 0; });
}

// ----------------------------------------------------------------------------------
// Resources

KRVNMediaFiltering::Resources KRVNMediaFiltering::sortedResources(const Resources& resources)
{
    Resources sorted;
    for (const Resource& resource : resources) {
        // The comparison below dereferences both sides, so null entries have to go first. The
        // sorted list can therefore be shorter than the input, and its positions are not input
        // indices.
        if (resource) sorted.push_back(resource);
    }
    // A resource without a codec counts as not preferred, so it loses a tie to one whose id is 1.
    const auto preferred = [](const KRVNCodec* codec, int64_t (KRVNCodec::*id)() const) {
        return codec && (codec->*id)() == 1;
    };
    // Larger width comes first, then larger height, then lower bitrate: 1920x1080 at 4000 precedes
    // 1920x1080 at 8000, and both precede 1280x720. Remaining ties go to a codec whose container
    // id, then video codec id, is 1. Whatever is still equal keeps its input order, because the
    // sort is stable.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Resource& a, const Resource& b) {
        if (a->width() != b->width()) return a->width() > b->width();
        if (a->height() != b->height()) return a->height() > b->height();
        if (a->bitrate() != b->bitrate()) return a->bitrate() < b->bitrate();
        const bool containerA = preferred(a->codec(), &KRVNCodec::container);
        const bool containerB = preferred(b->codec(), &KRVNCodec::container);
        if (containerA != containerB) return containerA;
        const bool videoA = preferred(a->codec(), &KRVNCodec::videoCodec);
        const bool videoB = preferred(b->codec(), &KRVNCodec::videoCodec);
        return videoA && !videoB;
    });
    return sorted;
}

KRVNMediaFiltering::Resource KRVNMediaFiltering::bestResource(const Resources& resources) const
{
    std::lock_guard lock(lock_);
    const Resources sorted = sortedResources(resources);
    if (sorted.empty()) return nullptr;
    // While no registered device has reported a codec, the preferred resource is returned
    // unfiltered. Once there is at least one codec, resources without a match give null.
    if (playableCodecs_.empty()) return sorted.front();
    for (const Resource& resource : sorted) {
        if (playableCodecs_.count(resource->codec())) return resource;
    }
    return nullptr;
}

KRVNMediaFiltering::Resource KRVNMediaFiltering::bestResource(const Resources& resources,
                                                              const KRVNPlayerDevice* forPlayerDevice)
{
    return _bestResource(sortedResources(resources), forPlayerDevice);
}

// Returns the first playable resource, which is the best one only if the list comes in the order
// of sortedResources. A null device gives null.
KRVNMediaFiltering::Resource KRVNMediaFiltering::_bestResource(const Resources& sorted,
                                                               const KRVNPlayerDevice* forPlayerDevice)
{
    if (sorted.empty() || !forPlayerDevice) return nullptr;
    const std::vector<const KRVNCodec*> codecs = forPlayerDevice->supportedCodecs();
    // A device that lists no codecs is not taken to play nothing: it gets the preferred resource.
    if (codecs.empty()) return sorted.front();
    for (const Resource& resource : sorted) {
        if (resource && std::find(codecs.begin(), codecs.end(), resource->codec()) != codecs.end()) return resource;
    }
    return nullptr;
}

// Returns a position in the list as given, null entries counted, or -1. A given size has to match
// the profile's ending exactly, while an empty one accepts a profile that contains LRG or, failing
// that, MED, in either case of letters.
int64_t KRVNMediaFiltering::findResourceIndexWithDLNASize(const Resources& resources, const std::string& withDLNASize)
{
    const auto profile = [&](size_t i) { return resources[i] ? resources[i]->DLNA_PN().value_or("") : std::string(); };
    if (!withDLNASize.empty()) {
        for (size_t i = 0; i < resources.size(); ++i) {
            const std::string name = profile(i);
            const size_t underscore = name.find('_');
            // Names with exactly one underscore are compared: JPEG_LRG yields LRG, while
            // AVC_MP4_LRG is passed over, as is a resource without a profile.
            if (underscore == std::string::npos || name.find('_', underscore + 1) != std::string::npos) continue;
            if (name.substr(underscore + 1) == withDLNASize) {
                KRVNLog(KRVNLogClass<KRVNMediaFiltering>(), "Final index:{}", i);
                return static_cast<int64_t>(i);
            }
        }
    } else {
        KRVNLog(KRVNLogClass<KRVNMediaFiltering>(), "Finding resource for DLNA tag: {}", withDLNASize);
        for (size_t i = 0; i < resources.size(); ++i) {
            KRVNLog(KRVNLogClass<KRVNMediaFiltering>(), "MediaResource:{}, url:{}, DLNA tag:{}", i,
                    resources[i] ? resources[i]->uri().value_or("(null)") : std::string("(null)"), profile(i));
        }
        // The tags form the outer loop, so an LRG resource in the last position still wins over a
        // MED one in the first.
        for (const char* tag : {"LRG", "MED"}) {
            for (size_t i = 0; i < resources.size(); ++i) {
                if (containsIgnoringCase(profile(i), tag)) {
                    KRVNLog(KRVNLogClass<KRVNMediaFiltering>(), "Final index:{}", i);
                    return static_cast<int64_t>(i);
                }
            }
        }
    }
    KRVNLog(KRVNLogClass<KRVNMediaFiltering>(), "Final index:-1");
    return -1;
}

KRVNMediaFiltering::Resource KRVNMediaFiltering::findResourceWithDLNASize(const Resources& resources,
                                                                          const std::string& withDLNASize)
{
    const int64_t index = findResourceIndexWithDLNASize(resources, withDLNASize);
    return index < 0 ? nullptr : resources[static_cast<size_t>(index)];
}

// Gives -1 for an empty list and otherwise a valid index, falling back to 0 when nothing fits. The
// resource at that index may still be null.
int64_t KRVNMediaFiltering::indexOfResource(const Resources& resources, const std::string& expectedDLNASize)
{
    if (resources.empty()) return -1;
    if (expectedDLNASize.empty()) {
        const int64_t index = findResourceIndexWithDLNASize(resources, "");
        return index < 0 ? 0 : index;
    }
    static const std::vector<std::string> sizes = {"LRG", "MED", "SM", "TN"};
    const auto start = std::find(sizes.begin(), sizes.end(), expectedDLNASize);
    if (start == sizes.end()) return 0;
    // The search goes from the expected size downwards: MED tries MED, SM and TN, but not LRG.
    for (auto size = start; size != sizes.end(); ++size) {
        const int64_t index = findResourceIndexWithDLNASize(resources, *size);
        if (index >= 0) return index;
    }
    // No size found: the smallest resource without a profile.
    int64_t best = -1;
    for (size_t i = 0; i < resources.size(); ++i) {
        const Resource& resource = resources[i];
        // Resources with a size of 0 or less are left out, as they would otherwise win as the
        // smallest. Without profiles, sizes 0, 500 and 300 give index 2, and of two equal sizes
        // the earlier one stays.
        if (!resource || !resource->DLNA_PN().value_or("").empty() || resource->resourceSize() <= 0) continue;
        if (best < 0 || resource->resourceSize() < resources[static_cast<size_t>(best)]->resourceSize())
            best = static_cast<int64_t>(i);
    }
    return best < 0 ? 0 : best;
}

KRVNMediaFiltering::Resource KRVNMediaFiltering::findResource(const Resources& resources,
                                                              const std::string& expectedDLNASize)
{
    const int64_t index = indexOfResource(resources, expectedDLNASize);
    return index < 0 ? nullptr : resources[static_cast<size_t>(index)];
}

KRVNMediaFiltering::Resource KRVNMediaFiltering::findResource(const Resources& resources)
{
    // Starting at LRG means that all four sizes are tried, the largest first.
    return findResource(resources, "LRG");
}

// ----------------------------------------------------------------------------------
// Lists

void KRVNMediaFiltering::filterForCurrentDevices(KRVNMediaItemList& list, bool withContainers) const
{
    std::lock_guard lock(lock_);
    // With no playable codec registered there is nothing to judge by, so the whole list passes
    // unchanged, whatever the mode and withContainers say.
    if (playableCodecs_.empty()) {
        list.setDeviceMediaItemList(list.mediaItemList());
        return;
    }
    KRVNMediaItemList::Items result;
    const int32_t mode = list.filterBy();
    if (list.count() > 0) {
        if (mode == KRVNMediaFilterByCodec) KRVNLog(this, "Filtering mediaItemList by CODECS");
        else if (mode == KRVNMediaFilterByExtension) KRVNLog(this, "Filtering mediaItemList by EXTENSION");
        else if (mode == KRVNMediaFilterByDLNA) KRVNLog(this, "Filtering mediaItemList by DLNA");
    }
    for (const KRVNMediaItemList::Item& item : list.mediaItemList()) {
        if (!item) continue;
        // Container items are accepted before the mode is looked at, so they need no playable
        // resource of their own.
        if (withContainers && item->mediaType() == KRVNMediaTypeContainer) {
            result.push_back(item);
            continue;
        }
        bool take = false;
        if (mode == KRVNMediaFilterByCodec) {
            for (const Resource& resource : item->resourceList()) {
                // A resource without a codec misses here, since null is not a key of the map.
                if (resource && playableCodecs_.count(resource->codec())) {
                    take = true;
                    break;
                }
            }
        } else if (mode == KRVNMediaFilterByExtension) {
            for (const Resource& resource : item->resourceList()) {
                if (resource && playableContainers_.count(lowerASCII(item->containerForResource(*resource)))) {
                    take = true;
                    break;
                }
            }
            KRVNLog(this, "{}", take ? "we can play item by extension" : "we can NOT play item by extension");
        } else if (mode == KRVNMediaFilterByDLNA) {
            // The mode alone decides here, without a look at the resources. A mode that matches
            // none of the three leaves take false, so just the container items accepted above
            // remain.
            take = true;
        }
        if (take) result.push_back(item);
    }
    list.setDeviceMediaItemList(std::move(result));
}

void KRVNMediaFiltering::filterMediaList(KRVNMediaItemList& list, const KRVNPlayerDevice& forPlayerDevice,
                                         bool withContainers, const ItemBlock& usingBlock)
{
    if (!usingBlock) return;
    // Works on a copy, so the block may change the list during the walk. The index it receives is
    // the position in the unfiltered list: if items 0 and 2 pass, it gets 0 and 2.
    const KRVNMediaItemList::Items items = list.mediaItemList();
    bool stop = false;
    // The block ends the walk by setting stop, which is checked before the next item is looked at.
    for (size_t i = 0; i < items.size() && !stop; ++i) {
        const auto& item = items[i];
        if (!item) continue;
        // What counts as a container here is an item without resources; the media type is not
        // consulted, unlike in filterForCurrentDevices.
        if ((withContainers && item->itemResourcesCount() == 0) || canPlayMediaItem(*item, forPlayerDevice))
            usingBlock(item, static_cast<int64_t>(i), stop);
    }
}

void KRVNMediaFiltering::filterMatchingQuery(KRVNMediaItemList& list, const Text& queryString,
                                             const MatchMethod& matchMethod)
{
    // An empty query selects the whole device list. An absent one gives no words to match and so
    // ends in an empty result.
    if (queryString && queryString->empty()) {
        list.setSearchMediaItemList(list.deviceMediaItemList());
        return;
    }
    std::vector<std::string> words;
    if (queryString) {
        size_t start = 0;
        // Splits at each space: in "blue sky" the space at 4 ends the first word and moves start
        // to 5, and the second word runs to the end because no further space is found.
        while (true) {
            const size_t space = queryString->find(' ', start);
            words.push_back(queryString->substr(start, space == std::string::npos ? std::string::npos : space - start));
            if (space == std::string::npos) break;
            start = space + 1;
        }
    }
    KRVNMediaItemList::Items result;
    if (list.deviceMediaItemList() && matchMethod) {
        for (const KRVNMediaItemList::Item& item : *list.deviceMediaItemList()) {
            if (!item) continue;
            // One matching word is enough, and leaving the loop there keeps an item that matches
            // several words from being added twice.
            for (const std::string& word : words) {
                if (matchMethod(word, *item)) {
                    result.push_back(item);
                    break;
                }
            }
        }
    }
    list.setSearchMediaItemList(std::move(result));
}

// ----------------------------------------------------------------------------------
// Type lookups

std::string KRVNMediaFiltering::ContainerForMimeType(const std::string& mimeType)
{
    // The lower-case copy serves the two special names; the general path below cuts from the
    // original text and keeps its case.
    const std::string lower = lowerASCII(mimeType);
    if (lower == "audio/mpeg") return "mp3";
    if (lower == "video/quicktime") return "mov";
    const size_t slash = mimeType.find('/');
    if (slash == std::string::npos) return "";
    std::string container = mimeType.substr(slash + 1);
    // Keeps what lies between the first slash and the next slash or semicolon:
    // "video/mp4;codecs=avc1" becomes "mp4;codecs=avc1" and then "mp4". When the character is not
    // found, find returns npos and substr keeps the whole text.
    container = container.substr(0, container.find('/'));
    return container.substr(0, container.find(';'));
}

const KRVNCodec* KRVNMediaFiltering::CodecForExtension(const std::string& extension) const
{
    {
        std::lock_guard lock(lock_);
        for (const auto& [key, codec] : containersList_) {
            // Both sides are lowered because the keys keep the case they were set with, which is
            // also why the map's own lookup is not used. If two keys differ just in case, the
            // first in map order wins.
            if (lowerASCII(key) == lowerASCII(extension)) return codec;
        }
    }
    // The lock is already released here, as the fallback codec does not depend on the table.
    return KRVNCodec::codecWithServerString("0/0/0");
}

std::map<std::string, const KRVNCodec*> KRVNMediaFiltering::containersList() const
{
    std::lock_guard lock(lock_);
    return containersList_;
}

// Replaces the whole table. It holds plain pointers, so the codecs have to outlive it.
void KRVNMediaFiltering::setContainersList(std::map<std::string, const KRVNCodec*> value)
{
    std::lock_guard lock(lock_);
    containersList_ = std::move(value);
}
