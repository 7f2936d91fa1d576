/*
 * Drives one screen-mirroring session at a time: it builds the capture engine, sample processor
 * and TS provider, asks the device layer to play the mirror URL, and hands the generated stream to
 * the TV's read calls. Device-layer reports and those reads leave time stamps and counters, which
 * a repeating check compares with its limits to end a stalled session. A stop asks the TV to stop,
 * then takes the pipeline down at once or after a delay, and the state returns to Idle. The
 * environment must be set before the shared instance is first used.
 */
#include "engine/MirroringEngine.h"
#include "KRVNCommon/KRVNSettingsKeys.h"
#include "platform/ThreadName.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNModel/KRVNReceiverFamily.h"
#include "engine/AudioDriverManager.h"
#include "engine/CMAFFragmentRecord.h"
#include "engine/CaptureEngine.h"
#include "engine/DMRManager.h"
#include "engine/FFmpegMuxer.h"
#include "engine/MPEG2TSDataProvider.h"
#include "engine/SampleProcessor.h"
#include "engine/TSFrameQueueSink.h"
#include "platform/Clock.h"
#include "platform/ConsoleEcho.h"
#include "platform/FreedMemory.h"
#include "platform/ThreadPriority.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

// A function-local static is built on first use, so the mutex exists even when setEnvironment() is
// called while other static objects are still being initialised.
std::mutex& pendingEnvironmentMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Carries the environment from setEnvironment() to sharedInstance(). Both hold
// pendingEnvironmentMutex() while they use the returned reference, and new callers must do the
// same.
std::optional<MirroringEngine::Environment>& pendingEnvironment()
{
    static std::optional<MirroringEngine::Environment> environment;
    return environment;
}

std::string nameOf(const MirroringEngine::Device& device)
{
    // A device without a friendly name gives an empty string and no device gives "(none)", so the
    // two can be told apart in the log.
    return device ? device->friendlyName().value_or("") : std::string("(none)");
}

const char* stateName(MirroringEngineState state)
{
    switch (state) {
    case MirroringEngineStateIdle:
        return "Idle";
    case MirroringEngineStateStarting:
        return "Starting";
    case MirroringEngineStateMirroring:
        return "Mirroring";
    case MirroringEngineStateStopping:
        return "Stopping";
    }
    // Reached for a number outside the enumerators. The switch has no default case, so a compiler
    // can warn when a new state is added without a name.
    return "Unknown";
}

const char* onMainText()
{
    // The leading space belongs to the text: "on{} thread" becomes "on the main thread" or plain
    // "on thread".
    return platform::MainLoop::onMainThread() ? " the main" : "";
}

} // namespace

// ---------------------------------------------------------------------------------------
// Creation

void MirroringEngine::setEnvironment(Environment environment)
{
    std::lock_guard lock(pendingEnvironmentMutex());
    // The engine copies this value when it is created, so a call after that changes the stored
    // copy and not the running engine.
    pendingEnvironment() = std::move(environment);
}

MirroringEngine& MirroringEngine::sharedInstance()
{
    // The language runs this initialiser once, even with several threads calling. If it throws,
    // the static stays uninitialised and the next call tries again. The engine is held by a plain
    // pointer and not deleted here, so no destructor runs at process exit, when other statics may
    // already be gone.
    static MirroringEngine* instance = [] {
        std::lock_guard lock(pendingEnvironmentMutex());
        if (!pendingEnvironment() || !pendingEnvironment()->deviceLayer) {
            throw std::logic_error("MirroringEngine::sharedInstance() before setEnvironment() with a device layer");
        }
        return new MirroringEngine(*pendingEnvironment());
    }();
    return *instance;
}

MirroringEngine::MirroringEngine(Environment environment) : environment_(std::move(environment))
{
    // The device layer is the one dependency without a default; the factories and queries below
    // are filled in when left empty.
    if (!environment_.deviceLayer) {
        throw std::logic_error("MirroringEngine needs a device layer");
    }
    // What is left empty is the application's own. The device manager and the sound
    // manager are looked up when asked: the device manager is made after the engine.
    if (!environment_.deviceManager) {
        environment_.deviceManager = [] { return &DMRManager::sharedInstance(); };
    }
    if (!environment_.makeCaptureEngine) {
        environment_.makeCaptureEngine = [](CaptureEngineSession& session) {
            return std::make_shared<CaptureEngine>(session);
        };
    }
    if (!environment_.makeSampleProcessor) {
        environment_.makeSampleProcessor = [](MirroringEngine& engine) {
            return SampleProcessor::create(engine, engine.pipeline_);
        };
    }
    if (!environment_.streamCarriesAudio) {
        environment_.streamCarriesAudio = [] {
            AudioDriverManager& audio = AudioDriverManager::sharedInstance();
            return audio.isSystemAudioEnabled() || audio.isGeneratingSilentAudioStream();
        };
    }
    if (!environment_.makeTSDataProvider) {
        environment_.makeTSDataProvider = [](MirroringEngine& engine) {
            // The question goes through the engine's environment, so a replaced streamCarriesAudio
            // is honoured by this default factory too. It is asked when the provider is made, once
            // for each provider.
            return std::make_shared<MPEG2TSDataProvider>(engine.environment_.streamCarriesAudio(), &engine);
        };
    }
    if (!environment_.maxCaptureResolutionForDisplay) {
        environment_.maxCaptureResolutionForDisplay = &CaptureEngine::maxCaptureResolutionForDisplay;
    }
    if (!environment_.isHardwareSuitableFor1080pStream) {
        environment_.isHardwareSuitableFor1080pStream = &CaptureEngine::isHardwareSuitableFor1080pStream;
    }
    if (!environment_.notificationCenter) {
        environment_.notificationCenter = &platform::NotificationCenter::defaultCenter();
    }
    // The empty deleter makes this a non-owning handle: notifications can carry the engine as
    // their object, and dropping the last copy does not delete it.
    notificationObject_ = std::shared_ptr<void>(static_cast<void*>(this), [](void*) {});
    encoderContext_ = std::make_shared<EncoderContext>(*this);
    platform::NotificationCenter& center = *environment_.notificationCenter;
    // Registered last, when the environment and the members its handler relies on are in place.
    // Delivery on the main loop keeps the restart off the poster's thread.
    lgNoDataRegistration_ = center.addObserver(
        kLGNoDataRestartNotification, [this](const platform::Notification& n) { restartMirroringDueToNodata(n); },
        platform::NotificationCenter::Delivery::MainLoop);
}

MirroringEngine::~MirroringEngine()
{
    // The handler captures this engine, so it is withdrawn before anything else is taken apart.
    lgNoDataRegistration_.reset();
    // Dropped before stopStreamGeneration() runs. Otherwise that method would post a step for the
    // block to the main loop, and the step would use the engine after its destruction.
    stopDLNAPlaybackCompletionBlock_ = nullptr;
    hasStopBlock_ = false;
    disableKVO();
    if (activityCheckTimer_.load() != 0) {
        stopActivityCheckTimer();
    }
    if (captureEngine() || sampleProcessor() || tsDataProvider() || ffmpegMuxer()) {
        stopStreamGeneration();
    }
}

// ---------------------------------------------------------------------------------------
// Helpers

uint64_t MirroringEngine::now() const
{
    // Session time follows the main loop's clock when there is one. Stamps compared with each
    // other must all come from this method, since the host clock may count differently.
    if (auto* loop = platform::MainLoop::main()) {
        return loop->clock().nowNanos();
    }
    return platform::Clock::host().nowNanos();
}

double MirroringEngine::secondsBetween(uint64_t earlier, uint64_t later)
{
    // Both stamps become doubles before the subtraction, because an unsigned difference would wrap
    // when another thread stamps a little later than the caller read the time. With earlier at
    // 3,000,000,000 and later at 1,000,000,000 the result is -2.0 and not a huge number.
    return (static_cast<double>(later) - static_cast<double>(earlier)) / 1e9;
}

DMRManager* MirroringEngine::deviceManager() const
{
    return environment_.deviceManager();
}

MirroringEngine::Device MirroringEngine::currentDevice() const
{
    DMRManager* manager = deviceManager();
    return manager ? manager->currentDevice() : nullptr;
}

std::string MirroringEngine::currentDeviceAlias() const
{
    DMRManager* manager = deviceManager();
    if (!manager) {
        // Without a device manager, or without an alias for the current device, the receiver is
        // treated as a Samsung TV.
        return KRVNReceiverFamily::kSamsungTV;
    }
    return manager->currentDeviceAlias().value_or(KRVNReceiverFamily::kSamsungTV);
}

MirroringEngine::Device MirroringEngine::sessionDevice() const
{
    // No session device is recorded until startMirroring() is about to ask for playback, and
    // stopStreamGeneration() clears it again.
    if (!sessionDevice_) {
        return nullptr;
    }
    // A new record of the same TV (the device manager replaces its record when the TV is
    // found again) is the one to address.
    const Device current = currentDevice();
    // When the user has switched to a different TV meanwhile, the comparison fails and the TV
    // recorded at the start is returned, so a stop still reaches the one that is playing.
    return DMRManager::isSameDevice(current, sessionDevice_) ? current : sessionDevice_;
}

bool MirroringEngine::isCurrentDeviceCMAF() const
{
    DMRManager* manager = deviceManager();
    return manager && manager->isCurrentDeviceCMAF();
}

std::shared_ptr<FFmpegMuxer> MirroringEngine::ffmpegMuxer() const
{
    // The caller gets its own shared reference, so the muxer stays alive for it even if another
    // thread replaces the field right after the lock is released.
    std::lock_guard lock(muxerMutex_);
    return ffmpegMuxer_;
}

void MirroringEngine::setFfmpegMuxer(std::shared_ptr<FFmpegMuxer> muxer)
{
    std::shared_ptr<FFmpegMuxer> previous;
    {
        std::lock_guard lock(muxerMutex_);
        previous = std::exchange(ffmpegMuxer_, std::move(muxer));
        // Setting the muxer that is already in place hands the same object back as the previous
        // one. Finishing it would end the stream in use, so the reference is dropped instead.
        if (previous == ffmpegMuxer_) {
            previous.reset();
        }
    }
    // A muxer that another takes the place of ends: its readers get what it holds, then go on
    // with the new one.
    if (previous) {
        // Called after the lock's scope has closed, so threads asking for the current muxer do not
        // wait while the old one is finished.
        previous->finilizeFile();
    }
}

std::shared_ptr<CaptureEngineDelegate> MirroringEngine::CaptureSession::sampleProcessor() const
{
    // This adapter and the ones below ask the engine on each call and keep no object of their own.
    // After a teardown they answer null, and the next session's objects are found without any new
    // wiring.
    return engine_.sampleProcessor();
}

std::shared_ptr<AudioDataChunkReceiver> MirroringEngine::Pipeline::ffmpegMuxer() const
{
    return engine_.ffmpegMuxer();
}

std::shared_ptr<PlaybackTimeSource> MirroringEngine::Pipeline::sampleProcessor() const
{
    return engine_.sampleProcessor();
}

uint64_t MirroringEngine::EncoderContext::startPlaybackTime() const
{
    const auto processor = engine_.sampleProcessor();
    // Without a processor the answer is 0, the value playbackStartsAfresh() also reads as playback
    // that has not begun.
    return processor ? processor->startPlaybackTime() : 0;
}

uint64_t MirroringEngine::EncoderContext::playbackAccelerationAccumulatedTime() const
{
    const auto processor = engine_.sampleProcessor();
    return processor ? processor->playbackAccelerationAccumulatedTime() : 0;
}

bool MirroringEngine::EncoderContext::isTransportStatePlaying() const
{
    return engine_.deviceLayer().transportState().get() == KRVNDeviceTransportStatePlaying;
}

std::shared_ptr<TSVideoFrameSink> MirroringEngine::EncoderContext::tsVideoFrameSink()
{
    auto provider = engine_.tsDataProvider();
    // A CMAF session ends here with null, because prepareForMirroring() makes no TS provider for
    // it.
    if (!provider || !provider->mpeg2tsEncoder()) {
        return nullptr;
    }
    return std::make_shared<TSFrameQueueSink>(std::move(provider));
}

std::shared_ptr<CMAFVideoFrameSink> MirroringEngine::EncoderContext::ffmpegMuxer()
{
    return engine_.ffmpegMuxer();
}

void MirroringEngine::setPlaybackAccelerationMarginSec(double seconds)
{
    // Addresses the current device and not the session's. Without a current device the value is
    // dropped.
    if (const Device device = currentDevice()) {
        device->setPlaybackAccelerationMarginSec(seconds);
    }
}

void MirroringEngine::setPlaybackURL(const std::string& url)
{
    if (const Device device = currentDevice()) {
        device->setPlaybackURL(url);
    }
}

std::shared_ptr<PixelBuffer> MirroringEngine::currentWindowScreenshotInYUV(bool convertToYUV)
{
    const auto capture = captureEngine();
    return capture ? capture->currentWindowScreenshotInYUV(convertToYUV) : nullptr;
}

bool MirroringEngine::requestDisplayPicture()
{
    const auto capture = captureEngine();
    return capture && capture->requestDisplayPicture();
}

std::shared_ptr<MPEG2TSEncoder> MirroringEngine::mpeg2tsEncoder() const
{
    const auto provider = tsDataProvider();
    return provider ? provider->mpeg2tsEncoder() : nullptr;
}

void MirroringEngine::postErrorNotification(int errorCode)
{
    platform::NotificationCenter& center = *environment_.notificationCenter;
    center.post(platform::Notification{kErrorNotification, notificationObject_, {{"ErrorCode", errorCode}}});
}

void MirroringEngine::postSessionStep(Duration delay, uint64_t session, std::function<void()> step)
{
    auto* loop = platform::MainLoop::main();
    // Without a main loop the step is dropped and not run on the spot, so a caller cannot count on
    // it happening.
    if (!loop) {
        KRVNLog(this, "ERROR: No main loop for a delayed step of session {}", session);
        return;
    }
    loop->postAfter(delay, [this, session, step = std::move(step)] {
        // The number is compared when the step comes due, not when it is posted. If a stop is
        // posted for session 4 and the user starts session 5 before the delay ends, 5 differs from
        // 4 and the old stop leaves the new session alone.
        const uint64_t current = sessionNumber_.load();
        if (current != session) {
            KRVNLog(this, "A delayed stop of session {} is dropped: session {} has started since", session, current);
            return;
        }
        step();
    });
}

// ---------------------------------------------------------------------------------------
// State

void MirroringEngine::changeCurrentStateTo(MirroringEngineState state)
{
    // One lock covers reading the old state and writing the new one, so the pair in the log
    // belongs to a single transition. Setting the state it already has logs nothing.
    std::lock_guard lock(stateLock_);
    const MirroringEngineState old = currentState_.get();
    if (currentState_.setIfChanged(state)) {
        KRVNLog(this, "The engine's state has changed from {} to {}", stateName(old), stateName(state));
    }
}

MirroringEngineState MirroringEngine::currentState() const
{
    std::lock_guard lock(stateLock_);
    return currentState_.get();
}

std::optional<bool> MirroringEngine::isIdle()
{
    const bool idle = currentState() == MirroringEngineStateIdle;
    if (idle) {
        if (hasActivityCheckTimer()) {
            KRVNLog(this, "WARNING: activityCheckTimer is defined when idle!");
        }
        // This warning can also appear for a moment after a normal stop: stopStreamGeneration()
        // sets Idle at once but takes the block out on a later turn of the main loop.
        if (hasStopBlock()) {
            KRVNLog(this, "WARNING: stopDLNAPlaybackCompletionBlock is defined when idle!");
        }
    }
    return idle;
}

bool MirroringEngine::isStartingMirroring()
{
    const bool starting = currentState() == MirroringEngineStateStarting;
    // The timer is installed on a later turn of the main loop, so a call made right after
    // startMirroring() can log this although the start is going well.
    if (starting && !hasActivityCheckTimer()) {
        KRVNLog(this, "WARNING: activityCheckTimer is not defined when starting mirroring!");
    }
    return starting;
}

bool MirroringEngine::isMirroring()
{
    const bool mirroring = currentState() == MirroringEngineStateMirroring;
    if (mirroring) {
        if (!hasActivityCheckTimer()) {
            KRVNLog(this, "WARNING: activityCheckTimer is not defined when mirroring!");
        }
        // The checks in this block just write to the log; the answer depends on the engine's state
        // alone.
        if (environment_.deviceLayer->transportState().get() != KRVNDeviceTransportStatePlaying) {
            KRVNLog(this, "WARNING: The SDK state is not Playing when mirroring!");
        }
        if (lastTvDataRequestTime_.load() == 0) {
            KRVNLog(this, "WARNING: The TV never requested stream data when mirroring!");
        }
    }
    return mirroring;
}

std::string MirroringEngine::transportStateString(KRVNDeviceTransportState state)
{
    return KRVNDeviceTransportStateName(state);
}

// ---------------------------------------------------------------------------------------
// Start

void MirroringEngine::startMirroring()
{
    KRVNLog(this, "{} called on{} thread {}", "-[MirroringEngine startMirroring]", onMainText(), platform::ThreadName::current());
    changeCurrentStateTo(MirroringEngineStateStarting);

    const Device device = currentDevice();
    if (device) {
        device->setPlaybackURL("");
    }
    if (!device) {
        KRVNLog(this, "ERROR: Cannot start mirroring - no target device is defined");
        // Nothing was started: the engine is idle again and a later start can go ahead.
        changeCurrentStateTo(MirroringEngineStateIdle);
        return;
    }
    KRVNLog(this, "Start mirroring at {}", nameOf(device));

    // fetch_add() returns the old number, so 4 in the counter makes this session 5. From here on
    // postSessionStep() refuses steps still waiting from earlier sessions.
    const uint64_t session = sessionNumber_.fetch_add(1) + 1;
    startMirroringClickTime_ = now();
    // Zero means "not yet" for these stamps, and checkActivityState() skips a silence test while
    // its stamp is zero. Values left from the last session would look like a long silence at the
    // first tick.
    lastTrackPositionUpdateTime_ = 0;
    trackPositionUpdatesCount_ = 0;
    didTVStartPlaying_ = false;
    lastTvDataRequestTime_ = 0;
    // A restart has already moved its block out of this field before it calls here, so clearing
    // the field does not touch the block that is running.
    stopDLNAPlaybackCompletionBlock_ = nullptr;
    hasStopBlock_ = false;
    mirroringDuration_.set(0.0);
    KRVNLogLandmark(this, "Session {} starts", session);

    prepareForMirroring();

    const std::shared_ptr<CaptureEngine> capture = captureEngine();
    // A missing capture engine is reported as a failed screen capture.
    const CaptureEngine::StartResult captureResult =
        capture ? capture->startCapture() : CaptureEngine::StartResult::DisplayCaptureFailed;
    if (captureResult != CaptureEngine::StartResult::Started) {
        const bool screen = captureResult == CaptureEngine::StartResult::DisplayCaptureFailed;
        KRVNLog(this, "WARNING: Cannot start mirroring - {}", screen ? "Screen capture failed" : "Audio capture failed");
        postErrorNotification(screen ? kErrorScreenCapture : kErrorAudioCapture);
        // The TV has not been asked to play yet, so there is nothing to stop on it: taking down
        // the pipeline is enough, and that also brings the state back to Idle.
        stopStreamGeneration();
        return;
    }

    // The subscriptions must be in place before playMedia(), or a quick Playing report could be
    // missed and the engine would stay in Starting.
    enableKVO();

    // The processor's encoder decides the URL, so this comes after prepareForMirroring(). With no
    // processor the ordinary mirror URL is used.
    const std::shared_ptr<SampleProcessor> processor = sampleProcessor();
    const std::string url =
        processor && processor->isUsingX264Encoder() ? kMirrorURLWithoutHWEncoder : kMirrorURL;
    KRVNLog(this, "Play {} on {}", url, nameOf(device));
    // Recorded before the play call, so a stop that arrives while the call is under way already
    // knows which TV to address.
    sessionDevice_ = device;
    environment_.deviceLayer->playMedia(url, device, false);

    runActivityCheckTimer();
}

void MirroringEngine::prepareForMirroring()
{
    KRVNLog(this, "{} called on{} thread {}", "-[MirroringEngine prepareForMirroring]", onMainText(),
            platform::ThreadName::current());
    // Comes first, so the stream height in the settings is already this session's when the objects
    // below are constructed.
    defineTargetStreamResolution();
    // Parts that already exist are kept. A CMAF device reads from the muxer, so it gets no TS
    // provider.
    if (!isCurrentDeviceCMAF() && !tsDataProvider()) {
        tsDataProvider_.set(environment_.makeTSDataProvider(*this));
    }
    if (!sampleProcessor()) {
        sampleProcessor_.set(environment_.makeSampleProcessor(*this));
    }
    if (!captureEngine()) {
        captureEngine_.set(environment_.makeCaptureEngine(captureSession_));
    }
}

void MirroringEngine::defineTargetStreamResolution()
{
    uint32_t height = 1080;
    // With -1 as the window number a display is captured, and its own limit applies. A single
    // window keeps the 1080 set above.
    if (capturedWindowNumber() == -1) {
        height = environment_.maxCaptureResolutionForDisplay(capturedDisplayID());
    }
    const bool suitable = environment_.isHardwareSuitableFor1080pStream();
    // A display of 1440 lines gives 1080 on suitable hardware and 720 on other hardware. A limit
    // of 600 stays 600 on both, because heights up to 720 pass without the hardware's approval.
    const uint32_t streamHeight = (suitable || height <= 720) ? std::min<uint32_t>(height, 1080) : 720;
    KRVNLog(this, "Set the video stream resolution {}p", streamHeight);
    platform::UserDefaults::standardUserDefaults().setInteger(KRVNSettingsKeys::kVideoStreamHeight, streamHeight);
}

// ---------------------------------------------------------------------------------------
// Observation of the device layer

void MirroringEngine::enableKVO()
{
    // The observe methods return early while this flag is set, so it is cleared before the first
    // subscription can deliver a value.
    isDisabledKVO_ = false;
    KorvaneTVDeviceLayer& layer = *environment_.deviceLayer;
    // Old subscriptions go first, so a second call does not leave two handlers for the same value.
    intSubscriptions_.clear();
    doubleSubscriptions_.clear();
    transportStateSubscription_ =
        layer.transportState().subscribe([this](KRVNDeviceTransportState s) { observeTransportState(s); });
    doubleSubscriptions_.push_back(layer.trackPosition().subscribe([this](double p) { observeTrackPosition(p); }));
    intSubscriptions_.push_back(layer.deviceCount().subscribe([](int32_t) {}));
    intSubscriptions_.push_back(layer.qualityTier().subscribe([this](int32_t t) { observeQualityTier(t); }));
}

void MirroringEngine::disableKVO()
{
    // Several stop paths come through here, some twice in one stop; once the flag is set a
    // repeated call has nothing left to release.
    if (!isDisabledKVO_) {
        transportStateSubscription_.reset();
        intSubscriptions_.clear();
        doubleSubscriptions_.clear();
    }
    // The observe methods test this flag first, so an update that still arrives after the
    // subscriptions are gone is ignored.
    isDisabledKVO_ = true;
}

void MirroringEngine::observeTrackPosition(double position)
{
    if (isDisabledKVO_) {
        return;
    }
    const double duration = environment_.deviceLayer->duration().get();
    // The TV has fetched nothing of this session yet, so the position cannot belong to its stream.
    // Counting it would arm the position timeout too early.
    if (lastTvDataRequestTime_.load() == 0) {
        KRVNLog(this,
                "WARNING: Ignore a trackPosition update received before any data requests: value is {:f}, duration is "
                "{:f}",
                position, duration);
        return;
    }
    // Set by playbackStartsAfresh() and cleared by the first readDataOfLength() after it. Until
    // then a position still describes the stream the TV is leaving.
    if (freshPlaybackPending_.load()) {
        KRVNLog(this,
                "WARNING: Ignore a trackPosition update received before the TV's new stream was requested: value is "
                "{:f}, duration is {:f}",
                position, duration);
        return;
    }
    // The counter and the stamp feed the timeout test in checkActivityState(). They are kept while
    // the engine is still Starting, whereas the processor hears of positions in the Mirroring
    // state only.
    const uint64_t count = ++trackPositionUpdatesCount_;
    lastTrackPositionUpdateTime_ = now();
    if (count <= 10) {
        KRVNLog(this, "Received trackPosition update # {} with the value of {:f}. Duration is {:f}", count, position,
                duration);
    }
    if (isMirroring()) {
        if (auto processor = sampleProcessor()) {
            processor->updateCurrentTrackPosition(position);
        }
    }
}

void MirroringEngine::observeTransportState(KRVNDeviceTransportState state)
{
    if (isDisabledKVO_) {
        return;
    }
    KRVNLog(this, "Transport state has changed to {}", transportStateString(state));
    if (state == KRVNDeviceTransportStatePlaying) {
        // Stays true for the rest of the session, so a later pause on the TV does not count as
        // playback that never began.
        didTVStartPlaying_ = true;
        changeCurrentStateTo(MirroringEngineStateMirroring);
    } else if (state == KRVNDeviceTransportStateStopped) {
        // Serves both a stop made on the TV itself and the TV's answer to stopMirroring().
        stopStreamGenerationWithPossibleDelay();
    }
}

void MirroringEngine::observeQualityTier(int32_t tier)
{
    if (isDisabledKVO_) {
        return;
    }
    (void)tier;
    if (auto processor = sampleProcessor()) {
        // The value is read from the device layer again, so the processor gets the tier in force
        // now and not the one the callback was called with.
        processor->setSamsungNativeQualityTier(environment_.deviceLayer->qualityTier().get(), false);
    }
}

// ---------------------------------------------------------------------------------------
// Stop

void MirroringEngine::stopMirroringWithCompletionBlock(std::function<void()> completionBlock)
{
    // The block is stored and not run here: stopStreamGeneration() posts it to the main loop once
    // the pipeline is down. A null block clears one stored earlier.
    stopDLNAPlaybackCompletionBlock_ = std::move(completionBlock);
    hasStopBlock_ = static_cast<bool>(stopDLNAPlaybackCompletionBlock_);
    stopMirroring();
}

void MirroringEngine::stopMirroring()
{
    // The session's TV, also when another one was made current meanwhile.
    const Device current = currentDevice();
    const Device device = sessionDevice_ ? sessionDevice() : current;
    if (device != current) {
        KRVNLog(this, "The current device is {}, not the session's TV", nameOf(current));
    }
    KRVNLogLandmark(this, "Stop mirroring to {}", nameOf(device));
    // The state changes and the timer ends before the TV is told, so the activity check cannot
    // report a timeout while the TV is stopping.
    changeCurrentStateTo(MirroringEngineStateStopping);
    stopActivityCheckTimer();
    mirroringDuration_.set(0.0);

    KorvaneTVDeviceLayer& layer = *environment_.deviceLayer;
    // A TV that is stopped already gets no stop request, and with no new Stopped report to wait
    // for, the fallback below does the teardown.
    if (layer.transportState().get() != KRVNDeviceTransportStateStopped) {
        if (device) {
            layer.stopMediaOnDevice(device);
        } else {
            KRVNLog(this, "WARNING: No current device to stop; stream generation ends by the fallback");
        }
    }

    // Normally the TV's Stopped report ends the session through observeTransportState(). This step
    // covers a TV that does not answer, and finds the engine Idle when the report did its work.
    postSessionStep(kStopFallbackDelay, sessionNumber_.load(), [this] {
        if (hasActivityCheckTimer() || currentState() == MirroringEngineStateIdle) {
            return;
        }
        stopStreamGenerationWithPossibleDelay();
        if (environment_.deviceLayer->transportState().get() != KRVNDeviceTransportStateStopped) {
            KRVNLog(this, "forceStopAndExit == YES");
        }
    });
}

void MirroringEngine::stopStreamGenerationWithPossibleDelay()
{
    // Unsubscribing first keeps a second Stopped report from scheduling another teardown.
    disableKVO();
    KRVNLog(this, "stopStreamGenerationWithPossibleDelay");
    const Device session = sessionDevice();
    // The delay depends on the TV that was playing, so its alias is taken before that of a device
    // made current later.
    const std::string alias = session ? session->alias().value_or(KRVNReceiverFamily::kSamsungTV) : currentDeviceAlias();
    if (KRVNReceiverFamily::traitsOf(alias).stopsWithDelay) {
        // The pipeline keeps running during the delay, so the TV can go on reading. If a new
        // session starts before the delay ends, the step is dropped.
        postSessionStep(kDelayedStopDelay, sessionNumber_.load(), [this] { stopStreamGeneration(); });
    } else {
        stopStreamGeneration();
    }
}

void MirroringEngine::stopStreamGeneration()
{
    KRVNLogLandmark(this, "stopStreamGeneration");
    // Observation belongs to the session: an idle engine must not turn a late Playing
    // report into the Mirroring state.
    disableKVO();
    if (hasActivityCheckTimer()) {
        stopActivityCheckTimer();
    }
    startMirroringClickTime_ = 0;

    // The parts stop in the direction the data flows: capture feeds the processor, which feeds the
    // provider or the muxer. Each is stopped after its source, and a second run finds the fields
    // empty and skips them.
    if (auto capture = captureEngine()) {
        capture->stopCapture();
        captureEngine_.set(nullptr);
    }
    if (auto processor = sampleProcessor()) {
        processor->stopOperation();
        sampleProcessor_.set(nullptr);
    }
    if (auto provider = tsDataProvider()) {
        provider->stopOperation();
        tsDataProvider_.set(nullptr);
    }
    std::shared_ptr<FFmpegMuxer> muxer;
    {
        // Just the hand-over happens under the lock. The muxer is finished afterwards, so readers
        // asking for it are not held up and already get null.
        std::lock_guard lock(muxerMutex_);
        muxer = std::move(ffmpegMuxer_);
        ffmpegMuxer_.reset();
    }
    if (muxer) {
        muxer->finilizeFile();
    }
    // Nothing is generated for the session's stream any more: the device layer closes what
    // the TV read it through, and gives its store back.
    environment_.deviceLayer->mirrorStreamDidEnd();
    // What the session's threads and buffers freed goes back to the system, rather than
    // staying with the process from one session to the next.
    if (platform::FreedMemory::giveBack()) {
        KRVNLog(this, "The session's freed memory went back to the system; the program holds {:.1f} MB",
                static_cast<double>(platform::FreedMemory::residentBytes()) / (1 << 20));
    }

    platform::MainLoop* loop = platform::MainLoop::main();
    // The block must wait for a later turn. A restart's block calls startMirroring(); run here,
    // its new session device and Starting state would be overwritten by the two lines at the end
    // of this method.
    if (stopDLNAPlaybackCompletionBlock_ && loop) {
        loop->post([this] {
            // Runs on a later turn: the block stored at that moment, taken out first so that
            // it may store a new one (a restart does).
            auto block = std::move(stopDLNAPlaybackCompletionBlock_);
            stopDLNAPlaybackCompletionBlock_ = nullptr;
            hasStopBlock_ = false;
            if (block) {
                block();
            }
        });
    }
    sessionDevice_ = nullptr;
    changeCurrentStateTo(MirroringEngineStateIdle);
}

void MirroringEngine::restartMirroringOrStartIfIdle(bool startIfIdle)
{
    // An answer without a value counts as idle.
    if (!isIdle().value_or(true)) {
        KRVNLog(this, "Restart screen mirroring");
        // The new start is the completion of the stop, so it runs when the old pipeline is gone
        // and the engine is Idle.
        stopMirroringWithCompletionBlock([this] { startMirroring(); });
    } else if (startIfIdle) {
        startMirroring();
    }
}

void MirroringEngine::restartMirroringDueToNodata(const platform::Notification& notification)
{
    (void)notification;
    KRVNLog(this, "restartMirroringDueToNodata");
    // With false, a notification that arrives after the session has ended does not start a new
    // one.
    restartMirroringOrStartIfIdle(false);
}

// ---------------------------------------------------------------------------------------
// Watchdog

void MirroringEngine::runActivityCheckTimer()
{
    auto* loop = platform::MainLoop::main();
    if (!loop) {
        KRVNLog(this, "ERROR: No main loop for the activity check timer");
        return;
    }
    const uint64_t session = sessionNumber_.load();
    loop->post([this, loop, session] {
        // A session stopped before this turn keeps no timer: a tick must never run while
        // the engine stops or idles.
        const MirroringEngineState state = currentState();
        if (sessionNumber_.load() != session
            || (state != MirroringEngineStateStarting && state != MirroringEngineStateMirroring)) {
            return;
        }
        // The new timer's id replaces the old one in a single step, and the old timer is then
        // cancelled, so two calls for one session still leave one timer running.
        const platform::MainLoop::TimerId previous = activityCheckTimer_.exchange(
            loop->addRepeatingTimer(kActivityCheckInterval, [this] { checkActivityState(); }));
        if (previous != 0) {
            loop->cancelTimer(previous);
        }
        KRVNLog(this, "Activity check timer is configured");
    });
}

void MirroringEngine::stopActivityCheckTimer()
{
    // Taking the id and clearing it in one step means that of two threads stopping at once, one
    // gets the id and cancels, while the other sees 0.
    const platform::MainLoop::TimerId timer = activityCheckTimer_.exchange(0);
    if (timer != 0) {
        if (auto* loop = platform::MainLoop::main()) {
            loop->cancelTimer(timer);
        }
        KRVNLog(this, "Stop the activity check timer");
    }
}

void MirroringEngine::checkActivityState()
{
    // One reading of the time serves all tests of this tick, so their durations can be compared.
    const uint64_t t = now();
    const uint64_t start = startMirroringClickTime_.load();
    // A start stamp of 0 means no session is being timed. The duration is then 0.0, and the tests
    // based on it do not fire.
    const double duration = start != 0 ? secondsBetween(start, t) : 0.0;
    mirroringDuration_.set(duration);

    const auto provider = tsDataProvider();
    const uint64_t backlog = provider ? provider->bufferedBytes() : 0;
    // A large backlog is just logged; it does not end the session.
    if (backlog > kBacklogWarningBytes) {
        KRVNLog(this, "WARNING: {} bytes ({} MB) of TS data are generated but not consumed", backlog,
                backlog / 1'000'000);
    }

    std::optional<int> error;
    const uint64_t lastPosition = lastTrackPositionUpdateTime_.load();
    // The minimum count spares a TV that reports its position rarely or not at all: silence
    // matters only after updates have been coming in.
    if (trackPositionUpdatesCount_.load() >= kMinimumTrackPositionUpdates && lastPosition != 0
        && secondsBetween(lastPosition, t) > kRequestSilenceLimitSec) {
        KRVNLog(this, "ERROR {}: TrackPosition updates timeout after {:.2f} sec", kErrorTrackPositionTimeout,
                kRequestSilenceLimitSec);
        error = kErrorTrackPositionTimeout;
    }
    // The findings below overwrite the one above. If positions and data requests have both gone
    // silent, the session ends with kErrorDataRequestsStopped. The two request tests exclude each
    // other, as one needs a stamp and the other needs none.
    const uint64_t lastRequest = lastTvDataRequestTime_.load();
    if (lastRequest != 0 && secondsBetween(lastRequest, t) > kRequestSilenceLimitSec) {
        KRVNLog(this, "ERROR {}: New TV data requests timeout - requests stopped appearing since {:.2f} sec ago",
                kErrorDataRequestsStopped, kRequestSilenceLimitSec);
        error = kErrorDataRequestsStopped;
    }
    if (duration > kFirstRequestLimitSec && lastRequest == 0) {
        KRVNLog(this, "ERROR {}: No TV data requests timeout after {:.2f} sec", kErrorNoDataRequest,
                kFirstRequestLimitSec);
        error = kErrorNoDataRequest;
    }

    const Device device = currentDevice();
    // The time allowed for the first playback depends on the receiver's family and product;
    // without a device the general limit applies.
    const double playbackLimit = device ? KRVNReceiverFamily::firstPlayLimitSec(device->alias(), device->productCap())
                                        : KRVNReceiverFamily::kFirstPlayLimitSec;
    // Tested first, so playback that never began is reported ahead of the other findings of the
    // same tick.
    if (duration > playbackLimit && !didTVStartPlaying_.load()) {
        KRVNLog(this, "ERROR {}: Start TV playback timeout after {:.2f} sec", kErrorNoPlayback, playbackLimit);
        stopMirroringWithError(kErrorNoPlayback);
    } else if (error) {
        stopMirroringWithError(*error);
    }
}

void MirroringEngine::screenCaptureEnded(const CaptureEngine* capture)
{
    const MirroringEngineState state = currentState();
    // The pointer is compared and not followed, so a late report from a capture engine that has
    // been released or replaced is ignored.
    if (!capture || capture != captureEngine().get() ||
        (state != MirroringEngineStateStarting && state != MirroringEngineStateMirroring)) {
        return;
    }
    KRVNLog(this, "ERROR {}: The screen capture ended during the session", kErrorScreenCapture);
    postErrorNotification(kErrorScreenCapture);
    // The error has been posted already, so no completion is needed. Passing null also drops a
    // block stored earlier, such as that of a restart.
    stopMirroringWithCompletionBlock(nullptr);
}

void MirroringEngine::stopMirroringWithError(int errorCode)
{
    KRVNLogLandmark(this, "Stop mirroring with error code {}", errorCode);
    // The error is posted by the completion, after the teardown, so an observer that reacts by
    // starting again finds the engine Idle.
    stopMirroringWithCompletionBlock([this, errorCode] { postErrorNotification(errorCode); });
}

// ---------------------------------------------------------------------------------------
// Stream data requests

void MirroringEngine::switchDeliveryOn(SampleProcessor& processor)
{
    if (!processor.isDeliveringMediaData()) {
        processor.setIsDeliveringMediaData(true);
    }
}

bool MirroringEngine::readDataOfLength(uint64_t length, TSDataBlock completionBlock)
{
    if (lastTvDataRequestTime_.load() == 0) {
        KRVNLog(this, "Received the first TV data request asking for {} bytes", length);
    }
    // This stamp is what the activity check watches, so it is renewed on each read, including
    // those that end up with filler.
    lastTvDataRequestTime_ = now();
    // Without the timer no session is being watched, as after a stop, and a read that is still
    // coming in does not switch delivery on again.
    if (hasActivityCheckTimer()) {
        if (auto processor = sampleProcessor()) {
            switchDeliveryOn(*processor);
        }
    }
    // The exchange lets a single request do this work, even when two arrive at the same moment.
    if (freshPlaybackPending_.exchange(false)) {
        // The first request of the TV's new stream: its playback begins here, with a picture
        // it can start decoding at (a first play's stream starts with one anyway).
        if (const auto processor = sampleProcessor()) {
            processor->measurePlaybackFromNow();
        }
        if (const auto packer = mpeg2tsEncoder()) {
            packer->requestKeyFrame();
        }
    }

    // The server's thread that pulls the live stream waits for each frame the packer writes
    // and takes it on its way out: it asks for the priority the pacing and encoding have.
    thread_local bool raisedPriority = false;
    // One flag for each thread: a thread raises its priority on its first read and skips the call
    // afterwards.
    if (!raisedPriority) {
        raisedPriority = true;
        platform::ThreadPriority::raiseCurrentThread(platform::ThreadPriority::kMediaThreadSteps);
    }
    std::optional<TSBytes> packets;
    if (const auto provider = tsDataProvider()) {
        packets = provider->tsDataOfMaxLength(length);
    }
    // No value and an empty block are different answers: filler replaces the first, while the
    // second is passed on with a warning.
    if (!packets) {
        // Nothing for this reader now: a little filler after a pause keeps its read alive
        // without a flood of null packets (it would pull again at once).
        std::this_thread::sleep_for(kNullFillerInterval);
        packets = MPEG2TSDataProvider::nullTSPacketsOfSize(kNullFillerBytes);
    }
    if (packets->empty()) {
        KRVNLog(this, "WARNING: delivering a zero-sized TS data chunk");
    }
    const Device device = currentDevice();
    const bool sony = device && KRVNReceiverFamily::traitsOf(device->alias()).sonyFraming;
    if (completionBlock) {
        // The block runs on this thread before the method returns, with its own copy of the bytes
        // and a flag for receivers that need Sony framing.
        completionBlock(Bytes(packets->begin(), packets->end()), sony);
    }
    return true;
}

bool MirroringEngine::readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFFragmentBlock completionBlock)
{
    // Callers that do not tell their readers apart share reader number 0.
    return readCMAFFragmentsOfMaxLength(maxLength, std::move(completionBlock), 0);
}

bool MirroringEngine::readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFFragmentBlock completionBlock,
                                                   uint64_t readerID)
{
    if (lastTvDataRequestTime_.load() == 0) {
        KRVNLog(this, "Received the first TV CMAF data request asking for {} bytes", maxLength);
    }
    lastTvDataRequestTime_ = now();
    // Delivery is switched on without the timer test that readDataOfLength() makes.
    if (auto processor = sampleProcessor()) {
        switchDeliveryOn(*processor);
    }
    // The muxer appears with the session's first encoded frame; the wait ends after a
    // bounded time or when the engine is idle, and the block then gets an empty fragment.
    answerCMAFRead(
        maxLength, std::move(completionBlock), readerID, [this] { return ffmpegMuxer(); },
        [this] { return currentState() == MirroringEngineStateIdle; }, FFmpegMuxer::kMuxerWaitLimit);
    return true;
}

void MirroringEngine::answerCMAFRead(uint64_t maxLength, CMAFFragmentBlock completionBlock, uint64_t readerID,
                                     const std::function<std::shared_ptr<FFmpegMuxer>()>& sessionMuxer,
                                     const std::function<bool()>& sessionEnded, std::chrono::nanoseconds muxerWaitLimit)
{
    // The muxer and the end of the session are passed as functions, not as values, so a wait can
    // notice a muxer made after the read began, or a session that stops meanwhile.
    FFmpegMuxer::readCMAFFragmentsOfMaxLength(
        maxLength,
        [block = std::move(completionBlock)](std::optional<CMAFFragmentRecord> record) {
            if (!block) {
                return;
            }
            // A missing record and a record without data look the same to the reader: an empty
            // fragment with zeros, so the read still gets its answer.
            if (!record || !record->data) {
                block(Bytes(), 0, 0, 0, 0);
                return;
            }
            block(Bytes(record->data->begin(), record->data->end()), record->startCTS, record->duration,
                  record->sequenceNumber, record->flags);
        },
        sessionMuxer, sessionEnded, readerID, muxerWaitLimit);
}

std::optional<KorvaneTVDelegate::Bytes> MirroringEngine::readDataSegmentOfDuration(double* duration)
{
    if (auto processor = sampleProcessor()) {
        switchDeliveryOn(*processor);
    }
    // A null pointer asks for 0.0 seconds. The caller's variable is written from this value at the
    // end; without a provider it gets its own figure back, next to empty data.
    double asked = duration ? *duration : 0.0;
    if (lastTvDataRequestTime_.load() == 0) {
        KRVNLog(this, "Received the first HLS segment request asking for the duration of {:.2f} sec", asked);
    }
    lastTvDataRequestTime_ = now();
    Bytes data;
    if (const auto provider = tsDataProvider()) {
        if (auto segment = provider->tsDataSegmentOfDuration(asked)) {
            data.assign(segment->begin(), segment->end());
        }
    }
    if (duration) {
        *duration = asked;
    }
    if (data.empty() || asked <= 0) {
        KRVNLog(this, "WARNING: delivering a TS data segment of size {} and duration {:f} sec", data.size(), asked);
    }
    return data;
}

uint32_t MirroringEngine::deliverTSDataTo(uint8_t* destination, uint32_t bytes, uint64_t* startPTS)
{
    // Both readings come from the host clock and not from now(), so the console line shows real
    // waiting time even if the main loop runs on another clock.
    const uint64_t started = platform::Clock::host().nowNanos();
    if (auto processor = sampleProcessor()) {
        switchDeliveryOn(*processor);
    }
    lastTvDataRequestTime_ = now();
    uint64_t written = 0;
    if (const auto provider = tsDataProvider()) {
        written = provider->deliverTSDataTo(destination, bytes, startPTS);
    }
    // A console line, outside the program's log (never waiting for standard error).
    const double seconds = secondsBetween(started, platform::Clock::host().nowNanos());
    platform::ConsoleEcho::standardError().write(
        fmt::format("deliverDataFunc returns {} bytes after {:.2f} sec\n", written, seconds));
    return static_cast<uint32_t>(written);
}

bool MirroringEngine::resetStream()
{
    KRVNLog(this, "Got a TV GET request");
    // Answers true and leaves the pipeline as it is, so a new GET request does not interrupt the
    // running stream.
    return true;
}

bool MirroringEngine::playbackStartsAfresh()
{
    // An idle engine has no positions to forget, and a flag raised now would be left over for the
    // next session.
    if (currentState() == MirroringEngineStateIdle) {
        return true;
    }
    if (const auto processor = sampleProcessor(); processor && processor->startPlaybackTime() != 0) {
        KRVNLog(this, "The TV is to play a stream of its own: its playback is measured from its first data request");
    }
    // The old stream's positions stop during the change, and their silence must not end the
    // session. The stamp of the last data request is kept, so the limit on request silence still
    // covers the change.
    trackPositionUpdatesCount_ = 0;
    lastTrackPositionUpdateTime_ = 0;
    // Until the first request for the new stream, positions are ignored; that request then
    // restarts the playback measurement and asks for a key frame.
    freshPlaybackPending_ = true;
    return true;
}

bool MirroringEngine::requestKeyFrame()
{
    // The TS packer is asked first and the CMAF muxer second. False means neither exists, as early
    // in a CMAF session before the first encoded frame.
    if (const auto packer = mpeg2tsEncoder()) {
        KRVNLog(this, "A reader joined the running stream: the next frame will be a key frame");
        packer->requestKeyFrame();
        return true;
    }
    if (const auto muxer = ffmpegMuxer()) {
        muxer->setForceKeyFrameOnce(true);
        return true;
    }
    return false;
}

std::vector<uint8_t> MirroringEngine::nextTsPackets(size_t count)
{
    (void)count;
    // The stream leaves through the read methods above; this call answers with an empty list for
    // whatever count is asked.
    return {};
}

// ---------------------------------------------------------------------------------------
// The device layer's other calls

bool MirroringEngine::korvanetvStatusChanged(int status)
{
    KRVNLog(this, "{} - new status: {}", "-[MirroringEngine korvanetvStatusChanged:]", status);
    return true;
}

bool MirroringEngine::playbackFailedWithError(int error)
{
    KRVNLog(this, "{} - error: {}", "-[MirroringEngine playbackFailedWithError:]", error);
    // The stop is handed to the main thread, where the timer and the delayed steps run too. The
    // result reports that the error was taken, not that the session has ended.
    platform::MainLoop::runOnMain([this] { stopMirroringWithError(kErrorPlaybackFailed); });
    return true;
}

std::optional<bool> MirroringEngine::showSDKAlertForType(int type)
{
    (void)type;
    return false;
}

void MirroringEngine::alertFromSDK(const std::string& title, const std::optional<std::string>& message, int errorType)
{
    KRVNLog(this, "{} receives error of type {}: \"{}\" \"{}\"", "-[MirroringEngine alertFromSDK:message:errorType:]",
            errorType, title, message.value_or(""));
    platform::NotificationCenter& center = *environment_.notificationCenter;
    // The error type goes to the log only; observers get the fixed code 101 with the title and
    // message. A missing message becomes an empty string, so its key is present in each
    // notification.
    center.post(platform::Notification{
        kSdkErrorNotification,
        notificationObject_,
        {{"ErrorCode", 101}, {"ErrorTitle", title}, {"ErrorMessage", message.value_or("")}}});
}

bool MirroringEngine::rokuDeviceDidBecomeActive(const std::shared_ptr<KRVNPlayerPresentation>& device)
{
    const Device current = currentDevice();
    // The first uuid test matters: two devices that both lack a uuid would otherwise compare as
    // equal.
    if (current && device && current->uuid() && current->uuid() == device->uuid()) {
        KRVNLog(this, "Roku device \"{}\" became active (the player app is installed)", nameOf(current));
    }
    return true;
}
