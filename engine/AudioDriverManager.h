#pragma once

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
// audio output device: on the sound server a sink whose description is exactly
// "KorvaneTV Audio" (a null sink), whose monitor source carries what is played to it. The
// manager finds that device, decides whether system sound is captured at all, picks the
// source to record, switches the default output to the virtual device for a session and back
// afterwards, and remembers the replaced output in the user defaults ("originalAudioDevice")
// so that a session ended by a crash is repaired at the next launch.
//
// Output devices are named by their sink names (stable across sound-server restarts, unlike
// indices); an empty name means "none". Capture devices are the server's sources, named by
// their source names ("unique IDs").
//
// It also owns the list of accepted driver versions: a JSON document carried as a resource,
// cached in the application support directory, and refreshed from the maker's storage.
//
// Every sound-server request is bounded in time; without a sound server every query answers
// "no" (system sound is then replaced by generated silence) and a warning is logged.
class AudioDriverManager {
public:
    using Json = nlohmann::json;

    static constexpr const char* kAudioDeviceName = "KorvaneTV Audio";
    static constexpr const char* kOriginalAudioDeviceKey = "originalAudioDevice";
    static constexpr const char* kEnableAudioKey = "enableAudio";
    static constexpr double kMinimumVolume = 0.5;

    // Unique IDs of the capture devices of the driver versions.
    static constexpr const char* kDriverUniqueID_1 = "KorvaneTVEngine:0";
    static constexpr const char* kDriverUniqueID_2_0 = "KorvaneTVDevice_UID";
    static constexpr const char* kDriverUniqueID_2_1 = "tv.korvane.audiodriver_v2_1";
    static constexpr const char* kDriverUniqueID_2_2 = "tv.korvane.audiodriver_v2_2";
    static constexpr const char* kDriverUniqueID_2_3 = "tv.korvane.audiodriver_v2_3";
    // The bundle identifier of the newest driver, shown in the capture engine's start line.
    static constexpr const char* kLatestDriverBundleIdentifier = "tv.korvane.audiodriver";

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
    bool isAudioDriverInstalled();
    // Installed, and one of the valid drivers' "uniqueID"s names a source the server has.
    bool isValidAudioDriverInstalled();
    // The user's "enableAudio" and a valid driver.
    bool isSystemAudioEnabled();
    bool isGeneratingSilentAudioStream();
    // Whether the capture device of that driver version exists: (0, any) the latest,
    // (1, any), (2, 0…3), (−1, any) any of them.
    bool isInstalledAudioDriverVersion(int32_t version, int32_t minor);
    // The source to record system sound from, or none.
    std::optional<std::string> currentAVCaptureDevice();
    // Whether the source exists now (the capture device is connected).
    bool isCaptureDeviceConnected(const std::string& uniqueID);

    // Makes the virtual device the default output (unmuted, volume at least 0.5); true when
    // it is the default output afterwards.
    bool configureSystemAudioOutputDevice();
    // Puts back the output replaced by the last configuration and clears the saved key.
    void restoreSystemAudioOutputDevice();
    // At launch: the output saved by an earlier session becomes the default again.
    void changeAudioDriverToPreviousStart();
    std::string getPreviousAudioDriverID();
    void switchAudioDriver(const std::string& deviceID);
    std::string originalAudioDevice() const;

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
    bool setDefaultOutput(const std::string& deviceID);
    void unmuteAudioDeviceAndRaiseVolume(const std::string& deviceID, double minimumVolume);
    void log(const std::string& message) const;

    Environment environment_;
    std::unique_ptr<platform::PulseAudioDevices> soundServer_;
    std::atomic<bool> warnedUnreachable_{false};

    mutable std::mutex mutex_;
    std::optional<Json> driversList_;
    std::string originalAudioDevice_;

    std::mutex downloadsMutex_;
    std::condition_variable downloadsDone_;
    std::set<uint64_t> pendingDownloads_;
};
