/*
 * Decides whether system sound can be captured, makes a null sink on the PulseAudio server for it,
 * switches the default output there and back, and keeps the JSON list of acceptable capture
 * devices. Most answers come from matching the server's current sinks and sources against names
 * and that list. The previous output is saved in the user defaults before a switch, so a later
 * launch can repair an unfinished run. The constructor loads the cached or bundled list, and a
 * download may then rewrite the cache for the next load. mutex_ guards list, saved output and
 * module index; downloadsMutex_ guards the pending downloads.
 */
#include "engine/AudioDriverManager.h"

#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNJSON.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNTools.h"
#include "platform/AppDelegate.h"
#include "platform/Bundle.h"
#include "platform/GivenOrOwn.h"
#include "platform/HttpClient.h"
#include "platform/PulseAudioDevices.h"
#include "platform/UserDefaults.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path.string();
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        error = "cannot read " + path.string();
        return std::nullopt;
    }
    return text.str();
}

// The leading integer of a version part, as the platform's string-to-number reading does:
// leading blanks, an optional sign, then digits; 0 when there are none.
int64_t leadingInteger(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Clamped at each digit, so a long run of digits cannot overflow. Reading stops at the
        // first other character: "12beta" gives 12 and "beta" gives 0.
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), INT32_MAX);
    }
    return negative ? -value : value;
}

// threeParts records whether a patch number was written, because "10.4" and "10.4.0" compare
// differently: as an upper bound the first admits 10.4.7 and the second does not.
struct VersionBound {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t patch = 0;
    bool threeParts = false;
};

// A bound of two or three dot-separated numbers; none for anything else (no restriction).
std::optional<VersionBound> parseBound(const nlohmann::json& version)
{
    if (!version.is_string()) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    std::string text = version.get<std::string>();
    size_t start = 0;
    // Empty pieces are kept, so "10." has two parts, the second read as 0, while "10" has one part
    // and gives no bound.
    for (;;) {
        const size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts.size() != 2 && parts.size() != 3) {
        return std::nullopt;
    }
    VersionBound bound;
    bound.major = static_cast<uint16_t>(leadingInteger(parts[0]));
    bound.minor = static_cast<uint16_t>(leadingInteger(parts[1]));
    bound.threeParts = parts.size() == 3;
    bound.patch = bound.threeParts ? static_cast<uint16_t>(leadingInteger(parts[2])) : 0;
    return bound;
}

bool isHTTPS(const std::string& url)
{
    if (url.size() < 8) {
        return false;
    }
    std::string scheme = url.substr(0, 8);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme == "https://";
}

} // namespace

AudioDriverManager& AudioDriverManager::sharedInstance()
{
    // Created on first use and not deleted, so its destructor does not run at process exit.
    static AudioDriverManager* instance = new AudioDriverManager();
    return *instance;
}

namespace {
AudioDriverManager::Environment applicationEnvironment()
{
    AudioDriverManager::Environment environment;
    environment.refreshListFromServer =
        !KRVNCommon::EnvironmentVariableEnabled(AudioDriverManager::kOfflineEnvironmentVariable);
    return environment;
}
} // namespace

AudioDriverManager::AudioDriverManager() : AudioDriverManager(applicationEnvironment()) {}

// The dependencies are kept as callables and asked at each use through the small accessors below,
// rather than looked up once here.
AudioDriverManager::AudioDriverManager(Environment environment)
    : environment_(std::move(environment)),
      defaults_(platform::givenOrOwn(environment_.userDefaults, &platform::UserDefaults::standardUserDefaults)),
      httpClient_(platform::givenOrOwn(environment_.httpClient, &platform::HttpClient::shared)),
      systemVersion_(platform::givenOrOwn(environment_.systemVersion, &platform::SystemVersion::current)),
      supportDirectory_(
          platform::givenOrOwn(environment_.supportDirectory, &platform::AppDelegate::applicationSupportDirectory)),
      bundledList_(platform::givenOrOwn(
          environment_.bundledList, +[] { return platform::Bundle::pathForResource("audiodrivers_KRVN", "json"); })),
      soundServer_(std::make_unique<platform::PulseAudioDevices>(environment_.soundServerTimeout))
{
    // The list has to be in force before the refresh starts, because the download's completion
    // compares its result with it.
    loadAudioDriversListFromCache();
    updateAudioDriversListFromServer();
}

// Cancels the running downloads and then waits up to ten seconds for their completions, which use
// this object. The ids are copied first so that cancel() is called without downloadsMutex_, which
// the completions need in order to remove their ids.
AudioDriverManager::~AudioDriverManager()
{
    std::set<uint64_t> pending;
    {
        std::lock_guard lock(downloadsMutex_);
        pending = pendingDownloads_;
    }
    for (const uint64_t id : pending) {
        httpClient().cancel(id);
    }
    waitForPendingDownloads(std::chrono::seconds(10));
}

void AudioDriverManager::log(const std::string& message) const { KRVNLog(this, "{}", message); }

platform::UserDefaults& AudioDriverManager::defaults() const
{
    return defaults_();
}

platform::HttpClient& AudioDriverManager::httpClient() const
{
    return httpClient_();
}

platform::SystemVersion AudioDriverManager::systemVersion() const
{
    return systemVersion_();
}

std::optional<std::string> AudioDriverManager::supportDirectory() const
{
    return supportDirectory_();
}

// --- The sound server ---

bool AudioDriverManager::soundServerReachable()
{
    if (soundServer_->isConnected()) {
        warnedUnreachable_ = false;
        return true;
    }
    // exchange() lets only the first failed check log the warning; a successful check arms it
    // again, so each outage is reported once.
    if (!warnedUnreachable_.exchange(true)) {
        log(fmt::format("WARNING: the PulseAudio sound server does not answer ({}). System sound cannot be captured; "
                        "the stream carries generated silence.",
                        soundServer_->lastError()));
    }
    return false;
}

bool AudioDriverManager::isAudioDeviceKorvaneDriver(const std::string& deviceID)
{
    if (deviceID.empty() || !soundServerReachable()) {
        return false;
    }
    const auto sinks = soundServer_->sinks();
    if (!sinks) {
        return false;
    }
    for (const auto& sink : *sinks) {
        if (sink.name == deviceID) {
            // A sink name is unique on the server, so the search ends at the match and the
            // description alone decides.
            return sink.description == kAudioDeviceName;
        }
    }
    return false;
}

// Searches by description and not by name, so a sink that something else made with this
// description counts too. The first one in the server's order is taken.
std::optional<std::string> AudioDriverManager::findKorvaneDriverSink()
{
    if (!soundServerReachable()) {
        return std::nullopt;
    }
    const auto sinks = soundServer_->sinks();
    if (!sinks) {
        return std::nullopt;
    }
    for (const auto& sink : *sinks) {
        if (sink.description == kAudioDeviceName && !sink.name.empty()) {
            return sink.name;
        }
    }
    return std::nullopt;
}

bool AudioDriverManager::isAudioDriverInstalled() { return findKorvaneDriverSink().has_value(); }

// Only asks whether the name is free and changes nothing. A sink that holds the name blocks it
// whatever its description, which is why makeAudioDevice() first looks for a usable sink.
bool AudioDriverManager::canMakeAudioDevice()
{
    if (!soundServerReachable()) {
        return false;
    }
    const auto sinks = soundServer_->sinks();
    if (!sinks) {
        return false;
    }
    return std::none_of(sinks->begin(), sinks->end(),
                        [](const platform::AudioSinkInfo& sink) { return sink.name == kAudioDeviceSinkName; });
}

// An unreachable server and a failed query both give an empty set, which callers read as no
// capture device being connected.
std::set<std::string> AudioDriverManager::knownSourceNames()
{
    std::set<std::string> names;
    if (!soundServerReachable()) {
        return names;
    }
    if (const auto sources = soundServer_->sources()) {
        for (const auto& source : *sources) {
            names.insert(source.name);
        }
    }
    return names;
}

bool AudioDriverManager::isCaptureDeviceConnected(const std::string& uniqueID)
{
    return knownSourceNames().count(uniqueID) > 0;
}

// True when a source on the server bears the uniqueID of a list entry that is valid for this
// system version. A device that exists is therefore not enough: the list must name it as well.
// With no driver sink present the answer can still be true, before makeAudioDevice() has run.
bool AudioDriverManager::isValidAudioDriverInstalled()
{
    auto sources = knownSourceNames();
    if (!isAudioDriverInstalled()) {
        // The device still to be made: its monitor is the capture device it will have.
        if (!canMakeAudioDevice()) {
            return false;
        }
        sources.insert(kAudioDeviceMonitorName);
    }
    const auto valid = validDrivers();
    if (!valid) {
        return false;
    }
    // One match among the valid entries is enough; their rank plays no part here.
    for (const auto& entry : *valid) {
        const auto id = entry.find("uniqueID");
        if (id != entry.end() && id->is_string() && sources.count(id->get<std::string>()) > 0) {
            return true;
        }
    }
    return false;
}

bool AudioDriverManager::isAudioEnabledByUser() { return defaults().boolForKey(kEnableAudioKey); }

// The user's setting is asked first, so the sound server is not queried when sound is switched
// off.
bool AudioDriverManager::isSystemAudioEnabled() { return isAudioEnabledByUser() && isValidAudioDriverInstalled(); }

bool AudioDriverManager::isGeneratingSilentAudioStream() { return !isSystemAudioEnabled(); }

// Version 0 asks for the program's own device, 1 and 2 for the listed drivers, and -1 for
// whichever of them is there. minor is read only with version 2: 2 and 1 look for
// kDriverUniqueID_2_1, while 2 and 9 match nothing and give false.
bool AudioDriverManager::isInstalledAudioDriverVersion(int32_t version, int32_t minor)
{
    // The program's own device: there when it exists (with its capture device) or can be made.
    const auto latest = [this] {
        return isAudioDriverInstalled() ? isCaptureDeviceConnected(kAudioDeviceMonitorName) : canMakeAudioDevice();
    };
    std::vector<std::string> ids;
    switch (version) {
    case 0:
        return latest();
    case 1:
        ids = {kDriverUniqueID_1};
        break;
    case 2:
        if (minor == 0) {
            ids = {kDriverUniqueID_2_0};
        } else if (minor == 1) {
            ids = {kDriverUniqueID_2_1};
        } else if (minor == 2) {
            ids = {kDriverUniqueID_2_2};
        } else if (minor == 3) {
            ids = {kDriverUniqueID_2_3};
        }
        break;
    case -1:
        if (latest()) {
            return true;
        }
        ids = {kDriverUniqueID_1, kDriverUniqueID_2_0, kDriverUniqueID_2_1, kDriverUniqueID_2_2, kDriverUniqueID_2_3};
        break;
    default:
        break;
    }
    // Unknown version numbers end here without a query to the server.
    if (ids.empty()) {
        return false;
    }
    const auto sources = knownSourceNames();
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return sources.count(id) > 0; });
}

// Gathers the acceptable names and returns the first source in the server's order that bears one.
// The whole list is used, without the version bounds of validDrivers(), and the built-in names
// count even when no list is loaded.
std::optional<std::string> AudioDriverManager::currentAVCaptureDevice()
{
    std::set<std::string> wanted = {kAudioDeviceMonitorName, kDriverUniqueID_1,   kDriverUniqueID_2_0,
                                    kDriverUniqueID_2_1,     kDriverUniqueID_2_2, kDriverUniqueID_2_3};
    if (const auto list = driversList(); list && list->is_array()) {
        for (const auto& entry : *list) {
            if (entry.is_object()) {
                const auto id = entry.find("uniqueID");
                if (id != entry.end() && id->is_string()) {
                    wanted.insert(id->get<std::string>());
                }
            }
        }
    }
    if (!soundServerReachable()) {
        return std::nullopt;
    }
    const auto sources = soundServer_->sources();
    if (!sources) {
        return std::nullopt;
    }
    for (const auto& source : *sources) {
        if (wanted.count(source.name) > 0) {
            return source.name;
        }
    }
    return std::nullopt;
}

bool AudioDriverManager::setDefaultOutput(const std::string& deviceID)
{
    return soundServerReachable() && soundServer_->setDefaultSink(deviceID);
}

void AudioDriverManager::unmuteAudioDeviceAndRaiseVolume(const std::string& deviceID, double volume)
{
    // The device's input side is the sink's monitor, its output side the sink itself. Both
    // scale what the TV gets, so both go to the session's volume. Every failure here is
    // silent: a device that cannot be changed is used as it is.
    const auto sinks = soundServer_->sinks();
    if (!sinks) {
        return;
    }
    const auto sink = std::find_if(sinks->begin(), sinks->end(), [&](const auto& s) { return s.name == deviceID; });
    if (sink == sinks->end()) {
        return;
    }
    const std::string monitor = sink->monitorSourceName;
    // A sink that reports no monitor still has its own mute and volume set below.
    if (!monitor.empty()) {
        soundServer_->setSourceMute(monitor, false);
        soundServer_->setSourceVolume(monitor, volume);
    }
    soundServer_->setSinkMute(deviceID, false);
    soundServer_->setSinkVolume(deviceID, volume);
}

// Remembers the current output, finds or makes the driver's sink and then makes it the default.
// When it returns false after the save, the saved name stays in the defaults until
// restoreSystemAudioOutputDevice() or switchAudioDriver() clears it.
bool AudioDriverManager::configureSystemAudioOutputDevice()
{
    std::string original;
    if (soundServerReachable()) {
        // If the server does not tell its default sink, the name stays empty and there is nothing
        // to restore later.
        original = soundServer_->defaultSinkName().value_or("");
    }
    {
        std::lock_guard lock(mutex_);
        originalAudioDevice_ = original;
    }
    // This case returns before the save below, which would otherwise replace the user's real
    // output with the driver's own sink.
    if (!original.empty() && isAudioDeviceKorvaneDriver(original)) {
        log(fmt::format("The device \"{}\" is already selected as the system sound output", kAudioDeviceName));
        unmuteAudioDeviceAndRaiseVolume(original, kAudioDeviceVolume);
        // An output saved earlier and not yet restored stays the one to restore.
        const std::string saved = getPreviousAudioDriverID();
        std::lock_guard lock(mutex_);
        originalAudioDevice_ = saved;
        return true;
    }
    // Saved, and written through, before anything changes: a crash from here on is repaired
    // at the next launch.
    if (original.empty()) {
        // The number 0 means that nothing is saved, because getPreviousAudioDriverID() accepts
        // only a string.
        defaults().setObject(kOriginalAudioDeviceKey, 0);
    } else {
        defaults().setObject(kOriginalAudioDeviceKey, original);
    }
    defaults().synchronize();
    auto device = findKorvaneDriverSink();
    // makeAudioDevice() answers only yes or no, so the sink's name is looked up again after it.
    if (!device && makeAudioDevice()) {
        device = findKorvaneDriverSink();
    }
    if (!device) {
        log(fmt::format("ERROR: Sound output device \"{}\" is not found!", kAudioDeviceName));
        return false;
    }
    if (!setDefaultOutput(*device)) {
        log(fmt::format("ERROR: cannot set the system sound output device to \"{}\"!", kAudioDeviceName));
        return false;
    }
    log(fmt::format("Set the system sound output device to \"{}\"", kAudioDeviceName));
    unmuteAudioDeviceAndRaiseVolume(*device, kAudioDeviceVolume);
    return true;
}

// Works from the name held in memory by this run, whereas changeAudioDriverToPreviousStart() works
// from the one in the defaults.
void AudioDriverManager::restoreSystemAudioOutputDevice()
{
    const std::string original = originalAudioDevice();
    if (!original.empty()) {
        log("Restore the original system sound output device");
        if (!setDefaultOutput(original)) {
            log("ERROR: cannot restore the original system sound output device!");
        }
    } else {
        log(fmt::format("Don't restore the system sound output, because \"{}\" was originally selected",
                        kAudioDeviceName));
    }
    // After the output is back, so that what still plays to the device moves to that output.
    removeAudioDevice();
    // Cleared last, so a crash before this point leaves the saved name for the next launch.
    defaults().setObject(kOriginalAudioDeviceKey, 0);
    defaults().synchronize();
}

// Repairs what an earlier run did not restore, with the output first and the modules second, as in
// restoreSystemAudioOutputDevice(). With nothing saved, switchAudioDriver() returns at once, but
// leftover modules are still looked for.
void AudioDriverManager::changeAudioDriverToPreviousStart()
{
    switchAudioDriver(getPreviousAudioDriverID());
    removeAudioDevicesLeftBehind();
}

std::string AudioDriverManager::getPreviousAudioDriverID()
{
    const auto value = defaults().objectForKey(kOriginalAudioDeviceKey);
    return value.is_string() ? value.get<std::string>() : std::string();
}

void AudioDriverManager::switchAudioDriver(const std::string& deviceID)
{
    if (deviceID.empty()) {
        return;
    }
    log("Restore the original system sound output device");
    if (!setDefaultOutput(deviceID)) {
        log("ERROR: cannot restore the original system sound output device!");
    }
    defaults().setObject(kOriginalAudioDeviceKey, 0);
    defaults().synchronize();
}

std::string AudioDriverManager::originalAudioDevice() const
{
    std::lock_guard lock(mutex_);
    return originalAudioDevice_;
}

// --- The device the program makes ---

namespace {
// Both the module's name and the mark in its argument must match, so a null sink that another
// program loaded is not taken for ours.
bool isAudioDeviceModule(const platform::AudioModuleInfo& module)
{
    return module.name == AudioDriverManager::kAudioDeviceModule &&
           module.argument.find(AudioDriverManager::kAudioDeviceMark) != std::string::npos;
}
} // namespace

// Loads the null sink module and waits until the server lists both the sink and its monitor. If a
// sink with the right description exists, it returns true and leaves madeAudioDeviceModule_ as it
// was, so removeAudioDevice() does not unload a device that this run did not make.
bool AudioDriverManager::makeAudioDevice()
{
    if (findKorvaneDriverSink()) {
        return true;
    }
    if (!canMakeAudioDevice()) {
        // canMakeAudioDevice() is also false for an unreachable server, and that case has its own
        // warning.
        if (soundServerReachable()) {
            log(fmt::format("ERROR: cannot make the sound output device \"{}\": another output is named \"{}\"",
                            kAudioDeviceName, kAudioDeviceSinkName));
        }
        return false;
    }
    const std::string server = soundServer_->serverDescription().value_or("unknown");
    const auto index = soundServer_->loadModule(kAudioDeviceModule, kAudioDeviceModuleArgument);
    if (!index) {
        log(fmt::format("ERROR: cannot make the sound output device \"{}\" on the sound server ({}): {}",
                        kAudioDeviceName, server, soundServer_->lastError()));
        return false;
    }
    {
        // Recorded before the wait, so that removeAudioDevice() below can unload the module if the
        // device does not show in time.
        std::lock_guard lock(mutex_);
        madeAudioDeviceModule_ = index;
    }
    // A PipeWire server lists a new output a moment after it has loaded the module.
    const auto deadline = std::chrono::steady_clock::now() + kAudioDeviceAppearanceBound;
    bool shown = false;
    // Looks before it checks the clock, so there is at least one look even with a short bound.
    // Sink and monitor must both be listed, because capture needs the monitor. The steady clock
    // keeps the wait unaffected by changes to the system time.
    while (!(shown = findKorvaneDriverSink().has_value() && isCaptureDeviceConnected(kAudioDeviceMonitorName)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!shown) {
        log(fmt::format("ERROR: the sound output device \"{}\" made on the sound server ({}) did not show", kAudioDeviceName,
                        server));
        removeAudioDevice();
        return false;
    }
    log(fmt::format("The sound output device \"{}\" was missing: made it on the sound server ({}) as the null sink "
                    "\"{}\" (module {}), recorded through \"{}\"",
                    kAudioDeviceName, server, kAudioDeviceSinkName, *index, kAudioDeviceMonitorName));
    return true;
}

// True means that nothing of ours is left at this index: it was unloaded now, was gone already or
// belongs to another module. False means that the server did not list its modules or did not
// unload this one.
bool AudioDriverManager::unloadAudioDeviceModule(uint32_t index)
{
    // Only ours: after a restart of the sound server another module may hold the index.
    const auto modules = soundServer_->modules();
    if (!modules) {
        return false;
    }
    const auto module = std::find_if(modules->begin(), modules->end(),
                                     [&](const platform::AudioModuleInfo& m) { return m.index == index; });
    if (module == modules->end() || !isAudioDeviceModule(*module)) {
        return true; // gone already
    }
    return soundServer_->unloadModule(index);
}

void AudioDriverManager::removeAudioDevice()
{
    std::optional<uint32_t> index;
    {
        std::lock_guard lock(mutex_);
        // The swap leaves the member empty, so a second call finds nothing to remove, and the
        // server is then called without mutex_ held.
        index.swap(madeAudioDeviceModule_);
    }
    if (!index) {
        return;
    }
    if (soundServerReachable() && unloadAudioDeviceModule(*index)) {
        log(fmt::format("Removed the sound output device \"{}\" (module {})", kAudioDeviceName, *index));
    } else {
        log(fmt::format("WARNING: cannot remove the sound output device \"{}\" (module {}): {}. The next launch "
                        "removes it.",
                        kAudioDeviceName, *index, soundServer_->lastError()));
    }
}

// The index of a loaded module is kept in memory only, so devices from an earlier run are
// recognised by isAudioDeviceModule().
void AudioDriverManager::removeAudioDevicesLeftBehind()
{
    if (!soundServerReachable()) {
        return;
    }
    const auto modules = soundServer_->modules();
    if (!modules) {
        return;
    }
    for (const auto& module : *modules) {
        if (!isAudioDeviceModule(module)) {
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            // An empty optional equals no index, so when this run has made no device, no marked
            // module is skipped.
            if (madeAudioDeviceModule_ == module.index) {
                continue; // this run's own, in use
            }
        }
        if (soundServer_->unloadModule(module.index)) {
            log(fmt::format("Removed the sound output device \"{}\" (module {}) that an earlier run left behind",
                            kAudioDeviceName, module.index));
        } else {
            log(fmt::format("ERROR: cannot remove the sound output device \"{}\" (module {}) that an earlier run left "
                            "behind: {}",
                            kAudioDeviceName, module.index, soundServer_->lastError()));
        }
    }
}

// --- The driver list ---

std::optional<std::string> AudioDriverManager::audioDriversListPath() const
{
    const auto directory = supportDirectory();
    // Without a support directory the cache is neither read nor written.
    if (!directory) {
        return std::nullopt;
    }
    return (std::filesystem::path(*directory) / kCacheFileName).string();
}

std::optional<std::string> AudioDriverManager::tmpAudioDriversListPath() const
{
    const auto directory = supportDirectory();
    if (!directory) {
        return std::nullopt;
    }
    // In the same directory as the cache, so the final rename stays within one file system.
    return (std::filesystem::path(*directory) / kTemporaryFileName).string();
}

std::optional<AudioDriverManager::Json> AudioDriverManager::driversList() const
{
    // The copy is made under the lock, so callers can walk through it while setDriversList()
    // replaces the member.
    std::lock_guard lock(mutex_);
    return driversList_;
}

void AudioDriverManager::setDriversList(std::optional<Json> driversList)
{
    std::lock_guard lock(mutex_);
    driversList_ = std::move(driversList);
}

std::optional<AudioDriverManager::Json> AudioDriverManager::bundledDriversList() const
{
    const auto bundled = bundledList_();
    std::optional<std::string> data;
    if (bundled) {
        std::string readError;
        data = readWholeFile(*bundled, readError);
    }
    // A missing and an unreadable file end alike: data stays empty and driversListFromJSONData()
    // answers with no list.
    if (!data) {
        log(fmt::format("Failed to load the bundled file {}", kCacheFileName));
    }
    return driversListFromJSONData(data);
}

namespace {
bool namesThisPlatformsDevice(const nlohmann::json& entry)
{
    // The entries come from a JSON file or a download and may be of other types, so the type is
    // checked before the key is looked up.
    if (!entry.is_object()) {
        return false;
    }
    const auto id = entry.find("uniqueID");
    return id != entry.end() && id->is_string() && *id == AudioDriverManager::kAudioDeviceMonitorName;
}
} // namespace

AudioDriverManager::Json AudioDriverManager::driversListMergedWithBundle(const Json& downloaded) const
{
    // The list the maker publishes serves both platforms: only its entries for this
    // platform's device count here, and they replace the bundle's entries for that device.
    Json ours = Json::array();
    for (const auto& entry : downloaded) {
        if (namesThisPlatformsDevice(entry)) {
            ours.push_back(entry);
        }
    }
    const auto bundled = bundledDriversList();
    // With no downloaded entry for this device the bundle's list stands unchanged, and without a
    // bundle the result is an empty array.
    if (ours.empty()) {
        return bundled ? *bundled : Json::array();
    }
    // The bundle's other entries come first, then the downloaded ones for this device. If D and E
    // both name the device, a bundle of X and D with a download of Y and E gives X and E.
    Json merged = Json::array();
    if (bundled) {
        for (const auto& entry : *bundled) {
            if (!namesThisPlatformsDevice(entry)) {
                merged.push_back(entry);
            }
        }
    }
    for (auto& entry : ours) {
        merged.push_back(std::move(entry));
    }
    return merged;
}

void AudioDriverManager::loadAudioDriversListFromCache()
{
    if (const auto path = audioDriversListPath()) {
        std::error_code error;
        // The error_code form does not throw; a path that cannot be examined counts as no cache.
        if (std::filesystem::exists(*path, error)) {
            std::string readError;
            const auto data = readWholeFile(*path, readError);
            if (!data) {
                log(fmt::format("Failed to read audio driver json data from cache with error: {}", readError));
            }
            if (const auto list = driversListFromJSONData(data)) {
                // The cache holds the download as it came, so it is merged with the bundle at each
                // load.
                setDriversList(driversListMergedWithBundle(*list));
            }
        }
    }
    // A missing, unreadable or malformed cache has set no list, and only then is the bundle used
    // alone.
    if (driversList()) {
        return;
    }
    if (auto list = bundledDriversList()) {
        setDriversList(std::move(list));
    }
}

std::optional<AudioDriverManager::Json> AudioDriverManager::driversListFromJSONData(
    const std::optional<std::string>& data) const
{
    if (!data) {
        return std::nullopt;
    }
    std::string error;
    Json root = KRVNJSON::parse(*data, &error);
    // Broken JSON arrives as a discarded value, which has to be ruled out before the root is
    // examined.
    if (root.is_discarded()) {
        log(fmt::format("Failed to get or parse the JSON audiodrivers. Parse error: {}", error));
        return std::nullopt;
    }
    // The order of the tests matters: on a root that is not const, the index operator would add a
    // null for a missing key, so contains() is asked first.
    if (!root.is_object() || !root.contains("audiodrivers") || !root["audiodrivers"].is_array()) {
        log("ERROR: No root object in the audiodrivers JSON");
        return std::nullopt;
    }
    return root["audiodrivers"];
}

// Compares position by position, so the same entries in another order are not equal. A missing
// list equals nothing, not even another missing one; two empty arrays are equal, and an element
// that is not an object makes the lists differ.
bool AudioDriverManager::driverlist(const std::optional<Json>& list, const std::optional<Json>& isEqualTo)
{
    if (!list || !isEqualTo || !list->is_array() || !isEqualTo->is_array() || list->size() != isEqualTo->size()) {
        return false;
    }
    for (size_t i = 0; i < list->size(); ++i) {
        const auto& a = (*list)[i];
        const auto& b = (*isEqualTo)[i];
        if (!a.is_object() || !b.is_object() || a != b) {
            return false;
        }
    }
    return true;
}

void AudioDriverManager::updateAudioDriversListFromServer()
{
    if (!environment_.refreshListFromServer) {
        log(std::string("The audio driver list is not refreshed: ") + kOfflineEnvironmentVariable + " is set");
        return;
    }
    // The download is compared in its merged form, because it may hold entries that this platform
    // leaves out. What goes into the cache is the raw text. The list in memory is not replaced
    // here, so answers do not change during the run.
    downloadAudioDriversListWithCompletionBlock([this](std::optional<std::string> data) {
        // Written when it would change the list in force (at the next load).
        const auto list = driversListFromJSONData(data);
        if (list && !driverlist(driversListMergedWithBundle(*list), driversList())) {
            writeToCacheWithJsonFileData(data);
        }
    });
}

std::string AudioDriverManager::audioDriversListRequestURL() const
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r() fills the local structure and not the shared one of localtime(), so other
    // threads cannot disturb it. The stamp makes the address differ from second to second, which
    // keeps HTTP caches from answering with a stored copy.
    localtime_r(&now, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    return environment_.audioDriversListURL + "?dummy=" + stamp;
}

void AudioDriverManager::downloadAudioDriversListWithCompletionBlock(
    std::function<void(std::optional<std::string>)> completionBlock)
{
    platform::HttpRequest request;
    request.url = audioDriversListRequestURL();
    request.maxResponseBytes = kMaximumListBytes;
    // The completion needs the id, but the id is known only when performAsync() returns. The
    // shared cell exists beforehand and is filled under the lock, which the completion takes
    // before reading it. For the same reason performAsync() must not run the completion on this
    // thread before it returns.
    auto id = std::make_shared<uint64_t>(0);
    // Held while the request starts, so that its completion finds its id recorded.
    std::lock_guard lock(downloadsMutex_);
    *id = httpClient().performAsync(
        std::move(request), [this, id, completionBlock = std::move(completionBlock)](platform::HttpResponse response) {
            // completionBlock runs before the id is removed, so once waitForPendingDownloads()
            // returns true, a cache write made by the block is finished too.
            if (!response.error.empty()) {
                log(fmt::format("ERROR: Failed to download \"{}\" with error: {}", environment_.audioDriversListURL,
                                response.error));
                completionBlock(std::nullopt);
            } else {
                completionBlock(std::move(response.body));
            }
            // The waiter is notified with the lock held, so the destructor's wait cannot end, and
            // the condition variable go away, while notify_all() is still using it.
            std::lock_guard done(downloadsMutex_);
            pendingDownloads_.erase(*id);
            downloadsDone_.notify_all();
        });
    pendingDownloads_.insert(*id);
}

bool AudioDriverManager::waitForPendingDownloads(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(downloadsMutex_);
    // Returns at once when nothing is pending; the predicate also covers spurious wakeups. False
    // means that the time ran out first.
    return downloadsDone_.wait_for(lock, timeout, [this] { return pendingDownloads_.empty(); });
}

bool AudioDriverManager::writeToCacheWithJsonFileData(const std::optional<std::string>& data)
{
    const auto path = audioDriversListPath();
    const auto temporary = tmpAudioDriversListPath();
    if (!data || !path || !temporary) {
        return false;
    }
    std::error_code error;
    // Clears away a file that an interrupted write may have left. A failure is ignored here, since
    // opening the file for writing shows whether the path can be used.
    std::filesystem::remove(*temporary, error);
    {
        std::ofstream out(*temporary, std::ios::binary | std::ios::trunc);
        out.write(data->data(), static_cast<std::streamsize>(data->size()));
        // Flushing makes a failed write, such as on a full disk, show in the stream's state while
        // the old cache is still untouched. The test below also catches a file that could not be
        // opened, and the end of this block closes the stream before the rename.
        out.flush();
        if (!out) {
            log(fmt::format("Failed to write audio driver json data to cache at: {}", *path));
            std::filesystem::remove(*temporary, error);
            return false;
        }
    }
    // Renaming over the cache replaces it in one step: a reader sees the old or the new list.
    std::filesystem::rename(*temporary, *path, error);
    // A successful rename clears the error code, so an earlier failed removal is not reported
    // here.
    if (error) {
        log(fmt::format("Failed to write audio driver json data to cache Error: {}", error.message()));
        return false;
    }
    log(fmt::format("Audio driver json data written to cache at: {}", *path));
    return true;
}

// Compares from the major number down and stops at the first difference. With "10.4", 10.3.9 fails
// while 10.4.0 and 11.0 pass; with "10.4.3", 10.4.2 fails. A value that is no bound restricts
// nothing.
bool AudioDriverManager::isCurrentOSVersionSince(const Json& version) const
{
    const auto bound = parseBound(version);
    if (!bound) {
        return true;
    }
    const auto system = systemVersion();
    if (system.major != bound->major) {
        return system.major > bound->major;
    }
    if (!bound->threeParts) {
        return system.minor >= bound->minor;
    }
    if (system.minor != bound->minor) {
        return system.minor > bound->minor;
    }
    return system.patch >= bound->patch;
}

// The bound itself is included. With "10.4", 10.4.7 passes because the patch number is not
// compared, and 10.5 fails; with "10.4.3", 10.4.3 passes and 10.4.7 fails.
bool AudioDriverManager::isCurrentOSVersionBefore(const Json& version) const
{
    const auto bound = parseBound(version);
    if (!bound) {
        return true;
    }
    const auto system = systemVersion();
    if (system.major != bound->major) {
        return system.major < bound->major;
    }
    if (!bound->threeParts) {
        return system.minor <= bound->minor;
    }
    if (system.minor != bound->minor) {
        return system.minor < bound->minor;
    }
    return system.patch <= bound->patch;
}

// Keeps the entries whose version bounds admit this system and sorts them by rank. Entries that
// are not objects are left out.
std::optional<AudioDriverManager::Json> AudioDriverManager::validDrivers() const
{
    const auto list = driversList();
    if (!list || !list->is_array()) {
        return std::nullopt;
    }
    // Used in place of a missing key: null is not a string, so parseBound() finds no bound and the
    // entry is not restricted on that side.
    static const Json absent;
    Json valid = Json::array();
    for (const auto& entry : *list) {
        if (!entry.is_object()) {
            continue;
        }
        const auto low = entry.find("minOSversion");
        const auto high = entry.find("maxOSversion");
        if (isCurrentOSVersionSince(low == entry.end() ? absent : *low) &&
            isCurrentOSVersionBefore(high == entry.end() ? absent : *high)) {
            valid.push_back(entry);
        }
    }
    // An empty result is answered as none, which lets bestDriver() take the front entry without a
    // test of its own.
    if (valid.empty()) {
        return std::nullopt;
    }
    // An entry whose audiodriverID is missing or not a number ranks as 0.
    const auto rank = [](const Json& entry) {
        const auto id = entry.find("audiodriverID");
        return id != entry.end() && id->is_number() ? id->get<double>() : 0.0;
    };
    // Highest first, and entries of equal rank keep the order of the list. Ids of 1, 3, none and 3
    // come out as the two threes in their original order, then 1, then the entry without an id.
    std::stable_sort(valid.begin(), valid.end(), [&](const Json& a, const Json& b) { return rank(a) > rank(b); });
    return valid;
}

std::optional<AudioDriverManager::Json> AudioDriverManager::bestDriver() const
{
    const auto valid = validDrivers();
    if (!valid) {
        return std::nullopt;
    }
    return valid->front();
}

// Takes the page from the best entry and falls back to the download page when there is no valid
// entry, no text under supportURL or no https address in it.
std::string AudioDriverManager::supportPageURLBestAudioDriver() const
{
    if (const auto best = bestDriver()) {
        const auto url = best->find("supportURL");
        if (url != best->end() && url->is_string()) {
            const auto text = url->get<std::string>();
            // A text of fewer than six characters is passed over without a warning; a longer one
            // that isHTTPS() rejects is named in the log.
            if (text.size() >= 6) {
                if (isHTTPS(text)) {
                    return text;
                }
                log(fmt::format("WARNING: the driver list's support page \"{}\" is not an https address; using the "
                                "download page instead",
                                text));
            }
        }
    }
    return kAudioDriverDownloadPageURL;
}

void AudioDriverManager::openSupportPageBestAudioDriver() const { KRVNTools::openURL(supportPageURLBestAudioDriver()); }
