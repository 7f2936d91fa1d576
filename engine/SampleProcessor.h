#pragma once

#include "engine/AudioSampleBuffer.h"
#include "engine/CaptureEngineDelegate.h"
#include "engine/FrameSize.h"
#include "engine/H264Encoder.h"
#include "engine/PixelBuffer.h"
#include "engine/PixelBufferPool.h"
#include "engine/PlaybackTimeSource.h"
#include "engine/SampleProcessorSession.h"
#include "engine/VideoSettings.h"
#include "engine/VideoSettingsController.h"
#include "platform/ImageViews.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class AudioManager;
class MirroringPipeline;
class MPEG2TSEncoder;

namespace platform {
class MainLoop;
}

// The hub of one mirroring session between capture and encoding. It owns the session's
// video settings with their encoder (VideoSettingsController) and the audio manager, and
//  - paces the pictures of the capture engine into a steady stream of frames on a fixed
//    grid of 1 / fps: once per frame interval, on the pacing queue
//    ("KorvaneTVVideoCaptureSerialQueue", at raised priority where allowed), the capture
//    engine is asked for a picture of the display as it is at that tick and the newest
//    picture is taken (a display that does not answer in time leaves the one before), a still
//    screen repeats its picture, a late tick skips whole slots and a stall longer than
//    200 ms is filled with repeated frames; the frames reach the encoder in capture-time
//    order on a queue of their own, at most a second behind the pacing; each tick also pumps
//    the transport-stream packer, which keeps its clock going while the encoder is late;
//  - starts that pacing only with the TV's first data request (setIsDeliveringMediaData),
//    and fixes the session's time base (startPlaybackTime) with the first delivered frame;
//  - finds solid bars around letterboxed or pillarboxed content (at most every 2 s, on
//    "KorvaneTVVideoAnalysisQueue") and then crops such pictures to 16:9;
//  - accelerates playback when the TV lags behind live (from its reported position) or,
//    for receivers that allow it, when stream data waits on the sender: a window of stream
//    time is dropped (video and sound) and the time base moves on by that much.
//
// Made by the mirroring engine with create(); the engine hands it to the capture engine
// (CaptureEngineDelegate) and to the encoders and audio manager (PlaybackTimeSource), and
// drops it after stopOperation(). Thread-safe: pictures arrive on the display stream's
// thread, ticks and deliveries run on the pacing queue, position reports and tier changes
// on the main thread.
class SampleProcessor final : public CaptureEngineDelegate,
                              public PlaybackTimeSource,
                              public std::enable_shared_from_this<SampleProcessor> {
public:
    struct Options {
        // Makes the encoders (H264Encoder::createEncoderWithVideoToolbox when empty).
        VideoSettingsController::EncoderFactory encoderFactory;
        // Whether system sound is captured (AudioDriverManager's answer when empty); without
        // it the audio manager generates silence.
        std::function<bool()> isSystemAudioEnabled;
        // Runs the pacing and the analysis on this loop instead of their own queues (unit
        // tests on virtual time). Must outlive the processor.
        platform::MainLoop* taskLoop = nullptr;
    };

    // Image orientation of an upright picture; 5 to 8 are turned by a quarter.
    static constexpr uint32_t kOrientationUp = 1;
    // Stalls longer than this are filled with repeated frames.
    static constexpr uint64_t kStallFillIntervalNanos = 200'000'000;
    // Tolerance of the frame grid.
    static constexpr uint64_t kGridToleranceNanos = 10'000'000;
    // Least time between two frame analyses.
    static constexpr uint64_t kAnalysisIntervalNanos = 2'000'000'000;
    // Frames the pacing may hand ahead of the encoder before it drops them (a second at 30 fps).
    static constexpr uint32_t kMaxPendingDeliveries = 30;
    // How long a tick waits for the display picture it asked for.
    static constexpr uint64_t kDisplayPictureWaitNanos = 20'000'000;

    // A fully prepared processor of the session: the engine picks the stream height, the
    // settings are derived from the display's raw frame size, the encoder is made and the
    // audio manager created. Nothing is delivered before setIsDeliveringMediaData(true).
    // The session and the pipeline must outlive the processor.
    static std::shared_ptr<SampleProcessor> create(SampleProcessorSession& session, const MirroringPipeline& pipeline);
    static std::shared_ptr<SampleProcessor> create(SampleProcessorSession& session, const MirroringPipeline& pipeline,
                                                   Options options);
    ~SampleProcessor() override;
    SampleProcessor(const SampleProcessor&) = delete;
    SampleProcessor& operator=(const SampleProcessor&) = delete;

    // --- Video settings and encoder ---
    VideoSettings videoSettings() const override;
    bool isUsingX264Encoder() const override;
    VideoSettingsController& videoSettingsController() { return settings_; }
    std::shared_ptr<H264Encoder> h264Encoder() const;
    void initializeH264EncoderForFrameSize(FrameSize size);
    // A tier reported by the Samsung receiver application (the engine, on the main thread).
    void setSamsungNativeQualityTier(uint32_t tier, bool forceUpdate);
    // The transport-stream packer of the session, or nullptr.
    std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() const;

    // --- Sound ---
    void createAudioManager();
    // After the user switched sound on or off: a new audio manager, started now.
    void restartAudio();
    // Captured sound, passed on only while delivering.
    void deliverAudioSample(const AudioSampleBuffer& sampleBuffer) override;
    std::shared_ptr<AudioManager> audioManager() const;
    // The audio manager's generated PCM silence (AMMODE_PCM_DIRECT; a manager in another mode
    // logs a warning): started only while delivering; stopped at any time.
    void startSilentAudioGeneration();
    void stopSilentAudioGeneration();

    // A value of a dictionary as a flag or a whole number: a bool, a number (non-zero; cut to
    // a whole number within 32 bits) or a text read as its leading number ("YES", "true" and
    // texts from "1" on are true); false and 0 for a missing key, another kind of value, or
    // a dictionary that is none.
    static bool getBoolFromDict(const nlohmann::json& dict, const std::string& withKey);
    static int32_t getIntFromDict(const nlohmann::json& dict, const std::string& withKey);

    // Ends the session's work: delivery off, encoder and audio manager stopped, the pacing
    // queue released. Waits for a tick in progress (one frame's encoding) unless called on
    // the pacing queue: call it without holding a lock that the session's methods take.
    void stopOperation();

    // --- Pictures and pacing ---
    // A new picture of the display (display stream thread); only the newest is kept.
    void updateCurrentVideoFrame(std::shared_ptr<PixelBuffer> frame, uint32_t orientation) override;
    // YES with every data request of the TV while NO: the first one starts the pacing.
    void setIsDeliveringMediaData(bool value);
    bool isDeliveringMediaData() const { return isDeliveringMediaData_.load(); }
    // One frame tick (pacing queue).
    void grabVideoFrame();
    // Plans the next tick one frame interval after captureTime (nanoseconds).
    void scheduleNextGrabVideoFrameFromCaptureTime(uint64_t captureTime);
    // One frame to the encoder (pacing queue).
    void deliverVideoFrame(const std::shared_ptr<PixelBuffer>& frame, uint64_t withCaptureTime);
    // Nanoseconds since the last picture arrived; 0 before the first.
    uint64_t timeSinceLastFrameUpdateNSec() const;
    uint64_t previousVideoFrameGenerationTime() const { return previousVideoFrameGenerationTime_.load(); }
    // Pacing statistics of the session: grid slots skipped by late ticks, and frames injected
    // into stalls.
    uint64_t skippedFrameSlots() const { return skippedFrameSlots_.load(); }
    uint64_t injectedFrames() const { return injectedFrames_.load(); }
    // Frames the encoder skipped because it was behind: a frame still waiting when a newer one
    // has joined the queue behind it is not encoded (its slot stays empty), so that the stream
    // catches up with the screen at once after an encoder stall instead of working through
    // stale pictures.
    uint64_t staleFramesSkipped() const { return staleFramesSkipped_.load(); }

    // --- Frame analysis ---
    void analyzeFrame(const PixelBuffer& frame, uint32_t orientation);
    // The ratio to crop to (16:9, or 9:16 for orientations 5 to 8); −1 when the picture
    // already has it or has the wrong orientation.
    double cropAspectRatioForFrame(const PixelBuffer& frame, uint32_t orientation) const;
    // What an analysis finds at the picture's edges: solid bars to crop away, something else
    // (keep the picture whole), or no verdict (nothing to measure; the decision before stands).
    enum class CropVerdict {
        NoVerdict,
        Keep,
        Crop,
    };
    CropVerdict shouldCropFrameTo16x9(const PixelBuffer& frame, uint32_t orientation) const;
    bool shouldCropFrameTo16x9() const { return shouldCropFrameTo16x9_.load(); }
    // Whether the rectangle is of one colour (each channel within ±30 of its mean for at
    // least 85 % of the pixels); no answer for an empty rectangle or one outside.
    std::optional<bool> isRectSolid(const platform::PixelRect& rect, const PixelBuffer& buffer) const;
    // Whether the rectangle's mean red, green and blue are all below 40; no answer as above.
    std::optional<bool> isRectDark(const platform::PixelRect& rect, const PixelBuffer& buffer) const;
    // The picture cropped to 16:9 while bars were found (a buffer of the processor's own,
    // used again once nobody holds it), else the picture itself; nullptr when no buffer can
    // be made.
    std::shared_ptr<PixelBuffer> createProcessedVideoFrameFrom(const std::shared_ptr<PixelBuffer>& frame,
                                                               uint32_t withOrientation, bool shouldRotate) const;

    // --- Time base (host-clock nanoseconds) ---
    uint64_t startPlaybackTime() const override { return startPlaybackTime_.load(); }
    uint64_t playbackAccelerationAccumulatedTime() const override
    {
        return playbackAccelerationAccumulatedTime_.load();
    }
    // Both setters also write the packer's fields of the same names (a new accumulated time
    // also lets the packer's clock, held since the acceleration began, run on from it).
    void setStartPlaybackTime(uint64_t nanos);
    void setPlaybackAccelerationAccumulatedTime(uint64_t nanos);

    // --- Playback acceleration ---
    // The TV's playback position in seconds (the engine, on the main thread).
    void updateCurrentTrackPosition(double position);
    // Decides on an acceleration for a receiver lag in nanoseconds.
    void acceleratePlaybackForDelay(uint64_t delay);
    // Starts an acceleration of that many seconds now.
    void acceleratePlaybackBy(double seconds);
    // The TV starts the stream afresh now, mid-session (a stream of its own, opened for its
    // new address after a move): the positions it reports count from the stream time of now,
    // as a first play's count from the stream's start, and the lag measured before is
    // forgotten. Before the first frame the stream's start is that place anyway.
    void measurePlaybackFromNow();
    // The stream time (nanoseconds) the TV's positions count from: 0 until it starts afresh.
    uint64_t playbackOrigin() const { return playbackOrigin_.load(); }
    // Whether a frame captured at that time falls into the acceleration in progress.
    bool isAcceleratingAtTime(uint64_t captureTime) const;
    void increaseAccelerationMarginBy(double seconds);
    int64_t currentPlaybackAccelerationMargin() const;
    uint64_t lastPlaybackDelay() const { return lastPlaybackDelay_.load(); }
    uint64_t currentPlaybackAccelerationStartTime() const override { return currentPlaybackAccelerationStartTime_.load(); }
    uint64_t currentPlaybackAccelerationEndTime() const { return currentPlaybackAccelerationEndTime_.load(); }
    uint64_t lastPlaybackAccelerationEndTime() const override { return lastPlaybackAccelerationEndTime_.load(); }

private:
    class TaskRunner;

    SampleProcessor(SampleProcessorSession& session, const MirroringPipeline& pipeline, Options options);
    void init();

    bool isAccelerationInProgress() const { return currentPlaybackAccelerationStartTime_.load() != 0; }
    // The sender-lag test of a transport-stream frame; true when it started an acceleration.
    bool accelerateForSenderLag(const MPEG2TSEncoder& packer);
    void startAcceleration(uint64_t start, uint64_t end);
    void triggerAnalysis(const std::shared_ptr<PixelBuffer>& frame, uint32_t orientation);
    // Hands a frame of the pacing to the encoding queue; followingGridTime is the grid time of
    // the slot after it (0: none, one frame interval on).
    void enqueueDelivery(const std::shared_ptr<PixelBuffer>& frame, uint64_t captureTime, uint64_t followingGridTime);
    void deliverVideoFrameOnGrid(const std::shared_ptr<PixelBuffer>& frame, uint64_t captureTime,
                                 uint64_t followingGridTime);
    uint64_t gridTime(uint64_t slot) const;

    // The steps of one frame tick (grabVideoFrame, on the pacing queue).
    struct FrameTick {
        uint64_t captureTime = 0; // the tick's slot on the grid
        uint64_t expected = 0;    // the grid time right after the previous tick; 0 for the first
        uint64_t following = 0;   // the grid time of the slot after this one
    };
    // Moves the grid on to this tick: a late tick skips whole slots (counted and logged), a
    // new frame rate starts a new grid at the previous tick.
    FrameTick placeTickOnGrid();
    // The captured window's picture of this tick to the encoder.
    void deliverWindowPicture(const FrameTick& tick);
    // The display's picture of this tick, analysed when on time and cropped when bars were
    // found, to the encoder after the frames that fill a stall before it.
    void deliverDisplayPicture(const FrameTick& tick);
    // Asks the display for a picture and waits for it a little; the newest picture there is
    // and its orientation.
    std::shared_ptr<PixelBuffer> readDisplayPicture(uint32_t& orientation);
    void fillStallBefore(const FrameTick& tick, const std::shared_ptr<PixelBuffer>& picture);
    std::shared_ptr<TaskRunner> pacingQueue() const;
    std::shared_ptr<TaskRunner> encodingQueue() const;

    SampleProcessorSession& session_;
    const MirroringPipeline& pipeline_;
    Options options_;
    VideoSettingsController settings_;

    mutable std::mutex latestVideoFrameUpdateLock_;
    std::condition_variable pictureArrived_;
    std::shared_ptr<PixelBuffer> latestVideoFrame_;
    uint32_t latestVideoFrameOrientation_ = kOrientationUp;
    uint64_t pictureSerial_ = 0; // pictures handed over so far
    std::atomic<uint64_t> previousScreenUpdateTime_{0};
    std::atomic<uint64_t> previousVideoFrameGenerationTime_{0};
    std::atomic<uint64_t> skippedFrameSlots_{0};
    std::atomic<uint64_t> injectedFrames_{0};

    std::atomic<bool> isAnalysingFrame_{false};
    std::atomic<const PixelBuffer*> lastAnalyzedFrame_{nullptr}; // identity only, never dereferenced
    std::atomic<uint64_t> previousFrameAnalysisEndTime_{0};
    std::atomic<bool> shouldCropFrameTo16x9_{false};

    std::atomic<bool> isDeliveringMediaData_{false};
    std::atomic<uint64_t> startPlaybackTime_{0};
    std::atomic<uint64_t> playbackAccelerationAccumulatedTime_{0};
    std::atomic<uint64_t> currentPlaybackAccelerationStartTime_{0};
    std::atomic<uint64_t> currentPlaybackAccelerationEndTime_{0};
    std::atomic<uint64_t> lastPlaybackAccelerationEndTime_{0};
    std::atomic<uint64_t> lastPlaybackDelay_{0};
    std::atomic<uint64_t> playbackOrigin_{0};
    // The grid slot that follows the last frame handed to the encoder.
    std::atomic<uint64_t> lastDeliveredFollowingTime_{0};
    // The frame grid (pacing queue only): times are gridOrigin_ + slot / fps, in whole
    // nanoseconds rounded up, so that they map onto whole 90 kHz ticks.
    uint64_t gridOrigin_ = 0;
    uint64_t gridSlot_ = 0;
    uint32_t gridFramesPerSecond_ = 0;
    std::mutex accelerationLock_; // serialises opening and closing the acceleration window

    mutable std::mutex queueLock_; // guards the queues and the audio manager
    // The pacing queue ("KorvaneTVVideoCaptureSerialQueue") and, behind it, the queue on which
    // frames are delivered to the encoder ("KorvaneTVVideoEncodingQueue"), so that encoding
    // never holds up the next tick.
    std::shared_ptr<TaskRunner> pacingQueue_;
    std::shared_ptr<TaskRunner> encodingQueue_;
    std::atomic<uint32_t> pendingDeliveries_{0};
    // Numbers the frames of the grid handed to the encoder; the newest one's number.
    std::atomic<uint64_t> newestGridDelivery_{0};
    std::atomic<uint64_t> staleFramesSkipped_{0};
    uint64_t staleRun_ = 0; // encoding queue only: stale frames skipped since the last one encoded
    std::shared_ptr<TaskRunner> analysisQueue_;
    std::shared_ptr<AudioManager> audioManager_;
    // The encoder whose pictures the session's muxer got last, when there was one
    // (encoding queue only; compared by identity, also after that encoder went).
    std::weak_ptr<H264Encoder> muxedEncoder_;
    bool hasMuxedEncoder_ = false;
    // Cropped and turned pictures, made anew at every tick otherwise.
    mutable PixelBufferPool croppedPictures_;
    mutable PixelBufferPool uprightPictures_;
};
