/*
 * Keeps a JSON object in memory that maps a device name to its capability lists. Lookups and
 * updates first reduce a device to that name, then go through one locked read and one locked write
 * function, so devices with the same name see each other's values.
 */
#include "KRVNModel/MediaItems/KRVNPlayerCapabilitiesCache.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNResourceManager.h"
#include "KRVNModel/KRVNRendererCapabilitiesManager.h"
#include "KRVNModel/KRVNRendererDevice.h"

KRVNPlayerCapabilitiesCache& KRVNPlayerCapabilitiesCache::sharedPlayerCapabilitiesCache()
{
    // Built on the first call and never deleted, so references to it stay valid even while other
    // statics are being destroyed.
    static KRVNPlayerCapabilitiesCache* instance = new KRVNPlayerCapabilitiesCache(
        KRVNResourceManager::sharedResourceManager(), KRVNRendererCapabilitiesManager::defaultManager());
    return *instance;
}

KRVNPlayerCapabilitiesCache::KRVNPlayerCapabilitiesCache(const KRVNResourceManager& resources,
                                                         const KRVNRendererCapabilitiesManager& capabilities)
    : resources_(resources), capabilities_(capabilities)
{
    // A missing resource, or one whose root is not an object, leaves the empty object from the
    // member's initialiser, so lookups by name still work.
    if (auto list = resources_.propertyListWithContentsOfResource(kResourceName); list && list->is_object())
        cache_ = std::move(*list);
}

std::string KRVNPlayerCapabilitiesCache::playerDeviceName(KRVNPlayerDevice& device) const
{
    if (device.deviceType() == 1) return "iDevice";
    auto* renderer = dynamic_cast<KRVNRendererDevice*>(&device);
    // The type number alone is not enough: the alias lookup needs a KRVNRendererDevice, so a type
    // 2 device of another class also becomes "Unknown".
    if (device.deviceType() != 2 || !renderer) return "Unknown";
    return capabilities_.aliasForRendererDevice(*renderer).value_or("Unsupported");
}

// Returns a copy made while the lock is held, so the caller can use it while other threads update.
// A JSON null stands for an unknown name, an entry that is not an object, or a missing capsType.
nlohmann::json KRVNPlayerCapabilitiesCache::cachedValueForPlayerDeviceWithName(const std::string& name,
                                                                               const std::string& capsType) const
{
    std::lock_guard lock(mutex_);
    const auto entry = cache_.find(name);
    if (entry == cache_.end() || !entry->is_object()) return nullptr;
    const auto value = entry->find(capsType);
    return value == entry->end() ? nlohmann::json() : *value;
}

void KRVNPlayerCapabilitiesCache::setCacheValue(const nlohmann::json& value, const std::string& forPlayerDeviceWithName,
                                                const std::string& capsType)
{
    std::lock_guard lock(mutex_);
    nlohmann::json& entry = cache_[forPlayerDeviceWithName];
    // A new name has just been inserted as null, and a loaded entry may hold another type;
    // indexing an array or a string by capsType would throw.
    if (!entry.is_object()) entry = nlohmann::json::object();
    entry[capsType] = value;
}

// Entries that are not strings are dropped: ["a", 5, "b"] gives "a" and "b". An empty array gives
// an empty list, which differs from no value.
KRVNPlayerCapabilitiesCache::Texts KRVNPlayerCapabilitiesCache::stringsOf(const nlohmann::json& value)
{
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> strings;
    for (const nlohmann::json& entry : value) {
        if (entry.is_string()) strings.push_back(entry.get<std::string>());
    }
    return strings;
}

std::vector<const KRVNCodec*> KRVNPlayerCapabilitiesCache::codecsForPlayerDevice(KRVNPlayerDevice& device) const
{
    const Texts strings = stringsOf(cachedValueForPlayerDeviceWithName(playerDeviceName(device), "codecs"));
    return KRVNCodec::codecsArrayWithArray(strings.value_or(std::vector<std::string>()));
}

KRVNPlayerCapabilitiesCache::Texts KRVNPlayerCapabilitiesCache::containersForPlayerDevice(KRVNPlayerDevice& device) const
{
    return stringsOf(cachedValueForPlayerDeviceWithName(playerDeviceName(device), "containers"));
}

KRVNPlayerCapabilitiesCache::Texts KRVNPlayerCapabilitiesCache::protocolsForPlayerDevice(KRVNPlayerDevice& device) const
{
    return stringsOf(cachedValueForPlayerDeviceWithName(playerDeviceName(device), "protocols"));
}

void KRVNPlayerCapabilitiesCache::updateCodecs(const std::vector<std::string>& serverStrings,
                                               KRVNPlayerDevice& forPlayerDevice)
{
    const std::string name = playerDeviceName(forPlayerDevice);
    KRVNLog(this, "PLAYER DEVICE NAME: {}", name);
    setCacheValue(serverStrings, name, "codecs");
}

void KRVNPlayerCapabilitiesCache::updateContainers(const std::vector<std::string>& containers,
                                                   KRVNPlayerDevice& forPlayerDevice)
{
    setCacheValue(containers, playerDeviceName(forPlayerDevice), "containers");
}

void KRVNPlayerCapabilitiesCache::updateProtocols(const std::vector<std::string>& protocols,
                                                  KRVNPlayerDevice& forPlayerDevice)
{
    setCacheValue(protocols, playerDeviceName(forPlayerDevice), "protocols");
}

bool KRVNPlayerCapabilitiesCache::writeCache() const
{
    nlohmann::json snapshot;
    {
        // The lock covers only the copy, so a slow write does not hold up lookups and updates.
        std::lock_guard lock(mutex_);
        snapshot = cache_;
    }
    if (resources_.updateResource(kResourceName, snapshot)) return true;
    KRVNLog(this, "ERROR: the player capabilities cache could not be written");
    return false;
}
