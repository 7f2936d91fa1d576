#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNDLNA/facade/KRVNDeviceTransportState.h"
#include "Tavrimo/PlayVideoFile/FilePlaybackFacade.h"
#include "Tavrimo/PlayVideoFile/LocalizableText.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/Observable.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DMRManager;
class MediaConverter;

// The model behind the panel's "Play Video File" mode: it plays a local file on the
// device manager's current TV and follows the TV while it plays.
//
// A picked file goes through the TV's receiver-application check (install prompt, or a
// launch when it is installed but not running), a probe of its streams against the TV's
// codecs, and then either straight to the TV, when the TV takes the file's container as it
// is, or through a remux into an MP4 copy in the local HTTP server's media folder. The TV
// then fetches the file from that server. While it plays, the model mirrors the facade's
// transport state, position and duration, and offers play and pause, a debounced seek,
// stop, and a status line.
//
// Every field is an observable that changes on the main loop only; the operations run on
// the main loop. Probe and remux run on a worker of the model's own, one preparation at a
// time: a new pick aborts the running one and starts when it has ended. File URLs are
// absolute "file://" URLs.
class PlayVideoFileModel {
public:
    using Device = FilePlaybackFacade::Device;
    using Completion = std::function<void()>;
    using Text = std::optional<LocalizableText>;

    static constexpr const char* kPlayFileNotification = KRVNNotificationNames::kPlayFileVCPlayNotification;
    static constexpr const char* kFileURLKey = "FileURL";

    static const LocalizableText kPreparingMediaFile;
    static const LocalizableText kFileNotSupported;
    static const LocalizableText kUseRemoteControl;
    static const LocalizableText kPlayingFile;
    static const LocalizableText kPausedFile;
    static const LocalizableText kStartingFile;
    static const LocalizableText kAtDeviceName;

    // What the model works with; what is left empty is the process's own.
    struct Environment {
        DMRManager* manager = nullptr;          // DMRManager::sharedInstance()
        FilePlaybackFacade* facade = nullptr;   // the device layer's devices-and-media facade
        MediaConverter* converter = nullptr;    // MediaConverter::sharedInstance()
        std::function<std::optional<std::string>()> httpServerRootDirectory; // AppDelegate's
        platform::NotificationCenter* center = nullptr;                      // the default centre
        // The text in the user's language; English when not set.
        std::function<std::string(const LocalizableText&)> localize;
    };

    // The process's model, created on first use on the main thread, never released.
    static PlayVideoFileModel& shared();

    explicit PlayVideoFileModel(Environment environment);
    ~PlayVideoFileModel();
    PlayVideoFileModel(const PlayVideoFileModel&) = delete;
    PlayVideoFileModel& operator=(const PlayVideoFileModel&) = delete;

    // The file URL of a local path, its characters escaped where a URL needs it.
    static std::string fileURLForPath(const std::string& path);
    // The local path a file URL names; none for anything else.
    static std::optional<std::string> pathOfFileURL(const std::string& url);

    // --- Published fields ---
    platform::Observable<std::optional<std::string>>& mediaFileURL() { return mediaFileURL_; }
    platform::Observable<std::optional<std::string>>& dlnaFileURL() { return dlnaFileURL_; }
    platform::Observable<double>& mediaFileDuration() { return mediaFileDuration_; }
    // The main screen shows its receiver-application help when one of these turns true,
    // and sets it back to false.
    platform::Observable<bool>& showInstallNativePlayer() { return showInstallNativePlayer_; }
    platform::Observable<bool>& showRokuLimitedInstructions() { return showRokuLimitedInstructions_; }
    platform::Observable<bool>& isPlayingFile() { return isPlayingFile_; }
    // The television's transport state (a KRVNDeviceTransportState): Undefined before any,
    // then one of these.
    static constexpr KRVNDeviceTransportState kPlaying = KRVNDeviceTransportStatePlaying;
    static constexpr KRVNDeviceTransportState kPaused = KRVNDeviceTransportStatePaused;
    static constexpr KRVNDeviceTransportState kStopped = KRVNDeviceTransportStateStopped;
    platform::Observable<KRVNDeviceTransportState>& transportState() { return transportState_; }
    platform::Observable<double>& trackPosition() { return trackPosition_; }
    platform::Observable<double>& sdkDuration() { return sdkDuration_; }
    platform::Observable<std::optional<double>>& remuxProgress() { return remuxProgress_; }
    platform::Observable<Text>& statusMessage() { return statusMessage_; }
    platform::Observable<Text>& errorMessage() { return errorMessage_; }
    platform::Observable<bool>& isPreparingFile() { return isPreparingFile_; }
    platform::Observable<bool>& isSeekingEnabled() { return isSeekingEnabled_; }
    platform::Observable<Text>& informationMessage() { return informationMessage_; }

    // --- Preparation and decision ---
    // A file the user picked or dropped: stops what plays first.
    void playFile(const std::string& url);
    void checkNativePlayerAndPlay(const std::string& url);
    void startFilePlayback(const std::string& url);
    // Whether the current TV takes the prepared file's container as it is; any thread.
    bool canPlayFileDirectly();
    // Sends the prepared file to the TV again (0.1 s later); nothing without one.
    void playPreparedFile();

    // --- Transport control ---
    void enableNotifications();
    void disableNotifications();
    // Stops the file on the TV; the completion runs once the TV reports it stopped (at once
    // when no file plays, in which case nothing is sent).
    void stopPlayback(Completion completion = nullptr);
    void togglePlayPause();
    // A release of the position slider: seeks to that fraction of the duration 1.0 s
    // later, unless another release comes first.
    void seekToFraction(double fraction);
    bool isSeekingAvailable();
    // "Playing file at Kitchen (01:02:05)"; none while no file plays.
    std::optional<std::string> playbackStatusText();
    void deleteTemporaryFiles();
    // At quit: ends a running preparation and deletes the remuxed copies, so no copy of a
    // user's video stays in the served folder after the run. Main thread.
    void applicationWillTerminate();

    // The remuxed copies made so far (paths), for whoever checks them.
    const std::vector<std::string>& temporaryRemuxedFiles() const { return temporaryRemuxedFiles_; }

private:
    using Generation = uint64_t;

    // Preparation, on the worker; `generation` names the preparation, which stops as soon
    // as a newer one has started.
    void prepareMediaFile(Generation generation);
    void remuxIfNeededAndPlay(Generation generation, bool forceRemux);
    bool isCurrent(Generation generation) const { return generation == generation_.load(); }
    // Ends the running preparation: a newer one, or none, takes its place.
    void supersedePreparation();
    void refuseFile(const std::string& url, bool is4KContent, bool isVideoFile, bool hasAudioStream);
    void finishPreparation(bool success, bool aborted);
    void sendPlayRequest(const std::string& url);

    void observeFacade(const char* key);
    void transportStateDidChange(KRVNDeviceTransportState state);
    void handlePlaybackStopped();
    void stopOnDevice();
    void scheduleSeek(double delay, double position);
    void performSeek(double position);
    void handlePlayFileNotification(const platform::Notification& notification);

    Device currentDevice() const;
    std::string currentAlias() const;
    std::string localized(const LocalizableText& text) const;
    // Runs the task on the main loop while the model lives.
    void onMain(std::function<void()> task);
    platform::MainLoop::TimerId onMainAfter(std::chrono::nanoseconds delay, std::function<void()> task);
    // From the worker: runs the task on the main loop and waits for it; false when the
    // model is going away first.
    bool onMainAndWait(std::function<void()> task);

    Environment environment_;
    DMRManager* manager_;
    FilePlaybackFacade& facade_;
    MediaConverter& converter_;
    platform::NotificationCenter& center_;

    platform::Observable<std::optional<std::string>> mediaFileURL_;
    platform::Observable<std::optional<std::string>> dlnaFileURL_;
    platform::Observable<double> mediaFileDuration_{0};
    platform::Observable<bool> showInstallNativePlayer_{false};
    platform::Observable<bool> showRokuLimitedInstructions_{false};
    platform::Observable<bool> isPlayingFile_{false};
    platform::Observable<KRVNDeviceTransportState> transportState_{KRVNDeviceTransportStateUndefined};
    platform::Observable<double> trackPosition_{0};
    platform::Observable<double> sdkDuration_{0};
    platform::Observable<std::optional<double>> remuxProgress_;
    platform::Observable<Text> statusMessage_;
    platform::Observable<Text> errorMessage_;
    platform::Observable<bool> isPreparingFile_{false};
    platform::Observable<bool> isSeekingEnabled_{false};
    platform::Observable<Text> informationMessage_;

    std::vector<std::string> temporaryRemuxedFiles_;
    platform::MainLoop::TimerId trackPositionSeekTimer_ = 0;
    std::atomic<bool> seekPending_{false}; // read by the facade's observers on any thread
    Completion stopPlaybackCompletionBlock_;
    bool areNotificationsEnabled_ = false;
    platform::NotificationCenter::Registration playFileRegistration_;
    std::vector<platform::Observable<KRVNDeviceTransportState>::Subscription> stateSubscriptions_;
    std::vector<platform::Observable<double>::Subscription> valueSubscriptions_;

    std::atomic<Generation> generation_{0};
    std::atomic<bool> stopping_{false};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Last: it goes first, while everything its tasks use still exists.
    platform::SerialQueue worker_{"PlayVideoFile"};
};
