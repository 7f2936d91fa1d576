#pragma once

#include "engine/DataRateSettings.h"
#include "engine/FrameSize.h"
#include "engine/H264Encoder.h"
#include "engine/VideoSettingsSession.h"
#include "engine/VideoSettings.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// The video settings of one mirroring session and the encoder made from them: the stream
// size derived from the captured size, the rates and margins of the current TV's alias,
// the choice of the hardware encoder with the fall-back to x264, and the four adaptive
// quality tiers that follow the data waiting on the sender (and the Samsung receiver's
// own tiers). Owned by the session's sample processor.
//
// Thread-safe: the pacing queue samples and re-derives, the main thread applies Samsung
// tiers; every reader sees the settings and tiers of one moment.
class VideoSettingsController {
public:
    using EncoderFactory = std::function<std::shared_ptr<H264Encoder>(
        bool useVideoToolbox, bool hwAccelerated, const VideoSettings&, std::shared_ptr<H264EncoderContext>)>;

    struct AdaptiveSettingsTier {
        DataRateSettings dataRate;
        double playbackAccelerationMargin = 0; // seconds
        bool operator==(const AdaptiveSettingsTier&) const = default;
    };

    static constexpr uint32_t kNoTier = UINT32_MAX;
    static constexpr const char* kSoftwareEncoderURL = "mirror://VovEduvir?noHWEncoder=true";

    // The factory makes the encoders (H264Encoder::createEncoderWithVideoToolbox when empty).
    explicit VideoSettingsController(VideoSettingsSession& session, EncoderFactory encoderFactory = {});

    VideoSettings videoSettings() const;

    // --- Settings and encoder ---
    // The encoded size for a captured size: landscape, 16:9, at most 3840 × 2160 (1920 ×
    // 1080 with the software encoder), in even pixels once stored.
    FrameSize targetVideoResolutionForFrameSize(FrameSize size) const;
    void initializeVideoSettingsForFrameSize(FrameSize size);
    // Derives the settings, makes the encoder (hardware first, else the software encoder
    // at most at 1080p) and applies the first quality tier. A session whose hardware encoder
    // failed once (it could not be made, or gave up later) does not try it again: a new
    // encoder of the session (for a new size) is the software encoder.
    void initializeH264EncoderForFrameSize(FrameSize size);
    // A hardware encoder that has failed (H264Encoder::hasFailed) is stopped and replaced by
    // the software encoder, with the settings derived for it; the quality tier and the
    // acceleration margin in force stay, and the session goes on. True when it replaced one.
    bool replaceFailedHardwareEncoder();
    bool hasHardwareEncoderFailed() const;
    // The session's delivery stopped: the encoder is stopped, and no encoder is made any more
    // (a replacement or a new size racing the stop makes none).
    void stop();
    std::shared_ptr<H264Encoder> h264Encoder() const;
    void setH264Encoder(std::shared_ptr<H264Encoder> encoder);
    bool isUsingX264Encoder() const;

    // --- Acceleration margin (nanoseconds; negative: acceleration off) ---
    int64_t currentPlaybackAccelerationMargin() const;
    void setCurrentPlaybackAccelerationMargin(int64_t nanoseconds);
    void increaseAccelerationMarginBy(double seconds);

    // --- Quality tiers ---
    void updateAdaptiveSettingsTiers();
    // One sample of the transport-stream bytes waiting on the sender, per frame.
    void adaptStreamSettingsForTSBufferSize(uint64_t bytes);
    void placeBufferSizeSample(uint64_t bytes);
    int64_t averagebufferSampleSize() const;
    void resetStatistics();
    void updateStreamSettingsForTier(uint32_t tier, bool forceUpdate);
    // A tier (1 to 4) reported by the Samsung receiver application.
    void setSamsungNativeQualityTier(uint32_t tier, bool forceUpdate);

    std::array<AdaptiveSettingsTier, 4> adaptiveSettingsTiers() const;
    uint32_t currentAdaptiveSettingsTier() const;
    int32_t currentAdaptiveSettingsTierSamsungTizen() const;
    int32_t adaptiveSettingsTierChangeIndication() const;

private:
    // The software fallback: settings derived anew for the software encoder's size (at most
    // 1080p), 3 s more acceleration margin, the TV given the software encoder's URL when
    // tellTheTV, and the encoder made.
    void createSoftwareEncoder(bool tellTheTV);

    VideoSettingsSession& session_;
    EncoderFactory encoderFactory_;

    mutable std::recursive_mutex mutex_; // guards everything below
    VideoSettings videoSettings_;
    std::shared_ptr<H264Encoder> h264Encoder_;
    bool hardwareEncoderFailed_ = false;
    bool stopped_ = false;
    int64_t currentPlaybackAccelerationMargin_ = -1;
    std::array<AdaptiveSettingsTier, 4> adaptiveSettingsTiers_{};
    uint32_t currentAdaptiveSettingsTier_ = kNoTier;
    int32_t currentAdaptiveSettingsTierSamsungTizen_ = -1;
    int32_t adaptiveSettingsTierChangeIndication_ = 0;
    uint64_t adaptiveSettingsTierChangeIndictionUpdateTime_ = 0;
    std::deque<uint64_t> bufferSizeSamples_;
};
