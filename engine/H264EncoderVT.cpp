/*
 * Drives a compression session and turns its output into what the current TV takes. Pictures enter
 * through encodeFrameWithPixelBuffer, which derives the presentation time and decides on key
 * frames; the result returns through compressionOutput, perhaps on another thread. For a
 * fragmented-MP4 TV the sample goes on unchanged; otherwise it is rebuilt as an Annex B access
 * unit and padded with filler towards a minimum data rate. The data rate settings are shared
 * between these paths and guarded by a mutex. A run of failed submissions ends the session for
 * good.
 */
#include "engine/H264EncoderVT.h"

#include "KRVNCommon/KRVNLog.h"
#include "engine/FFmpegH264CompressionSession.h"
#include "platform/Clock.h"

#include <algorithm>
#include <utility>

namespace {

// The status of a submission without a session.
constexpr int kNoSessionStatus = -1;

// An access unit delimiter as TVs have always received it from us: a 3-byte start code,
// header 0x69, then FF 80.
constexpr uint8_t kAccessUnitDelimiter[] = {0x00, 0x00, 0x01, 0x69, 0xFF, 0x80};
constexpr uint8_t kStartCode[] = {0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kFillerDataHeader[] = {0x00, 0x00, 0x01, 0x0C};

// An empty factory selects the FFmpeg session, so callers may leave the argument unset.
H264CompressionSession::Factory defaultFactory(H264CompressionSession::Factory factory)
{
    if (factory) {
        return factory;
    }
    return [](const H264CompressionSession::Configuration& configuration,
              H264CompressionSession::OutputCallback output) {
        return FFmpegH264CompressionSession::create(configuration, std::move(output));
    };
}

// N is deduced from the array, so the length can't disagree with the bytes.
template <size_t N>
void append(std::vector<uint8_t>& to, const uint8_t (&bytes)[N])
{
    to.insert(to.end(), bytes, bytes + N);
}

} // namespace

std::shared_ptr<H264EncoderVT> H264EncoderVT::initWithVideoSettings(const VideoSettings& videoSettings,
                                                                    bool hwAccelerated,
                                                                    std::shared_ptr<H264EncoderContext> context,
                                                                    H264CompressionSession::Factory sessionFactory)
{
    std::shared_ptr<H264EncoderVT> encoder(new H264EncoderVT(videoSettings, hwAccelerated, std::move(context)));

    H264CompressionSession::Configuration configuration;
    configuration.width = videoSettings.width;
    configuration.height = videoSettings.height;
    configuration.framesPerSecond = videoSettings.framesPerSecond;
    configuration.maxKeyFrameInterval = videoSettings.maxKeyFrameInterval;
    configuration.hardwareAccelerated = hwAccelerated;
    configuration.letterbox = true;
    // The session is owned by the encoder and ended before it goes away.
    H264EncoderVT* raw = encoder.get();
    // The callback holds a plain pointer on purpose: a shared one would form a cycle from encoder
    // to session to callback and back, and the encoder would never be released.
    encoder->encodingSession_ = defaultFactory(std::move(sessionFactory))(
        configuration, [raw](int status, bool frameDropped, CompressedVideoSample* sample,
                             const H264CompressionSession::FrameInfo& info) {
            raw->compressionOutput(status, frameDropped, sample, info);
        });
    if (!encoder->encodingSession_) {
        KRVNLog(raw, "H264EncoderVT ERROR: Unable to create a compression session");
        logSupportedEncoders();
        return nullptr;
    }

    // The session's answer replaces the requested value set by the constructor, since asking for
    // hardware doesn't prove it is in use.
    if (auto usingHardware = encoder->encodingSession_->usingHardwareAcceleratedVideoEncoder()) {
        encoder->isHWAccelerated_ = *usingHardware;
    } else {
        encoder->isHWAccelerated_ = false;
        KRVNLog(raw, "WARNING: failed to detect if actually using a HW or SW H264 encoder, assume it is SW");
    }
    KRVNLog(raw, "Created a {} VT H264 encoder for width = {}, height = {} maxKeyFrameInterval = {}",
            encoder->isHWAccelerated_ ? "HW" : "SW", videoSettings.width, videoSettings.height,
            videoSettings.maxKeyFrameInterval);

    // Runs before prepareToEncodeFrames(), so the encoder is readied with its data rate already
    // set.
    encoder->updateEncodingSessionDataRate();
    if (!encoder->encodingSession_->prepareToEncodeFrames()) {
        KRVNLog(raw, "H264EncoderVT ERROR: Unable to create a compression session");
        logSupportedEncoders();
        encoder->stop();
        return nullptr;
    }
    return encoder;
}

// Probes by opening a throwaway 1920x1080 session that never receives a picture. Available means
// both that the session reports hardware and that it can be readied; an unknown answer counts as
// no, and the readying is then skipped.
bool H264EncoderVT::isHWAcceleratedEncoderAvailable(H264CompressionSession::Factory sessionFactory)
{
    H264CompressionSession::Configuration configuration;
    configuration.width = 1920;
    configuration.height = 1080;
    configuration.hardwareAccelerated = true;
    auto session = defaultFactory(std::move(sessionFactory))(
        configuration, [](int, bool, CompressedVideoSample*, const H264CompressionSession::FrameInfo&) {});
    bool available = false;
    if (session) {
        available = session->usingHardwareAcceleratedVideoEncoder().value_or(false) &&
                    session->prepareToEncodeFrames();
        session->completeFrames();
        session->invalidate();
    }
    KRVNLog(KRVNLogClass<H264EncoderVT>(), "isHWAcceleratedEncoderAvailable = {}", available ? 1 : 0);
    return available;
}

void H264EncoderVT::logSupportedEncoders()
{
    KRVNLog(KRVNLogClass<H264EncoderVT>(), "Supported VT encoders: ({})",
            fmt::join(FFmpegH264CompressionSession::availableEncoderNames(), ", "));
}

H264EncoderVT::H264EncoderVT(const VideoSettings& videoSettings, bool hwAccelerated,
                             std::shared_ptr<H264EncoderContext> context)
    : H264Encoder(std::move(context)),
      videoSettings_(videoSettings),
      currentDataRateSettings_(videoSettings.dataRateVT),
      isHWAccelerated_(hwAccelerated)
{
}

H264EncoderVT::~H264EncoderVT()
{
    // The flag must be set first: stop() flushes pending pictures, and compressionOutput then
    // discards them instead of delivering from an encoder being destroyed. Both calls belong here
    // rather than in the base destructor, because the callback still uses this class's members.
    stopOperation();
    stop();
}

void H264EncoderVT::stop()
{
    if (!encodingSession_) {
        return;
    }
    // Pending output is delivered before the session is invalidated. Clearing the pointer makes a
    // second stop() harmless and makes later submissions count as failures.
    encodingSession_->completeFrames();
    encodingSession_->invalidate();
    encodingSession_.reset();
}

DataRateSettings H264EncoderVT::currentDataRateSettings() const
{
    // Returns a copy, so the output path can work with a consistent set of rates while another
    // thread replaces them.
    std::lock_guard lock(dataRateMutex_);
    return currentDataRateSettings_;
}

void H264EncoderVT::setDataRateSettings(const DataRateSettings& settings)
{
    {
        // The scope ends before the update below, which locks the same non-recursive mutex again
        // and would otherwise deadlock.
        std::lock_guard lock(dataRateMutex_);
        currentDataRateSettings_ = settings;
    }
    updateEncodingSessionDataRate();
}

void H264EncoderVT::updateEncodingSessionDataRate()
{
    const DataRateSettings rate = currentDataRateSettings();
    const uint64_t max = rate.maxBytesPerSecond;
    const uint64_t min = rate.minBytesPerSecond;
    // The average lies midway between min and max when min is usable: 400,000 and 1,000,000 give
    // 700,000 bytes, or 5,600,000 bits per second. With min at 0 or not below max, it is half of
    // max. A max of 0 means no limit was configured and selects the fixed defaults here and below.
    uint64_t averageBytes = 0;
    if (max == 0) {
        averageBytes = 750'000;
    } else if (min != 0 && min < max) {
        averageBytes = min + (max - min) / 2;
    } else {
        averageBytes = max / 2;
    }
    const uint64_t averageBits = averageBytes * 8;
    const uint64_t limit = max == 0 ? 1'500'000 : max;
    if (encodingSession_) {
        encodingSession_->setDataRate(averageBits, limit);
    }
    KRVNLog(this,
            "Update the H264 encoder data rate: MAX {} Byte/sec ({:.2f} MB/sec), AVERAGE = {} Bit/sec ({:.2f} "
            "MB/sec), MIN = {} Byte/sec ({:.2f} MB/sec), MIN WhenNotPlaying = {} Byte/sec ({:.2f} MB/sec)",
            limit, static_cast<double>(limit) / 1e6, averageBits, static_cast<double>(averageBits) * 0.125 / 1e6,
            min, static_cast<double>(min) / 1e6, rate.minBytesPerSecondWhenNotPlaying,
            static_cast<double>(rate.minBytesPerSecondWhenNotPlaying) / 1e6);
}

void H264EncoderVT::resetDataRateControlForPTS(uint64_t pts)
{
    currentPeriod_.startTime = pts;
    currentPeriod_.deliveredBytes = 0;
}

// Works out the padding for one frame and books frame and padding to the current one-second
// period. It is called once for each transport-stream frame, since every call adds to the
// delivered total.
uint64_t H264EncoderVT::fillerBytesForFrameOfSize(uint64_t size, uint64_t withPTS)
{
    // A period lasts one second of presentation time, not of wall-clock time. A start of 0 stands
    // for no period yet, and a timestamp that runs backwards opens a new one, which also keeps the
    // subtraction from wrapping.
    if (currentPeriod_.startTime == 0 || withPTS < currentPeriod_.startTime ||
        withPTS - currentPeriod_.startTime >= 1'000'000'000) {
        resetDataRateControlForPTS(withPTS);
    }
    const DataRateSettings rate = currentDataRateSettings();
    const uint64_t floor =
        context().isTransportStatePlaying() ? rate.minBytesPerSecond : rate.minBytesPerSecondWhenNotPlaying;
    const uint64_t delivered = currentPeriod_.deliveredBytes;
    uint64_t filler = 0;
    if (size + delivered < floor) {
        // Each frame is raised to an even share of the floor. With a floor of 300,000 at 30 frames
        // per second the share is 10,000, so a 4,000-byte frame gets 6,000 of filler. With 295,000
        // already delivered the share shrinks to 5,000, and a 2,000-byte frame gets 3,000, landing
        // exactly on the floor. The check above keeps floor - delivered positive, and max() avoids
        // a division by zero.
        const uint64_t share = std::min<uint64_t>(floor / std::max<uint32_t>(videoSettings_.framesPerSecond, 1),
                                                  floor - delivered);
        filler = share > size ? share - size : 0;
    }
    currentPeriod_.deliveredBytes += size + filler;
    return filler;
}

// Appends one filler unit and returns the bytes written, header included, so 100 filler bytes give
// 104. Without a sample processor it leaves the buffer untouched and returns 0.
uint64_t H264EncoderVT::writeH264FillerDataBytes(uint64_t bytes, std::vector<uint8_t>& to)
{
    if (!context().hasSampleProcessor()) {
        return 0;
    }
    append(to, kFillerDataHeader);
    to.insert(to.end(), bytes, 0xFF);
    return bytes + sizeof(kFillerDataHeader);
}

void H264EncoderVT::deliverH264FillerDataBytes(uint64_t bytes)
{
    if (!context().hasSampleProcessor()) {
        return;
    }
    std::vector<uint8_t> accessUnit;
    accessUnit.reserve(bytes + sizeof(kFillerDataHeader));
    append(accessUnit, kFillerDataHeader);
    accessUnit.insert(accessUnit.end(), bytes, 0xFF);
    // There is no picture to take a time from, so the unit is stamped with the current host time.
    // Its presentation time carries no transport-stream delay, matching the frames
    // compressionOutput delivers.
    const uint64_t now = platform::Clock::host().nowNanos();
    didCompressFrame(std::move(accessUnit), now, sessionPTSForCaptureTime(now), false);
}

void H264EncoderVT::encodeFrameWithPixelBuffer(const PixelBuffer& pixelBuffer, uint64_t captureTime,
                                               bool isNewHLSSegment)
{
    if (terminateOperation()) {
        return;
    }
    uint64_t pts = sessionPTSForCaptureTime(captureTime);
    if (!context().isCurrentDeviceCMAF()) {
        // Only the compression session sees the delayed time; compressionOutput takes the same
        // amount off again before the frame is queued.
        pts += kTSPresentationDelayNanos;
    }
    bool forceKeyFrame = isNewHLSSegment;
    // The sink is consulted only when there is no muxer. A muxer without a request leaves the sink
    // unasked, so a request waiting there isn't taken.
    if (auto muxer = context().ffmpegMuxer(); muxer && muxer->takeForceKeyFrameOnce()) {
        forceKeyFrame = true;
    } else if (auto sink = muxer ? nullptr : context().tsVideoFrameSink(); sink && sink->takeForceKeyFrameOnce()) {
        forceKeyFrame = true;
    }
    const H264CompressionSession::FrameInfo info{captureTime, isNewHLSSegment};

    // Stays in force when there is no session, so such a frame is handled as a failed one.
    int status = kNoSessionStatus;
    bool frameDropped = false;
    if (encodingSession_) {
        const size_t pending = encodingSession_->pendingFrameCount();
        // Only reported; the picture is still submitted.
        if (pending > 2 && isHWAccelerated()) {
            KRVNLog(this, "Multiple frames pending with the HW H264 encoder: {}", pending);
        }
        status = encodingSession_->encodeFrame(pixelBuffer, pts, forceKeyFrame, info, frameDropped);
    }
    if (status != 0) {
        KRVNLog(this, "H264EncoderVT ERROR: Frame encoding failed with code {}, skip a frame", status);
        // Compared with == so that the shutdown runs once: afterwards every frame fails for want
        // of a session and the count moves past the limit.
        if (++nFailedFramesInRow_ == kMaxFailedFramesInRow) {
            KRVNLog(this, "H264 frame encoding failed {} times in a row, stop the encoder", nFailedFramesInRow_);
            stop();
            failed_ = true;
        }
    } else {
        // One accepted picture clears the count, so scattered failures never add up to a shutdown.
        nFailedFramesInRow_ = 0;
    }
    if (frameDropped) {
        KRVNLog(this, "H264 encoder dropped a frame");
    }
}

void H264EncoderVT::compressionOutput(int status, bool frameDropped, CompressedVideoSample* sample,
                                      const H264CompressionSession::FrameInfo& info)
{
    if (status != 0) {
        KRVNLog(this, "ERROR: H264 encoding failed");
        return;
    }
    if (frameDropped) {
        KRVNLog(this, "H264 encoder dropped a frame");
        return;
    }
    // The stop flag is checked before any rate accounting or copying. This is where pictures
    // flushed by the destructor end.
    if (!sample || sample->data.empty() || terminateOperation()) {
        return;
    }
    // The sample moves on with its length-prefixed units as they are; delimiter, start codes and
    // filler belong to the transport stream alone.
    if (context().isCurrentDeviceCMAF()) {
        didCompressFrame(std::move(*sample));
        return;
    }

    const bool isKeyFrame = sample->isKeyFrame;
    // The parameter sets go in front of a key frame so that a decoder can start there. They are
    // written as a pair or not at all.
    const bool withParameterSets = isKeyFrame && !sample->sps.empty() && !sample->pps.empty();
    const std::vector<uint8_t>& data = sample->data;
    const uint64_t total = data.size();
    // Undoes the delay added at submission; a time smaller than the delay becomes 0 instead of
    // wrapping around.
    const uint64_t pts = sample->pts >= kTSPresentationDelayNanos ? sample->pts - kTSPresentationDelayNanos : 0;
    const uint64_t parameterSetBytes = isKeyFrame ? sample->sps.size() + sample->pps.size() : 0;
    const uint64_t filler = fillerBytesForFrameOfSize(parameterSetBytes + total, pts);

    std::vector<uint8_t> accessUnit;
    // The 8 covers two start codes for the parameter sets and the 4 the filler header. The NAL
    // units need no extra room, because each 4-byte length is replaced by a 4-byte start code.
    accessUnit.reserve(sizeof(kAccessUnitDelimiter) + parameterSetBytes + 8 + total + (filler ? filler + 4 : 0));
    append(accessUnit, kAccessUnitDelimiter);
    if (withParameterSets) {
        append(accessUnit, kStartCode);
        accessUnit.insert(accessUnit.end(), sample->sps.begin(), sample->sps.end());
        append(accessUnit, kStartCode);
        accessUnit.insert(accessUnit.end(), sample->pps.begin(), sample->pps.end());
    }
    // The sample's NAL units each sit behind a 4-byte big-endian length.
    uint64_t offset = 0;
    // Continues only while at least one byte follows the length field, so a bare length at the end
    // is ignored. Bytes 00 00 01 02 read as 258; widening to 64 bits before shifting keeps a high
    // first byte from overflowing an int.
    while (offset + 4 < total) {
        const uint64_t length = (uint64_t{data[offset]} << 24) | (uint64_t{data[offset + 1]} << 16) |
                                (uint64_t{data[offset + 2]} << 8) | uint64_t{data[offset + 3]};
        // Compared by subtraction, which can't wrap because the loop condition guarantees more
        // than 4 bytes remain. The units copied so far are still delivered.
        if (length > total - offset - 4) {
            KRVNLog(this, "ERROR: H264 sample holds a NAL unit of {} bytes beyond its end, the rest is skipped",
                    length);
            break;
        }
        append(accessUnit, kStartCode);
        accessUnit.insert(accessUnit.end(), data.begin() + static_cast<ptrdiff_t>(offset + 4),
                          data.begin() + static_cast<ptrdiff_t>(offset + 4 + length));
        offset += 4 + length;
    }
    // Filler comes last because H.264 doesn't allow it ahead of the picture's first slice.
    if (filler > 0) {
        writeH264FillerDataBytes(filler, accessUnit);
    }
    // The capture time and segment mark are those given at submission, carried through the session
    // in info, so they stay with their frame however late its output comes.
    didCompressFrame(std::move(accessUnit), info.captureTimeNSec, pts, info.isNewHLSSegment);
}
