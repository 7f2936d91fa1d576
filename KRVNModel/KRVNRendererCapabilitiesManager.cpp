/*
 * Keeps the list that says how each television family is driven: it finds a usable copy, turns it
 * into lookup tables, refreshes it over HTTPS and resolves a device to an alias. Loading leaves a
 * parsed list in plistDict_; applying builds a new Tables object and swaps it into tables_, of
 * which lookups take a snapshot. Loading and applying hold updateMutex_, which nested calls on one
 * thread take again, so it has to be recursive. Downloads are counted under a mutex of their own,
 * so that the destructor can wait for them.
 */
#include "KRVNModel/KRVNReceiverFamily.h"
#include "KRVNModel/KRVNRendererCapabilitiesManager.h"

#include "platform/FileWriter.h"

#include "KRVNCommon/KRVNBase64.h"
#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNResourceManager.h"
#include "KRVNCommon/NSStringUtilities.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "platform/Bundle.h"
#include "platform/HttpClient.h"
#include "platform/MainLoop.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The web addresses that the makers' TVs report in their descriptions.
constexpr const char* kHisenseURL = "http://www.hisense.com";
constexpr const char* kTCLURL = "http://www.tcl.com";
constexpr const char* kAccessURL = "http://www.access-company.com";
constexpr const char* kAwoXURL = "http://www.awox.com";
constexpr const char* kMStarURL = "http://www.mstarsemi.com/";
constexpr const char* kLGURL = "http://www.lge.com"; // manufacturerURL; modelURL has a "/" behind
constexpr const char* kSonyURL = "http://www.sony.net/";

// Seconds between 1970-01-01 and 2001-01-01 (UTC).
constexpr int64_t kSecondsFrom1970To2001 = 978307200;

using Text = KRVNRendererCapabilitiesManager::Text;
using Dictionary = KRVNRendererCapabilitiesManager::Dictionary;

// A missing value equals nothing, not even "": a rule that compares with "" needs the field to be
// present and empty.
bool equals(const Text& value, const char* text)
{
    return value && *value == text;
}

bool containsIgnoringCase(const Text& value, const char* text)
{
    return value && NSStringUtilities::containsString(*value, text, false);
}

// Follows Unicode rules through ICU, so letters beyond ASCII change too. A missing value gives "",
// in which a search for a word finds nothing.
std::string uppercased(const Text& value)
{
    if (!value) {
        return "";
    }
    std::string upper;
    icu::UnicodeString::fromUTF8(*value).toUpper().toUTF8String(upper);
    return upper;
}

// The device's description fields that only the device record carries.
struct WebAddresses {
    Text manufacturerURL;
    Text modelURL;
    Text modelNumber;
};

// Other kinds of players have no such fields: all three stay none, and each rule that compares
// them simply does not match.
WebAddresses webAddressesOf(const KRVNPlayerPresentation& device)
{
    if (const auto* record = dynamic_cast<const KRVNRendererDevice*>(&device)) {
        return {record->manufacturerURL(), record->modelURL(), record->modelNumber()};
    }
    return {};
}

// An empty file gives an empty vector; none means that the file could not be opened or that
// reading broke off.
std::optional<std::vector<uint8_t>> readWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// Writes the file completely and to the disk; false with errno set otherwise.
bool writeWhole(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    // The file is emptied in place, which is why callers hand over the temporary file and not the
    // cache itself.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // Synced here so that the later rename cannot put a name in place whose contents have not
    // reached the disk.
    bool ok = platform::FileWriter::writeAllAndSync(fd, bytes.data(), bytes.size());
    // close() may change errno, so the value left by the write is kept for the caller's message.
    const int savedErrno = errno;
    // close() stands first in the condition so that the descriptor is released even when writing
    // failed.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        errno = savedErrno;
    }
    return ok;
}

// The "version" of a list as text; none when it has none.
Text versionOf(const Dictionary& list)
{
    if (!list.is_object()) {
        return std::nullopt;
    }
    const auto found = list.find("version");
    if (found == list.end()) {
        return std::nullopt;
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    // A whole number becomes text, so that 12 and "12" compare alike. Other types, fractions
    // included, count as no version.
    if (found->is_number_integer()) {
        return std::to_string(found->get<int64_t>());
    }
    return std::nullopt;
}

std::string describe(const Text& value)
{
    return value ? *value : "(null)";
}

// Null stands for a key that is absent or holds something else than a dictionary; the loops over
// the result then have no entries to visit.
Dictionary objectOrNull(const Dictionary& list, const char* key)
{
    const auto found = list.find(key);
    return found != list.end() && found->is_object() ? *found : Dictionary();
}

// The last path component's extension, without the dot; "" when it has none.
std::string pathExtension(const std::string& path)
{
    // Cutting to the last component first keeps a dot in a folder's name out: "/a.b/film" has no
    // extension.
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    // A leading dot marks a hidden file and not an extension: ".profile" gives "", "a.tar.gz"
    // gives "gz", and "name." gives "" through the substr below.
    if (dot == std::string::npos || dot == 0) {
        return "";
    }
    return name.substr(dot + 1);
}

std::string asciiLowercased(std::string text)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which bytes of UTF-8 text can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The text stored under alias -> key in one of the mapping tables.
Text mappingEntry(const Dictionary& mappings, const Text& alias, const std::string& key)
{
    // Every failed step gives none: no alias, no table, a family the table lacks, a key it lacks,
    // or an entry that is no text. Callers then keep their own value.
    if (!alias || !mappings.is_object()) {
        return std::nullopt;
    }
    const auto family = mappings.find(*alias);
    if (family == mappings.end() || !family->is_object()) {
        return std::nullopt;
    }
    const auto entry = family->find(key);
    if (entry == family->end() || !entry->is_string()) {
        return std::nullopt;
    }
    return entry->get<std::string>();
}

} // namespace

// ---------------------------------------------------------------------------------------
// Creation

KRVNRendererCapabilitiesManager& KRVNRendererCapabilitiesManager::defaultManager()
{
    // Created on first use and not deleted, so its destructor does not run at exit while other
    // static objects are being torn down.
    static KRVNRendererCapabilitiesManager* manager = new KRVNRendererCapabilitiesManager(Environment{
        platform::Paths::dataHome(),
        &KRVNResourceManager::sharedResourceManager(),
        &platform::HttpClient::shared(),
        &platform::UserDefaults::standardUserDefaults(),
    });
    return *manager;
}

// tables_ starts as an empty Tables object, so lookups work before a list is applied. A list
// stored earlier under RendererCapabilities is then applied at once; without one, or with an
// unreadable one, the tables stay empty until setDefaultDevicesList() or another setter fills
// them.
KRVNRendererCapabilitiesManager::KRVNRendererCapabilitiesManager(Environment environment)
    : environment_(std::move(environment)), tables_(std::make_shared<const Tables>())
{
    if (!environment_.resources) {
        return;
    }
    const auto data = environment_.resources->dataFromResource("RendererCapabilities", "plist");
    if (!data) {
        return;
    }
    const auto list = platform::PropertyList::parseOrdered(*data);
    if (!list || !list->is_object()) {
        KRVNLog(this, "ERROR: Capabilities Manager: The stored RendererCapabilities is no property list; not applied");
        return;
    }
    setDevicesListFromPropertyList(*list);
}

// The download's callback uses this object, so destruction cancels the request and then waits for
// the callback to finish. The wait releases downloadMutex_, which the callback needs in order to
// lower the counter, and it ends after 10 seconds at the latest.
KRVNRendererCapabilitiesManager::~KRVNRendererCapabilitiesManager()
{
    std::unique_lock lock(downloadMutex_);
    if (downloadId_ && environment_.httpClient) {
        environment_.httpClient->cancel(*downloadId_);
    }
    downloadDone_.wait_for(lock, std::chrono::seconds(10), [this] { return downloadsRunning_ == 0; });
}

// ---------------------------------------------------------------------------------------
// Loading

bool KRVNRendererCapabilitiesManager::setDefaultDevicesList()
{
    std::shared_ptr<const Dictionary> list;
    {
        // Loading and reading back happen under one lock, so that a download finishing at this
        // moment cannot swap in its own list between the two steps.
        std::lock_guard lock(updateMutex_);
        loadCapabilitiesPList();
        list = plistDict();
        // A failed load leaves plistDict_ as it was, so a list parsed earlier is still used here;
        // null means that none was parsed so far.
        if (!list) {
            KRVNLog(this, "Capabilities Manager: ERROR: NO PROPERTY LIST LOADED ERROR");
        }
    }
    // Applied before the refresh starts, so that a quick refresh cannot be overwritten
    // by the older list.
    const bool applied = list && setDevicesListFromPropertyList(*list);
    // The refresh starts even if nothing could be applied, which gives a damaged installation the
    // chance to get a list. The return value speaks of the local list alone.
    updateCapabilitiesPList();
    return applied;
}

bool KRVNRendererCapabilitiesManager::setDevicesListFromData(const std::vector<uint8_t>& data)
{
    const auto list = platform::PropertyList::parseOrdered(data);
    if (!list || !list->is_object()) {
        KRVNLog(this, "PROPERTY LIST PARSE ERROR: {}",
                list ? "the list's root is no dictionary" : "the data is no property list");
        return false;
    }
    return setDevicesListFromPropertyList(*list);
}

// Builds a complete new set of tables and publishes it in one step. Sections that the list lacks
// end up empty instead of keeping their earlier contents; the supported aliases, which are no part
// of the list, are the exception. A malformed entry is passed over, mostly with a warning, and
// does not stop the rest. Returns false just when the list is no dictionary, and then nothing has
// changed.
bool KRVNRendererCapabilitiesManager::setDevicesListFromPropertyList(const Dictionary& list)
{
    if (!list.is_object()) {
        KRVNLog(this, "ERROR: Capabilities Manager: The capabilities list is no dictionary; not applied");
        return false;
    }
    // Held to the end, so that the published tables and the stored resource come from the same
    // list when two threads apply lists at once.
    std::lock_guard lock(updateMutex_);
    KRVNLog(this, "Capabilities Manager: Current Capabilities plist version {}", describe(versionOf(list)));

    auto next = std::make_shared<Tables>();
    // Has to come before the alias loop, which filters by it.
    next->supportedAliases = tables()->supportedAliases;

    const Dictionary aliases = objectOrNull(list, "Aliases");
    next->aliases = Dictionary::object();
    for (const auto& [expression, alias] : aliases.items()) {
        // With no supported aliases set, every entry passes, even one whose alias is no text;
        // rebuildAliasRules() drops that one later. Otherwise the alias must be listed: if the
        // supported aliases are just "SonyTV", an expression that leads to "LGDLNATV" is left out
        // and can no longer match.
        if (next->supportedAliases.empty() || (alias.is_string() && std::find(next->supportedAliases.begin(),
                                                                                 next->supportedAliases.end(),
                                                                                 alias.get<std::string>()) !=
                                                                           next->supportedAliases.end())) {
            next->aliases[expression] = alias;
        }
    }
    // Compiles what the loop above let through, so it has to follow the filtering.
    rebuildAliasRules(*next);
    // This section is not filtered by the supported aliases. An alias found through it can still
    // be refused by isMediaRendererSupported(), which checks the final result.
    next->aliasesByManufacturer = objectOrNull(list, "AliasesByManufacturer");
    if (next->aliasesByManufacturer.is_null()) {
        next->aliasesByManufacturer = Dictionary::object();
    }
    rebuildManufacturerRules(*next);

    const Dictionary descriptions = objectOrNull(list, "SequenceDescriptions");
    // Made before the sequences below, since each of them is handed this same shared object.
    next->sequenceDescriptions = std::make_shared<const Dictionary>(descriptions);

    const Dictionary sequenceLists = objectOrNull(list, "RendererSequences");
    for (const auto& [family, entry] : sequenceLists.items()) {
        if (!entry.is_object()) {
            KRVNLog(this, "WARNING: Capabilities Manager: RendererSequences of {} is no dictionary; passed over", family);
            continue;
        }
        next->sequences[family] = std::make_shared<const KRVNRendererSequences>(entry, next->sequenceDescriptions);
    }
    const Dictionary capabilityLists = objectOrNull(list, "RendererCapabilities");
    for (const auto& [family, entry] : capabilityLists.items()) {
        if (!entry.is_object()) {
            KRVNLog(this, "WARNING: Capabilities Manager: RendererCapabilities of {} is no dictionary; passed over",
                    family);
            continue;
        }
        next->capabilities[family] = std::make_shared<const KRVNRendererCapabilityList>(entry);
    }
    const Dictionary workaroundLists = objectOrNull(list, "RendererWorkarounds");
    for (const auto& [family, entry] : workaroundLists.items()) {
        if (!entry.is_array()) {
            KRVNLog(this, "WARNING: Capabilities Manager: RendererWorkarounds of {} is no array; passed over", family);
            continue;
        }
        std::vector<std::string> names;
        // Names that are no text are dropped silently; the family still gets an entry, if need be
        // an empty one.
        for (const auto& name : entry) {
            if (name.is_string()) {
                names.push_back(name.get<std::string>());
            }
        }
        next->workarounds[family] = std::make_shared<const KRVNRendererWorkarounds>(std::move(names));
    }
    const Dictionary timeoutLists = objectOrNull(list, "ActionResponseTimeouts");
    for (const auto& [family, entry] : timeoutLists.items()) {
        next->timeouts[family] = std::make_shared<const KRVNRendererResponseTimeouts>(entry);
    }
    next->extensionMappings = objectOrNull(list, "ExtensionMappings");
    next->contentTypeMappings = objectOrNull(list, "ContentTypeMappings");
    next->keyValueSettings = objectOrNull(list, "KeyValueSettings");

    // The switch to the new tables happens here in one step. A lookup that already took the old
    // snapshot finishes with it, and the shared pointer frees the old tables after their last
    // user.
    std::atomic_store(&tables_, std::shared_ptr<const Tables>(std::move(next)));

    // Stored under the name and type that the constructor reads. A failure to store is only
    // logged: the list is in force by now, so the method still returns true.
    if (environment_.resources) {
        if (const auto binary = platform::PropertyList::binaryData(list)) {
            environment_.resources->updateResource("RendererCapabilities", "plist", *binary);
        } else {
            KRVNLog(this, "ERROR: Capabilities Manager: The capabilities list cannot be stored as RendererCapabilities");
        }
    }
    return true;
}

void KRVNRendererCapabilitiesManager::loadDeviceCapabilities(const std::string& base64)
{
    // With this variable enabled the given list is ignored and the current tables stay, but the
    // recheck below still runs. It also runs after text that cannot be decoded or parsed.
    if (!KRVNCommon::EnvironmentVariableEnabled("KRVNLocalUPnPSettings")) {
        const auto data = KRVNBase64::decode(base64);
        if (!data) {
            KRVNLog(this, "ERROR: Capabilities Manager: Renderer capabilities are no Base64 text");
        } else {
            const std::string text(data->begin(), data->end());
            // The decoded bytes may be a binary property list, which is no valid text, so they are
            // logged only if they are valid UTF-8.
            KRVNLog(this, "{}", NSStringUtilities::isValidUTF8(text) ? text : std::string("(null)"));
            if (setDevicesListFromData(*data)) {
                KRVNLog(this, "Loaded renderer capabilities.");
            }
        }
    }
    std::function<void()> recheck;
    {
        // The function is copied under the lock and run after it is released, so that it may
        // itself call setUnsupportedDevicesRecheck() without blocking on recheckMutex_.
        std::lock_guard lock(recheckMutex_);
        recheck = recheck_;
    }
    if (!recheck) {
        return;
    }
    // With a main loop the recheck is posted there; without one it runs on the calling thread
    // before this method returns.
    if (platform::MainLoop* loop = platform::MainLoop::main()) {
        loop->post(std::move(recheck));
    } else {
        recheck();
    }
}

void KRVNRendererCapabilitiesManager::setUnsupportedDevicesRecheck(std::function<void()> recheck)
{
    std::lock_guard lock(recheckMutex_);
    recheck_ = std::move(recheck);
}

// Tries three sources in order: the cache, the list in the bundle, which is copied to the cache
// first, and the text built into the program. It only fills plistDict_; the tables change when the
// caller passes that list to setDevicesListFromPropertyList().
bool KRVNRendererCapabilitiesManager::loadCapabilitiesPList()
{
    std::lock_guard lock(updateMutex_);
    if (loadCapabilitiesPListFromPath(capListPath())) {
        KRVNLog(this, "Capabilities Manager: CapabilitiesPList loaded from cache at: {}", capListPath().string());
        return true;
    }
    if (copyInternalCapabilitiesPList()) {
        // The copy reports success even if the copied list did not parse, so the outcome is read
        // from plistDict_.
        return plistDict() != nullptr;
    }
    const std::string_view builtIn = standardCapabilities();
    if (parsePlistWithData(std::vector<uint8_t>(builtIn.begin(), builtIn.end()))) {
        KRVNLog(this, "Capabilities Manager: hard coded CapabilitiesPList loaded (default)");
        return true;
    }
    return false;
}

bool KRVNRendererCapabilitiesManager::loadCapabilitiesPListFromPath(const fs::path& path)
{
    std::error_code error;
    // The overload with an error code does not throw. A file that is not there is normal on a
    // first start and is not logged, unlike one that cannot be read.
    if (!fs::exists(path, error)) {
        return false;
    }
    const auto data = readWhole(path);
    if (!data) {
        KRVNLog(this, "ERROR: Capabilities Manager: Cannot read {}", path.string());
        return false;
    }
    return parsePlistWithData(*data);
}

// Replaces plistDict_ only after the data has parsed to a dictionary; on failure the earlier list
// stays in place.
bool KRVNRendererCapabilitiesManager::parsePlistWithData(const std::vector<uint8_t>& data)
{
    const auto list = platform::PropertyList::parseOrdered(data);
    if (!list || !list->is_object()) {
        KRVNLog(this, "Capabilities Manager: PROPERTY LIST PARSE ERROR: {}",
                list ? "the list's root is no dictionary" : "the data is no property list");
        return false;
    }
    std::lock_guard lock(updateMutex_);
    std::atomic_store(&plistDict_, std::make_shared<const Dictionary>(std::move(*list)));
    return true;
}

// Overwrites the cache with the bundle's list and loads it from there. Returns the bundle file's
// path once the cache is replaced, or none if the bundle has no list or the copy failed; the path
// says nothing about whether the list parsed.
std::optional<fs::path> KRVNRendererCapabilitiesManager::copyInternalCapabilitiesPList()
{
    std::lock_guard lock(updateMutex_);
    const auto internal = platform::Bundle::pathForResource("capabilities", "plist");
    KRVNLog(this, "Capabilities Manager: internalCapPlist: {}", internal ? internal->string() : "(null)");
    if (!internal) {
        return std::nullopt;
    }
    const auto bytes = readWhole(*internal);
    if (!bytes || !replaceCacheWith(*bytes)) {
        KRVNLog(this, "ERROR: Capabilities Manager: Cannot copy {} to the cache at {}", internal->string(),
                capListPath().string());
        return std::nullopt;
    }
    KRVNLog(this, "Capabilities Manager: Cache updated with internal capabilities.plist");
    loadCapabilitiesPListFromPath(capListPath());
    return internal;
}

// Writes the bytes to a temporary file beside the cache and renames it. The temporary file has one
// fixed name, so two threads must not be in here at once: the caller holds updateMutex_. On
// failure the old cache is untouched and the temporary file is removed.
bool KRVNRendererCapabilitiesManager::replaceCacheWith(const std::vector<uint8_t>& bytes)
{
    const fs::path temporary = tmpCapListPath();
    std::error_code error;
    fs::remove(temporary, error);
    if (!writeWhole(temporary, bytes)) {
        // Removing the temporary file may change errno, so the value from the failed write is put
        // back for the caller.
        const int savedErrno = errno;
        fs::remove(temporary, error);
        errno = savedErrno;
        return false;
    }
    // rename() replaces the cache in one step: a reader sees the old file or the new one.
    if (::rename(temporary.c_str(), capListPath().c_str()) != 0) {
        const int savedErrno = errno;
        fs::remove(temporary, error);
        errno = savedErrno;
        return false;
    }
    return true;
}

// Stores a parsed list as XML text, whatever format it arrived in. It follows the same steps as
// replaceCacheWith(), so a failure at any point leaves the earlier cache readable. plistDict_ and
// the tables are not touched; the caller loads the cache again afterwards.
bool KRVNRendererCapabilitiesManager::writeToCachePList(const Dictionary& dictionary)
{
    if (dictionary.is_null()) {
        return false;
    }
    std::lock_guard lock(updateMutex_);
    const auto xml = platform::PropertyList::xmlText(dictionary);
    if (!xml) {
        KRVNLog(this, "Capabilities Manager: Failed to write Capabilities plist to cache at: {}",
                tmpCapListPath().string());
        return false;
    }
    std::error_code error;
    fs::remove(tmpCapListPath(), error);
    if (!writeWhole(tmpCapListPath(), std::vector<uint8_t>(xml->begin(), xml->end()))) {
        KRVNLog(this, "Capabilities Manager: Failed to write Capabilities plist to cache at: {}",
                tmpCapListPath().string());
        fs::remove(tmpCapListPath(), error);
        return false;
    }
    if (::rename(tmpCapListPath().c_str(), capListPath().c_str()) != 0) {
        // The message is made before the temporary file is removed, since the removal could change
        // errno.
        KRVNLog(this, "Capabilities Manager: Failed to write Capabilities plist to cache Error: {}",
                std::strerror(errno));
        fs::remove(tmpCapListPath(), error);
        return false;
    }
    KRVNLog(this, "Capabilities Manager: Capabilities plist written to cache at: {}", capListPath().string());
    return true;
}

// ---------------------------------------------------------------------------------------
// Refresh

void KRVNRendererCapabilitiesManager::updateCapabilitiesPList()
{
    downloadCapabilitiesPList();
}

std::optional<std::string> KRVNRendererCapabilitiesManager::capabilitiesDownloadURL() const
{
    std::string storage;
    if (environment_.defaults) {
        storage = environment_.defaults->stringForKey(kStorageURLKey);
    }
    if (storage.empty()) {
        storage = kDefaultStorageURL;
    }
    if (storage.rfind("https://", 0) != 0) {
        return std::nullopt;
    }
    // The object's name is appended directly, so the address must end in a slash. back() is valid
    // here because the text passed the prefix test above.
    if (storage.back() != '/') {
        storage += '/';
    }
    const auto since1970 =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The number changes every second, so that a cache on the way does not answer with an older
    // copy. It counts from 2001: a clock at 978307260 seconds since 1970 gives "?nocache=60".
    return storage + kCapabilitiesObjectName + "?nocache=" + std::to_string(since1970 - kSecondsFrom1970To2001);
}

void KRVNRendererCapabilitiesManager::downloadCapabilitiesPList()
{
    if (!environment_.httpClient) {
        return;
    }
    const auto url = capabilitiesDownloadURL();
    if (!url) {
        KRVNLog(this, "ERROR: Capabilities Manager: The capabilities storage address is no https address; "
                      "nothing downloaded");
        return;
    }
    platform::HttpRequest request;
    request.url = *url;
    request.timeout = kDownloadTimeout;
    request.maxResponseBytes = kMaxDownloadBytes;

    // Held across performAsync() so that a callback on another thread cannot clear downloadId_
    // before it has been assigned here; it would otherwise leave behind the id of a request that
    // has ended.
    std::lock_guard lock(downloadMutex_);
    ++downloadsRunning_;
    downloadId_ = environment_.httpClient->performAsync(std::move(request), [this](platform::HttpResponse response) {
        // The list is handled before downloadMutex_ is taken, and the counter falls afterwards.
        // Once waitForDownloads() returns true, the downloaded list has therefore been applied or
        // rejected.
        downloadFinished(response.status, response.error, response.body);
        std::lock_guard done(downloadMutex_);
        downloadId_.reset();
        --downloadsRunning_;
        // Notified while the mutex is still held, so that a destructor waiting on this condition
        // cannot go on and destroy it during the call.
        downloadDone_.notify_all();
    });
}

// Returns true at once when no download is running, and false when one is still running after the
// limit. Since the callback counts down on failure too, true does not mean that a list was
// received.
bool KRVNRendererCapabilitiesManager::waitForDownloads(std::chrono::milliseconds limit)
{
    std::unique_lock lock(downloadMutex_);
    return downloadDone_.wait_for(lock, limit, [this] { return downloadsRunning_ == 0; });
}

// Checks a finished download step by step and applies it if it is newer than the bundle's list.
// The transport error, the HTTP status, an empty body and a body that is no dictionary each end it
// with a log line, and the tables then stay as they were.
void KRVNRendererCapabilitiesManager::downloadFinished(int status, const std::string& error, const std::string& body)
{
    if (!error.empty() || status < 200 || status > 299) {
        KRVNLog(this, "Capabilities Manager: Failed to download Capabilities plist with error: {}",
                error.empty() ? "HTTP status " + std::to_string(status) : error);
        return;
    }
    if (body.empty()) {
        KRVNLog(this, "Capabilities Manager: Capabilities plist downloaded data = nil");
        return;
    }
    KRVNLog(this, "Capabilities Manager: Capabilities plist downloaded {} bytes", body.size());
    const auto downloaded = platform::PropertyList::parseOrdered(std::vector<uint8_t>(body.begin(), body.end()));
    if (!downloaded || !downloaded->is_object()) {
        KRVNLog(this, "Capabilities Manager: DOWNLOADED PROPERTY LIST PARSE ERROR: {}",
                downloaded ? "the list's root is no dictionary" : "the data is no property list");
        return;
    }
    KRVNLog(this, "Capabilities Manager: Downloaded Capabilities plist version {}", describe(versionOf(*downloaded)));

    // Comparing, storing, reloading and applying form one unit under this lock, so that no other
    // load or apply step comes in between.
    std::lock_guard lock(updateMutex_);
    // The order matters: the cache is written only after the version test has passed, and a list
    // that could not be stored is not applied either.
    if (isDownloadedCapPlistNew(*downloaded) && writeToCachePList(*downloaded)) {
        KRVNLog(this, "Capabilities Manager: Cache updated with download Capabilities plist");
        // Reads back the file just written instead of using the downloaded object, so that
        // plistDict_ holds what the next start will load from the cache.
        loadCapabilitiesPList();
        if (const auto list = plistDict()) {
            setDevicesListFromPropertyList(*list);
        }
    }
}

// Compares the download with the list in the bundle; the cached list's version plays no part. It
// is more than a test: when the bundle's list wins, that list is copied to the cache and applied
// before false is returned.
bool KRVNRendererCapabilitiesManager::isDownloadedCapPlistNew(const Dictionary& downloaded)
{
    std::lock_guard lock(updateMutex_);
    // The bundle copy is read in place: the cache is only replaced by it when it wins,
    // so a newer cached list survives a download that cannot be stored.
    const auto internal = platform::Bundle::pathForResource("capabilities", "plist");
    std::optional<Dictionary> bundled;
    if (internal) {
        if (const auto bytes = readWhole(*internal)) {
            bundled = platform::PropertyList::parseOrdered(*bytes);
        }
    }
    // Without a readable list in the bundle there is nothing to compare with, so the download is
    // accepted whatever its version, even if it has none.
    if (!bundled || !bundled->is_object()) {
        return true;
    }
    const Text internalVersion = versionOf(*bundled);
    const Text downloadedVersion = versionOf(downloaded);
    KRVNLog(this, "Capabilities Manager: Internal plist version: [{}] Downloaded plist version: [{}]",
            describe(internalVersion), describe(downloadedVersion));
    // A version missing on either side counts against the download, and so does an equal one: 0
    // from compareVersions() keeps the bundle's list.
    if (!internalVersion || !downloadedVersion || compareVersions(*internalVersion, *downloadedVersion) >= 0) {
        KRVNLog(this, "Capabilities Manager: Internal plist version is greater than or equal to Downloaded plist "
                      "version");
        if (copyInternalCapabilitiesPList()) {
            if (const auto list = plistDict()) {
                setDevicesListFromPropertyList(*list);
            }
        }
        return false;
    }
    KRVNLog(this, "Capabilities Manager: Downloaded plist version is greater than Internal plist version");
    return true;
}

// Returns -1, 0 or 1. Runs of digits are compared as numbers and other characters one by one by
// their byte value. For "1.10" and "1.9" the "1" and the "." are equal, then 10 has two digits
// against one, so the result is 1. The runs are not converted to integers, so a long run cannot
// overflow.
int KRVNRendererCapabilitiesManager::compareVersions(const std::string& a, const std::string& b)
{
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t endA = i;
            size_t endB = j;
            while (endA < a.size() && isDigit(a[endA])) {
                ++endA;
            }
            while (endB < b.size() && isDigit(b[endB])) {
                ++endB;
            }
            // Compare the runs by value: leading zeros aside, a longer run is larger.
            size_t startA = i;
            size_t startB = j;
            // Stops one short of the end so that a run of zeros keeps one digit: "000" becomes
            // "0", and "007" equals "7".
            while (startA + 1 < endA && a[startA] == '0') {
                ++startA;
            }
            while (startB + 1 < endB && b[startB] == '0') {
                ++startB;
            }
            const size_t lengthA = endA - startA;
            const size_t lengthB = endB - startB;
            if (lengthA != lengthB) {
                return lengthA < lengthB ? -1 : 1;
            }
            // Both runs have the same length here, so comparing them as text gives the same order
            // as comparing their values.
            const int order = a.compare(startA, lengthA, b, startB, lengthB);
            if (order != 0) {
                return order < 0 ? -1 : 1;
            }
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j]) {
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        }
        ++i;
        ++j;
    }
    // One text is used up and all before was equal, so the one with something left is the larger:
    // "1.2" comes before "1.2.0", even though the extra part is zero.
    if (i < a.size()) {
        return 1;
    }
    if (j < b.size()) {
        return -1;
    }
    return 0;
}

// Creates the directory when it is missing, on any call that needs a path in it. A failure is only
// logged and the path is returned all the same; the caller then fails when it opens or renames a
// file there.
fs::path KRVNRendererCapabilitiesManager::libAppSupportPath() const
{
    const fs::path path = environment_.libraryPath / "KorvaneTV" / "KRVNDLNA";
    std::error_code error;
    if (!fs::is_directory(path, error)) {
        fs::create_directories(path, error);
        if (error) {
            KRVNLog(this,
                    "Capabilities Manager: Failed to create library app support directory at: {} with error: {}",
                    path.string(), error.message());
        }
    }
    return path;
}

fs::path KRVNRendererCapabilitiesManager::capListPath() const
{
    return libAppSupportPath() / "capabilities.plist";
}

// In the same directory as the cache, which keeps both on one file system as rename() requires.
fs::path KRVNRendererCapabilitiesManager::tmpCapListPath() const
{
    return libAppSupportPath() / "tmp_capabilities.plist";
}

// ---------------------------------------------------------------------------------------
// Per-device lookups

template <class T>
std::shared_ptr<const T> KRVNRendererCapabilitiesManager::familyTable(const FamilyTables<T>& tables,
                                                                      KRVNPlayerPresentation& device) const
{
    if (const Text model = device.modelName()) {
        if (const auto found = tables.find(*model); found != tables.end()) {
            return found->second;
        }
    }
    if (const Text alias = aliasForRendererDevice(device)) {
        if (const auto found = tables.find(*alias); found != tables.end()) {
            return found->second;
        }
    }
    return nullptr;
}

std::shared_ptr<const KRVNRendererCapabilityList>
KRVNRendererCapabilitiesManager::getCapabilitiesForDevice(KRVNPlayerPresentation& device) const
{
    // This pointer has to live through the call, since familyTable() gets a reference into the
    // tables and another thread may replace them meanwhile. The same holds for the lookups that
    // follow.
    const auto current = tables();
    return familyTable(current->capabilities, device);
}

std::shared_ptr<const KRVNRendererSequences>
KRVNRendererCapabilitiesManager::getSequencesForDevice(KRVNPlayerPresentation& device) const
{
    const auto current = tables();
    return familyTable(current->sequences, device);
}

std::shared_ptr<const KRVNRendererWorkarounds>
KRVNRendererCapabilitiesManager::getWorkaroundsForDevice(KRVNPlayerPresentation& device) const
{
    const auto current = tables();
    return familyTable(current->workarounds, device);
}

std::shared_ptr<const KRVNRendererResponseTimeouts>
KRVNRendererCapabilitiesManager::getResponseTimeoutsForDevice(KRVNPlayerPresentation& device) const
{
    const auto current = tables();
    return familyTable(current->timeouts, device);
}

Dictionary KRVNRendererCapabilitiesManager::keyValueSettingsForDevice(const KRVNPlayerPresentation& device) const
{
    const auto current = tables();
    // Uses the alias the device carries now and does not resolve one: a device whose alias has not
    // been set yet gets null, as does a family without settings.
    const Text alias = device.alias();
    if (!alias || !current->keyValueSettings.is_object()) {
        return Dictionary();
    }
    const auto found = current->keyValueSettings.find(*alias);
    return found != current->keyValueSettings.end() && found->is_object() ? *found : Dictionary();
}

// The mapped extension is appended and does not replace the old one: if the family maps "mkv" to
// "avi", "/v/Film.MKV" becomes "/v/Film.MKV.avi". The extension is lower-cased before the lookup,
// so keys in the list match only in lower case. A path without an extension is looked up under "".
std::string KRVNRendererCapabilitiesManager::mappedPath(const std::string& path,
                                                        const KRVNPlayerPresentation& forDevice) const
{
    const std::string extension = asciiLowercased(pathExtension(path));
    // The temporary snapshot lives until the end of this statement, and mappingEntry() returns a
    // copy of the text, so nothing points into the tables afterwards.
    const Text mapped = mappingEntry(tables()->extensionMappings, forDevice.alias(), extension);
    if (mapped && *mapped != extension) {
        return path + "." + *mapped;
    }
    return path;
}

std::string KRVNRendererCapabilitiesManager::mappedContentType(const std::string& contentType,
                                                               const KRVNPlayerPresentation& forDevice) const
{
    const Text mapped = mappingEntry(tables()->contentTypeMappings, forDevice.alias(), contentType);
    return mapped && *mapped != contentType ? *mapped : contentType;
}

// True also when the entry maps the type to itself, a case that cannot be told from the result of
// mappedContentType().
bool KRVNRendererCapabilitiesManager::isContentTypeMapped(const std::string& contentType,
                                                          const KRVNPlayerPresentation& forDevice) const
{
    return mappingEntry(tables()->contentTypeMappings, forDevice.alias(), contentType).has_value();
}

// For a family without the mapsContentType trait both results are left as the caller passed them.
// Otherwise both are overwritten: the type after mapping, and the DLNA features that belong to it,
// or none for a type not handled below.
void KRVNRendererCapabilitiesManager::getContentType(std::optional<std::string>& contentType,
                                                     std::optional<std::string>& contentFeatures,
                                                     const std::string& forContentType,
                                                     const KRVNPlayerPresentation& forDevice) const
{
    if (!KRVNReceiverFamily::traitsOf(forDevice.alias()).mapsContentType) {
        return;
    }
    std::string type = mappedContentType(forContentType, forDevice);
    // Both names stand for AVI. Settled before the features are chosen, so that "video/x-msvideo"
    // gets those of "video/avi".
    if (type == "video/x-msvideo") {
        type = "video/avi";
    }
    std::optional<std::string> features;
    if (type == "video/mp4") {
        features = "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
    } else if (type == "audio/mp4") {
        // Empty but present, unlike the none that an unlisted type gets, so a caller can tell the
        // two apart.
        features = "";
    } else if (type == "audio/mpeg") {
        features = "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000";
    } else if (type == "image/jpeg") {
        features = "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00f00000000000000000000000000000";
    } else if (type == "video/avi") {
        features = "DLNA.ORG_OP=01";
    }
    contentFeatures = std::move(features);
    contentType = std::move(type);
}

// ---------------------------------------------------------------------------------------
// Alias resolution

const std::vector<std::string>& KRVNRendererCapabilitiesManager::validAliasses()
{
    // Collected once, on the first call, from the families with the keepsDriverAlias trait. The
    // initialization of a local static is thread-safe, and the list does not change afterwards.
    static const std::vector<std::string> aliases = [] {
        std::vector<std::string> kept;
        for (const auto alias : KRVNReceiverFamily::aliases()) {
            if (KRVNReceiverFamily::traitsOf(alias).keepsDriverAlias) kept.emplace_back(alias);
        }
        return kept;
    }();
    return aliases;
}

// Gives the text that the list's expressions are searched in. It is the device's own model name
// unless other fields point to a maker, in which case a fixed name stands in for it. The first
// rule that matches decides, so a device that mentions both Philips and Panasonic in its
// description becomes "NMR". The device is not changed.
Text KRVNRendererCapabilitiesManager::modelNameForRendererDevice(const KRVNPlayerPresentation& device) const
{
    // Compiled once and shared by all calls. It needs two digits, three capitals, four digits, a
    // slash and two digits, as in "55PUS6704/12"; it may stand anywhere in the name.
    static const auto philipsModelNumber = KRVNRegularExpression::compile("[0-9]{2}[A-Z]{3}[0-9]{4}/[0-9]{2}");
    const WebAddresses web = webAddressesOf(device);
    const Text manufacturer = device.manufacturer();
    const Text modelDescription = device.modelDescription();
    const Text modelName = device.modelName();
    const Text friendlyName = device.friendlyName();
    const std::string upperFriendlyName = uppercased(friendlyName);

    if (containsIgnoringCase(modelDescription, "PHILIPS") || containsIgnoringCase(web.modelURL, "PHILIPS") ||
        containsIgnoringCase(manufacturer, "PHILIPS")) {
        return "NMR";
    }
    if (containsIgnoringCase(modelDescription, "PANASONIC") || containsIgnoringCase(web.modelURL, "PANASONIC") ||
        containsIgnoringCase(manufacturer, "PANASONIC") || containsIgnoringCase(friendlyName, "PANASONIC")) {
        return "Panasonic VIErA";
    }
    if (equals(modelName, "-") && equals(manufacturer, "ACCESS CO.")) {
        return "Panasonic VIErA";
    }
    if (equals(modelName, "SmartTV") && equals(web.modelURL, kMStarURL)) {
        return "Panasonic VIErA";
    }
    if (friendlyName && upperFriendlyName.find("TPVISION") != std::string::npos) {
        return "NMR";
    }
    // The search runs over the upper-cased name, so "55pus6704/12" matches too. A search that
    // failed or ran out of time counts as no match.
    if (friendlyName && philipsModelNumber && philipsModelNumber->find(upperFriendlyName).value_or(false)) {
        return "NMR";
    }
    if ((!modelName || modelName->empty()) &&
        (containsIgnoringCase(friendlyName, "PHILIPS TV") || containsIgnoringCase(friendlyName, "TV PHILIPS"))) {
        return "NMR";
    }
    // Both are prefix tests: rfind() with position 0 looks at the start of the text alone.
    if (modelName && modelName->rfind("NFLC SDK", 0) == 0 && friendlyName && friendlyName->rfind("SHARPTV", 0) == 0) {
        return "AQUOS LC-99Z";
    }
    if (friendlyName && upperFriendlyName.find("PHILIPS") != std::string::npos) {
        return "NMR";
    }
    return modelName;
}

Text KRVNRendererCapabilitiesManager::aliasForRendererDevice(KRVNPlayerPresentation& device) const
{
    return resolveAlias(device);
}

// Works in stages: an alias that a driver must keep is returned at once; then fixed rules on the
// device's description may set one; then the list's expressions are tried; then a few loose tests
// on the maker. The fixed rules store their alias on the device, while the later stages only
// return theirs.
Text KRVNRendererCapabilitiesManager::resolveAlias(KRVNPlayerPresentation& device) const
{
    static const std::vector<std::string> fireTVAliases{
        KRVNReceiverFamily::kFireTV,   KRVNReceiverFamily::kFireTVPL,   KRVNReceiverFamily::kFireTVKO,
        KRVNReceiverFamily::kFireTVTR, KRVNReceiverFamily::kFireTVSA,   KRVNReceiverFamily::kFireTVDORM,
        KRVNReceiverFamily::kFireTVOON};
    const auto& valid = validAliasses();
    if (const Text alias = device.alias(); alias && std::find(valid.begin(), valid.end(), *alias) != valid.end()) {
        return alias;
    }

    const WebAddresses web = webAddressesOf(device);
    const Text manufacturer = device.manufacturer();
    const Text modelName = device.modelName();
    const Text modelDescription = device.modelDescription();
    const Text friendlyName = device.friendlyName();
    const std::string lgModelURL = std::string(kLGURL) + "/";

    // Devices that report this maker become "ANDROIDTV", unless they already carry one of the Fire
    // TV aliases above, which the rule must not overwrite.
    if (equals(manufacturer, "KorvaneTV BV")) {
        const Text alias = device.alias();
        if (!alias || std::find(fireTVAliases.begin(), fireTVAliases.end(), *alias) == fireTVAliases.end()) {
            device.setAlias(KRVNReceiverFamily::kAndroidTV);
        }
    }
    if (equals(device.alias(), KRVNReceiverFamily::kCast) && equals(manufacturer, "Google Inc.")) {
        device.setAlias(KRVNReceiverFamily::kCastGoogle);
    }
    // From here to the Sony rule, each match overwrites the alias set before it, so the last
    // matching rule wins and reordering them changes results. A device with the friendly name
    // "Smart TV" and the maker "TCL" is first set to "HisenseTV" and then to "TCLTV". The empty
    // texts in the last alternative must be present: a field the device does not report does not
    // match.
    if (equals(modelName, "HisenseRenderer") || equals(manufacturer, "Hisense") ||
        equals(web.manufacturerURL, kHisenseURL) || equals(web.modelURL, kHisenseURL) ||
        equals(modelName, "Renderer") || equals(friendlyName, "Smart TV") || equals(modelName, "TVRenderer") ||
        (equals(friendlyName, "Living Room TV") && equals(modelName, "") && equals(web.modelNumber, "") &&
         equals(manufacturer, ""))) {
        device.setAlias(KRVNReceiverFamily::kHisenseTV);
    }
    if (equals(modelName, "TCL Media Renderer") || equals(manufacturer, "TCL") ||
        equals(web.manufacturerURL, kTCLURL) || equals(web.modelURL, kTCLURL) ||
        (equals(modelName, "NFLC SDK v1.5") && equals(manufacturer, "ACCESS CO., LTD.")) ||
        equals(manufacturer, "Novatek")) {
        device.setAlias(KRVNReceiverFamily::kTCLTV);
    }
    // The first alternative needs all five fields to match, since that maker name alone also
    // occurs in the TCL rule above. The Toshiba name is accepted on its own.
    if ((equals(manufacturer, "ACCESS CO., LTD.") && equals(web.manufacturerURL, kAccessURL) &&
         equals(web.modelURL, kAccessURL) && equals(modelDescription, "IPI Media Renderer") &&
         equals(modelName, "-")) ||
        containsIgnoringCase(friendlyName, "TOSHIBA") || containsIgnoringCase(modelName, "Toshiba") ||
        equals(manufacturer, "TOSHIBA")) {
        device.setAlias(KRVNReceiverFamily::kToshibaTV);
    }
    // Names containing "PHILIPS" are kept out, so that modelNameForRendererDevice() can turn them
    // into "NMR" later. A device without a friendly name passes this first test.
    if (uppercased(friendlyName).find("PHILIPS") == std::string::npos && equals(modelName, "mediaCTRL") &&
        equals(web.modelURL, kAwoXURL)) {
        device.setAlias(KRVNReceiverFamily::kArcelik);
    }
    // Both addresses must match. This is settled before modelNameForRendererDevice() is asked,
    // which would otherwise treat a "SmartTV" model with this model address as a Panasonic.
    if (equals(web.manufacturerURL, kMStarURL) && equals(web.modelURL, kMStarURL)) {
        device.setAlias(KRVNReceiverFamily::kSharpTV);
    }
    // A device already marked as "LGTVNative" keeps that alias, although its maker fields match
    // here as well.
    if ((equals(web.manufacturerURL, kLGURL) || equals(web.modelURL, lgModelURL.c_str()) ||
         equals(manufacturer, "LG Electronics")) &&
        !equals(device.alias(), KRVNReceiverFamily::kLGTVNative)) {
        device.setAlias(KRVNReceiverFamily::kLGDLNATV);
    }
    if (equals(web.manufacturerURL, kSonyURL) || equals(manufacturer, "Sony Corporation")) {
        device.setAlias(KRVNReceiverFamily::kSonyTV);
    }
    // From this rule on an alias is set only if the device still has none, so these weaker signs
    // cannot replace an earlier result.
    if (!device.alias() && equals(manufacturer, "Smart TV") && equals(modelDescription, "Smart TV") &&
        equals(modelName, "Smart TV")) {
        device.setAlias(KRVNReceiverFamily::kPhilipsTV);
    }
    if (!device.alias() && containsIgnoringCase(friendlyName, "OLED")) {
        const size_t oled = friendlyName->find("OLED");
        // Looks for a slash somewhere after the four letters of "OLED". In "55OLED805/12" the word
        // is at index 2, the search starts at 6 and finds the slash at 9, so the device becomes
        // "PhilipsTV"; a name without a slash there is left alone.
        if (oled != std::string::npos && friendlyName->find('/', oled + 4) != std::string::npos) {
            device.setAlias(KRVNReceiverFamily::kPhilipsTV);
        }
    }
    // A device that has an alias by now does not reach the expressions. Since
    // isMediaRendererSupported() stores its result on the device, a newer list does not change an
    // alias found earlier unless that alias is cleared first.
    if (const Text alias = device.alias()) {
        return alias;
    }

    // Keeps one set of tables alive for both loops, so that the two rule lists belong together
    // even if a new list is applied meanwhile.
    const auto current = tables();
    if (const Text model = modelNameForRendererDevice(device)) {
        for (const auto& rule : current->manufacturerRules) {
            if (!expressionFound(*rule.expression, *model)) {
                continue;
            }
            // Only the first expression that matches counts.
            if (manufacturer) {
                const auto entry = rule.aliasByManufacturer.find(*manufacturer);
                if (entry != rule.aliasByManufacturer.end() && entry->is_string()) {
                    return entry->get<std::string>();
                }
            }
            // When the maker is unknown or not listed under this expression, the search goes on
            // with the general rules below, not with the next maker rule.
            break;
        }
        // The first expression that is found wins, so an entry with a broad expression hides the
        // ones that come after it.
        for (const auto& rule : current->aliasRules) {
            if (expressionFound(*rule.expression, *model)) {
                return rule.alias;
            }
        }
    }

    // Last resort for devices that no expression covers: a part of the maker's name is enough
    // here, whatever its case. None at the end means that the device is not recognized.
    if (containsIgnoringCase(manufacturer, "Panasonic") || containsIgnoringCase(friendlyName, "Panasonic")) {
        return KRVNReceiverFamily::kPanasonicTV;
    }
    if (containsIgnoringCase(manufacturer, "SAMSUNGTV")) {
        return KRVNReceiverFamily::kSamsungTV;
    }
    if (containsIgnoringCase(manufacturer, "Sony")) {
        return KRVNReceiverFamily::kSonyTV;
    }
    if (equals(modelDescription, "IPI Media Renderer")) {
        return KRVNReceiverFamily::kIPIMediaRenderer;
    }
    return std::nullopt;
}

// Turns the three possible outcomes of a search into two: one that did not complete counts as no
// match, so a single slow expression costs its own rule but lets the following ones run.
bool KRVNRendererCapabilitiesManager::expressionFound(const KRVNRegularExpression& expression,
                                                      const std::string& text) const
{
    const auto found = expression.find(text);
    if (!found) {
        KRVNLog(this, "WARNING: Capabilities Manager: The alias expression {} ran out of time on {}; passed over",
                expression.pattern(), text);
        return false;
    }
    return *found;
}

// Resolves the alias and stores it on the device, even when it is none. Code that reads
// device.alias() directly, such as the mapping and key-value lookups, depends on this having
// happened.
bool KRVNRendererCapabilitiesManager::isMediaRendererSupported(KRVNPlayerPresentation& device) const
{
    const Text alias = aliasForRendererDevice(device);
    device.setAlias(alias);
    KRVNLog(this, "isMediaRendererSupported alias returned : \"{}\" ", describe(alias));
    if (!alias) {
        return false;
    }
    const auto supported = tables()->supportedAliases;
    // An empty list of supported aliases means no restriction. Otherwise the alias must be in it
    // exactly, letter case included.
    return supported.empty() || std::find(supported.begin(), supported.end(), *alias) != supported.end();
}

bool KRVNRendererCapabilitiesManager::isMediaRendererSupportLimited() const
{
    return !tables()->supportedAliases.empty();
}

// Takes effect at once for isMediaRendererSupported(). The alias expressions are not filtered
// again here: those that an earlier restriction removed come back when a list is next applied.
void KRVNRendererCapabilitiesManager::setSupportedAliases(std::vector<std::string> aliases)
{
    updateTables([&](Tables& tables) { tables.supportedAliases = std::move(aliases); });
}

std::vector<std::string> KRVNRendererCapabilitiesManager::supportedAliases() const
{
    return tables()->supportedAliases;
}

// Compiles the expressions in advance, so that resolving a device only searches. It must run after
// each change to tables.aliases, or the rules would still follow the old ones. A bad expression is
// left out with a warning and the others keep working.
void KRVNRendererCapabilitiesManager::rebuildAliasRules(Tables& tables) const
{
    tables.aliasRules.clear();
    for (const auto& [pattern, alias] : tables.aliases.items()) {
        if (!alias.is_string()) {
            KRVNLog(this, "WARNING: Capabilities Manager: The alias of expression {} is no text; passed over", pattern);
            continue;
        }
        std::string error;
        std::shared_ptr<const KRVNRegularExpression> expression = KRVNRegularExpression::compile(pattern, &error);
        if (!expression) {
            KRVNLog(this, "WARNING: Capabilities Manager: Bad alias expression {} ({}); passed over", pattern, error);
            continue;
        }
        tables.aliasRules.push_back({std::move(expression), alias.get<std::string>()});
    }
}

// Does the same for the rules that also depend on the maker. Each rule keeps its whole dictionary
// of makers, and resolveAlias() checks the alias in it only when the rule is used.
void KRVNRendererCapabilitiesManager::rebuildManufacturerRules(Tables& tables) const
{
    tables.manufacturerRules.clear();
    for (const auto& [pattern, byManufacturer] : tables.aliasesByManufacturer.items()) {
        if (!byManufacturer.is_object()) {
            KRVNLog(this, "WARNING: Capabilities Manager: The manufacturers of expression {} are no dictionary; "
                          "passed over",
                    pattern);
            continue;
        }
        std::string error;
        std::shared_ptr<const KRVNRegularExpression> expression = KRVNRegularExpression::compile(pattern, &error);
        if (!expression) {
            KRVNLog(this, "WARNING: Capabilities Manager: Bad alias expression {} ({}); passed over", pattern, error);
            continue;
        }
        tables.manufacturerRules.push_back({std::move(expression), byManufacturer});
    }
}

// ---------------------------------------------------------------------------------------
// The applied tables

void KRVNRendererCapabilitiesManager::updateTables(const std::function<void(Tables&)>& change)
{
    std::lock_guard lock(updateMutex_);
    auto next = std::make_shared<Tables>(*tables());
    change(*next);
    std::atomic_store(&tables_, std::shared_ptr<const Tables>(std::move(next)));
}

Dictionary KRVNRendererCapabilitiesManager::aliases() const
{
    return tables()->aliases;
}

// Rules and dictionary are replaced together in one published step. Something else than a
// dictionary clears both. Unlike a list that is applied, these entries are not filtered by the
// supported aliases.
void KRVNRendererCapabilitiesManager::setAliases(const Dictionary& value)
{
    updateTables([&](Tables& tables) {
        tables.aliases = value.is_object() ? value : Dictionary::object();
        rebuildAliasRules(tables);
    });
}

Dictionary KRVNRendererCapabilitiesManager::aliasesByManufacturer() const
{
    return tables()->aliasesByManufacturer;
}

void KRVNRendererCapabilitiesManager::setAliasesByManufacturer(const Dictionary& value)
{
    updateTables([&](Tables& tables) {
        tables.aliasesByManufacturer = value.is_object() ? value : Dictionary::object();
        rebuildManufacturerRules(tables);
    });
}

// Returns a copy, or null if no descriptions have been set.
Dictionary KRVNRendererCapabilitiesManager::sequenceDescriptions() const
{
    const auto descriptions = tables()->sequenceDescriptions;
    return descriptions ? *descriptions : Dictionary();
}

// Affects the stored descriptions alone: the sequences already in the tables were built with the
// earlier ones and are not rebuilt here.
void KRVNRendererCapabilitiesManager::setSequenceDescriptions(const Dictionary& value)
{
    updateTables([&](Tables& tables) { tables.sequenceDescriptions = std::make_shared<const Dictionary>(value); });
}

// The map is copied, but its entries are shared with the tables; they are const, so a caller
// cannot alter the applied state through them. The other family getters work the same way.
KRVNRendererCapabilitiesManager::FamilyTables<KRVNRendererSequences>
KRVNRendererCapabilitiesManager::rendererSequenceLists() const
{
    return tables()->sequences;
}

void KRVNRendererCapabilitiesManager::setRendererSequenceLists(FamilyTables<KRVNRendererSequences> value)
{
    updateTables([&](Tables& tables) { tables.sequences = std::move(value); });
}

KRVNRendererCapabilitiesManager::FamilyTables<KRVNRendererCapabilityList>
KRVNRendererCapabilitiesManager::rendererCapabilityLists() const
{
    return tables()->capabilities;
}

void KRVNRendererCapabilitiesManager::setRendererCapabilityLists(FamilyTables<KRVNRendererCapabilityList> value)
{
    updateTables([&](Tables& tables) { tables.capabilities = std::move(value); });
}

KRVNRendererCapabilitiesManager::FamilyTables<KRVNRendererWorkarounds>
KRVNRendererCapabilitiesManager::rendererWorkaroundsLists() const
{
    return tables()->workarounds;
}

void KRVNRendererCapabilitiesManager::setRendererWorkaroundsLists(FamilyTables<KRVNRendererWorkarounds> value)
{
    updateTables([&](Tables& tables) { tables.workarounds = std::move(value); });
}

KRVNRendererCapabilitiesManager::FamilyTables<KRVNRendererResponseTimeouts>
KRVNRendererCapabilitiesManager::actionResponseTimeouts() const
{
    return tables()->timeouts;
}

void KRVNRendererCapabilitiesManager::setActionResponseTimeouts(FamilyTables<KRVNRendererResponseTimeouts> value)
{
    updateTables([&](Tables& tables) { tables.timeouts = std::move(value); });
}

Dictionary KRVNRendererCapabilitiesManager::extensionMappings() const
{
    return tables()->extensionMappings;
}

Dictionary KRVNRendererCapabilitiesManager::contentTypeMappings() const
{
    return tables()->contentTypeMappings;
}

Dictionary KRVNRendererCapabilitiesManager::keyValueSettings() const
{
    return tables()->keyValueSettings;
}

// The list that was parsed last, which may differ from the one in force: the tables follow it only
// after setDevicesListFromPropertyList().
std::shared_ptr<const Dictionary> KRVNRendererCapabilitiesManager::plistDict() const
{
    return std::atomic_load(&plistDict_);
}

// Neither the tables nor the cache file change here. Does not take updateMutex_, so it can fall
// between the steps of a load on another thread.
void KRVNRendererCapabilitiesManager::setPlistDict(std::shared_ptr<const Dictionary> value)
{
    std::atomic_store(&plistDict_, std::move(value));
}
