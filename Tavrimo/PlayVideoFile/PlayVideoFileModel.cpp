/*
 * Takes a file URL from the pick to playback on a TV. playFile stops what plays, checks the TV's
 * native player, and startFilePlayback queues a probe on a worker; from there the file is refused,
 * served as it is, or remuxed to an MP4 under the HTTP root, and playPreparedFile requests
 * playback. Preparation steps carry a generation number and give up once a newer file has raised
 * it. The worker posts its changes of observed fields to the main loop, and the TV's state comes
 * in through the facade's observables. Seeks run beside this path on a timer.
 */
#include "Tavrimo/PlayVideoFile/PlayVideoFileModel.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNObjCTools.h"
#include "KRVNDLNA/facade/KRVNMoviePlayerObserver.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "Tavrimo/PlayVideoFile/DevicesAndMediaFilePlayback.h"
#include "Tavrimo/PlayVideoFile/MediaConverter.h"
#include "engine/DMRManager.h"
#include "platform/AppDelegate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <system_error>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

void log(const std::string& message)
{
    KRVNObjCTools::log(message);
}

template <class T>
void update(platform::Observable<T>& field, T value)
{
    field.setIfChanged(std::move(value));
}

// A double as its shortest decimal text, always with a fractional part ("5400.0").
std::string decimalText(double value)
{
    std::string text = fmt::format("{}", value);
    // "5400" has none of these characters and becomes "5400.0". The letters catch exponents, "inf"
    // and "nan", to which a suffix must not be added.
    if (text.find_first_of(".eEni") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string upper(std::string text)
{
    // The parameter is unsigned because toupper is undefined for negative values, which a plain
    // char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

uint32_t randomNumber()
{
    // One generator serves all callers, seeded once. Its state changes with each draw, so the lock
    // must cover the call.
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    return static_cast<uint32_t>(generator());
}

// "HH:MM:SS" of a position in seconds, hours counted modulo 100; "--:--:--" for a position
// that is no number or lies beyond what a whole number of seconds can hold.
std::string clockText(double position)
{
    // Must precede the cast, which is undefined for values int64_t cannot hold. fabs covers large
    // negative positions as well.
    if (!std::isfinite(position) || std::fabs(position) >= 9.2e18) {
        return "--:--:--";
    }
    const auto seconds = static_cast<int64_t>(position);
    // 363725 seconds are 101 hours, 2 minutes and 5 seconds, and print as 01:02:05 because of the
    // modulo 100.
    return fmt::format("{:02d}:{:02d}:{:02d}", seconds / 3600 % 100, seconds / 60 % 60, seconds % 60);
}

// Every empty member: the application's own, in this order; the server's root is asked
// each time a file is served, and texts stay in English.
PlayVideoFileModel::Environment completed(PlayVideoFileModel::Environment environment)
{
    // The facade gets no default, and the constructor dereferences it, so whoever builds an
    // Environment must set it, as shared() does.
    if (!environment.manager) {
        environment.manager = &DMRManager::sharedInstance();
    }
    if (!environment.converter) {
        environment.converter = &MediaConverter::sharedInstance();
    }
    if (!environment.center) {
        environment.center = &platform::NotificationCenter::defaultCenter();
    }
    if (!environment.httpServerRootDirectory) {
        environment.httpServerRootDirectory = [] { return platform::AppDelegate::httpServerRootDirectory(); };
    }
    if (!environment.localize) {
        environment.localize = [](const LocalizableText& text) { return text.english; };
    }
    return environment;
}

} // namespace

const LocalizableText PlayVideoFileModel::kPreparingMediaFile{"Preparing the media file…", "FilePlayback"};
const LocalizableText PlayVideoFileModel::kFileNotSupported{"Sorry, this file is not supported", "FilePlaybackError"};
const LocalizableText PlayVideoFileModel::kUseRemoteControl{"Use your Remote Control to Stop the video playback",
                                                            "FilePlayback"};
const LocalizableText PlayVideoFileModel::kPlayingFile{"Playing file", "PlayFileStatus"};
const LocalizableText PlayVideoFileModel::kPausedFile{"Paused file", "PlayFileStatus"};
const LocalizableText PlayVideoFileModel::kStartingFile{"Starting file", "PlayFileStatus"};
// playbackStatusText puts the device's name in place of "%@", so a translation has to keep that
// placeholder for the name to show.
const LocalizableText PlayVideoFileModel::kAtDeviceName{"at %@", "PlayFile_AtDeviceName"};

PlayVideoFileModel& PlayVideoFileModel::shared()
{
    // The initialiser runs once, on first use. The model is never deleted, so its destructor does
    // not run at exit; applicationWillTerminate does the closing work instead.
    static PlayVideoFileModel* model = [] {
        static DevicesAndMediaFilePlayback facade(KorvaneTV_DevicesAndMedia::sharedInstance());
        Environment environment;
        environment.facade = &facade;
        return new PlayVideoFileModel(std::move(environment));
    }();
    return *model;
}

// The pointer and the references are read out of environment_, and members are initialised in
// declaration order, so environment_ must stay declared ahead of them.
PlayVideoFileModel::PlayVideoFileModel(Environment environment)
    : environment_(completed(std::move(environment))),
      manager_(environment_.manager),
      facade_(*environment_.facade),
      converter_(*environment_.converter),
      center_(*environment_.center)
{
    enableNotifications();
}

// The order matters. Observers go first so that no new work arrives, then the running preparation
// is made outdated and its remux told to abort. The worker may be waiting in onMainAndWait for the
// main thread, which is busy here; stopping_ ends that wait and has to be set before
// worker_.stop().
PlayVideoFileModel::~PlayVideoFileModel()
{
    disableNotifications();
    supersedePreparation();
    stopping_.store(true);
    worker_.stop();
    if (trackPositionSeekTimer_ != 0 && platform::MainLoop::main()) {
        platform::MainLoop::main()->cancelTimer(trackPositionSeekTimer_);
    }
}

// --- File URLs ---

std::string PlayVideoFileModel::fileURLForPath(const std::string& path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const unsigned char c : path) {
        // Everything outside these characters is escaped byte by byte, so a UTF-8 letter of two
        // bytes becomes two escapes. The slash stays, as it separates the folders.
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 0x0F];
        }
    }
    return url;
}

std::optional<std::string> PlayVideoFileModel::pathOfFileURL(const std::string& url)
{
    return KRVNMoviePlayerObserver::filePathOfURL(url);
}

// --- Helpers ---

PlayVideoFileModel::Device PlayVideoFileModel::currentDevice() const
{
    return manager_ ? manager_->currentDevice() : nullptr;
}

std::string PlayVideoFileModel::currentAlias() const
{
    const Device device = currentDevice();
    return device ? device->alias().value_or("") : std::string();
}

std::string PlayVideoFileModel::localized(const LocalizableText& text) const
{
    return environment_.localize(text);
}

// Tasks capture a bare this, so each is wrapped with a weak reference to alive_ and skipped once
// the model is gone. Without a main loop the task is dropped without notice.
void PlayVideoFileModel::onMain(std::function<void()> task)
{
    platform::MainLoop* loop = platform::MainLoop::main();
    if (!loop) {
        return;
    }
    loop->post([alive = std::weak_ptr<bool>(alive_), task = std::move(task)] {
        if (alive.lock()) {
            task();
        }
    });
}

// Same guard as onMain. The result 0 means that no timer was started, which is also how
// trackPositionSeekTimer_ marks "none".
platform::MainLoop::TimerId PlayVideoFileModel::onMainAfter(std::chrono::nanoseconds delay, std::function<void()> task)
{
    platform::MainLoop* loop = platform::MainLoop::main();
    if (!loop) {
        return 0;
    }
    return loop->postAfter(delay, [alive = std::weak_ptr<bool>(alive_), task = std::move(task)] {
        if (alive.lock()) {
            task();
        }
    });
}

// For the worker only: on the main thread it would wait for a task that cannot run until it
// returns. The promise is shared, because the task may still run after this function has given up.
bool PlayVideoFileModel::onMainAndWait(std::function<void()> task)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    onMain([task = std::move(task), done] {
        task();
        done->set_value();
    });
    // A dropped task never fulfils the promise, so the wait is cut into 20 ms slices and stopping_
    // is looked at between them.
    while (finished.wait_for(20ms) != std::future_status::ready) {
        if (stopping_.load()) {
            return false;
        }
    }
    return true;
}

// --- Picking a file ---

void PlayVideoFileModel::playFile(const std::string& url)
{
    if (facade_.transportState().get() == kStopped) {
        checkNativePlayerAndPlay(url);
        return;
    }
    // If a file of ours is playing, the completion is kept until the stop has been handled;
    // otherwise stopPlayback calls it at once.
    stopPlayback([this, url] {
        const std::string alias = manager_ ? manager_->currentDeviceAlias().value_or("") : std::string();
        // Some receivers need a pause after a stop before they take the next file. The alias is
        // read here, after the stop, so it is that of the TV current by then.
        if (KRVNReceiverFamily::traitsOf(alias).waitsBeforeNextFile) {
            onMainAfter(4s, [this, url] { checkNativePlayerAndPlay(url); });
        } else {
            checkNativePlayerAndPlay(url);
        }
    });
}

void PlayVideoFileModel::checkNativePlayerAndPlay(const std::string& url)
{
    const Device device = currentDevice();
    if (!manager_ || !device) {
        return;
    }
    // Both must hold, a player that exists for this TV and one that it requires; otherwise the
    // file goes straight to preparation.
    if (!manager_->doesNativePlayerExistForDevice(device) || !manager_->isNativePlayerRequiredForDevice(device)) {
        log("No native player or it is not required, start file playback");
        startFilePlayback(url);
        return;
    }
    log("The native player is required, check it");
    DMRManager* manager = manager_;
    const auto alive = std::weak_ptr<bool>(alive_);
    // The answer may come late, so the weak token is tested before this is touched. Work on the
    // model's fields is then posted with onMain and not done inside the callback.
    manager->isNativePlayerInstalledOnDevice(device, [this, manager, device, url, alive](bool installed) {
        if (!alive.lock()) {
            return;
        }
        if (installed && manager->isNativePlayerReadyOnDevice(device)) {
            log("The native player is installed and ready, start file playback");
            onMain([this, url] { startFilePlayback(url); });
        } else if (installed) {
            log("The native player is installed but NOT ready, launch it");
            // A second round trip with the same guard. If the launch fails, the attempt ends here
            // with a log line and no preparation starts.
            manager->launchNativePlayerIfRequiredOnDevice(device, [this, url, alive](bool launched) {
                if (!alive.lock()) {
                    return;
                }
                if (launched) {
                    log("The native player has been launched, start file playback");
                    onMain([this, url] { startFilePlayback(url); });
                } else {
                    log("ERROR: Failed to launch the native player");
                }
            });
        } else {
            log("The native player is NOT installed, prompt the user");
            // The limited access instructions need both the family trait and the manager's word on
            // this very device; every other case gets the install prompt.
            onMain([this, manager, device] {
                if (KRVNReceiverFamily::traitsOf(device->alias()).mayHaveLimitedAccess &&
                    manager->isRokuWithLimitedAccess(device)) {
                    showRokuLimitedInstructions_.set(true);
                } else {
                    showInstallNativePlayer_.set(true);
                }
            });
        }
    });
}

void PlayVideoFileModel::startFilePlayback(const std::string& url)
{
    const auto prepared = dlnaFileURL_.get();
    const auto media = mediaFileURL_.get();
    // The same file again is played without a new probe or remux, because its prepared URL is
    // still held. Decoded paths are compared, so two spellings of one URL count as equal.
    if (prepared && media && pathOfFileURL(*media) == pathOfFileURL(url)) {
        onMain([this] { playPreparedFile(); });
        return;
    }
    // Comes before the clean-up and the field changes, so that tasks of the previous preparation
    // find themselves outdated and cannot write over the new file's state.
    supersedePreparation();
    deleteTemporaryFiles();
    // The old value may point at a copy that has just been deleted.
    update(dlnaFileURL_, std::optional<std::string>());
    update(mediaFileURL_, std::optional<std::string>(url));
    update(errorMessage_, Text());
    update(informationMessage_, Text());
    update(isPreparingFile_, true);
    update(statusMessage_, Text(kPreparingMediaFile));
    // Read after supersedePreparation raised it, so this number belongs to this preparation.
    // mediaFileURL_ is already set by now, which matters because the worker reads the file from
    // there.
    const Generation generation = generation_.load();
    worker_.async([this, generation] { prepareMediaFile(generation); });
}

void PlayVideoFileModel::supersedePreparation()
{
    // A preparation started as number 4 sees 5 from here on, and its next isCurrent check fails.
    ++generation_;
    // A remux of the file before stops at its next packet; the worker then starts the
    // next preparation, so the one converter never runs twice at once.
    if (converter_.isConvertingMedia()) {
        converter_.setAbortOperation(true);
    }
}

// --- Probe and decision (worker) ---

void PlayVideoFileModel::prepareMediaFile(Generation generation)
{
    const auto url = mediaFileURL_.get();
    if (!url || !isCurrent(generation)) {
        return;
    }
    const std::string path = pathOfFileURL(*url).value_or(std::string());
    const MediaConverter::FileCheck check = converter_.checkFile(path);
    // The division comes before the cast, so a whole count of 5400900000 gives 5400.0 and the part
    // of a second is lost.
    const double seconds = static_cast<double>(check.duration / 1'000'000);
    log("This video file duration: " + decimalText(seconds) + " ffmpeg->duration: " + std::to_string(check.duration));
    // Posted ahead of the play request, which reads mediaFileDuration_ and passes it to the TV.
    onMain([this, generation, seconds] {
        if (isCurrent(generation)) {
            update(mediaFileDuration_, seconds);
        }
    });
    if (!isCurrent(generation)) {
        return;
    }
    if (!mediaFileURL_.get() || !check.isVideoFile || !check.isSupported) {
        onMain([this, generation, url = *url, check] {
            if (isCurrent(generation)) {
                refuseFile(url, check.is4KContent, check.isVideoFile, check.hasAudioStream);
            }
        });
        return;
    }
    if (check.hasAudioStream) {
        log("The video file is supported, has audio. Remux if necessary and play: " + *url);
    } else {
        log("The video file is supported, has no audio. Force remuxing to inject silent audio, and play: " + *url);
    }
    // A file without sound is remuxed even when its container would play directly, because the
    // silent track is added by the remux.
    remuxIfNeededAndPlay(generation, !check.hasAudioStream);
}

// Being 4K or silent only decides which reasons are logged; the user sees one and the same
// message. Dropping mediaFileURL_ means a later pick of this file is probed afresh.
void PlayVideoFileModel::refuseFile(const std::string& url, bool is4KContent, bool isVideoFile, bool hasAudioStream)
{
    log("Refuse the unsupported video file: " + url);
    update(mediaFileURL_, std::optional<std::string>());
    update(isPreparingFile_, false);
    update(statusMessage_, Text());
    if (is4KContent && !(manager_ && manager_->doesCurrentDeviceSupport4KResolution())) {
        log("This 4K video file, TV does not support either 4K playback or not support video framerate");
    }
    if (isVideoFile && !hasAudioStream) {
        log("This video file don't have audio stream!");
    }
    update(errorMessage_, Text(kFileNotSupported));
}

bool PlayVideoFileModel::canPlayFileDirectly()
{
    const auto url = mediaFileURL_.get();
    if (!url) {
        return false;
    }
    const std::string path = pathOfFileURL(*url).value_or(std::string());
    std::string extension = fs::path(path).extension().string();
    // extension() returns ".mkv" with its dot, which is cut off to give "MKV". The test is needed
    // because substr(1) throws on an empty string.
    if (!extension.empty()) {
        extension = upper(extension.substr(1));
    }
    const std::string alias = manager_ ? manager_->currentDeviceAlias().value_or("") : std::string();
    log("Device Alias : [" + alias + "]");
    log("File extension : [" + extension + "]");
    const auto& family = KRVNReceiverFamily::traitsOf(alias);
    const bool samsung = family.samsungFileRules;
    const bool lg = family.lgFileRules;
    static const std::vector<std::string> samsungOrLG = {"3GP", "FLV", "AVI", "M2V", "M4V", "MKV",
                                                          "MOV", "TS",  "VOB", "WEBM", "WMV", "MPG"};
    static const std::vector<std::string> lgOnly = {"DIVX", "RMVB", "TP"};
    const auto listed = [&extension](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), extension) != list.end();
    };
    // MP4 goes to every receiver as it is. For the rest the family decides: "MKV" plays directly
    // under the Samsung or LG rules, "RMVB" only under the LG rules, and an unlisted or missing
    // extension leads to a remux.
    if (extension == "MP4") {
        return true;
    }
    if (listed(samsungOrLG)) {
        return samsung || lg;
    }
    if (listed(lgOnly)) {
        return lg;
    }
    return false;
}

// Runs on the worker and ends in finishPreparation on the main thread, unless a newer file or the
// shutdown cuts it short.
void PlayVideoFileModel::remuxIfNeededAndPlay(Generation generation, bool forceRemux)
{
    const auto url = mediaFileURL_.get();
    if (!url || !isCurrent(generation)) {
        return;
    }
    const std::string path = pathOfFileURL(*url).value_or(std::string());
    if (canPlayFileDirectly() && !forceRemux) {
        log("Playing the file directly, without remuxing: \"" + path + "\"");
        onMain([this, generation, url = *url] {
            if (!isCurrent(generation)) {
                return;
            }
            // The user's own file is served here. It is not put on temporaryRemuxedFiles_, so
            // deleteTemporaryFiles leaves it alone.
            update(dlnaFileURL_, std::optional<std::string>(url));
            finishPreparation(true, false);
        });
        return;
    }

    // The random part makes it unlikely that a new copy lands on the name of an earlier one.
    const std::string name = "media" + std::to_string(randomNumber()) + ".mp4";
    const auto root = environment_.httpServerRootDirectory();
    if (!root) {
        log("ERROR: failed to get the HTTP server root directory");
        // Without a folder to write to the preparation ends as a failed remux.
        onMain([this, generation] {
            if (isCurrent(generation)) {
                finishPreparation(false, false);
            }
        });
        return;
    }
    const std::string target = (fs::path(*root) / name).string();
    const std::string targetURL = fileURLForPath(target);
    log("Remuxing the file \"" + path + "\" to \"" + target + "\"");
    // Waits so that the bar stands at 0 before the remux reports progress. False means the model
    // is shutting down. If only the generation is outdated the wait still returns true, and the
    // check before the remux catches it.
    if (!onMainAndWait([this, generation] {
            if (!isCurrent(generation)) {
                return;
            }
            update(remuxProgress_, std::optional<double>(0.0));
            update(isPreparingFile_, true);
            update(errorMessage_, Text());
            update(statusMessage_, Text(kPreparingMediaFile));
        })) {
        return;
    }

    // Besides feeding the bar, this is a second way to abort: supersedePreparation flags the
    // converter only if it is already converting, so a pick made just before the remux starts is
    // noticed here at the next progress report.
    auto progress = converter_.currentProgress().subscribe([this, generation](const double&) {
        if (!isCurrent(generation)) {
            converter_.setAbortOperation(true);
            return;
        }
        const double value = converter_.currentProgress().get();
        onMain([this, generation, value] {
            if (isCurrent(generation)) {
                update(remuxProgress_, std::optional<double>(value));
            }
        });
    });
    bool success = false;
    bool aborted = false;
    const auto start = std::chrono::steady_clock::now();
    if (isCurrent(generation)) {
        success = converter_.remuxFileAtPath(path, target);
        // Read right after the remux, as this flag is what tells a cancelled run from a failed
        // one.
        aborted = converter_.abortOperation();
    } else {
        aborted = true;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log(fmt::format("Media file conversion took {:.2f} sec (\"{}\" to \"{}\")", elapsed, path, target));
    // Unsubscribed before the end is posted: a progress value posted later would bring back the
    // bar that finishPreparation clears.
    progress.reset();

    // A copy nobody will play is removed at once: a failed or aborted remux's output, and
    // one made for a file the user has meanwhile replaced.
    const auto removeCopy = [target] {
        std::error_code error;
        fs::remove(target, error);
    };
    if (!success || !isCurrent(generation)) {
        removeCopy();
    }
    if (!isCurrent(generation)) {
        return;
    }
    onMain([this, generation, success, aborted, target, targetURL, removeCopy] {
        // Another file may be picked between posting this task and running it. The copy is not on
        // the list yet, so nothing else would delete it.
        if (!isCurrent(generation)) {
            if (success) {
                removeCopy();
            }
            return;
        }
        if (success) {
            // Must be set before finishPreparation, which goes on to playPreparedFile and reads
            // the URL from here.
            update(dlnaFileURL_, std::optional<std::string>(targetURL));
            temporaryRemuxedFiles_.push_back(target);
        }
        finishPreparation(success, aborted);
    });
}

// Three endings: success goes on to the play request and leaves isPreparingFile_ on, an abort
// clears the state without a message, and a failure shows the error.
void PlayVideoFileModel::finishPreparation(bool success, bool aborted)
{
    update(remuxProgress_, std::optional<double>());
    if (success) {
        playPreparedFile();
    } else if (aborted) {
        deleteTemporaryFiles();
        update(dlnaFileURL_, std::optional<std::string>());
        update(isPreparingFile_, false);
        update(statusMessage_, Text());
    } else {
        log("ERROR: failed to copy or remux the media file!");
        update(isPreparingFile_, false);
        update(statusMessage_, Text());
        update(errorMessage_, Text(kFileNotSupported));
    }
}

// --- The play request ---

void PlayVideoFileModel::playPreparedFile()
{
    const auto url = dlnaFileURL_.get();
    if (!url || !manager_) {
        return;
    }
    // Waiting for the TV counts as preparing. transportStateDidChange turns this off once the TV
    // reports that it plays or has stopped.
    update(isPreparingFile_, true);
    update(errorMessage_, Text());
    update(informationMessage_, Text());
    update(statusMessage_, Text());
    // The URL is copied now, but sendPlayRequest looks up the device when the timer fires, so a TV
    // chosen within these 100 ms is the one used.
    onMainAfter(100ms, [this, url = *url] { sendPlayRequest(url); });
}

void PlayVideoFileModel::sendPlayRequest(const std::string& url)
{
    const Device device = currentDevice();
    if (!device) {
        // Nothing to play on: the preparation ends without a word.
        update(isPreparingFile_, false);
        return;
    }
    log("Playing the file \"" + url + "\" on the device " + device->friendlyName().value_or("") + "…");
    const std::string location = fs::path(pathOfFileURL(url).value_or(std::string())).parent_path().string();
    facade_.playMediaFromLocation(url, device, location, mediaFileDuration_.get());
    // Set on sending the request, without waiting for the TV. stopPlayback relies on it to decide
    // whether there is anything to stop.
    update(isPlayingFile_, true);
}

// --- Observers ---

void PlayVideoFileModel::enableNotifications()
{
    // A second registration would make each notification and each change of state run its handler
    // twice.
    if (areNotificationsEnabled_) {
        return;
    }
    playFileRegistration_ = center_.addObserver(kPlayFileNotification, [this](const platform::Notification& notification) {
        handlePlayFileNotification(notification);
    });
    stateSubscriptions_.push_back(
        facade_.transportState().subscribe([this](const KRVNDeviceTransportState&) { observeFacade("transportState"); }));
    valueSubscriptions_.push_back(facade_.duration().subscribe([this](const double&) { observeFacade("duration"); }));
    valueSubscriptions_.push_back(facade_.trackPosition().subscribe([this](const double&) { observeFacade("trackPosition"); }));
    areNotificationsEnabled_ = true;
}

void PlayVideoFileModel::disableNotifications()
{
    if (!areNotificationsEnabled_) {
        return;
    }
    // Letting go of the registration and the subscriptions is what ends them, so they have to be
    // kept for as long as the handlers should run.
    playFileRegistration_.reset();
    stateSubscriptions_.clear();
    valueSubscriptions_.clear();
    areNotificationsEnabled_ = false;
}

void PlayVideoFileModel::observeFacade(const char* key)
{
    const std::string name = key;
    if (name == "transportState") {
        // Taken here and carried into the task, so each change is handled with the value seen at
        // that moment, even if the TV has moved on by the time the main loop gets to it.
        const KRVNDeviceTransportState state = facade_.transportState().get();
        onMain([this, state] {
            transportState_.set(state);
            transportStateDidChange(state);
        });
        return;
    }
    // While a seek waits, the TV's old position would move the slider back.
    const double duration = facade_.duration().get();
    // Written as !(duration > 0) so that NaN is turned away along with 0 and negative lengths.
    if (seekPending_.load() || !(duration > 0)) {
        return;
    }
    const double position = facade_.trackPosition().get();
    // Both keys end here and send both values, so position and duration change together in one
    // main loop task.
    onMain([this, position, duration] {
        update(trackPosition_, position);
        update(sdkDuration_, duration);
    });
}

void PlayVideoFileModel::handlePlayFileNotification(const platform::Notification& notification)
{
    const auto& info = notification.userInfo;
    // The value is read as a string only after it is known to be there and to be one; other
    // notifications are ignored, as are URLs that are no file URLs.
    if (!info.is_object() || !info.contains(kFileURLKey) || !info[kFileURLKey].is_string()) {
        return;
    }
    const std::string url = info[kFileURLKey].get<std::string>();
    if (!pathOfFileURL(url)) {
        return;
    }
    // runOnMain is not wrapped like onMain, so the check that the model still exists is made by
    // hand.
    platform::MainLoop::runOnMain([this, url, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) {
            playFile(url);
        }
    });
}

// --- Transport state ---

void PlayVideoFileModel::transportStateDidChange(KRVNDeviceTransportState state)
{
    if (!manager_) {
        return;
    }
    const auto& family = KRVNReceiverFamily::traitsOf(currentAlias());
    switch (state) {
    case kStopped:
        handlePlaybackStopped();
        break;
    case kPaused:
        // Seeking while paused needs a receiver that takes both pause and seek commands from us.
        // performSeek resumes playback first in this state.
        update(isSeekingEnabled_, !family.remoteControlOnly && !family.noSeeking);
        break;
    // The TV reporting that it plays is what ends preparation. The old messages are cleared before
    // the remote control hint is set, or the hint would be wiped with them.
    case kPlaying:
        update(isPreparingFile_, false);
        update(statusMessage_, Text());
        update(errorMessage_, Text());
        update(remuxProgress_, std::optional<double>());
        update(informationMessage_, Text());
        if (family.remoteControlOnly) {
            update(isSeekingEnabled_, false);
            update(informationMessage_, Text(kUseRemoteControl));
        } else {
            update(isSeekingEnabled_, !family.noSeeking);
        }
        break;
    // States in between leave the fields untouched, so the preparation block does not flicker on
    // the way to playing.
    default:
        break;
    }
}

// Reached from the TV's own report and directly from stopOnDevice. If both happen, the second
// finds no completion left, so the completion runs once.
void PlayVideoFileModel::handlePlaybackStopped()
{
    onMain([this] {
        update(isPreparingFile_, false);
        update(statusMessage_, Text());
        update(isSeekingEnabled_, false);
        // Taken out and the field emptied before the call, because the completion may lead to
        // another stop that stores its own; clearing afterwards would lose that one.
        Completion completion = std::move(stopPlaybackCompletionBlock_);
        stopPlaybackCompletionBlock_ = nullptr;
        if (completion) {
            completion();
        }
    });
}

// --- Stop, play and pause ---

void PlayVideoFileModel::stopPlayback(Completion completion)
{
    if (isPlayingFile_.get()) {
        // Stored before stopOnDevice, which may go straight on to handlePlaybackStopped. A
        // completion still waiting from an earlier stop is replaced.
        stopPlaybackCompletionBlock_ = std::move(completion);
        stopOnDevice();
    } else if (completion) {
        completion();
    }
}

void PlayVideoFileModel::stopOnDevice()
{
    if (!manager_) {
        return;
    }
    if (const Device device = currentDevice()) {
        log("Stop file playback on " + device->friendlyName().value_or(""));
        facade_.stopMediaOnDevice(device);
        update(isPlayingFile_, false);
    }
    // A stop also cancels a remux under way. The generation stays the same, so that preparation
    // ends through the aborted branch of finishPreparation.
    if (converter_.isConvertingMedia()) {
        converter_.setAbortOperation(true);
    }
    // A TV that is already stopped will report no change, and a waiting completion would otherwise
    // hang.
    if (facade_.transportState().get() == kStopped) {
        handlePlaybackStopped();
    }
}

void PlayVideoFileModel::togglePlayPause()
{
    const Device device = currentDevice();
    if (!manager_ || !device) {
        return;
    }
    const std::string name = device->friendlyName().value_or("");
    switch (facade_.transportState().get()) {
    case kPlaying:
        log("User pauses file playback on " + name);
        facade_.pauseMediaOnDevice(device);
        break;
    case kPaused:
        log("User resumes file playback on " + name);
        // The same call as for pausing: the facade's pause works as a toggle, and performSeek uses
        // it to resume too.
        facade_.pauseMediaOnDevice(device);
        break;
    // In any other state the prepared file is requested again. If none is prepared,
    // playPreparedFile returns without doing anything.
    default: {
        const auto url = mediaFileURL_.get();
        log("User starts playing file \"" + (url ? pathOfFileURL(*url).value_or("") : std::string()) + "\" on " + name);
        playPreparedFile();
        break;
    }
    }
}

// --- Seek ---

void PlayVideoFileModel::seekToFraction(double fraction)
{
    // A quarter of the slider on a film of 7200 seconds gives 1800. The one second delay gathers
    // repeated drags into a single command.
    scheduleSeek(1.0, fraction * facade_.duration().get());
}

void PlayVideoFileModel::scheduleSeek(double delay, double position)
{
    platform::MainLoop* loop = platform::MainLoop::main();
    if (!loop) {
        return;
    }
    // Each new seek restarts the wait, so of several in quick succession only the last reaches the
    // TV.
    if (trackPositionSeekTimer_ != 0) {
        loop->cancelTimer(trackPositionSeekTimer_);
    }
    // From here until performSeek ends, observeFacade ignores the TV's positions.
    seekPending_.store(true);
    trackPositionSeekTimer_ = onMainAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)),
                                          [this, position] { performSeek(position); });
}

void PlayVideoFileModel::performSeek(double position)
{
    log(fmt::format("User seeks file to {:.2f} sec (out of {:.2f} sec)", position, facade_.duration().get()));
    const auto url = dlnaFileURL_.get();
    const Device device = currentDevice();
    if (url && manager_ && device) {
        // Playback is resumed first and the seek follows half a second later. URL and device are
        // copied into the task, so it goes to the TV that was resumed even if another is chosen
        // meanwhile.
        if (facade_.transportState().get() == kPaused) {
            log("Resuming playback before seek (was paused)");
            facade_.pauseMediaOnDevice(device);
            onMainAfter(500ms, [this, url = *url, device, position] { facade_.seekMedia(url, device, position); });
        } else {
            facade_.seekMedia(*url, device, position);
        }
    }
    if (trackPositionSeekTimer_ != 0 && platform::MainLoop::main()) {
        platform::MainLoop::main()->cancelTimer(trackPositionSeekTimer_);
    }
    // Done even when there was no file or TV to seek on; otherwise seekPending_ would keep every
    // later position away from the slider.
    trackPositionSeekTimer_ = 0;
    seekPending_.store(false);
}

bool PlayVideoFileModel::isSeekingAvailable()
{
    if (!manager_ || !currentDevice()) {
        return false;
    }
    // The family trait outranks isSeekingEnabled_, which only follows the transport state.
    if (KRVNReceiverFamily::traitsOf(currentAlias()).noSeekBar) {
        return false;
    }
    return isSeekingEnabled_.get();
}

// --- Status line ---

std::optional<std::string> PlayVideoFileModel::playbackStatusText()
{
    if (!isPlayingFile_.get() || !manager_) {
        return std::nullopt;
    }
    std::string atDevice;
    if (const Device device = currentDevice()) {
        const std::string name = device->friendlyName().value_or("");
        if (!name.empty()) {
            atDevice = localized(kAtDeviceName);
            // Only the first placeholder is replaced, and a translation without one is used as it
            // stands.
            if (const size_t at = atDevice.find("%@"); at != std::string::npos) {
                atDevice.replace(at, 2, name);
            }
        }
    }
    const KRVNDeviceTransportState state = facade_.transportState().get();
    // A file counts as playing from the request on, so a state that is neither playing nor paused
    // is read as still starting. At 605 seconds on a TV named Bedroom the English line is "Playing
    // file at Bedroom (00:10:05)".
    const LocalizableText& word = state == kPlaying ? kPlayingFile : state == kPaused ? kPausedFile : kStartingFile;
    return localized(word) + " " + atDevice + " (" + clockText(facade_.trackPosition().get()) + ")";
}

// --- Remuxed copies ---

void PlayVideoFileModel::deleteTemporaryFiles()
{
    for (const std::string& path : temporaryRemuxedFiles_) {
        std::error_code error;
        // A copy that is already gone is no error and is skipped without a log line. The
        // error_code overloads report failure without throwing, so one bad file does not keep the
        // others from being deleted.
        if (!fs::exists(path, error)) {
            continue;
        }
        if (fs::remove(path, error)) {
            log("Deleted the temporary file \"" + path + "\"");
        } else {
            log("Failed to delete temporary file \"" + path + "\": " + error.message());
        }
    }
    // Emptied whatever the outcome: a copy that could not be deleted is logged and not tried
    // again.
    temporaryRemuxedFiles_.clear();
}

// Same order as in the destructor, for the same reason. The copies go last, when the worker has
// been stopped and no remux is writing to the folder.
void PlayVideoFileModel::applicationWillTerminate()
{
    supersedePreparation();
    stopping_.store(true);
    worker_.stop();
    deleteTemporaryFiles();
}
