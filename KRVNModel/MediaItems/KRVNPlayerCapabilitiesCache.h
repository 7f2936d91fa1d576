#pragma once

#include "KRVNModel/KRVNCodec.h"
#include "KRVNModel/KRVNPlayerDevice.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KRVNRendererCapabilitiesManager;
class KRVNResourceManager;

// The codecs, containers and protocols last learned per kind of player device, kept in
// the property-list resource "CodecCache" so that a device gets its capabilities as soon
// as it is found. Every device of one renderer family shares one entry, named by the
// family's alias ("iDevice" for the local player, "Unknown" for other kinds,
// "Unsupported" for renderers without an alias).
//
// Layout: { name: { "codecs": [server strings], "containers": [...], "protocols": [...] } }.
// Updates change the cache in memory; writeCache stores it (binary, atomically).
class KRVNPlayerCapabilitiesCache {
public:
    using Texts = std::optional<std::vector<std::string>>;

    static constexpr const char* kResourceName = "CodecCache";

    // The process's cache over the shared resource manager and capabilities list.
    static KRVNPlayerCapabilitiesCache& sharedPlayerCapabilitiesCache();
    // Loads the resource (Library copy, else bundle copy; an empty cache without either).
    KRVNPlayerCapabilitiesCache(const KRVNResourceManager& resources,
                                const KRVNRendererCapabilitiesManager& capabilities);
    KRVNPlayerCapabilitiesCache(const KRVNPlayerCapabilitiesCache&) = delete;
    KRVNPlayerCapabilitiesCache& operator=(const KRVNPlayerCapabilitiesCache&) = delete;

    std::string playerDeviceName(KRVNPlayerDevice& device) const;

    // The cached codecs (empty when none), containers and protocols (none when none).
    std::vector<const KRVNCodec*> codecsForPlayerDevice(KRVNPlayerDevice& device) const;
    Texts containersForPlayerDevice(KRVNPlayerDevice& device) const;
    Texts protocolsForPlayerDevice(KRVNPlayerDevice& device) const;

    void updateCodecs(const std::vector<std::string>& serverStrings, KRVNPlayerDevice& forPlayerDevice);
    void updateContainers(const std::vector<std::string>& containers, KRVNPlayerDevice& forPlayerDevice);
    void updateProtocols(const std::vector<std::string>& protocols, KRVNPlayerDevice& forPlayerDevice);
    // False (logged) when the resource could not be written.
    bool writeCache() const;

    nlohmann::json cachedValueForPlayerDeviceWithName(const std::string& name, const std::string& capsType) const;
    void setCacheValue(const nlohmann::json& value, const std::string& forPlayerDeviceWithName,
                       const std::string& capsType);

private:
    static Texts stringsOf(const nlohmann::json& value);

    const KRVNResourceManager& resources_;
    const KRVNRendererCapabilitiesManager& capabilities_;
    mutable std::mutex mutex_;
    nlohmann::json cache_ = nlohmann::json::object();
};
