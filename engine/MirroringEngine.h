#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNDLNA/facade/KorvaneTVDeviceLayer.h"
#include "KRVNModel/KorvaneTVDelegate.h"
#include "KRVNModel/StreamSource.h"
#include "engine/CaptureEngineSession.h"
#include "engine/CurrentDeviceAliasSource.h"
#include "engine/H264EncoderContext.h"
#include "engine/MirroringEngineState.h"
#include "engine/MirroringPipeline.h"
#include "engine/MirroringSessionControl.h"
#include "engine/SampleProcessorSession.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/Observable.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CaptureEngine;
class DMRManager;
class FFmpegMuxer;
class MPEG2TSDataProvider;
class SampleProcessor;

// One mirroring session at a time, to the current TV of the device manager.
//
// A start creates the session's pipeline (transport-stream provider or, for TVs that take
// fragmented MP4, the muxer made later by the sample processor; the sample processor; the
// capture engine), starts capture, follows the device layer's transport state and
// position, asks the device layer to play "mirror://VovEduvir" on the TV and runs a
// one-second watchdog that turns the TV's silence into error codes 101 to 104. A stop asks
// the TV to stop; stream generation ends when the TV reports Stopped (4 s later for the
// TVs that need the stream a little longer) or 6 s after the request at the latest.
//
// The engine is the device layer's delegate: the HTTP server's stream responses pull the
// transport stream (readDataOfLength) or CMAF fragments (readCMAFFragmentsOfMaxLength)
// from it on their own threads. Everything else runs on the main loop.
//
// Every delayed step of a stop carries the session it was armed for and does nothing once
// a newer session has started.
class MirroringEngine final : public KorvaneTVDelegate,
                              public StreamSource,
                              public MirroringSessionControl,
                              public SampleProcessorSession,
                              public CurrentDeviceAliasSource {
public:
    using Device = std::shared_ptr<KRVNPlayerPresentation>;
    using Duration = std::chrono::nanoseconds;

    static constexpr const char* kMirrorURL = "mirror://VovEduvir";
    static constexpr const char* kMirrorURLWithoutHWEncoder = "mirror://VovEduvir?noHWEncoder=true";
    static constexpr const char* kErrorNotification = KRVNNotificationNames::kMirroringEngineErrorNotification;
    static constexpr const char* kSdkErrorNotification = KRVNNotificationNames::kSdkErrorNotification;
    static constexpr const char* kLGNoDataRestartNotification = KRVNNotificationNames::kKRVNLGTVNoDataRestartMirroring;

    // Error codes carried under "ErrorCode".
    static constexpr int kErrorTrackPositionTimeout = 101;
    static constexpr int kErrorDataRequestsStopped = 102;
    static constexpr int kErrorNoDataRequest = 103;
    static constexpr int kErrorNoPlayback = 104;
    static constexpr int kErrorPlaybackFailed = 105;
    static constexpr int kErrorScreenCapture = 106;
    static constexpr int kErrorAudioCapture = 107;

    // Timing of the stop and of the watchdog.
    static constexpr Duration kStopFallbackDelay = std::chrono::seconds(6);
    static constexpr Duration kDelayedStopDelay = std::chrono::seconds(4);
    static constexpr Duration kActivityCheckInterval = std::chrono::seconds(1);
    static constexpr double kRequestSilenceLimitSec = 30.0;
    static constexpr double kFirstRequestLimitSec = 40.0;
    // The TV's first play is given its family's limit (KRVNReceiverFamily::firstPlayLimitSec).
    static constexpr uint64_t kMinimumTrackPositionUpdates = 5;
    static constexpr uint64_t kBacklogWarningBytes = 10'000'000;
    // A pull that no stream data can serve (no session's transport stream, or another
    // reader's pull holds the packer) gets ten null packets after a pause of 100 ms: as
    // much filler as the stream's own padding gives (the packer's while an acceleration
    // holds its clock), enough to keep a TV's read alive, never a flood.
    static constexpr uint64_t kNullFillerBytes = 1'880;
    static constexpr Duration kNullFillerInterval = std::chrono::milliseconds(100);

    // What the engine works with. Empty functions mean the application's own objects.
    struct Environment {
        KorvaneTVDeviceLayer* deviceLayer = nullptr;
        // The device manager; DMRManager::sharedInstance() when empty.
        std::function<DMRManager*()> deviceManager;
        // The session objects.
        std::function<std::shared_ptr<CaptureEngine>(CaptureEngineSession&)> makeCaptureEngine;
        std::function<std::shared_ptr<SampleProcessor>(MirroringEngine&)> makeSampleProcessor;
        std::function<std::shared_ptr<MPEG2TSDataProvider>(MirroringEngine&)> makeTSDataProvider;
        // Whether the transport stream carries sound (captured, or generated silence).
        std::function<bool()> streamCarriesAudio;
        // The facts behind the stream height (CaptureEngine's answers when empty).
        std::function<uint32_t(uint32_t displayID)> maxCaptureResolutionForDisplay;
        std::function<bool()> isHardwareSuitableFor1080pStream;
        // Where the engine's notifications go; the default centre when null.
        platform::NotificationCenter* notificationCenter = nullptr;
    };

    // The process's engine, made on first use from the environment set before (a wiring
    // fault, std::logic_error, without a device layer).
    static MirroringEngine& sharedInstance();
    static void setEnvironment(Environment environment);

    explicit MirroringEngine(Environment environment);
    ~MirroringEngine() override;
    MirroringEngine(const MirroringEngine&) = delete;
    MirroringEngine& operator=(const MirroringEngine&) = delete;

    // --- The session (main loop) ---
    void startMirroring();
    void stopMirroringWithCompletionBlock(std::function<void()> completionBlock) override;
    void stopMirroring();
    void stopStreamGeneration();
    void stopStreamGenerationWithPossibleDelay();
    void restartMirroringOrStartIfIdle(bool startIfIdle);
    void restartMirroringDueToNodata(const platform::Notification& notification);
    void prepareForMirroring();
    void defineTargetStreamResolution() override;

    MirroringEngineState currentState() const override;
    // Whether the state is Idle (always answered); logs the sanity warnings when it is.
    std::optional<bool> isIdle() override;
    bool isStartingMirroring();
    bool isMirroring();
    static std::string transportStateString(KRVNDeviceTransportState state);

    // --- The watchdog (main loop) ---
    void runActivityCheckTimer();
    void stopActivityCheckTimer();
    void checkActivityState();
    void stopMirroringWithError(int errorCode);
    // The session's display stream ended by itself: the screen capture error is posted at
    // once and the session stops. Nothing when that capture engine is no longer the session's.
    void screenCaptureEnded(const CaptureEngine* captureEngine);
    bool hasActivityCheckTimer() const { return activityCheckTimer_.load() != 0; }

    // --- Observation of the device layer ---
    void enableKVO();
    void disableKVO();
    bool isDisabledKVO() const { return isDisabledKVO_; }

    // --- Observable keys ---
    platform::Observable<MirroringEngineState>& currentStateObservable() { return currentState_; }
    platform::Observable<double>& mirroringDurationObservable() { return mirroringDuration_; }
    platform::Observable<uint32_t>& capturedDisplayIDObservable() { return capturedDisplayID_; }
    platform::Observable<int64_t>& capturedWindowNumberObservable() { return capturedWindowNumber_; }
    platform::Observable<std::shared_ptr<SampleProcessor>>& sampleProcessorObservable() { return sampleProcessor_; }
    platform::Observable<std::shared_ptr<MPEG2TSDataProvider>>& tsDataProviderObservable() { return tsDataProvider_; }
    platform::Observable<std::shared_ptr<CaptureEngine>>& captureEngineObservable() { return captureEngine_; }

    // --- Fields (thread-safe reads) ---
    double mirroringDuration() const override { return mirroringDuration_.get(); }
    uint32_t capturedDisplayID() const override { return capturedDisplayID_.get(); }
    void setCapturedDisplayID(uint32_t displayID) { capturedDisplayID_.set(displayID); }
    int64_t capturedWindowNumber() const override { return capturedWindowNumber_.get(); }
    void setCapturedWindowNumber(int64_t windowNumber) { capturedWindowNumber_.set(windowNumber); }
    std::shared_ptr<SampleProcessor> sampleProcessor() const { return sampleProcessor_.get(); }
    std::shared_ptr<MPEG2TSDataProvider> tsDataProvider() const { return tsDataProvider_.get(); }
    std::shared_ptr<CaptureEngine> captureEngine() const { return captureEngine_.get(); }
    std::shared_ptr<FFmpegMuxer> ffmpegMuxer() const override;
    void setFfmpegMuxer(std::shared_ptr<FFmpegMuxer> muxer) override;
    uint64_t trackPositionUpdatesCount() const { return trackPositionUpdatesCount_.load(); }
    bool didTVStartPlaying() const { return didTVStartPlaying_.load(); }
    // Host-clock nanoseconds; 0 for none.
    uint64_t startMirroringClickTime() const { return startMirroringClickTime_.load(); }
    uint64_t lastTrackPositionUpdateTime() const { return lastTrackPositionUpdateTime_.load(); }
    uint64_t lastTvDataRequestTime() const { return lastTvDataRequestTime_.load(); }
    bool hasStopBlock() const { return hasStopBlock_.load(); }
    // Counts the sessions started; the delayed steps of a stop belong to one of them.
    uint64_t sessionNumber() const { return sessionNumber_.load(); }

    // The device manager's current TV and its alias ("SamsungTV" when there is none).
    Device currentDevice() const override;
    std::string currentDeviceAlias() const override;
    bool isCurrentDeviceCMAF() const override;
    // The TV of the running session (main thread): the one it was started on, as the device
    // manager holds it now; null when no session runs. Stops go there, whatever else was
    // made current meanwhile.
    Device sessionDevice() const;
    DMRManager* deviceManager() const;
    KorvaneTVDeviceLayer& deviceLayer() const { return *environment_.deviceLayer; }
    // The engine as the capture engine and the pipeline's components see it.
    CaptureEngineSession& captureEngineSession() { return captureSession_; }
    const MirroringPipeline& pipeline() const { return pipeline_; }

    // --- SampleProcessorSession: what the sample processor asks of the session ---
    void setPlaybackAccelerationMarginSec(double seconds) override;
    void setPlaybackURL(const std::string& url) override;
    std::shared_ptr<H264EncoderContext> encoderContext() override { return encoderContext_; }
    bool hasCaptureEngine() const override { return captureEngine() != nullptr; }
    bool requestDisplayPicture() override;
    std::shared_ptr<PixelBuffer> currentWindowScreenshotInYUV(bool convertToYUV) override;
    std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() const override;
    bool hasFfmpegMuxer() const override { return ffmpegMuxer() != nullptr; }

    // --- KorvaneTVDelegate: stream data requests (any thread) ---
    bool readDataOfLength(uint64_t length, TSDataBlock completionBlock) override;
    // CMAF reads: each reader (named by the caller's id; 0 without one) gets the
    // initialisation segment first, then the session's fragments from a key frame on. The
    // block runs exactly once: with the reader's next fragment, at once or later from the
    // muxer's queue, or with an empty fragment when none came (no session, the session
    // ended, the wait ran out, or the same reader read again meanwhile: a reader's newest
    // read replaces the one that waits).
    bool readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFFragmentBlock completionBlock) override;
    bool readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFFragmentBlock completionBlock,
                                      uint64_t readerID) override;
    // The answer to one CMAF read as the engine gives it, from the muxer that `sessionMuxer`
    // gives (waited for, looking every millisecond, at most `muxerWaitLimit` and not once
    // `sessionEnded` answers true). The server's tests serve their own muxer through it.
    static void answerCMAFRead(uint64_t maxLength, CMAFFragmentBlock completionBlock, uint64_t readerID,
                               const std::function<std::shared_ptr<FFmpegMuxer>()>& sessionMuxer,
                               const std::function<bool()>& sessionEnded, std::chrono::nanoseconds muxerWaitLimit);
    std::optional<Bytes> readDataSegmentOfDuration(double* duration) override;
    bool resetStream() override;
    bool requestKeyFrame() override;
    // The TV is to play a stream of its own from its start (its first play, a replay, the
    // playback taken over at its new address after a move): its next data request begins
    // its playback, whose positions count from there, as a first play's count from the
    // stream's start. Its reports before that request are ignored, and the watch of its
    // position updates counts the new playback's only. Main thread.
    bool playbackStartsAfresh() override;
    // Push-style copy of live data into the caller's memory; the bytes written.
    uint32_t deliverTSDataTo(uint8_t* destination, uint32_t bytes, uint64_t* startPTS);
    using StreamSource::deliverTSDataTo;

    // --- KorvaneTVDelegate: the device layer's other calls ---
    bool korvanetvStatusChanged(int status) override;
    bool playbackFailedWithError(int error) override;
    std::optional<bool> showSDKAlertForType(int type) override;
    bool respondsToAlertFromSDK() const override { return true; }
    void alertFromSDK(const std::string& title, const std::optional<std::string>& message, int errorType) override;
    bool rokuDeviceDidBecomeActive(const std::shared_ptr<KRVNPlayerPresentation>& device) override;
    bool HLSInitialClear() override { return true; }

    // --- StreamSource ---
    // The transport stream leaves through readDataOfLength: nothing here.
    std::vector<uint8_t> nextTsPackets(size_t count) override;

private:
    // The engine as the capture engine sees it.
    class CaptureSession final : public CaptureEngineSession {
    public:
        explicit CaptureSession(MirroringEngine& engine) : engine_(engine) {}
        uint32_t capturedDisplayID() const override { return engine_.capturedDisplayID(); }
        int64_t capturedWindowNumber() const override { return engine_.capturedWindowNumber(); }
        void setCapturedWindowNumber(int64_t windowNumber) override { engine_.setCapturedWindowNumber(windowNumber); }
        std::shared_ptr<CaptureEngineDelegate> sampleProcessor() const override;
        void stopMirroringWithCompletionBlock(std::function<void()> completionBlock) override
        {
            engine_.stopMirroringWithCompletionBlock(std::move(completionBlock));
        }
        void screenCaptureEnded(const CaptureEngine* captureEngine) override
        {
            engine_.screenCaptureEnded(captureEngine);
        }

    private:
        MirroringEngine& engine_;
    };

    // The engine as the pipeline's components find each other through it.
    class Pipeline final : public MirroringPipeline {
    public:
        explicit Pipeline(const MirroringEngine& engine) : engine_(engine) {}
        std::shared_ptr<MPEG2TSDataProvider> tsDataProvider() const override { return engine_.tsDataProvider(); }
        std::shared_ptr<AudioDataChunkReceiver> ffmpegMuxer() const override;
        std::shared_ptr<PlaybackTimeSource> sampleProcessor() const override;

    private:
        const MirroringEngine& engine_;
    };

    // The engine as the H.264 encoders see it.
    class EncoderContext final : public H264EncoderContext {
    public:
        explicit EncoderContext(MirroringEngine& engine) : engine_(engine) {}
        bool hasSampleProcessor() const override { return engine_.sampleProcessor() != nullptr; }
        uint64_t startPlaybackTime() const override;
        uint64_t playbackAccelerationAccumulatedTime() const override;
        std::string currentDeviceAlias() const override { return engine_.currentDeviceAlias(); }
        bool isCurrentDeviceCMAF() const override { return engine_.isCurrentDeviceCMAF(); }
        bool isTransportStatePlaying() const override;
        std::shared_ptr<TSVideoFrameSink> tsVideoFrameSink() override;
        std::shared_ptr<CMAFVideoFrameSink> ffmpegMuxer() override;

    private:
        MirroringEngine& engine_;
    };

    void changeCurrentStateTo(MirroringEngineState state);
    uint64_t now() const;
    static double secondsBetween(uint64_t earlier, uint64_t later);
    void postErrorNotification(int errorCode);
    // Runs the stop of stream generation later, unless another session has begun by then.
    void postSessionStep(Duration delay, uint64_t session, std::function<void()> step);
    // Switches the sample processor's frame delivery on (the TV has asked for data).
    static void switchDeliveryOn(SampleProcessor& processor);
    void noteDataRequest(const char* firstRequestFormat, uint64_t amount);

    void observeTransportState(KRVNDeviceTransportState state);
    void observeTrackPosition(double position);
    void observeQualityTier(int32_t tier);

    Environment environment_;
    CaptureSession captureSession_{*this};
    Pipeline pipeline_{*this};
    // Handed to the encoders; never owns the engine.
    std::shared_ptr<EncoderContext> encoderContext_;
    std::shared_ptr<void> notificationObject_;

    // Guards currentState_; recursive, as observers run under it and may read the state.
    mutable std::recursive_mutex stateLock_;
    platform::Observable<MirroringEngineState> currentState_{MirroringEngineStateIdle};

    // Main loop only.
    std::function<void()> stopDLNAPlaybackCompletionBlock_;
    bool isDisabledKVO_ = true;
    platform::Observable<KRVNDeviceTransportState>::Subscription transportStateSubscription_;
    std::vector<platform::Observable<int32_t>::Subscription> intSubscriptions_;
    std::vector<platform::Observable<double>::Subscription> doubleSubscriptions_;
    platform::NotificationCenter::Registration lgNoDataRegistration_;
    // The TV the running session was started on (main thread).
    Device sessionDevice_;

    // Read from the server's threads.
    std::atomic<platform::MainLoop::TimerId> activityCheckTimer_{0};
    std::atomic<bool> hasStopBlock_{false};
    std::atomic<uint64_t> sessionNumber_{0};
    std::atomic<uint64_t> startMirroringClickTime_{0};
    std::atomic<uint64_t> trackPositionUpdatesCount_{0};
    std::atomic<bool> didTVStartPlaying_{false};
    std::atomic<uint64_t> lastTrackPositionUpdateTime_{0};
    std::atomic<uint64_t> lastTvDataRequestTime_{0};
    // The TV starts a stream of its own: its next data request begins its playback.
    std::atomic<bool> freshPlaybackPending_{false};

    platform::Observable<double> mirroringDuration_{0.0};
    platform::Observable<uint32_t> capturedDisplayID_{0};
    platform::Observable<int64_t> capturedWindowNumber_{-1};
    platform::Observable<std::shared_ptr<SampleProcessor>> sampleProcessor_;
    platform::Observable<std::shared_ptr<MPEG2TSDataProvider>> tsDataProvider_;
    platform::Observable<std::shared_ptr<CaptureEngine>> captureEngine_;
    mutable std::mutex muxerMutex_;
    std::shared_ptr<FFmpegMuxer> ffmpegMuxer_;
};
