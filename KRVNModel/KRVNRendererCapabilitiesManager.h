#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNModel/KRVNPlayerPresentation.h"
#include "KRVNModel/KRVNRegularExpression.h"
#include "KRVNModel/KRVNRendererCapabilityList.h"
#include "KRVNModel/KRVNRendererResponseTimeouts.h"
#include "KRVNModel/KRVNRendererSequences.h"
#include "KRVNModel/KRVNRendererWorkarounds.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class KRVNResourceManager;
namespace platform {
class HttpClient;
class UserDefaults;
} // namespace platform

// The keeper of the capabilities list: how every DLNA family of TV is recognised (its
// alias) and driven (action sequences, controls per media kind, workarounds, answer
// timeouts, extension and content-type mappings, free key/value settings).
//
// Sources of the list, first that loads: the cache (capabilities.plist in
// libAppSupportPath), the bundle copy (resource "capabilities.plist"), the built-in text
// compiled into the program. A refresh downloads the list from the maker's storage over
// HTTPS (address: the user default kStorageURLKey) and applies it when its "version"
// orders after the bundle copy's. Every apply also stores the list as the binary Library
// resource "RendererCapabilities", which the next start applies first.
//
// Lookups (aliases, per-device tables, mappings) may run on any thread while a refresh
// replaces the list: the applied tables are one immutable snapshot swapped atomically,
// so a reader sees the old list or the new one, never a mix, and takes no lock. The
// table objects handed out stay valid as long as the caller holds them.
//
// Per-family tables are found by the device's model name first, then by its alias
// (resolved with aliasForRendererDevice, which may store an alias on the device).
// Mappings and key/value settings are found by the device's stored alias only.
class KRVNRendererCapabilitiesManager {
public:
    using Dictionary = nlohmann::ordered_json;
    using Text = std::optional<std::string>;
    template <class T>
    using FamilyTables = std::map<std::string, std::shared_ptr<const T>>;

    // Where the manager keeps its files and whom it asks for downloads.
    struct Environment {
        std::filesystem::path libraryPath;           // the user's Library folder
        const KRVNResourceManager* resources = nullptr; // "RendererCapabilities"
        platform::HttpClient* httpClient = nullptr;  // the refresh's download
        platform::UserDefaults* defaults = nullptr;  // kStorageURLKey
    };

    // The user default holding the https address of the storage folder that holds
    // "capabilities.plist"; kDefaultStorageURL when unset or empty.
    static constexpr const char* kStorageURLKey = KRVNSettingsKeys::kCapabilitiesStorageURL;
    static constexpr const char* kDefaultStorageURL = "https://storage.korvane.tv/krvn/";
    // The object the refresh fetches from the storage folder.
    static constexpr const char* kCapabilitiesObjectName = "capabilities.plist";
    // Bounds of the download.
    static constexpr size_t kMaxDownloadBytes = 4u * 1024u * 1024u;
    static constexpr std::chrono::seconds kDownloadTimeout{30};

    // The process's manager over $XDG_DATA_HOME, the shared resource manager, the shared
    // HTTP client and the standard user defaults; made on first use, never destroyed.
    static KRVNRendererCapabilitiesManager& defaultManager();
    // Runs init: applies the resource "RendererCapabilities" (Library copy, else bundle)
    // when there is one.
    explicit KRVNRendererCapabilitiesManager(Environment environment);
    // Cancels a running download and waits (bounded) for its completion to finish.
    ~KRVNRendererCapabilitiesManager();
    KRVNRendererCapabilitiesManager(const KRVNRendererCapabilitiesManager&) = delete;
    KRVNRendererCapabilitiesManager& operator=(const KRVNRendererCapabilitiesManager&) = delete;

    // --- Loading and refresh ---
    // The facade's start: load step, apply, then the refresh started. False (and the
    // error logged) when no list could be loaded.
    bool setDefaultDevicesList();
    // Parses a property list of any format and applies it; false on a parse error.
    bool setDevicesListFromData(const std::vector<uint8_t>& data);
    // The apply step: builds every table from the list and swaps them in; stores the
    // list as the resource "RendererCapabilities". False only for a list that is no
    // dictionary.
    bool setDevicesListFromPropertyList(const Dictionary& list);
    // A Base64 property list applied (unless "KRVNLocalUPnPSettings" is set), then the
    // unsupported devices rechecked on the main loop.
    void loadDeviceCapabilities(const std::string& base64);
    // Installed by the controller wrapper: offers its unsupported devices again.
    void setUnsupportedDevicesRecheck(std::function<void()> recheck);

    bool loadCapabilitiesPList();
    bool loadCapabilitiesPListFromPath(const std::filesystem::path& path);
    bool parsePlistWithData(const std::vector<uint8_t>& data);
    // Copies the bundle copy over the cache (atomically) and loads it; the bundle path,
    // or none without a bundle copy or when the copy failed.
    std::optional<std::filesystem::path> copyInternalCapabilitiesPList();
    // Stores the list as the cache through a temporary file renamed over it, so a failed
    // write leaves the old cache whole.
    bool writeToCachePList(const Dictionary& dictionary);
    void updateCapabilitiesPList();
    // Starts the download; its completion runs on the HTTP client's completion queue.
    void downloadCapabilitiesPList();
    // Waits until no started download is left, its apply included; false when the limit
    // passed first.
    bool waitForDownloads(std::chrono::milliseconds limit);
    bool isDownloadedCapPlistNew(const Dictionary& downloaded);
    // The address the refresh fetches, with its "nocache" query; none when the storage
    // setting is not an https address.
    std::optional<std::string> capabilitiesDownloadURL() const;

    std::filesystem::path libraryPath() const { return environment_.libraryPath; }
    // libraryPath/KorvaneTV/KRVNDLNA, created when missing.
    std::filesystem::path libAppSupportPath() const;
    std::filesystem::path capListPath() const;
    std::filesystem::path tmpCapListPath() const;
    // The built-in list text (XML property list).
    static std::string_view standardCapabilities();
    // The older default list the facade applies once when the Library holds no
    // "RendererCapabilities" resource yet.
    static std::string_view embeddedDefaultCapabilities();
    // Compares version texts with digit runs ordered by value ("1.10" after "1.9"):
    // negative, 0 or positive.
    static int compareVersions(const std::string& a, const std::string& b);

    // --- Per-device lookups (null / none when nothing matches) ---
    std::shared_ptr<const KRVNRendererCapabilityList> getCapabilitiesForDevice(KRVNPlayerPresentation& device) const;
    std::shared_ptr<const KRVNRendererSequences> getSequencesForDevice(KRVNPlayerPresentation& device) const;
    std::shared_ptr<const KRVNRendererWorkarounds> getWorkaroundsForDevice(KRVNPlayerPresentation& device) const;
    std::shared_ptr<const KRVNRendererResponseTimeouts> getResponseTimeoutsForDevice(KRVNPlayerPresentation& device) const;
    // The "KeyValueSettings" dictionary of the device's alias ({"UseProxy": 0}); null
    // when there is none.
    Dictionary keyValueSettingsForDevice(const KRVNPlayerPresentation& device) const;
    // The path with the mapped extension appended ("a.mov" -> "a.mov.mp4" for
    // SamsungTV); the path unchanged without a mapping. Only the last extension counts.
    std::string mappedPath(const std::string& path, const KRVNPlayerPresentation& forDevice) const;
    // The content type the device must see instead ("video/quicktime" -> "video/mp4").
    std::string mappedContentType(const std::string& contentType, const KRVNPlayerPresentation& forDevice) const;
    bool isContentTypeMapped(const std::string& contentType, const KRVNPlayerPresentation& forDevice) const;
    // For "SharpTV" only: writes the mapped content type and its DLNA content features
    // (none for types without fixed features); for other aliases touches neither.
    void getContentType(std::optional<std::string>& contentType, std::optional<std::string>& contentFeatures,
                        const std::string& forContentType, const KRVNPlayerPresentation& forDevice) const;

    // --- Alias resolution ---
    // The device's family: fixed rules over its description first (which store the
    // alias on the device), then the list's expressions. None when nothing matches.
    Text aliasForRendererDevice(KRVNPlayerPresentation& device) const;
    // Resolves and stores the alias (none included); true when there is one and it is
    // allowed by supportedAliases.
    bool isMediaRendererSupported(KRVNPlayerPresentation& device) const;
    bool isMediaRendererSupportLimited() const;
    void setSupportedAliases(std::vector<std::string> aliases);
    std::vector<std::string> supportedAliases() const;
    // Aliases that a device keeps as its driver set them: "ROKU".
    static const std::vector<std::string>& validAliasses();
    // The name the alias expressions are searched in.
    Text modelNameForRendererDevice(const KRVNPlayerPresentation& device) const;

    // --- The applied tables (copies; each settable, replaced as a whole) ---
    Dictionary aliases() const;
    void setAliases(const Dictionary& value);
    Dictionary aliasesByManufacturer() const;
    void setAliasesByManufacturer(const Dictionary& value);
    Dictionary sequenceDescriptions() const;
    void setSequenceDescriptions(const Dictionary& value);
    FamilyTables<KRVNRendererSequences> rendererSequenceLists() const;
    void setRendererSequenceLists(FamilyTables<KRVNRendererSequences> value);
    FamilyTables<KRVNRendererCapabilityList> rendererCapabilityLists() const;
    void setRendererCapabilityLists(FamilyTables<KRVNRendererCapabilityList> value);
    FamilyTables<KRVNRendererWorkarounds> rendererWorkaroundsLists() const;
    void setRendererWorkaroundsLists(FamilyTables<KRVNRendererWorkarounds> value);
    FamilyTables<KRVNRendererResponseTimeouts> actionResponseTimeouts() const;
    void setActionResponseTimeouts(FamilyTables<KRVNRendererResponseTimeouts> value);
    Dictionary extensionMappings() const;
    Dictionary contentTypeMappings() const;
    Dictionary keyValueSettings() const;
    // The list last loaded by a load step (not necessarily applied); null when none.
    std::shared_ptr<const Dictionary> plistDict() const;
    void setPlistDict(std::shared_ptr<const Dictionary> value);

private:
    struct AliasRule {
        std::shared_ptr<const KRVNRegularExpression> expression;
        std::string alias;
    };
    struct ManufacturerRule {
        std::shared_ptr<const KRVNRegularExpression> expression;
        Dictionary aliasByManufacturer;
    };
    // One applied list; never changed once published.
    struct Tables {
        std::vector<std::string> supportedAliases;
        Dictionary aliases = Dictionary::object();
        std::vector<AliasRule> aliasRules;
        Dictionary aliasesByManufacturer = Dictionary::object();
        std::vector<ManufacturerRule> manufacturerRules;
        std::shared_ptr<const Dictionary> sequenceDescriptions;
        FamilyTables<KRVNRendererSequences> sequences;
        FamilyTables<KRVNRendererCapabilityList> capabilities;
        FamilyTables<KRVNRendererWorkarounds> workarounds;
        FamilyTables<KRVNRendererResponseTimeouts> timeouts;
        Dictionary extensionMappings;
        Dictionary contentTypeMappings;
        Dictionary keyValueSettings;
    };

    std::shared_ptr<const Tables> tables() const { return std::atomic_load(&tables_); }
    // Copies the current tables, lets `change` edit the copy, publishes it.
    void updateTables(const std::function<void(Tables&)>& change);
    void rebuildAliasRules(Tables& tables) const;
    void rebuildManufacturerRules(Tables& tables) const;
    // Model name first, then the resolved alias.
    template <class T>
    std::shared_ptr<const T> familyTable(const FamilyTables<T>& tables, KRVNPlayerPresentation& device) const;
    Text resolveAlias(KRVNPlayerPresentation& device) const;
    // Whether the expression is found in the text; a search that runs out of time is
    // logged and counts as not found.
    bool expressionFound(const KRVNRegularExpression& expression, const std::string& text) const;
    void downloadFinished(int status, const std::string& error, const std::string& body);
    bool replaceCacheWith(const std::vector<uint8_t>& bytes);

    Environment environment_;
    // Read and replaced only through std::atomic_load / std::atomic_store. (The
    // std::atomic<std::shared_ptr> of our standard library releases its internal lock
    // with relaxed order after a read, which ThreadSanitizer rightly reports.)
    std::shared_ptr<const Tables> tables_;
    std::shared_ptr<const Dictionary> plistDict_;
    // Serialises whatever writes: applies, setters, load steps and the cache files.
    mutable std::recursive_mutex updateMutex_;
    std::mutex recheckMutex_;
    std::function<void()> recheck_;
    // The running download, if any.
    std::mutex downloadMutex_;
    std::condition_variable downloadDone_;
    std::optional<uint64_t> downloadId_;
    int downloadsRunning_ = 0;
};
