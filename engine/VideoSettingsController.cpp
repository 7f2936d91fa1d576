/*
 * Derives a session's stream size, rates and acceleration margin, makes the encoder from them,
 * then moves between four quality tiers as unsent data piles up or drains. Order matters: deriving
 * fills videoSettings_, the tiers are computed from it, and applying a tier sends its rates to the
 * held encoder and, early in the session, sets the margin. When hardware encoding fails, the same
 * steps run again for the software encoder. Public methods call each other with the mutex held,
 * which is why it is recursive.
 */
#include "engine/VideoSettingsController.h"
#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNLog.h"
#include "engine/CaptureEngine.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

namespace {

// At one sample per frame, 60 samples average about two seconds of a 30 fps stream.
constexpr size_t kMaxBufferSizeSamples = 60;

const char* yesNo(bool value)
{
    return value ? "YES" : "NO";
}

// Rounds down to an even pixel count: 1935.0 gives 1934. Zero, negative and NaN sizes give 0, and
// the clamp keeps the conversion to uint32_t in range.
uint32_t evenPixels(double value)
{
    return value > 0 ? static_cast<uint32_t>(std::min<double>(value, UINT32_MAX)) & ~1u : 0;
}

} // namespace

VideoSettingsController::VideoSettingsController(VideoSettingsSession& session, EncoderFactory encoderFactory)
    : session_(session), encoderFactory_(std::move(encoderFactory))
{
    if (!encoderFactory_) {
        encoderFactory_ = &H264Encoder::createEncoderWithVideoToolbox;
    }
    // Before the first derivation: no size, 30 fps, both margins off, a 4 s largest skip.
    videoSettings_.width = 0;
    videoSettings_.height = 0;
    videoSettings_.framesPerSecond = 30;
    videoSettings_.playbackAccelerationMargin = -1;
    videoSettings_.bufferDurationAccelerationMargin = -1;
    videoSettings_.maxPlaybackAccelerationSec = 4;
}

VideoSettings VideoSettingsController::videoSettings() const
{
    std::lock_guard lock(mutex_);
    return videoSettings_;
}

// Grows the side that is too short until the frame is 16:9, so nothing of the captured picture has
// to be cut. 2560 x 1600 (ratio 1.6) becomes about 2844.4 x 1600, and 3440 x 1440 becomes 3440 x
// 1935. Working with the longer and shorter side makes a portrait frame come out landscape.
FrameSize VideoSettingsController::targetVideoResolutionForFrameSize(FrameSize size) const
{
    // Depends on the encoder held at the time of the call; with none held the larger cap applies.
    const FrameSize cap = isUsingX264Encoder() ? FrameSize{1920, 1080} : FrameSize{3840, 2160};
    KRVNLog(this, "Original raw video frame size: {:.1f} x {:.1f}", size.width, size.height);
    double L = std::max(size.width, size.height);
    double S = std::min(size.width, size.height);
    constexpr double R = 1.7777777777777777;
    // Guards the division: an empty frame skips the ratio step and keeps its zero side.
    if (S > 0) {
        if (L / S < R) {
            L = R * S;
        } else if (L / S > R) {
            S = L / R;
        }
    }
    // Exceeding the cap on either side returns the whole cap, which is 16:9 itself, so the ratio
    // holds.
    const FrameSize result = (cap.height < S || cap.width < L) ? cap : FrameSize{L, S};
    KRVNLog(this, "Adapted target video resolution: {:.1f} x {:.1f}", result.width, result.height);
    return result;
}

// Starts from common defaults, then adjusts them by the receiver's family. The steps run in
// sequence on the same fields, so later ones build on earlier ones: margins are mostly added to
// the base of 1.5 s, and a negative margin turns acceleration off. Callers that need matching
// tiers must call updateAdaptiveSettingsTiers() afterwards.
void VideoSettingsController::initializeVideoSettingsForFrameSize(FrameSize size)
{
    std::lock_guard lock(mutex_);
    const FrameSize target = targetVideoResolutionForFrameSize(size);
    VideoSettings& s = videoSettings_;
    // 4:2:0 pictures need even sizes.
    s.width = evenPixels(target.width);
    s.height = evenPixels(target.height);
    s.framesPerSecond = 30;
    s.maxKeyFrameInterval = 0;
    // Only exact heights of 2160 and 720 get their own rate; a height such as 1600 takes the
    // 1,500,000 default.
    s.dataRateVT.maxBytesPerSecond = s.height == 2160 ? 3'000'000 : (s.height == 720 ? 500'000 : 1'500'000);
    s.dataRateVT.minBytesPerSecond = 0;
    s.dataRateVT.minBytesPerSecondWhenNotPlaying = 0;
    s.dataRateX264.intraRefresh = true;
    s.dataRateX264.useCRF = false;
    s.dataRateX264.vbvBufferSize = s.height <= 720 ? 200 : 300;
    s.dataRateX264.bitrateFactor = 1;
    s.playbackAccelerationMargin = 1.5;
    s.bufferDurationAccelerationMargin = -1;

    const std::string alias = session_.currentDeviceAlias();
    const auto& family = KRVNReceiverFamily::traitsOf(alias);
    using Tuning = KRVNReceiverFamily::VideoTuning;
    DataRateSettings& rate = s.dataRateVT;
    if (family.videoTuning == Tuning::SamsungDLNA) {
        rate.minBytesPerSecondWhenNotPlaying = 500'000;
        s.dataRateX264.useCRF = true;
        s.playbackAccelerationMargin += 1.5;
    }
    if (family.samsungNative) {
        s.playbackAccelerationMargin = -1;
        s.bufferDurationAccelerationMargin = 0.5;
        // The defaults above have just overwritten what a reported tier had set, so the remembered
        // tier is applied again, or tier 2 when none was reported yet. Without the force flag the
        // call would return early for an unchanged tier.
        setSamsungNativeQualityTier(
            currentAdaptiveSettingsTierSamsungTizen_ < 0 ? 2u : static_cast<uint32_t>(currentAdaptiveSettingsTierSamsungTizen_),
            true);
    }
    if (family.capsMirrorRate) {
        rate.maxBytesPerSecond = 500'000;
    }
    if (family.videoTuning == Tuning::LGDLNA) {
        rate.minBytesPerSecond = rate.minBytesPerSecondWhenNotPlaying = 1'000'000;
        s.playbackAccelerationMargin += 2.5;
    }
    if (family.videoTuning == Tuning::LGApp) {
        s.playbackAccelerationMargin += 1.0;
        if (session_.isCurrentDeviceCMAF()) {
            s.maxKeyFrameInterval = session_.capturedWindowNumber() >= 0 ? 10 : 15;
        } else {
            rate.minBytesPerSecondWhenNotPlaying = 1'000'000;
        }
    }
    if (family.videoTuning == Tuning::Sony) {
        rate.minBytesPerSecond = rate.minBytesPerSecondWhenNotPlaying = 500'000;
        s.playbackAccelerationMargin = -1;
        s.framesPerSecond = std::min<uint32_t>(s.framesPerSecond, 25);
    }
    if (family.videoTuning == Tuning::Philips) {
        s.playbackAccelerationMargin = -1;
        s.dataRateX264.bitrateFactor = 2;
        // A third more: 1,500,000 becomes 2,000,000.
        rate.maxBytesPerSecond += rate.maxBytesPerSecond / 3;
        rate.minBytesPerSecond = rate.minBytesPerSecondWhenNotPlaying = 1'500'000;
    }
    if (family.videoTuning == Tuning::Roku) {
        rate.minBytesPerSecond = rate.minBytesPerSecondWhenNotPlaying = 1'200'000;
        s.dataRateX264.intraRefresh = false;
        s.dataRateX264.useCRF = true;
        s.playbackAccelerationMargin += 0.7;
    }
    if (family.videoTuning == Tuning::Cast) {
        // Sets rather than adds for CMAF, which disables acceleration there; otherwise the base
        // 1.5 s becomes 2.5 s.
        s.playbackAccelerationMargin = session_.isCurrentDeviceCMAF() ? -1 : s.playbackAccelerationMargin + 1.0;
        s.dataRateX264.intraRefresh = false;
        s.dataRateX264.useCRF = true;
        s.maxPlaybackAccelerationSec = 15;
    }
    if (family.videoTuning == Tuning::Panasonic) {
        rate.minBytesPerSecondWhenNotPlaying = 2'000'000;
        s.playbackAccelerationMargin -= 0.5;
    }
    if (family.videoTuning == Tuning::AndroidTV) {
        s.dataRateX264.useCRF = true;
        s.maxPlaybackAccelerationSec = 15;
    }
    if (family.videoTuning == Tuning::FireTV) {
        s.dataRateX264.useCRF = true;
    }
    if (family.videoTuning == Tuning::Hisense) {
        s.playbackAccelerationMargin += 1.0;
        rate.minBytesPerSecond = rate.minBytesPerSecondWhenNotPlaying = 500'000;
    }
    if (family.videoTuning == Tuning::TCL) {
        rate.maxBytesPerSecond /= 2;
        s.playbackAccelerationMargin += 2.0;
    }

    // Passed on before the additions for a captured window or a software encoder, which change
    // only the two copies held here.
    session_.setPlaybackAccelerationMarginSec(s.playbackAccelerationMargin);
    currentPlaybackAccelerationMargin_ = static_cast<int64_t>(s.playbackAccelerationMargin * 1e9);
    // A family minimum can exceed the maximum chosen by height. For Philips at 720 lines the
    // maximum is 666,666 and the minimum 1,500,000, so the maximum is raised to 1,500,000.
    rate.maxBytesPerSecond = std::max(rate.maxBytesPerSecond, rate.minBytesPerSecond);
    KRVNLog(this,
            "Video settings: width = {}, height = {}, FPS = {}, base accelerationMargin = {:.1f} sec, maxBytesPerSecond = "
            "{}, minBytesPerSecond = {}, minBytesPerSecondWhenNotPlaying = {}, intraRefresh = {}, CRF = {}, "
            "vbvBufferSize = {}, bitrateFactor = {}",
            s.width, s.height, s.framesPerSecond, s.playbackAccelerationMargin, rate.maxBytesPerSecond,
            rate.minBytesPerSecond, rate.minBytesPerSecondWhenNotPlaying, yesNo(s.dataRateX264.intraRefresh),
            yesNo(s.dataRateX264.useCRF), s.dataRateX264.vbvBufferSize, s.dataRateX264.bitrateFactor);
    // A window number of 0 or more means a single window is captured; a negative one means it is
    // not.
    if (session_.capturedWindowNumber() >= 0) {
        KRVNLog(this, "Mirroring an app window, increase the acceleration margin");
        increaseAccelerationMarginBy(3.0);
    }
}

// Holds the lock from the stop check until the first tier is applied, so stop() either comes first
// and prevents the encoder or finds the new one to stop.
void VideoSettingsController::initializeH264EncoderForFrameSize(FrameSize size)
{
    std::lock_guard lock(mutex_);
    if (stopped_) {
        KRVNLog(this, "The session's delivery stopped: no H264 encoder is made");
        return;
    }
    if (hardwareEncoderFailed_) {
        // The TV was told of the software encoder when the hardware one failed, or plays the
        // stream already.
        KRVNLog(this, "The HW H264 encoder failed earlier in this session, creating a SW encoder");
        h264Encoder_ = nullptr;
        createSoftwareEncoder(false);
    } else {
        initializeVideoSettingsForFrameSize(size);
        h264Encoder_ = encoderFactory_(true, true, videoSettings_, session_.encoderContext());
        if (!h264Encoder_ || !h264Encoder_->isHWAccelerated()) {
            KRVNLog(this, "Failed to create a HW H264 encoder, creating a SW encoder instead");
            // Recorded for the rest of the session, so the next size change goes straight to the
            // software encoder.
            hardwareEncoderFailed_ = true;
            createSoftwareEncoder(true);
        }
    }
    // Computed again here because the software path and window capture raise the margin after the
    // settings are derived.
    updateAdaptiveSettingsTiers();
    const bool fullRateFirst = KRVNReceiverFamily::traitsOf(session_.currentDeviceAlias()).startsAtFullRate;
    // Forced, since the tier number may equal the one in force while the new encoder has not yet
    // been given its rates. Starting at tier 2 with a maximum of 1,500,000 means 533,334 bytes per
    // second.
    updateStreamSettingsForTier(fullRateFirst ? 0 : 2, true);
}

bool VideoSettingsController::replaceFailedHardwareEncoder()
{
    std::lock_guard lock(mutex_);
    if (stopped_ || !h264Encoder_ || !h264Encoder_->hasFailed()) {
        return false;
    }
    KRVNLog(this, "The HW H264 encoder failed, the session falls back to a SW encoder");
    hardwareEncoderFailed_ = true;
    // Stopped explicitly because h264Encoder() hands out shared pointers: dropping this reference
    // alone might not end the encoder.
    h264Encoder_->stopOperation();
    h264Encoder_ = nullptr;
    // The TV plays the stream already: the URL it was given stays (a receiver application
    // would take a new one for a new session, which the running one is not).
    const int64_t marginInForce = currentPlaybackAccelerationMargin_;
    // Deriving the settings and adding the software encoder's 3 s both overwrite the margin, hence
    // the copy taken just before.
    createSoftwareEncoder(false);
    // The tiers of the new settings; the tier and the margin in force stay (the margin has
    // followed the session: its tier and every acceleration so far).
    updateAdaptiveSettingsTiers();
    // kNoTier lies outside the array, so a session without a tier yet starts at tier 0. The force
    // flag gets the rates to the new encoder although the tier number is unchanged.
    updateStreamSettingsForTier(currentAdaptiveSettingsTier_ < adaptiveSettingsTiers_.size() ? currentAdaptiveSettingsTier_
                                                                                             : 0,
                                true);
    // Comes last because applying a tier can set the margin as well.
    currentPlaybackAccelerationMargin_ = marginInForce;
    return true;
}

bool VideoSettingsController::hasHardwareEncoderFailed() const
{
    std::lock_guard lock(mutex_);
    return hardwareEncoderFailed_;
}

void VideoSettingsController::stop()
{
    std::shared_ptr<H264Encoder> encoder;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock that the creating methods hold, so no encoder can be made after
        // this point by them.
        stopped_ = true;
        encoder = h264Encoder_;
    }
    if (encoder) {
        // Called without the lock, so work that the encoder finishes while stopping can still read
        // this controller. The pointer is kept, and h264Encoder() goes on returning the stopped
        // encoder.
        encoder->stopOperation();
    }
}

// Expects the caller to hold the mutex, and to update the tiers and apply one afterwards: the
// margin grows here after the settings are derived, and the new encoder has no tier rates yet.
void VideoSettingsController::createSoftwareEncoder(bool tellTheTV)
{
    // Looks at the height from the previous derivation, and lowers the stored setting before the
    // frame size is queried below.
    if (videoSettings_.height > 1080) {
        KRVNLog(this, "Using a SW H264 encoder with 4K, reduce video stream resolution to 1080p");
        platform::UserDefaults::standardUserDefaults().setInteger(KRVNSettingsKeys::kVideoStreamHeight, 1080);
    }
    const FrameSize softwareSize = CaptureEngine::rawFrameResolutionForDisplay(session_.capturedDisplayID(), true);
    if (tellTheTV) {
        session_.setPlaybackURL(kSoftwareEncoderURL);
    }
    initializeVideoSettingsForFrameSize(softwareSize);
    KRVNLog(this, "Using a SW H264 encoder, increase the acceleration margin");
    increaseAccelerationMarginBy(3.0);
    // The encoder is given the settings at creation, so it is made only once size, rates and
    // margin are final.
    h264Encoder_ = encoderFactory_(false, false, videoSettings_, session_.encoderContext());
}

std::shared_ptr<H264Encoder> VideoSettingsController::h264Encoder() const
{
    std::lock_guard lock(mutex_);
    return h264Encoder_;
}

// Installs the encoder as it is: the previous one is not stopped, and the rates of the tier in
// force are not sent until a tier is next applied.
void VideoSettingsController::setH264Encoder(std::shared_ptr<H264Encoder> encoder)
{
    std::lock_guard lock(mutex_);
    h264Encoder_ = std::move(encoder);
}

bool VideoSettingsController::isUsingX264Encoder() const
{
    std::lock_guard lock(mutex_);
    return h264Encoder_ && h264Encoder_->isX264Encoder();
}

int64_t VideoSettingsController::currentPlaybackAccelerationMargin() const
{
    std::lock_guard lock(mutex_);
    return currentPlaybackAccelerationMargin_;
}

// Changes only the margin in force. The base margin in videoSettings_ stays, and a tier applied in
// the first minute of mirroring replaces this value.
void VideoSettingsController::setCurrentPlaybackAccelerationMargin(int64_t nanoseconds)
{
    std::lock_guard lock(mutex_);
    currentPlaybackAccelerationMargin_ = nanoseconds;
}

// Moves the base margin in seconds and the margin in force in nanoseconds by the same amount; a
// negative argument lowers both.
void VideoSettingsController::increaseAccelerationMarginBy(double seconds)
{
    std::lock_guard lock(mutex_);
    // Written as a negated comparison so that NaN counts as disabled too. Adding 3 s to a disabled
    // margin of -1 would otherwise turn acceleration on.
    if (!(videoSettings_.playbackAccelerationMargin >= 0)) {
        KRVNLog(this, "Acceleration is disabled, keep the margin of {:.2f} sec",
                static_cast<double>(currentPlaybackAccelerationMargin_) / 1e9);
        return;
    }
    KRVNLog(this, "{} acceleration margin by {:.2f} sec", seconds > 0 ? "Increase" : "Decrease", std::fabs(seconds));
    videoSettings_.playbackAccelerationMargin += seconds;
    currentPlaybackAccelerationMargin_ += static_cast<int64_t>(seconds * 1e9);
}

// --- Quality tiers ---

void VideoSettingsController::updateAdaptiveSettingsTiers()
{
    std::lock_guard lock(mutex_);
    const DataRateSettings& rate = videoSettings_.dataRateVT;
    const uint64_t X = rate.maxBytesPerSecond;
    const uint64_t N = rate.minBytesPerSecond;
    const uint64_t W = rate.minBytesPerSecondWhenNotPlaying;
    const double M = videoSettings_.playbackAccelerationMargin;
    const uint64_t dX = (X - X / 30) / 3;
    // Integer division rounds down, so three steps never exceed the start value and the unsigned
    // subtraction cannot wrap. The minimums fall almost to zero: 1,000,000 ends at 1.
    const uint64_t dN = N / 3;
    const uint64_t dW = W / 3;
    // A margin of zero or less gets no step, so disabled acceleration stays disabled in all tiers.
    const double dM = M > 0 ? ((M + 5.0) - M) / 3 : 0;
    KRVNLog(this, "Adaptive stream settings tiers:");
    for (uint64_t i = 0; i < adaptiveSettingsTiers_.size(); ++i) {
        AdaptiveSettingsTier& tier = adaptiveSettingsTiers_[i];
        tier.dataRate = DataRateSettings{X - i * dX, N - i * dN, W - i * dW};
        tier.playbackAccelerationMargin = M + static_cast<double>(i) * dM;
        KRVNLog(this, "  Tier {}: max {}, min {}, minWhenNotPlaying {}, acceleration margin {:.2f}", i,
                tier.dataRate.maxBytesPerSecond, tier.dataRate.minBytesPerSecond,
                tier.dataRate.minBytesPerSecondWhenNotPlaying, tier.playbackAccelerationMargin);
    }
}

// Compares the average backlog with one second of data at the current tier's maximum. With a
// maximum of 1,500,000, an average above that asks for a lower rate (+1), one below 1,000,000 for
// a higher rate (-1), and the band between asks for nothing. The wish must hold without a change
// before the tier moves by one.
void VideoSettingsController::adaptStreamSettingsForTSBufferSize(uint64_t bytes)
{
    std::lock_guard lock(mutex_);
    if (KRVNReceiverFamily::traitsOf(session_.currentDeviceAlias()).keepsRateForTSBuffer) {
        return;
    }
    // Before the first tier there is no rate to compare with.
    if (currentAdaptiveSettingsTier_ >= adaptiveSettingsTiers_.size()) {
        return;
    }
    const uint64_t R = adaptiveSettingsTiers_[currentAdaptiveSettingsTier_].dataRate.maxBytesPerSecond;
    placeBufferSizeSample(bytes);
    const int64_t A = averagebufferSampleSize();
    int32_t indication = 0;
    if (A > static_cast<int64_t>(R)) {
        indication = 1;
    } else if (A < static_cast<int64_t>(static_cast<double>(R) / 1.5)) {
        indication = -1;
    }
    const uint64_t now = platform::Clock::host().nowNanos();
    // Any change of the wish restarts the clock, so a backlog swinging around a threshold does not
    // move the tier.
    if (indication != adaptiveSettingsTierChangeIndication_) {
        adaptiveSettingsTierChangeIndication_ = indication;
        adaptiveSettingsTierChangeIndictionUpdateTime_ = now;
        return;
    }
    if (indication == 0) {
        return;
    }
    const uint64_t held = now - adaptiveSettingsTierChangeIndictionUpdateTime_;
    // Lowering the rate needs more than 2 s and raising it more than 3 s, so the stream backs off
    // faster than it recovers.
    const uint64_t needed = indication > 0 ? 2 * platform::Clock::kNanosPerSecond : 3 * platform::Clock::kNanosPerSecond;
    if (held <= needed) {
        return;
    }
    // Adding the converted -1 wraps by design of unsigned arithmetic: tier 2 gives 1, while tier 0
    // gives UINT32_MAX. That value and 4 are rejected by updateStreamSettingsForTier(), so the
    // ends of the range need no check here.
    const uint32_t tier = currentAdaptiveSettingsTier_ + static_cast<uint32_t>(indication);
    if (tier >= 1 && tier <= 3) {
        // The old samples were gathered at the previous rate. A move to tier 0 keeps them.
        resetStatistics();
    }
    updateStreamSettingsForTier(tier, false);
}

void VideoSettingsController::placeBufferSizeSample(uint64_t bytes)
{
    std::lock_guard lock(mutex_);
    // Newest at the back, oldest dropped from the front, which makes the average a sliding window.
    bufferSizeSamples_.push_back(bytes);
    if (bufferSizeSamples_.size() > kMaxBufferSizeSamples) {
        bufferSizeSamples_.pop_front();
    }
}

int64_t VideoSettingsController::averagebufferSampleSize() const
{
    std::lock_guard lock(mutex_);
    // Avoids a division by zero after resetStatistics().
    if (bufferSizeSamples_.empty()) {
        return 0;
    }
    const uint64_t sum = std::accumulate(bufferSizeSamples_.begin(), bufferSizeSamples_.end(), uint64_t{0});
    return static_cast<int64_t>(sum / bufferSizeSamples_.size());
}

// Clears the samples only; the pending wish and its start time stay.
void VideoSettingsController::resetStatistics()
{
    std::lock_guard lock(mutex_);
    bufferSizeSamples_.clear();
}

void VideoSettingsController::updateStreamSettingsForTier(uint32_t tier, bool forceUpdate)
{
    std::lock_guard lock(mutex_);
    // Tiers above 3, including a wrapped value, are ignored even when forced, which protects the
    // array access below.
    if (tier > 3 || (tier == currentAdaptiveSettingsTier_ && !forceUpdate)) {
        return;
    }
    currentAdaptiveSettingsTier_ = tier;
    const AdaptiveSettingsTier& settings = adaptiveSettingsTiers_[tier];
    const double duration = session_.mirroringDuration();
    const double currentMargin = static_cast<double>(currentPlaybackAccelerationMargin_) / 1e9;
    // The margin follows the tier only in the first 60 s of mirroring; after that a tier change
    // alters the rates alone.
    const bool marginFollows = duration < 60.0;
    const std::string note =
        marginFollows
            ? fmt::format("Change acceleration margin from {:.2f} to {:.2f} sec", currentMargin,
                          settings.playbackAccelerationMargin)
            : fmt::format("Keep acceleration margin at {:.2f} sec", currentMargin);
    KRVNLog(this, "Change the stream quality settings to tier {}: max {} bytes per sec, min {}, minWhenNotPlaying {}. {}",
            tier, settings.dataRate.maxBytesPerSecond, settings.dataRate.minBytesPerSecond,
            settings.dataRate.minBytesPerSecondWhenNotPlaying, note);
    if (h264Encoder_) {
        h264Encoder_->setDataRateSettings(settings.dataRate);
    }
    if (marginFollows) {
        currentPlaybackAccelerationMargin_ = static_cast<int64_t>(settings.playbackAccelerationMargin * 1e9);
    }
    // The next move needs a new wish held for its full time, so one long backlog lowers the tier
    // step by step.
    adaptiveSettingsTierChangeIndication_ = 0;
    adaptiveSettingsTierChangeIndictionUpdateTime_ = platform::Clock::host().nowNanos();
}

// Replaces size, rate and frame rate with those of the receiver's tier, then restarts the sender's
// own four tiers from the new maximum. For tier 3 that means 1280 x 720 at 25 fps and 750,000
// bytes per second at tier 0.
void VideoSettingsController::setSamsungNativeQualityTier(uint32_t tier, bool forceUpdate)
{
    std::lock_guard lock(mutex_);
    const std::string alias = session_.currentDeviceAlias();
    if (!KRVNReceiverFamily::traitsOf(alias).samsungNative) {
        KRVNLog(this, "ERROR: Setting the Samsung native app quality tier (to {}) for a wrong device type \"{}\"", tier,
                alias);
        return;
    }
    // Widened to a signed type so that the initial -1 compares as unequal to every tier.
    if (!forceUpdate && static_cast<int64_t>(tier) == currentAdaptiveSettingsTierSamsungTizen_) {
        return;
    }
    KRVNLog(this, "Update video settings for the Samsung native app quality tier {}", tier);
    VideoSettings& s = videoSettings_;
    switch (tier) {
    case 1: s.width = 1920; s.height = 1080; s.dataRateVT.maxBytesPerSecond = 1'500'000; s.framesPerSecond = 30; break;
    case 2: s.width = 1920; s.height = 1080; s.dataRateVT.maxBytesPerSecond = 1'000'000; s.framesPerSecond = 25; break;
    case 3: s.width = 1280; s.height = 720; s.dataRateVT.maxBytesPerSecond = 750'000; s.framesPerSecond = 25; break;
    case 4: s.width = 1280; s.height = 720; s.dataRateVT.maxBytesPerSecond = 500'000; s.framesPerSecond = 25; break;
    default:
        KRVNLog(this, "ERROR: Unexpected Samsung native app quality tier {}", tier);
        // Leaves before anything is stored, so an unknown tier keeps the settings and the
        // remembered tier.
        return;
    }
    // Overrides the values of the switch: on a CMAF device all four tiers give the same settings,
    // though the tier number is still remembered.
    if (session_.isCurrentDeviceCMAF()) {
        KRVNLog(this, "Samsung CMAF Device Found");
        s.width = 1920;
        s.height = 1080;
        s.dataRateVT.maxBytesPerSecond = 1'000'000;
        s.framesPerSecond = 30;
        s.maxKeyFrameInterval = 15;
    }
    updateAdaptiveSettingsTiers();
    // Forced because tier 0 may already be in force with the old rates.
    updateStreamSettingsForTier(0, true);
    currentAdaptiveSettingsTierSamsungTizen_ = static_cast<int32_t>(tier);
}

// Returns a copy made under the lock, so the four tiers belong to one derivation.
std::array<VideoSettingsController::AdaptiveSettingsTier, 4> VideoSettingsController::adaptiveSettingsTiers() const
{
    std::lock_guard lock(mutex_);
    return adaptiveSettingsTiers_;
}

// kNoTier until a first tier has been applied.
uint32_t VideoSettingsController::currentAdaptiveSettingsTier() const
{
    std::lock_guard lock(mutex_);
    return currentAdaptiveSettingsTier_;
}

int32_t VideoSettingsController::currentAdaptiveSettingsTierSamsungTizen() const
{
    std::lock_guard lock(mutex_);
    return currentAdaptiveSettingsTierSamsungTizen_;
}

// 1 while a lower rate is wanted, -1 while a higher one is, and 0 when neither is or a tier was
// just applied.
int32_t VideoSettingsController::adaptiveSettingsTierChangeIndication() const
{
    std::lock_guard lock(mutex_);
    return adaptiveSettingsTierChangeIndication_;
}
