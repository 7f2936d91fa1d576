#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNCommon/KRVNNotificationObserver.h"
#include "KRVNDLNA/renderer/KRVNMainLoopTimer.h"
#include "KRVNDLNA/upnp/KRVNControlledRenderer.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNModel/MediaItems/KRVNMediaPlaylistDelegate.h"

#include "platform/Observable.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class KRVNMediaController;
class KRVNMediaItemList;
class KRVNMediaRendererTask;
class KRVNRendererActions;
class KRVNRendererCapabilityList;
class KRVNRendererDeviceState;
class KRVNRendererResponseTimeouts;
class KRVNRendererSequences;
class KRVNRendererWorkarounds;
class KRVNTaskManager;
class PLT_DeviceData;

// The object through which the device layer drives one selected television. Every
// playback, pause, seek, stop, volume and mute request becomes a task of its task manager,
// which runs them one at a time. For a DLNA renderer it sends each UPnP AV action a task
// asks for, follows the television's polled transport state, decides whether the request
// under way has been accomplished, replays a playback that fails or that the television
// never fetches, watches for buffering and for the end of a proxied HLS item, and
// announces all of it ("KRVN_DEVICE_STATE_CHANGED" and friends). It also holds the
// renderer's playlist and plays it on by its autoplay mode.
//
// A renderer is polled when its device is a DLNA renderer (mrType 1) with an alias other
// than "FireTVOON": only such a renderer holds the television's UPnP device record, runs
// the polling and initialisation tasks and follows the television's state. Every other
// renderer answers each UPnP sender at once, as if the television had accepted it.
//
// Made by the controller wrapper (through factory()) on the main loop; state updates,
// timers and notifications run on the main loop, the senders on the thread of the task
// that calls them (the main loop, or a UPnP thread that brought the previous answer).
class KRVNMediaRenderer : public KRVNControlledRenderer,
                          public KRVNNotificationObserver,
                          public KRVNMediaPlaylistDelegate,
                          public std::enable_shared_from_this<KRVNMediaRenderer> {
public:
    using Device = std::shared_ptr<KRVNRendererDevice>;
    using DeviceData = std::shared_ptr<PLT_DeviceData>;
    using Item = std::shared_ptr<KRVNMediaItem>;
    using PlayList = std::shared_ptr<KRVNMediaPlayList>;
    using Task = std::shared_ptr<KRVNMediaRendererTask>;

    static constexpr const char* kDeviceStateChangedNotification = KRVNNotificationNames::kKRVNDeviceStateChanged;
    static constexpr const char* kRenderingControlChangedNotification = KRVNNotificationNames::kKRVNDeviceStateRenderingControlChanged;
    static constexpr const char* kPlaybackStartedNotification = KRVNNotificationNames::kKRVNMediaItemPlaybackStarted;
    static constexpr const char* kBufferingChangedNotification = KRVNNotificationNames::kKRVNMediaRendererBufferingChanged;
    static constexpr const char* kProxyConnectionStartedNotification = KRVNNotificationNames::kKRVNProxyConnectionStartedNotification;
    static constexpr const char* kKorvaneTVPlaybackStarted = KRVNNotificationNames::kKorvaneTVPlaybackStarted;
    static constexpr const char* kKorvaneTVDidStopPlayingContent = KRVNNotificationNames::kKorvaneTVDidStopPlayingContent;
    static constexpr const char* kDidStopPlayingContent = KRVNNotificationNames::kKRVNDidStopPlayingContent;
    // How long the television may stay TRANSITIONING on a proxied item without fetching it.
    static constexpr double kProxyResponseTimeout = 8.0;

    // A renderer for the device, sending its UPnP actions through the action layer.
    static std::shared_ptr<KRVNMediaRenderer> initWithRendererDevice(const Device& device,
                                                                      KRVNMediaController* mediaController,
                                                                      const DeviceData& deviceData);
    // The same with the actions sent through the given object.
    static std::shared_ptr<KRVNMediaRenderer> initWithRendererDevice(const Device& device,
                                                                      std::shared_ptr<KRVNRendererActions> actions,
                                                                      const DeviceData& deviceData);
    // What the controller wrapper installs (setMediaRendererFactory) to make renderers.
    static KRVNMediaControllerWrapper::RendererFactory factory();
    ~KRVNMediaRenderer() override;
    KRVNMediaRenderer(const KRVNMediaRenderer&) = delete;
    KRVNMediaRenderer& operator=(const KRVNMediaRenderer&) = delete;

    // --- Start and end (KRVNControlledRenderer) ---
    Device rendererDevice() const override { return rendererDevice_; }
    void initRenderer(bool silent) override;
    void finish() override;
    std::shared_ptr<KRVNMediaPlayList> handOver() override;
    bool isFinishing() const override { return finishing(); }
    bool finishing() const;
    // The task manager found the finishing renderer idle.
    void finished();
    void clear();

    // --- Requests (ignored while finishing) ---
    void addPlaybackTask(Item item, int withFlags, std::shared_ptr<KRVNPlaybackOptions> andOptions) override;
    void addSeekTask(double seconds) override;
    // A seek to the playlist's current track position.
    void addSeekTask();
    void addPauseTask() override;
    void addStopTask();
    // Stores the volume at once, then queues a volume task.
    void setVolume(float volume);
    // Stores the inverse mute state at once, then queues a mute toggle.
    void toggleMute();
    void addUpdateTask();

    // --- Playlist, logo and stop operations ---
    PlayList playlist() const override;
    void setPlaylist(PlayList playlist) override;
    // A playlist (taken over), another item list (made into a playlist) or null.
    void setMediaItemList(const std::shared_ptr<KRVNMediaItemList>& list);
    void playCurrent();
    void playNext();
    void playPrevious();
    void playAtIndex(int64_t index);
    // The playlist's report that it has prepared an item.
    void playlistItemReady(const Item& item, bool ok) override;
    bool shouldDisplayLogo();
    bool stopWithLogo() override;
    void resetRenderer() override;
    void stopRenderer() override;
    void haltPlayback() override;

    // --- UPnP senders, called by the tasks ---
    void setAVTransportURI(const Task& task, const std::string& uri, const std::string& metadata);
    void play(const Task& task);
    void stop(const Task& task);
    void pause(const Task& task);
    void seek(const Task& task, double position);
    void getTransportInfo(const Task& task);
    void getPositionInfo(const Task& task);
    void getMediaInfo(const Task& task);
    void setVolume(const Task& task, float volume);
    void setMute(const Task& task, bool mute);
    void getVolume(const Task& task);
    void getMute(const Task& task);
    void getProtocolInfo(const Task& task);

    // --- Called by the tasks and the task manager ---
    double timeoutForAction(int action) const;
    void timeoutError(const Task& task);
    // A polling round ended with new state (main loop).
    void didUpdateRendererState();
    void updateVolumeState(float volume);
    void updateMuteState(bool mute);
    void postRenderingControlUpdateNotification();
    void setLastStateUpdateTimeToNow();
    bool isWorkaroundEnabled(const std::string& name) const override;
    nlohmann::json valueForKeyValueSetting(const std::string& key) const;
    void forwardErrorToEnclosingApp(int code);
    bool isPlaying() const;
    bool isUsingProxy() const { return usingProxy_.load(); }
    bool isPolled() const { return deviceData_ != nullptr; }
    // The media type of the current item (0 when there is none).
    int32_t currentMediaType() const;

    // --- State checks (main loop; public for the log and tests) ---
    void checkBuffering();
    void checkTaskAccomplished();
    // 1 error occurred, 2 cannot play (status URI), 0 none.
    int getErrorState() const;
    void updateCurrentMediaItem();
    void startProxyResponseTimer(double seconds);
    void stopProxyResponseTimer();
    void proxyResponseTimeout();

    // KRVNNotificationObserver: playlists handed over ("KRVN_SET_RENDERER_PLAYLIST", object:
    // the KRVNMediaItemList) and proxy connections opened by a television
    // ("KRVN_PROXY_CONNECTION_STARTED_NOTIFICATION", object: the connection; user info
    // "proxyURL", the proxy's base URL, and "reqURL", the path the television asked for).
    void didReceiveNotification(const platform::Notification& notification) override;

    // --- Properties ---
    std::optional<std::string> uuid() const;
    std::optional<std::string> friendlyName() const;
    std::shared_ptr<KRVNRendererDeviceState> state() const { return state_; }
    std::shared_ptr<KRVNTaskManager> taskManager() const { return taskManager_; }
    DeviceData deviceData() const { return deviceData_; }
    std::shared_ptr<const KRVNRendererSequences> sequences() const { return sequences_; }
    std::shared_ptr<const KRVNRendererCapabilityList> capabilities() const { return capabilities_; }
    std::shared_ptr<const KRVNRendererWorkarounds> workarounds() const { return workarounds_; }
    std::shared_ptr<const KRVNRendererResponseTimeouts> timeouts() const { return timeouts_; }
    nlohmann::json keyValueSettings() const { return keyValueSettings_; }
    Item currentMediaItem() const;
    Item lastRequestedMediaItem() const;
    // Posts "KRVN_MEDIA_ITEM_PLAYBACK_STARTED" when the item is another object.
    void setLastRequestedMediaItem(Item item);
    std::string currentURI() const;
    std::string lastRequestedURI() const;
    void setLastRequestedURI(std::string uri);
    bool initializing() const { return initializing_.load(); }
    void setInitializing(bool value) { initializing_.store(value); }
    bool loggingOut() const { return loggingOut_.load(); }
    void setLoggingOut(bool value) { loggingOut_.store(value); }
    bool usingProxy() const { return usingProxy_.load(); }
    void setUsingProxy(bool value) { usingProxy_.store(value); }
    int32_t lastError() const { return lastError_.load(); }
    void setLastError(int32_t value) { lastError_.store(value); }
    int32_t taskToFinish() const { return taskToFinish_.load(); }
    void setTaskToFinish(int32_t value) { taskToFinish_.store(value); }
    int32_t retryCount() const { return retryCount_.load(); }
    float volume() const { return volume_.load(); }
    bool mute() const { return mute_.get(); }
    // Observable under the key "mute"; told on the thread that changes it.
    platform::Observable<bool>& muteObservable() { return mute_; }
    bool isRetryFlagSet() const { return isRetryFlagSet_.load(); }
    void setRetryFlag(bool value) { isRetryFlagSet_.store(value); }
    bool isStopRetry() const { return isStopRetry_.load(); }
    void setStopRetry(bool value) { isStopRetry_.store(value); }
    bool supportsNativeHLS() const { return supportsNativeHLS_.load(); }
    void setSupportsNativeHLS(bool value) { supportsNativeHLS_.store(value); }
    int32_t maxDLNAURLLength() const { return maxDLNAURLLength_.load(); }
    void setMaxDLNAURLLength(int32_t value) { maxDLNAURLLength_.store(value); }
    bool neverBuffering() const { return neverBuffering_; }
    bool proxyTimerStarted() const { return proxyTimerStarted_.load(); }
    bool shouldStopHLSPlayback() const { return shouldStopHLSPlayback_.load(); }
    bool testApp() const { return testApp_.load(); }
    // True while it takes over the playback of the renderer before it (its television moved
    // to another address): from its start until its television plays, the playback fails
    // (also by not playing within takeOverPlayLimit()), or the session it belongs to ends
    // (a stop, or a new play replacing the playback taken over). Its television is idle
    // meanwhile only because the playback has not reached it yet.
    bool takesOverPlayback() const { return takingOver_.load(); }
    // How long it waits for its television to play the playback it takes over before the
    // playback counts as failed: the time the television's family gives a first play
    // (KRVNReceiverFamily::firstPlayLimitSec).
    double takeOverPlayLimit() const;

private:
    KRVNMediaRenderer(Device device, std::shared_ptr<KRVNRendererActions> actions, const DeviceData& deviceData);
    // The part of the creation that needs the renderer's own shared pointer.
    void setUp();
    // Sends an action through the action layer; an action that cannot be sent ends the
    // task's wait with an error at once.
    void sendOrFail(const Task& task, int action, const std::optional<std::string>& info, bool sent);
    // The work of a finishing renderer ends: no more notifications, polling or tasks but the
    // current one, and the playlist is finished.
    void endWork();
    // Stops the polling timer and finishes and drops the playlist.
    void dropPlayList();
    // The playlist replaces the renderer's (a stored one restored at the start).
    void replacePlayList(const PlayList& playlist);
    // The takeover of a playback ends (played, failed, stopped, replaced, or the renderer's
    // work ended).
    void endTakeOver();
    // A stop or a new play of the session ends the takeover of its playback (logged, with
    // how it ended).
    void endTakeOverOfTheSession(const char* how);
    // The television has not played the playback taken over within takeOverPlayLimit().
    void takeOverPlayLimitReached();
    // Makes the playlist the renderer's, with the renderer as its delegate and the
    // controller wrapper's autoplay mode.
    void adoptPlayList(const PlayList& playlist);
    // The renderer's part of the end of a played item, by the playlist's autoplay mode.
    void playOnAfterEnd();
    void endOfHLSProxyItem();
    void showAlert(const std::string& title, const std::string& message);
    std::shared_ptr<KRVNMediaControllerWrapper> controllerWrapper() const;
    int32_t mediaTypeOf(const Item& item) const;
    bool isSplashItem(const Item& item) const;
    uint64_t nowNanos() const;

    const Device rendererDevice_;
    const std::shared_ptr<KRVNRendererActions> actions_;
    const DeviceData deviceData_;
    const std::shared_ptr<KRVNRendererDeviceState> state_;
    std::shared_ptr<KRVNTaskManager> taskManager_;
    std::shared_ptr<const KRVNRendererSequences> sequences_;
    std::shared_ptr<const KRVNRendererCapabilityList> capabilities_;
    std::shared_ptr<const KRVNRendererWorkarounds> workarounds_;
    std::shared_ptr<const KRVNRendererResponseTimeouts> timeouts_;
    nlohmann::json keyValueSettings_;
    bool neverBuffering_ = false;

    // The renderer's own lock (buffering check, playlist changes).
    mutable std::recursive_mutex lock_;
    // Guards the items, texts and the playlist below.
    mutable std::mutex fieldsMutex_;
    Item currentMediaItem_;
    Item lastRequestedMediaItem_;
    std::string currentURI_;
    std::string lastRequestedURI_;
    PlayList playlist_;

    std::atomic<bool> initializing_{false};
    std::atomic<bool> loggingOut_{false};
    std::atomic<bool> usingProxy_{false};
    std::atomic<bool> testApp_{false};
    std::atomic<bool> shouldStopHLSPlayback_{false};
    std::atomic<bool> isRetryFlagSet_{false};
    std::atomic<bool> isStopRetry_{false};
    std::atomic<bool> supportsNativeHLS_{false};
    std::atomic<bool> proxyTimerStarted_{false};
    std::atomic<bool> observing_{false};
    std::atomic<bool> finishedReported_{false};
    std::atomic<bool> takingOver_{false};
    std::atomic<int32_t> maxDLNAURLLength_{0};
    std::atomic<int32_t> taskToFinish_{-1};
    std::atomic<int32_t> lastError_{0};
    std::atomic<int32_t> retryCount_{0};
    std::atomic<float> volume_{0};
    platform::Observable<bool> mute_{false};
    double lastTrackPosition_ = 0;       // under lock_
    uint64_t lastStateUpdateNanos_ = 0;  // under lock_
    KRVNMainLoopTimer proxyResponseTimer_;
    KRVNMainLoopTimer testAppTimer_;
    KRVNMainLoopTimer takeOverTimer_;
};
