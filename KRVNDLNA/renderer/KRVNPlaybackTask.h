#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNDLNA/renderer/KRVNMainLoopTimer.h"
#include "KRVNDLNA/renderer/KRVNMediaRendererTask.h"
#include "KRVNDLNA/renderer/KRVNTaskManager.h"
#include "KRVNDLNA/renderer/RedirectFollowerDelegate.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "platform/NotificationCenter.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KRVNMediaItem;
class KRVNPlaybackOptions;
class KRVNRedirectFollower;
class KRVNRendererDevice;
class KRVNRendererMediaModel;
class KRVNRendererServices;

// The flags of a playback request, given by the caller through the task manager. The task
// itself acts on NoMetadata and ResetFirst only.
enum PlaybackTaskFlags : uint32_t {
    PlaybackTaskFlagOrdinary = 0x1,     // an ordinary request
    PlaybackTaskFlagNoMetadata = 0x2,   // SetAVTransportURI without DIDL-Lite
    PlaybackTaskFlagForced = 0x4,       // a forced request (the logo item)
    PlaybackTaskFlagResetFirst = 0x8,   // start with the family's reset sequence
    PlaybackTaskFlagLocalNetwork = 0x10, // the item is on the local network
};

// The steps of an action sequence, as the capabilities list names them.
namespace ActionSequenceStep {
inline constexpr const char* SetURI = "SetURI";
inline constexpr const char* Play = "Play";
inline constexpr const char* Stop = "Stop";
inline constexpr const char* Reset = "Reset";
} // namespace ActionSequenceStep

// Makes the selected television play one media item: the live mirror stream, a file of
// the local HTTP server or a remote URL.
//
// For a DLNA renderer the task first prepares the URL the television is given (a stream
// context of the local server for the mirror stream; for other URLs the redirect
// follower's final URL, then by content type and the TV's abilities a proxied or native
// HLS stream of the local server, the media proxy, or the URL itself), then works off the
// family's action sequence from the capabilities list ("Stop", "Reset", "SetURI", "Play"),
// one UPnP action at a time, 0.8 s apart. A failed action is resent after 1 s (three
// times per task), then the family's reset sequence runs once as a fallback; final errors
// become the user-facing texts of the 701, 705, 716 and 718 answers. After the last
// action the task waits for the renderer to announce PLAYING. A family without any
// sequence gets SetURI then Play.
//
// For other kinds of TV (Cast, Roku, receiver applications, relay devices) the single
// "Play" step hands the URL to that kind's driver through the renderer services, and the
// task ends at once.
//
// Threads: start, every step's performance, timers and the state notification run on the
// main loop; action answers arrive on the UPnP threads and only update the step list and
// hand the next performance to the main loop.
class KRVNHLSClientContext;

class KRVNPlaybackTask final : public KRVNMediaRendererTask, public RedirectFollowerDelegate {
public:
    using Item = std::shared_ptr<KRVNMediaItem>;
    using Options = std::shared_ptr<KRVNPlaybackOptions>;
    using Steps = std::vector<std::string>;
    using Text = std::optional<std::string>;

    static constexpr double kStepDelay = 0.8;
    static constexpr double kProxyRestartDelay = 8.0;
    static constexpr double kResendDelay = 1.0;
    static constexpr double kQuickStepDelay = 0.1;
    static constexpr double kLGDLNAResponseTimeout = 5.0;
    static constexpr int kMaxResends = 3;
    // The UPnP fault of a television that refuses the MIME type it was offered.
    static constexpr int kIllegalMIMETypeError = 714;

    static constexpr const char* kHLSStreamingVideoDetectedNotification = KRVNNotificationNames::kHLSSTreamingVideoDetected;
    static constexpr const char* kRedirectFollowerFoundURLNotification = KRVNNotificationNames::kRedirectFollowerFoundURL;
    static constexpr const char* kNoProxyMarker = "KRVNNoProxy";
    static constexpr const char* kHLSContentType = "application/vnd.apple.mpegurl";
    static constexpr const char* kHLSDLNAProfile =
        "DLNA.ORG_PN=HLS;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01500000000000000000000000000000";
    static constexpr const char* kTransportLockedText =
        "Transport locked|The device cannot be controlled at this moment, try again later or restart the device";
    static constexpr const char* kResourceNotFoundText =
        "Resource not found|Your device cannot reach the content. It maybe be because it's not capable of playing it "
        "or there are some network problems.";
    static constexpr const char* kCurrentlyInUseText =
        "Your WD TV is currently in use|Please press the STOP or HOME button on the WD TV Remote Control to stop the "
        "current playback to enable the use of KorvaneTV.";
    static constexpr const char* kContentUnreachableText = "The requested content could not be reached.";

    // A task for the renderer; null options become the default options.
    static std::shared_ptr<KRVNPlaybackTask> initWithMediaRenderer(const std::shared_ptr<KRVNMediaRenderer>& renderer,
                                                                   const Options& andOptions);
    // The maker of playback tasks for the task manager, and its installation there.
    static KRVNTaskManager::PlaybackTaskFactory factory();
    static void registerPlaybackTaskFactory();

    KRVNPlaybackTask(const std::shared_ptr<KRVNMediaRenderer>& renderer, Options options);
    ~KRVNPlaybackTask() override;

    // --- For the task manager ---
    std::optional<int> taskType() const override { return TaskTypePlayback; }
    void start() override;

    Item mediaItem() const;
    void setMediaItem(Item item);
    uint32_t flags() const;
    void setFlags(uint32_t flags);
    std::string currentAction() const;
    std::string hlsContextId() const;
    void setHlsContextId(std::string contextId);
    Options playbackOptions() const;
    void setPlaybackOptions(Options options);

    // --- Inspection ---
    // The URL given to the television; none until it is prepared.
    Text URI() const;
    Steps actionSequence() const;
    bool fallbackSequenceRunning() const;
    int64_t actionResendCounter() const;
    double initialDelay() const;
    Text rendererAlias() const;
    std::shared_ptr<void> proxyContext() const;
    std::shared_ptr<KRVNRedirectFollower> follower() const;

    // --- Answers of the UPnP action layer ---
    void onSetAVTransportURIResult() override;
    void onStopResult() override;
    void onPlayResult() override;
    void onGetTransportInfoResult(const std::string& state, const std::string& status, int64_t playbackSpeed) override;
    void handleError(int code, const std::string& description) override;
    void handleActionResponseError(int code, const std::string& description) override;
    void handleActionResponseError(int code, const std::string& description, bool sendLog);
    void handleTimeout() override;
    void actionResponseTimeout() override;
    void startActionResponseTimer(double seconds) override;

    // --- The renderer's state announcements (after all actions are sent) ---
    void didReceiveNotification(const platform::Notification& notification);

    // --- URL preparation ---
    void redirectFollowerFoundDestinationURL(const std::shared_ptr<KRVNRedirectFollower>& follower,
                                             const std::string& destinationURL) override;
    void redirectFollowerFailedWithError(const std::shared_ptr<KRVNRedirectFollower>& follower,
                                         const std::string& error) override;
    // The content decisions for a URL with what its server announced.
    void playURL(const std::string& url, const Text& withContentType, const Text& andContentFeature);
    // "image/jpeg" when the URL's path extension is exactly "jpg", else "video/mp4".
    static std::string guessContentTypeFromUrl(const std::string& url);
    void playProxiedHLS(const std::string& url);
    void prepareHLSNativeProxy(const std::string& url);
    // False when no proxy context could be made (the task has reported the failure).
    bool useProxy(int transportState);

    // --- Steps ---
    Steps _actionSequenceForCurrentState();
    void performFirstAction();
    void performNextActionAfterDelay(double seconds);
    void performCurrentActionOnMainThreadAfterDelay(double seconds);
    void performCurrentAction();
    void performAction(const std::string& step);
    // The steps of the sequence: SetURI, and Play (the television's own driver where it has
    // one, then the task ends; else the UPnP Play action).
    void performSetURI(const std::shared_ptr<KRVNMediaRenderer>& mediaRenderer,
                       const std::shared_ptr<KRVNRendererDevice>& tv,
                       const std::shared_ptr<KRVNRendererMediaModel>& model);
    void performPlay(const std::shared_ptr<KRVNMediaRenderer>& mediaRenderer,
                     const std::shared_ptr<KRVNRendererDevice>& tv,
                     const std::shared_ptr<KRVNRendererMediaModel>& model);
    void playOnCast(const std::shared_ptr<KRVNRendererServices>& services,
                    const std::shared_ptr<KRVNRendererDevice>& tv, const std::string& uri);
    void playOnRoku(const std::shared_ptr<KRVNRendererServices>& services,
                    const std::shared_ptr<KRVNRendererDevice>& tv, const std::string& uri,
                    const std::string& contentType);
    void playOnSamsung(const std::shared_ptr<KRVNRendererServices>& services,
                       const std::shared_ptr<KRVNRendererDevice>& tv, const std::string& uri,
                       const std::string& contentType);
    // Opens a mirror stream context for the URI and keeps it; once it is open, `play` gets
    // the local server's URL of it: the route's path components, then the context's id.
    void openMirrorContextThen(const std::shared_ptr<KRVNRendererServices>& services,
                               const std::shared_ptr<KRVNRendererDevice>& tv, const std::string& uri,
                               const std::vector<std::string>& route,
                               std::function<void(const std::string& url)> play);
    // Percent-encodes the values of the URI's query wherever they occur in it.
    static std::string rewriteURI(const Text& uri);
    bool retryActionAfterErrorCode(int code, const std::string& description);
    // The MPEG-TS MIME type a television lists in its sink protocol information, in this order
    // of preference: "video/mpeg", "video/mp2t", "video/MP2T"; none when it lists none.
    static Text mpegTSMIMETypeFromSinks(const nlohmann::json& sinks);
    // A mirror stream refused for its MIME type (714) is offered once more, with the MPEG-TS
    // type of the television's own sink list, in its metadata and in the stream's HTTP
    // answer. False when already done or when the television lists no such type.
    bool retryMirrorWithTelevisionsMIMEType();
    bool _startFallbackSequence();
    bool _continueOrStartFallbackSequence();
    void allActionsSent();
    void clearHLSContext();

    // --- The stream contexts the task opened ---
    // The id of the mirror stream context the task opened (on the mirror route, or for a
    // Roku or Samsung receiver), empty when none is open. It lives as long as the mirroring
    // session: the task manager closes it when another play request replaces this task, a
    // mirror context opened for the session later (also by another renderer) closes it, and
    // the session's end closes every mirror context.
    std::string mirrorContextId() const;
    void closeStreamContexts(bool mirrorToo) override;

protected:
    const char* className() const override { return "KRVNPlaybackTask"; }

private:
    std::shared_ptr<KRVNPlaybackTask> self();
    std::shared_ptr<KRVNRendererDevice> device() const;
    std::string deviceAlias() const;
    // The traits of the renderer's family (by the alias the task was made with) and of the
    // device's.
    const KRVNReceiverFamily::Traits& rendererFamily() const;
    const KRVNReceiverFamily::Traits& deviceFamily() const;
    bool isWorkaroundEnabled(const std::string& name) const;
    // The sequence a family without one runs: SetURI, Play.
    static Steps safeSequence();
    // The family's reset sequence, else the safe one.
    Steps resetSequence() const;
    void prepareURL(const std::string& url);
    void mirrorRoute(const std::string& url);
    // The local server's URL with the path components appended; none (reported) without a server.
    Text serverURLWithPath(const std::vector<std::string>& components);
    std::string mainResourceContentType() const;
    void handOver(const std::string& driver);
    // Keeps the id of a remote HLS context this task opened, or closes it at once when the
    // task's streams were closed already.
    void keepHLSContext(const std::shared_ptr<KRVNHLSClientContext>& context);
    // Keeps a mirror stream context this task opened as the session's one live context
    // (every other mirror context closes) and tells the application that the television
    // starts that stream afresh; or closes it at once when the task's streams were closed
    // already.
    void keepMirrorContext(const std::shared_ptr<KRVNHLSClientContext>& context);
    void finishOnce();
    // A task that a newer request replaced (marked invalid) ends here, without a step, so
    // that the newer task runs; false for a valid task.
    bool endIfReplaced(const char* where);
    bool isSetAVTransportURI(const std::string& step) const;

    mutable std::mutex mutex_;
    Item mediaItem_;
    Text URI_;
    bool fallbackSequenceRunning_ = false;
    Steps actionSequence_;
    std::string currentAction_;
    int64_t actionResendCounter_ = 0;
    double initialDelay_ = kStepDelay;
    uint32_t flags_ = 0;
    std::shared_ptr<void> proxyContext_;
    std::shared_ptr<KRVNRedirectFollower> follower_;
    Text rendererAlias_;
    std::string hlsContextId_;
    std::shared_ptr<KRVNHLSClientContext> mirrorContext_;
    std::string mirrorContextId_;
    // Set once the task's streams were closed: a context made afterwards is closed at once.
    bool hlsClosed_ = false;
    bool mirrorClosed_ = false;
    bool mirrorMIMETypeRetried_ = false;
    Options playbackOptions_;

    std::atomic<bool> ended_{false};
    std::atomic<bool> stepTaken_{false}; // the first step of the sequence was due
    std::atomic<bool> inUseChecked_{false};
    KRVNMainLoopTimer stepTimer_;
    platform::NotificationCenter::Registration stateWatch_;
};
