#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNModel/KRVNCodec.h"
#include "KRVNModel/KRVNPlayerDevice.h"
#include "KRVNModel/MediaItems/KRVNMediaItemResource.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class KRVNMediaItem;
class KRVNMediaItemList;
namespace platform {
class UserDefaults;
}

// The registry of the player devices that can play media and of what each of them
// plays (codecs, containers, protocols). It answers which registered devices play an
// item, picks the best resource of an item (for one device or for all registered ones),
// filters media lists down to what the registered devices play, finds the resource of a
// DLNA image size, and filters a list by a search query.
//
// The registry keeps, per device, the capability lists it was registered with, so that
// unregistering or updating a device removes exactly the entries it added even when the
// device's lists changed meanwhile; registering a device twice keeps one entry. Getters
// hand out copies taken under the lock.
class KRVNMediaFiltering {
public:
    using Device = std::shared_ptr<KRVNPlayerDevice>;
    using Devices = std::vector<Device>;
    using DeviceSet = std::set<Device>;
    using Resource = std::shared_ptr<KRVNMediaItemResource>;
    using Resources = std::vector<Resource>;
    using Item = std::shared_ptr<KRVNMediaItem>;
    using Text = std::optional<std::string>;
    // Called with an item, its index and a stop flag the block may set.
    using ItemBlock = std::function<void(const Item& item, int64_t index, bool& stop)>;
    // Whether an item matches one word of a query.
    using MatchMethod = std::function<bool(const std::string& word, const KRVNMediaItem& item)>;

    static constexpr const char* kKnownPlayerDevicesKey = KRVNSettingsKeys::kKnownPlayerDevices;

    // The process's registry over the standard user defaults, made on first use.
    static KRVNMediaFiltering& sharedKRVNMediaFiltering();
    // A registry over other defaults (tests). Loads the known uuids from them.
    explicit KRVNMediaFiltering(platform::UserDefaults& defaults);
    KRVNMediaFiltering(const KRVNMediaFiltering&) = delete;
    KRVNMediaFiltering& operator=(const KRVNMediaFiltering&) = delete;

    // --- Registry ---
    void registerPlayerDevice(const Device& device);
    void unregisterPlayerDevice(const Device& device);
    void updatePlayerDevice(const Device& device);
    void setLastUsedPlayerDevice(const Device& device);
    void storeKnownUUIDs();
    Devices playerDevices() const;
    std::map<const KRVNCodec*, DeviceSet> playableCodecs() const;
    std::map<std::string, DeviceSet> playableContainers() const;
    std::map<std::string, DeviceSet> playableProtocols() const;
    std::vector<std::string> knownUUIDs() const;

    // --- Device queries (registered-list order) ---
    Devices playerDevicesCapableOfPlayingCodec(const KRVNCodec* codec) const;
    Devices playerDevicesCapableOfPlayingMediaItem(const KRVNMediaItem& item) const;
    Devices playerDevicesCapableOfPlayingMediaItemByExt(const KRVNMediaItem& item) const;
    Devices playerDevicesCapableOfPlayingMediaItem(const KRVNMediaItem& item, int32_t filterBy) const;
    // The registered renderer devices (device type 2), whatever type is asked for.
    Devices playerDevicesOfType(int32_t type) const;

    // --- Per-device answers ---
    static bool canPlayMediaItem(const KRVNMediaItem& item, const KRVNPlayerDevice& onPlayerDevice);
    static KRVNPlayerDevice::Texts ContainersListForPlayerDevice(const KRVNPlayerDevice& device);
    static bool CanPlayContainer(const std::string& container, const KRVNPlayerDevice& onPlayerDevice);
    int CanPlayMediaItemByExt(const KRVNMediaItem& item, const KRVNPlayerDevice& onPlayerDevice) const;
    static std::string titleOfPlayerDevice(const KRVNPlayerDevice& device, const KRVNMediaItem& forMediaItem);
    bool codecListContainsPlayableCodec(const std::vector<const KRVNCodec*>& codecs) const;

    // --- Resources ---
    // Widest first, then tallest, then the lowest bit rate, then container id 1, then
    // video codec id 1.
    static Resources sortedResources(const Resources& resources);
    // The first resource in that order that some registered device plays (the first one
    // when no codec is registered); null when none.
    Resource bestResource(const Resources& resources) const;
    // The first resource in that order that the device plays (the first when the device
    // lists no codecs); null for no resources, no device or no playable resource.
    static Resource bestResource(const Resources& resources, const KRVNPlayerDevice* forPlayerDevice);
    static Resource _bestResource(const Resources& sortedResources, const KRVNPlayerDevice* forPlayerDevice);
    // The index of the resource of the DLNA size ("LRG", "MED", "SM", "TN"; "" for the
    // largest), falling down the sizes; -1 for an empty list.
    static int64_t indexOfResource(const Resources& resources, const std::string& expectedDLNASize);
    static Resource findResource(const Resources& resources, const std::string& expectedDLNASize);
    static Resource findResource(const Resources& resources);
    static int64_t findResourceIndexWithDLNASize(const Resources& resources, const std::string& withDLNASize);
    static Resource findResourceWithDLNASize(const Resources& resources, const std::string& withDLNASize);

    // --- Lists ---
    // Stores the items the registered devices play as the list's device list.
    void filterForCurrentDevices(KRVNMediaItemList& list, bool withContainers = false) const;
    static void filterMediaList(KRVNMediaItemList& list, const KRVNPlayerDevice& forPlayerDevice, bool withContainers,
                                const ItemBlock& usingBlock);
    // Stores the device-list items that match any word of the query as the search list.
    static void filterMatchingQuery(KRVNMediaItemList& list, const Text& queryString, const MatchMethod& matchMethod);

    // --- Type lookups ---
    static std::string ContainerForMimeType(const std::string& mimeType);
    const KRVNCodec* CodecForExtension(const std::string& extension) const;
    std::map<std::string, const KRVNCodec*> containersList() const;
    void setContainersList(std::map<std::string, const KRVNCodec*> value);

private:
    struct Capabilities {
        std::vector<const KRVNCodec*> codecs;
        std::vector<std::string> containers;
        std::vector<std::string> protocols;
    };
    static Capabilities capabilitiesOf(const KRVNPlayerDevice& device);
    void addToMaps(const Device& device, const Capabilities& capabilities);
    void removeFromMaps(const Device& device, const Capabilities& capabilities);
    Devices orderedDevices(const DeviceSet* set) const;
    std::string registryDescription() const;
    static std::string oneLine(const std::vector<std::string>& items);

    platform::UserDefaults& defaults_;
    mutable std::recursive_mutex lock_;
    std::map<const KRVNCodec*, DeviceSet> playableCodecs_;
    std::map<std::string, DeviceSet> playableContainers_;
    std::map<std::string, DeviceSet> playableProtocols_;
    Devices playerDevices_;
    std::map<const KRVNPlayerDevice*, Capabilities> registeredCapabilities_;
    std::vector<std::string> knownUUIDs_;
    std::map<std::string, const KRVNCodec*> containersList_;
};
