#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "platform/SystemVersion.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace platform {
class HttpClient;
class PulseAudioDevices;
class UserDefaults;
} // namespace platform

// The system sound of a mirroring session. The sound reaches the stream through a virtual
// audio output device: on the sound server (PulseAudio, or PipeWire's PulseAudio service) a
// sink whose description is exactly "KorvaneTV Audio", whose monitor source carries what is
// played to it. The manager finds that device, decides whether system sound is captured at
// all, picks the source to record, switches the default output to the virtual device for a
// session and back afterwards, and remembers the replaced output in the user defaults
// ("originalAudioDevice") so that a session ended by a crash is repaired at the next launch.
//
// Nobody installs the device by hand: where it is missing, the manager makes it for the
// session's sound (a null sink "KorvaneTV_Audio" described as "KorvaneTV Audio", loaded as a
// module through the server's own interface and marked as the program's) when it switches
// the output, and removes it again when it switches the output back. A device that a crash
// left behind is removed at the next launch (changeAudioDriverToPreviousStart); a device of
// that name that someone else made is used and never removed. So the device counts as
// installed (isValidAudioDriverInstalled) whenever the sound server answers and the driver
// list accepts it, whether it exists yet or not; only without a sound server does the user
// need the driver's page.
//
// The device has no speakers: its volume only scales what the TV gets, so a session sets the
// sink and its monitor to unity gain (100 %), unmuted.
//
// Output devices are named by their sink names (stable across sound-server restarts, unlike
// indices); an empty name means "none". Capture devices are the server's sources, named by
// their source names ("unique IDs").
//
// It also owns the list of accepted driver versions: a JSON document carried as a resource,
// cached in the application support directory, and refreshed from the maker's storage. The
// list in force is the bundled one, in which the entries of a downloaded list that name this
// platform's device (its capture device "KorvaneTV_Audio.monitor") replace the bundled
// entries for it; the downloaded list's other entries (the other platform's drivers, with
// that platform's version bounds) do not count here.
//
// Every sound-server request is bounded in time; without a sound server every query answers
// "no" (system sound is then replaced by generated silence) and a warning is logged.
class AudioDriverManager {
public:
    using Json = nlohmann::json;

    static constexpr const char* kAudioDeviceName = "KorvaneTV Audio";
    static constexpr const char* kOriginalAudioDeviceKey = KRVNSettingsKeys::kOriginalAudioDevice;
    static constexpr const char* kEnableAudioKey = KRVNSettingsKeys::kEnableAudio;
    // The virtual device as the program makes it: its sink, the sink's monitor (the capture
    // device the bundled driver list names), and the module that makes it, marked as ours by
    // a property of the sink that only the program sets.
    static constexpr const char* kAudioDeviceSinkName = "KorvaneTV_Audio";
    static constexpr const char* kAudioDeviceMonitorName = "KorvaneTV_Audio.monitor";
    static constexpr const char* kAudioDeviceModule = "module-null-sink";
    static constexpr const char* kAudioDeviceMark = "tavrimo.device=virtual";
    static constexpr const char* kAudioDeviceModuleArgument =
        "sink_name=KorvaneTV_Audio sink_properties='device.description=\"KorvaneTV Audio\" tavrimo.device=virtual' "
        "rate=44100 channels=2";
    // The virtual device's volume for a session, on the sink and its monitor: unity gain.
    static constexpr double kAudioDeviceVolume = 1.0;
    // How long a device just made may take to show among the server's outputs.
    static constexpr std::chrono::milliseconds kAudioDeviceAppearanceBound{3000};

    // Unique IDs of the capture devices of the driver versions.
    static constexpr const char* kDriverUniqueID_1 = "KorvaneTVEngine:0";
    static constexpr const char* kDriverUniqueID_2_0 = "KorvaneTVDevice_UID";
    static constexpr const char* kDriverUniqueID_2_1 = "tv.korvane.audiodriver_v2_1";
    static constexpr const char* kDriverUniqueID_2_2 = "tv.korvane.audiodriver_v2_2";
    static constexpr const char* kDriverUniqueID_2_3 = "tv.korvane.audiodriver_v2_3";
    // The identifier of the newest driver, shown in the capture engine's start line: on
    // Linux the program's own device, named by its capture device.
    static constexpr const char* kLatestDriverBundleIdentifier = kAudioDeviceMonitorName;

    static constexpr const char* kAudioDriversListURL = "https://cdn.korvane.tv/audiodrivers/audiodrivers.json";
    static constexpr const char* kAudioDriverDownloadPageURL = "https://www.korvane.tv/download-audio-driver/";
    static constexpr const char* kCacheFileName = "audiodrivers_KRVN.json";
    static constexpr const char* kTemporaryFileName = "tmp_audiodrivers.json";
    static constexpr size_t kMaximumListBytes = 1024 * 1024;

    // What the manager works with; every field has the application's value by default.
    struct Environment {
        platform::UserDefaults* userDefaults = nullptr;      // the standard defaults
        std::optional<std::string> supportDirectory;         // AppDelegate::applicationSupportDirectory()
        std::optional<std::filesystem::path> bundledList;    // the resource "audiodrivers_KRVN.json"
        std::string audioDriversListURL = kAudioDriversListURL;
        platform::HttpClient* httpClient = nullptr;          // the shared client
        std::optional<platform::SystemVersion> systemVersion; // the running system's
        std::chrono::milliseconds soundServerTimeout{2000};
        // Whether the list is refreshed from the maker's storage: at creation, and each time
        // the panel asks for it.
        bool refreshListFromServer = true;
    };

    // The environment variable that keeps the program off the maker's services ("1" or
    // "YES"): the application's manager then keeps its cached or bundled list. The test
    // suite sets it for every test process.
    static constexpr const char* kOfflineEnvironmentVariable = "TAVRIMO_OFFLINE";

    // The process's manager, made on first use (which loads the list and starts its refresh).
    static AudioDriverManager& sharedInstance();

    // Loads the driver list (cache, else the bundle copy) and starts the refresh, unless
    // TAVRIMO_OFFLINE is set.
    AudioDriverManager();
    explicit AudioDriverManager(Environment environment);
    // Cancels a refresh in progress and waits (bounded) for its completion.
    ~AudioDriverManager();
    AudioDriverManager(const AudioDriverManager&) = delete;
    AudioDriverManager& operator=(const AudioDriverManager&) = delete;

    // --- The virtual device and the system's sound output ---
    // The sink's description is exactly "KorvaneTV Audio"; false when it cannot be read.
    bool isAudioDeviceKorvaneDriver(const std::string& deviceID);
    // Whether the device exists on the sound server now.
    bool isAudioDriverInstalled();
    // Whether the program can make the device: the sound server answers and no other sink
    // holds the device's sink name.
    bool canMakeAudioDevice();
    // The device exists or can be made, and one of the valid drivers' "uniqueID"s names a
    // source the server has (or, for a device still to be made, its monitor).
    bool isValidAudioDriverInstalled();
    // The user's "enableAudio".
    bool isAudioEnabledByUser();
    // The user's "enableAudio" and a valid driver.
    bool isSystemAudioEnabled();
    bool isGeneratingSilentAudioStream();
    // Whether the driver of that version is there: (0, any) the latest, the program's own
    // device, which is there when it exists or can be made; (1, any) and (2, 0…3) the other
    // platform's drivers, whose capture devices never exist here; (−1, any) any of them.
    bool isInstalledAudioDriverVersion(int32_t version, int32_t minor);
    // The source to record system sound from, or none.
    std::optional<std::string> currentAVCaptureDevice();
    // Whether the source exists now (the capture device is connected).
    bool isCaptureDeviceConnected(const std::string& uniqueID);

    // Makes the virtual device the default output (made first when missing; unmuted, unity
    // gain); true when it is the default output afterwards.
    bool configureSystemAudioOutputDevice();
    // Puts back the output replaced by the last configuration, removes the device when this
    // manager made it, and clears the saved key.
    void restoreSystemAudioOutputDevice();
    // At launch: the output saved by an earlier session becomes the default again, and a
    // device that an earlier run made and never removed (a crash) goes.
    void changeAudioDriverToPreviousStart();
    std::string getPreviousAudioDriverID();
    void switchAudioDriver(const std::string& deviceID);
    std::string originalAudioDevice() const;

    // The device for a session: made when missing (and the sound server answers); true when
    // it exists afterwards.
    bool makeAudioDevice();
    // Removes the device this manager made, if it did and it is still there.
    void removeAudioDevice();
    // Removes every device the program made on this sound server (a run that ended without
    // removing its own); a device someone else made stays.
    void removeAudioDevicesLeftBehind();

    // --- The driver list ---
    std::optional<std::string> audioDriversListPath() const;
    std::optional<std::string> tmpAudioDriversListPath() const;
    void loadAudioDriversListFromCache();
    void updateAudioDriversListFromServer();
    // The completion runs once, on the HTTP client's completion queue, with the body or none.
    void downloadAudioDriversListWithCompletionBlock(std::function<void(std::optional<std::string>)> completionBlock);
    std::optional<Json> driversListFromJSONData(const std::optional<std::string>& data) const;
    static bool driverlist(const std::optional<Json>& list, const std::optional<Json>& isEqualTo);
    bool writeToCacheWithJsonFileData(const std::optional<std::string>& data);
    // The entries valid for the running system, highest "audiodriverID" first; none when none.
    std::optional<Json> validDrivers() const;
    std::optional<Json> bestDriver() const;
    bool isCurrentOSVersionSince(const Json& version) const;
    bool isCurrentOSVersionBefore(const Json& version) const;
    // The best driver's "supportURL" when it is an https address of at least 6 characters,
    // else the maker's download page.
    std::string supportPageURLBestAudioDriver() const;
    // Opens that page in the user's browser.
    void openSupportPageBestAudioDriver() const;

    std::optional<Json> driversList() const;
    void setDriversList(std::optional<Json> driversList);

    // The download address with its cache-defeating query: "<list URL>?dummy=yyyyMMddHHmmss".
    std::string audioDriversListRequestURL() const;
    // Waits until no download is in progress (bounded); true when none is.
    bool waitForPendingDownloads(std::chrono::milliseconds timeout);

private:
    platform::UserDefaults& defaults() const;
    platform::HttpClient& httpClient() const;
    platform::SystemVersion systemVersion() const;
    std::optional<std::string> supportDirectory() const;
    // Whether the sound server answers; logs a warning when it stops answering.
    bool soundServerReachable();
    std::optional<std::string> findKorvaneDriverSink();
    std::set<std::string> knownSourceNames();
    // Unloads the module at that index when it is one of the program's devices.
    bool unloadAudioDeviceModule(uint32_t index);
    // The bundle copy of the driver list (logged when it cannot be read).
    std::optional<Json> bundledDriversList() const;
    // The bundle copy with the downloaded entries for this platform's device in place of its own.
    Json driversListMergedWithBundle(const Json& downloaded) const;
    bool setDefaultOutput(const std::string& deviceID);
    // Unmutes the device's monitor and sink and sets both to that volume.
    void unmuteAudioDeviceAndRaiseVolume(const std::string& deviceID, double volume);
    void log(const std::string& message) const;

    Environment environment_;
    // The environment's collaborators, resolved once by the constructor: the given one, or
    // the application's own, looked up when asked.
    std::function<platform::UserDefaults&()> defaults_;
    std::function<platform::HttpClient&()> httpClient_;
    std::function<platform::SystemVersion()> systemVersion_;
    std::function<std::optional<std::string>()> supportDirectory_;
    std::function<std::optional<std::filesystem::path>()> bundledList_;
    std::unique_ptr<platform::PulseAudioDevices> soundServer_;
    std::atomic<bool> warnedUnreachable_{false};

    mutable std::mutex mutex_;
    std::optional<Json> driversList_;
    std::string originalAudioDevice_;
    std::optional<uint32_t> madeAudioDeviceModule_; // the module of the device this manager made

    std::mutex downloadsMutex_;
    std::condition_variable downloadsDone_;
    std::set<uint64_t> pendingDownloads_;
};
