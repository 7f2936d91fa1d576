/*
 * Muxes H.264 pictures and AAC frames into fragmented MP4 in memory and hands the pieces to
 * readers. The push methods post to inDataQueue_, where frames are muxed at once or held back
 * until a delay since their capture has passed. The header waits until both the video parameter
 * sets and the audio configuration are known; after it, the first key frame sets time 0 for both
 * tracks. libavformat's bytes come back through writeOutput() into splitter_, whose records go to
 * recordQueue_. New parameter sets end the run and begin another on the same time line, and
 * finilizeFile() flushes and ends everything.
 */
#include "engine/FFmpegMuxer.h"
#include "KRVNModel/KRVNReceiverFamily.h"
#include "engine/FFmpegError.h"

#include "KRVNCommon/KRVNLog.h"
#include "engine/FFmpegLog.h"
#include "platform/Clock.h"
#include "platform/FileWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

namespace {

// Video is timed in microseconds and audio in samples. The audio denominator also serves as the
// sample rate in setUpOutput().
constexpr AVRational kVideoTimeBase{1, 1'000'000};
constexpr AVRational kAudioTimeBase{1, 44'100};
constexpr int64_t kAACFrameSamples = 1024;

// Nanoseconds into units of a time base, truncated, without overflow for any 64-bit time.
int64_t nanosToTimeBase(uint64_t nanos, AVRational timeBase)
{
    // Whole seconds and the rest are scaled apart, as nanos times 1,000,000 would overflow 64 bits
    // after about five hours. For audio, 1,500,000,000 ns gives 44,100 + 22,050 = 66,150 samples.
    // The division assumes a time base with numerator 1.
    const uint64_t perSecond = static_cast<uint64_t>(timeBase.den) / static_cast<uint64_t>(timeBase.num);
    const uint64_t seconds = nanos / 1'000'000'000;
    const uint64_t rest = nanos % 1'000'000'000;
    return static_cast<int64_t>(seconds * perSecond + rest * perSecond / 1'000'000'000);
}

// Reads the size field of an MPEG-4 descriptor (1 to 4 bytes of 7 bits, the top bit set while
// another byte follows) at `offset`; false when it runs past the end.
bool readDescriptorLength(const std::vector<uint8_t>& bytes, size_t& offset, uint32_t& length)
{
    // Both 22 and the padded form 80 80 80 22 read as 34. On success `offset` stands just behind
    // the field and not past the end of the bytes.
    length = 0;
    for (int i = 0; i < 4; ++i) {
        if (offset >= bytes.size()) {
            return false;
        }
        const uint8_t byte = bytes[offset++];
        length = (length << 7) | (byte & 0x7F);
        if (!(byte & 0x80)) {
            return true;
        }
    }
    return true;
}

// Reads a descriptor's tag byte and size field.
bool readDescriptorTag(const std::vector<uint8_t>& bytes, size_t& offset, uint8_t& tag, uint32_t& length)
{
    if (offset >= bytes.size()) {
        return false;
    }
    tag = bytes[offset++];
    return readDescriptorLength(bytes, offset, length);
}

// Replaces any earlier extradata. libavcodec requires zeroed padding behind it, which av_mallocz()
// provides; the padding is not counted in the size. If the allocation fails, the parameters are
// left with no extradata.
void setExtradata(AVCodecParameters* parameters, const std::vector<uint8_t>& bytes)
{
    av_freep(&parameters->extradata);
    parameters->extradata_size = 0;
    parameters->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (parameters->extradata) {
        std::memcpy(parameters->extradata, bytes.data(), bytes.size());
        parameters->extradata_size = static_cast<int>(bytes.size());
    }
}

// The picture size that parameter sets describe, as libavcodec's H.264 parser reads it off a
// frame (Annex B) that uses them; nothing when it cannot tell.
std::optional<std::pair<int, int>> pictureSizeOf(const std::vector<uint8_t>& parameterSets,
                                                 const std::vector<uint8_t>& annexB)
{
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* codec = avcodec_alloc_context3(nullptr);
    std::optional<std::pair<int, int>> size;
    if (parser && codec) {
        // The parser gets exactly one whole frame. Without this flag it would wait for the start
        // of a following frame before reporting anything.
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        std::vector<uint8_t> bytes(parameterSets);
        bytes.insert(bytes.end(), annexB.begin(), annexB.end());
        // Taken before the padding is added, so the parser is told only of the real bytes.
        const int length = static_cast<int>(bytes.size());
        bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0); // what the bit readers may look past
        uint8_t* unit = nullptr;
        int unitSize = 0;
        av_parser_parse2(parser, codec, &unit, &unitSize, bytes.data(), length, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (parser->width > 0 && parser->height > 0) {
            size = std::make_pair(parser->width, parser->height);
        }
    }
    av_parser_close(parser);
    avcodec_free_context(&codec);
    return size;
}

} // namespace

FFmpegMuxer::FragmentDurations FFmpegMuxer::fragmentDurationsForDeviceAlias(const std::string& alias,
                                                                            bool capturesWholeDisplay)
{
    const auto& family = KRVNReceiverFamily::traitsOf(alias);
    // Only the maximum depends on what is captured; the minimum is the same for a window and a
    // whole display.
    return {capturesWholeDisplay ? family.fragmentMaxMsWholeDisplay : family.fragmentMaxMsWindow, family.fragmentMinMs};
}

// Walks the nested MPEG-4 descriptors, tag 3 around tag 4 around tag 5, and returns the payload of
// the innermost. Whatever does not parse gives an empty result, on which muxAudioDataChunk() turns
// to the ADTS header.
std::vector<uint8_t> FFmpegMuxer::audioSpecificConfigFromMagicCookie(const std::vector<uint8_t>& cookie)
{
    size_t offset = 0;
    uint8_t tag = 0;
    uint32_t length = 0;
    if (!readDescriptorTag(cookie, offset, tag, length)) {
        return {};
    }
    if (tag == 3) { // ES_Descriptor: ES_ID, flags and the optional fields the flags announce
        // Checked before the flags are read. The optional fields below may carry `offset` past the
        // end, which the next readDescriptorTag() catches.
        if (offset + 3 > cookie.size()) {
            return {};
        }
        const uint8_t flags = cookie[offset + 2];
        offset += 3;
        if (flags & 0x80) { // streamDependenceFlag
            offset += 2;
        }
        if (flags & 0x40) { // URL_Flag
            if (offset >= cookie.size()) {
                return {};
            }
            // The URL is preceded by its length in one byte, so both the length byte and the text
            // are skipped.
            offset += 1 + cookie[offset];
        }
        if (flags & 0x20) { // OCRstreamFlag
            offset += 2;
        }
    } else {
        // Under another outer tag, only a two-byte ID is skipped before the decoder configuration
        // is expected.
        offset += 2;
    }
    if (!readDescriptorTag(cookie, offset, tag, length) || tag != 4) { // DecoderConfigDescriptor
        return {};
    }
    // The fixed fields: object type (1 byte), stream type and flags (1), buffer size (3), maximum
    // bit rate (4) and average bit rate (4).
    offset += 13;
    if (!readDescriptorTag(cookie, offset, tag, length) || tag != 5) { // DecoderSpecificInfo
        return {};
    }
    // The successful read above leaves `offset` within the cookie, so the subtraction cannot wrap
    // around.
    if (length == 0 || length > cookie.size() - offset) {
        return {};
    }
    return {cookie.begin() + static_cast<std::ptrdiff_t>(offset),
            cookie.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

// Builds the two-byte AudioSpecificConfig from an ADTS header. FF F1 50 80 holds object type 2,
// frequency index 4 (44,100 Hz) and 2 channels, which gives 12 10. Anything that is not such a
// header gives an empty result.
std::vector<uint8_t> FFmpegMuxer::audioSpecificConfigFromADTSHeader(const uint8_t* data, size_t size)
{
    // The mask leaves out the MPEG version bit and the CRC bit, which may take either value; the
    // sync word and the zero layer bits must match.
    if (!data || size < 7 || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) {
        return {};
    }
    const uint8_t objectType = static_cast<uint8_t>((data[2] >> 6) + 1);
    const uint8_t frequencyIndex = (data[2] >> 2) & 0x0F;
    const uint8_t channels = static_cast<uint8_t>(((data[2] & 0x01) << 2) | (data[3] >> 6));
    // Indexes above 12 name no sample rate. Channel value 0 means that the layout is described
    // inside the stream, which two bytes cannot express.
    if (frequencyIndex > 12 || channels == 0) {
        return {};
    }
    return {static_cast<uint8_t>((objectType << 3) | (frequencyIndex >> 1)),
            static_cast<uint8_t>(((frequencyIndex & 1) << 7) | (channels << 3))};
}

std::shared_ptr<FFmpegMuxer> FFmpegMuxer::initWithVideoSettings(const VideoSettings& videoSettings,
                                                                bool delayMuxedStream,
                                                                int32_t maxFragmentDurationInMiliSec,
                                                                int32_t minFragmentDurationInMiliSec)
{
    std::shared_ptr<FFmpegMuxer> muxer(new FFmpegMuxer(videoSettings, delayMuxedStream));
    // When setUp() fails halfway, the muxer is destroyed here and its destructor frees whatever
    // was already made.
    if (!muxer->setUp(maxFragmentDurationInMiliSec, minFragmentDurationInMiliSec)) {
        return nullptr;
    }
    return muxer;
}

FFmpegMuxer::FFmpegMuxer(const VideoSettings& videoSettings, bool delayMuxedStream)
    : videoSettings_(videoSettings), streamMuxingDelayNSec_(delayMuxedStream ? kStreamMuxingDelayNSec : 0)
{
    FFmpegLog::routeIntoProgramLog();
    recordQueue_.setKeyFrameWantedHandler([this] { setForceKeyFrameOnce(true); });
}

FFmpegMuxer::~FFmpegMuxer()
{
    // The queue is stopped first because its tasks use the contexts that are freed next.
    inDataQueue_.stop();
    freeContexts();
}

bool FFmpegMuxer::setUp(int32_t maxFragmentDurationInMiliSec, int32_t minFragmentDurationInMiliSec)
{
    // Widened before multiplying, so large values cannot overflow 32 bits. A negative maximum
    // becomes 0, for which write_header() sets no duration limit.
    maxFragmentDurationMicros_ = int64_t{std::max(maxFragmentDurationInMiliSec, 0)} * 1000;
    // The mp4 muxer is given no minimum: all a minimum does there is keep a key frame that
    // comes sooner into a fragment from beginning a new one, and a fragment that holds its key
    // frame after other pictures is no place for a reader to start. Fragments are cut at the
    // maximum and at every key frame.
    if (minFragmentDurationInMiliSec > 0) {
        KRVNLog(this, "Fragments of at most {} ms, each key frame beginning a new one however soon (not after {} ms)",
                maxFragmentDurationInMiliSec, minFragmentDurationInMiliSec);
    }

    if (!setUpOutput(static_cast<int>(videoSettings_.width), static_cast<int>(videoSettings_.height))) {
        return false;
    }
    packet_ = av_packet_alloc();
    const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
    if (!packet_ || !filter || av_bsf_alloc(filter, &avbsctx_) < 0) {
        KRVNLog(this, "ERROR: The aac_adtstoasc bitstream filter is not available");
        return false;
    }
    av_dump_format(ofmt_ctx_, 0, "AVIO memory", 1);
    return true;
}

// Makes one run's output: the mp4 context, its memory output and the two streams. setUp() calls it
// for the first run and takeParameterSets() for each later one. A failure may leave part of it
// built, which freeOutput() can clean up.
bool FFmpegMuxer::setUpOutput(int width, int height)
{
    int result = avformat_alloc_output_context2(&ofmt_ctx_, nullptr, "mp4", nullptr);
    if (result < 0 || !ofmt_ctx_) {
        KRVNLog(this, "ERROR: The mp4 muxer cannot be created: {}", FFmpegError::text(result));
        return false;
    }
    auto* buffer = static_cast<uint8_t*>(av_malloc(kOutputBufferSize));
    // `this` comes back as the opaque pointer of writeOutput(). On success the I/O context holds
    // the buffer; on failure it is still ours, so it is freed below.
    avio_ = buffer ? avio_alloc_context(buffer, kOutputBufferSize, 1, this, nullptr, &FFmpegMuxer::writeOutput, nullptr)
                   : nullptr;
    if (!avio_) {
        av_free(buffer);
        KRVNLog(this, "ERROR: No memory for the muxer's output");
        return false;
    }
    // Fragments leave as they are made, so the muxer must not count on going back to patch earlier
    // bytes.
    avio_->seekable = 0;
    ofmt_ctx_->pb = avio_;
    // Every packet handed to the muxer is followed by a flush, so a finished fragment leaves
    // at once instead of waiting in the output buffer.
    ofmt_ctx_->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
    ofmt_ctx_->flush_packets = 1;
    // The times handed over count from the stream's own time 0 already (hasOrigin_); the
    // library shifts nothing, so that a later run goes on at the time where the one before ended.
    ofmt_ctx_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;

    videoStream_ = avformat_new_stream(ofmt_ctx_, nullptr);
    audioStream_ = videoStream_ ? avformat_new_stream(ofmt_ctx_, nullptr) : nullptr;
    if (!audioStream_) {
        KRVNLog(this, "ERROR: The muxer's streams cannot be created");
        return false;
    }
    AVCodecParameters* video = videoStream_->codecpar;
    video->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codec_id = AV_CODEC_ID_H264;
    video->width = width;
    video->height = height;
    video->format = AV_PIX_FMT_NV12;
    video->video_delay = 0; // no B-frames
    videoStream_->time_base = kVideoTimeBase;

    AVCodecParameters* audio = audioStream_->codecpar;
    audio->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codec_id = AV_CODEC_ID_AAC;
    audio->profile = FF_PROFILE_AAC_LOW;
    audio->sample_rate = kAudioTimeBase.den;
    audio->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&audio->ch_layout, 2);
    audio->frame_size = static_cast<int>(kAACFrameSamples);
    audioStream_->time_base = kAudioTimeBase;
    return true;
}

// Frees one run's output and can be called again, since the pointers are nulled. The streams
// belong to the format context and go with it. Custom I/O does not, so it is freed separately,
// through avio_->buffer because the library may have replaced the original buffer.
void FFmpegMuxer::freeOutput()
{
    if (ofmt_ctx_) {
        avformat_free_context(ofmt_ctx_);
        ofmt_ctx_ = nullptr;
        videoStream_ = nullptr;
        audioStream_ = nullptr;
    }
    if (avio_) {
        av_freep(&avio_->buffer);
        avio_context_free(&avio_);
    }
}

void FFmpegMuxer::freeContexts()
{
    av_bsf_free(&avbsctx_);
    av_packet_free(&packet_);
    freeOutput();
}

void FFmpegMuxer::setKeyFrameWatchdog(std::chrono::nanoseconds delay, uint64_t thresholdNanos)
{
    // Set on the queue, where muxVideoFrame() and its delayed check read both values.
    inDataQueue_.sync([&] {
        keyFrameWatchdogDelay_ = delay;
        keyFrameWatchdogThreshold_ = thresholdNanos;
    });
}

void FFmpegMuxer::waitForPushedMedia()
{
    // The empty task waits its turn behind the media already pushed.
    inDataQueue_.sync([] {});
}

size_t FFmpegMuxer::pendingFrameCount() const
{
    return pendingCount_.load(std::memory_order_acquire);
}

bool FFmpegMuxer::takeForceKeyFrameOnce()
{
    // Reading and clearing in one atomic step means that one request is handed out once, even if
    // two threads ask at the same time.
    return forceKeyFrameOnce_.exchange(false, std::memory_order_acq_rel);
}

void FFmpegMuxer::delayMuxedStream()
{
    inDataQueue_.async([this] {
        // Only a delay of 0 is raised, so repeated calls change nothing. Media already muxed stays
        // where it is; the delay applies to pushes that run after this task.
        if (streamMuxingDelayNSec_ == 0 && !finalized_) {
            KRVNLog(this, "Pictures and sound are held back {} ms from now on (the software encoder's stream)",
                    kStreamMuxingDelayNSec / 1'000'000);
            streamMuxingDelayNSec_ = kStreamMuxingDelayNSec;
        }
    });
}

// ---- Intake -------------------------------------------------------------------------

void FFmpegMuxer::pushVideoFrame(CompressedVideoSample sample)
{
    // This road takes length-prefixed samples and muxes them as soon as the task runs; the holding
    // delay is not applied to them.
    inDataQueue_.async([this, sample = std::move(sample)]() mutable { muxVideoFrame(std::move(sample)); });
}

void FFmpegMuxer::pushVideoFrame(std::vector<uint8_t> accessUnit, uint64_t captureTime, uint64_t pts,
                                 std::vector<uint8_t> extradata, bool isKeyframe)
{
    inDataQueue_.async([this, frame = VideoFrame{std::move(accessUnit), captureTime, pts, std::move(extradata),
                                                 isKeyframe}]() mutable {
        if (streamMuxingDelayNSec_ == 0) {
            muxVideoFrame(std::move(frame.data), frame.ptsNSec, frame.extradata, frame.isKeyframe);
            return;
        }
        pendingVideoFrames_.push_back(std::move(frame));
        pendingCount_.fetch_add(1, std::memory_order_acq_rel);
        // No timer empties the held queues: each push releases whatever has come due by then, and
        // finilizeFile() releases the rest.
        muxPendingMediaCapturedBefore(platform::Clock::host().nowNanos());
    });
}

void FFmpegMuxer::pushAudioDataChunk(std::vector<uint8_t> data, uint64_t captureTime, uint64_t pts,
                                     const AudioFormatDescription& formatDescription)
{
    inDataQueue_.async(
        [this, chunk = AudioDataChunk{std::move(data), captureTime, pts, formatDescription}]() mutable {
            if (streamMuxingDelayNSec_ == 0) {
                muxAudioDataChunk(std::move(chunk.aacData), chunk.ptsNSec, chunk.formatDescription);
                return;
            }
            pendingAudioFrames_.push_back(std::move(chunk));
            pendingCount_.fetch_add(1, std::memory_order_acq_rel);
            muxPendingMediaCapturedBefore(platform::Clock::host().nowNanos());
        });
}

void FFmpegMuxer::muxPendingMediaCapturedBefore(uint64_t now)
{
    // Video first, then sound, each up to the delay before now; the interleaving of the
    // muxer puts them in time order.
    const auto due = [&](uint64_t captureTime) {
        // The first test keeps the unsigned subtraction from wrapping when a capture time lies
        // after `now`. With a delay of 500 ms, a frame captured at 1,000 ms is due from 1,500 ms
        // on.
        return captureTime <= now && now - captureTime >= streamMuxingDelayNSec_;
    };
    // Only the front is tested, so a frame that is not due holds back those behind it and the
    // order of pushing is kept.
    while (!pendingVideoFrames_.empty() && due(pendingVideoFrames_.front().captureTimeNSec)) {
        VideoFrame frame = std::move(pendingVideoFrames_.front());
        pendingVideoFrames_.pop_front();
        pendingCount_.fetch_sub(1, std::memory_order_acq_rel);
        muxVideoFrame(std::move(frame.data), frame.ptsNSec, frame.extradata, frame.isKeyframe);
    }
    while (!pendingAudioFrames_.empty() && due(pendingAudioFrames_.front().captureTimeNSec)) {
        AudioDataChunk chunk = std::move(pendingAudioFrames_.front());
        pendingAudioFrames_.pop_front();
        pendingCount_.fetch_sub(1, std::memory_order_acq_rel);
        muxAudioDataChunk(std::move(chunk.aacData), chunk.ptsNSec, chunk.formatDescription);
    }
}

// ---- Muxing (on inDataQueue_) ----------------------------------------------------------

int FFmpegMuxer::write_header(bool askForKeyFrame)
{
    // Writes the initialisation part of a run and returns 0, or 1 on failure. With empty_moov it
    // goes out at once, before any media; frag_keyframe begins a fragment at each key frame, and
    // default_base_moof makes a fragment's offsets relative to itself.
    AVDictionary* options = nullptr;
    // frag_discont: each track's decode times are those handed over, from its first
    // fragment on (a later run goes on where the one before ended, not at 0).
    av_dict_set(&options, "movflags", "empty_moov+frag_keyframe+default_base_moof+frag_discont", 0);
    if (maxFragmentDurationMicros_ > 0) {
        av_dict_set_int(&options, "frag_duration", maxFragmentDurationMicros_, 0);
    }
    // Fragments carry their own decode times; the stream starts at 0 without an edit list.
    av_dict_set_int(&options, "use_editlist", 0, 0);
    // A later run numbers its fragments on from the last one of the run before.
    av_dict_set_int(&options, "fragment_index", lastSequenceNumber_ + 1, 0);
    const int result = avformat_write_header(ofmt_ctx_, &options);
    const AVDictionaryEntry* unused = nullptr;
    // avformat_write_header() removes the options it used from the dictionary, so what remains was
    // not recognised.
    while ((unused = av_dict_get(options, "", unused, AV_DICT_IGNORE_SUFFIX))) {
        KRVNLog(this, "WARNING: The mp4 muxer ignored its option {}={}", unused->key, unused->value);
    }
    av_dict_free(&options);
    if (result < 0) {
        KRVNLog(this, "ERROR: The MP4 header could not be written ({}); this session makes no CMAF stream",
                FFmpegError::text(result));
        // A failure here is final: later frames are turned away by didHeaderFail(), and finishing
        // the queue tells readers that no more records follow.
        headerWritten_.store(false, std::memory_order_release);
        headerFailed_.store(true, std::memory_order_release);
        recordQueue_.finish();
        return 1;
    }
    headerWritten_.store(true, std::memory_order_release);
    headerCount_.fetch_add(1, std::memory_order_acq_rel);
    // Each run must begin with a key frame, so writeVideoPacket() drops pictures and
    // muxAudioDataChunk() drops sound until one arrives.
    waitForFirstKeyFrameAfterHeaderIsWritten_ = true;
    if (askForKeyFrame) {
        setForceKeyFrameOnce(true);
    }
    av_dump_format(ofmt_ctx_, 0, "AVIO memory", 1);
    return 0;
}

// Decides what a frame's parameter sets mean for the stream: unchanged, first ones, or the start
// of a new run. Returns false when the frame cannot be written, either because the header still
// waits for the audio configuration or because it failed.
bool FFmpegMuxer::takeParameterSets(const std::vector<uint8_t>& parameterSets, const std::vector<uint8_t>& annexB,
                                    uint64_t ptsNanos, bool isKeyframe)
{
    // The usual case. The sets are compared byte for byte, so identical ones sent with each frame
    // do not begin new runs.
    if (isVideoExtraDataSet_ && parameterSets == videoParameterSets_) {
        return true;
    }
    // The first pictures have the size of the settings; later ones tell theirs.
    const auto size = isVideoExtraDataSet_ ? pictureSizeOf(parameterSets, annexB) : std::nullopt;
    const int width = size ? size->first : videoStream_->codecpar->width;
    const int height = size ? size->second : videoStream_->codecpar->height;
    if (!isHeaderWritten()) {
        // The header is still to come: it describes these pictures.
        setExtradata(videoStream_->codecpar, parameterSets);
        videoStream_->codecpar->width = width;
        videoStream_->codecpar->height = height;
        videoParameterSets_ = parameterSets;
        isVideoExtraDataSet_ = true;
        // Whichever of video sets and audio configuration comes last writes the header;
        // muxAudioDataChunk() holds the opposite half of this test.
        if (isAudioExtraDataSet_) {
            write_header();
        }
        return isHeaderWritten();
    }
    if (firstVideoFrameProcessed_ && nanosToTimeBase(ptsNanos, kVideoTimeBase) - originMicros_ <= lastPts_) {
        return true; // a frame of the past begins nothing (writeVideoPacket drops it)
    }
    // Other pictures: the run of fragments described by the header so far ends whole, and a
    // new header begins the next run, on the same time line.
    KRVNLog(this, "The pictures change ({} x {} to {} x {}, other parameter sets): the CMAF stream goes on with a new "
            "header",
            videoStream_->codecpar->width, videoStream_->codecpar->height, width, height);
    // The order matters. The old run's last bytes must pass through the old context and splitter
    // before these are replaced, and they bring lastSequenceNumber_ up to date for the fragment
    // number in write_header().
    endRun();
    freeOutput();
    // A splitter that failed is kept, so its failure stays visible after the change of run.
    if (!splitter_.failed()) {
        splitter_ = FragmentedMP4Splitter(); // the next run's bytes begin with their own ftyp and moov
    }
    if (!setUpOutput(width, height)) {
        headerWritten_.store(false, std::memory_order_release);
        headerFailed_.store(true, std::memory_order_release);
        recordQueue_.finish();
        return false;
    }
    setExtradata(videoStream_->codecpar, parameterSets);
    // The new streams start without extradata, so the audio configuration kept from the first
    // chunk is given to them again. The AAC filter lives outside the run and carries on.
    setExtradata(audioStream_->codecpar, audioSpecificConfig_);
    videoParameterSets_ = parameterSets;
    // If the frame at hand is a key frame it can begin the run itself; otherwise one is requested.
    return write_header(!isKeyframe) == 0;
}

void FFmpegMuxer::endRun()
{
    // Without a header nothing was handed to the library, so there is nothing to flush.
    if (!ofmt_ctx_ || !isHeaderWritten() || didHeaderFail()) {
        return;
    }
    // What the interleaving holds, then the fragment in progress.
    int result = av_interleaved_write_frame(ofmt_ctx_, nullptr);
    if (result >= 0) {
        result = av_write_frame(ofmt_ctx_, nullptr);
    }
    if (result < 0) {
        KRVNLog(this, "ERROR: The muxer could not write out its last fragment: {}", FFmpegError::text(result));
    }
    // Pushes the last buffered bytes through writeOutput(), so their records are published before
    // the caller frees the output.
    avio_flush(avio_);
}

void FFmpegMuxer::muxVideoFrame(CompressedVideoSample sample)
{
    // Converts a length-prefixed sample to Annex B, checks its parameter sets and writes it. A
    // malformed sample is dropped whole, before it can change any stream state.
    if (finalized_ || didHeaderFail()) {
        return;
    }
    static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
    std::vector<uint8_t> sets;
    if (!sample.sps.empty() && !sample.pps.empty()) {
        // Joined as start code, SPS, start code, PPS. This form is both the stream's extradata and
        // the value that takeParameterSets() compares.
        sets.assign(std::begin(kStartCode), std::end(kStartCode));
        sets.insert(sets.end(), sample.sps.begin(), sample.sps.end());
        sets.insert(sets.end(), std::begin(kStartCode), std::end(kStartCode));
        sets.insert(sets.end(), sample.pps.begin(), sample.pps.end());
    } else if (!isVideoExtraDataSet_) {
        // Reported once, as otherwise each frame until the first sets arrive would add a log line.
        if (!reportedMissingParameterSets_) {
            KRVNLog(this, "ERROR: Could not get parameter sets, the frame is dropped");
            reportedMissingParameterSets_ = true;
        }
        return;
    }
    // Each NAL unit behind a 4-byte length becomes one behind a start code.
    std::vector<uint8_t> annexB;
    // Length and start code are both 4 bytes, so the result has the size of the input: 00 00 00 02
    // 65 88 becomes 00 00 00 01 65 88.
    annexB.reserve(sample.data.size());
    for (size_t offset = 0; offset < sample.data.size();) {
        if (sample.data.size() - offset < 4) {
            KRVNLog(this, "ERROR: Error copying packet data: {} stray bytes at the end of a frame",
                    sample.data.size() - offset);
            return;
        }
        const uint32_t length = (uint32_t{sample.data[offset]} << 24) | (uint32_t{sample.data[offset + 1]} << 16) |
                                (uint32_t{sample.data[offset + 2]} << 8) | uint32_t{sample.data[offset + 3]};
        offset += 4;
        // Compared with the bytes that remain instead of adding to `offset`, so a huge length
        // cannot wrap around and pass.
        if (length > sample.data.size() - offset) {
            KRVNLog(this, "ERROR: Error copying packet data: a NAL unit of {} bytes overruns its frame", length);
            return;
        }
        annexB.insert(annexB.end(), std::begin(kStartCode), std::end(kStartCode));
        annexB.insert(annexB.end(), sample.data.begin() + static_cast<std::ptrdiff_t>(offset),
                      sample.data.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
    }
    if (!sets.empty() && !takeParameterSets(sets, annexB, sample.pts, sample.isKeyFrame)) {
        return;
    }
    if (!isHeaderWritten()) {
        return;
    }
    // Only a key frame that was really written starts the check below; a dropped one must not
    // count as a fresh start point.
    if (!writeVideoPacket(annexB, sample.pts, sample.isKeyFrame) || !sample.isKeyFrame) {
        return;
    }
    // Key frames follow each other at most about 1.6 s apart on this road.
    lastKeyFramePushedTime_ = platform::Clock::host().nowNanos();
    // Each written key frame books a later check, and a newer key frame moves the time so that the
    // older check finds little elapsed. With a delay of 2 s, a threshold of 1.8 s and key frames
    // at 0 and 1.6 s, the check at 2 s sees 0.4 s and does nothing. Without another key frame, the
    // one at 3.6 s sees 2 s and asks for one.
    inDataQueue_.after(keyFrameWatchdogDelay_, [this] {
        if (!finalized_ && platform::Clock::host().nowNanos() - lastKeyFramePushedTime_ > keyFrameWatchdogThreshold_) {
            setForceKeyFrameOnce(true);
        }
    });
}

void FFmpegMuxer::muxVideoFrame(std::vector<uint8_t> bytes, uint64_t pts, const std::vector<uint8_t>& extradata,
                                bool isKeyframe)
{
    // This form takes bytes that are already Annex B, with the parameter sets beside them. Empty
    // extradata means that the sets known so far still apply. It books no key frame check.
    if (finalized_ || didHeaderFail()) {
        return;
    }
    if (extradata.empty() && !isVideoExtraDataSet_) {
        if (!reportedMissingParameterSets_) {
            KRVNLog(this, "ERROR: A frame came without parameter sets and is dropped");
            reportedMissingParameterSets_ = true;
        }
        return;
    }
    if (!extradata.empty() && !takeParameterSets(extradata, bytes, pts, isKeyframe)) {
        return;
    }
    writeVideoPacket(bytes, pts, isKeyframe);
}

// Returns true only if the muxer accepted the picture. Pictures before a run's first key frame and
// pictures that do not move forward in time are dropped here.
bool FFmpegMuxer::writeVideoPacket(const std::vector<uint8_t>& annexB, uint64_t ptsNanos, bool isKeyframe)
{
    if (!isHeaderWritten() || didHeaderFail()) {
        return false;
    }
    if (waitForFirstKeyFrameAfterHeaderIsWritten_) {
        if (!isKeyframe) {
            return false;
        }
        waitForFirstKeyFrameAfterHeaderIsWritten_ = false;
    }
    if (!hasOrigin_) {
        // The first picture written is the stream's time 0.
        originMicros_ = nanosToTimeBase(ptsNanos, kVideoTimeBase);
        // The same instant in samples, so both tracks count from one zero: 2,000,000 us becomes
        // 88,200. The origin is set once and kept across runs.
        originAudio_ = av_rescale(originMicros_, kAudioTimeBase.den, 1'000'000);
        hasOrigin_ = true;
    }
    const int64_t pts = nanosToTimeBase(ptsNanos, kVideoTimeBase) - originMicros_;
    // Times must rise strictly. As the first picture has time 0, one from before the origin comes
    // out negative and is dropped here too.
    if (firstVideoFrameProcessed_ && pts <= lastPts_) {
        KRVNLog(this, "WARNING: A video frame at {} us does not follow the one at {} us and is dropped", pts, lastPts_);
        return false;
    }
    // A picture's real duration is known only when the next one comes, so the gap to the previous
    // one stands in for it. The first picture gets the nominal value, 33,333 us at 30 fps; the
    // lower bound of 1 avoids a division by zero.
    const int64_t frameDuration = 1'000'000 / std::max<uint32_t>(videoSettings_.framesPerSecond, 1);
    const int64_t duration = firstVideoFrameProcessed_ ? pts - lastPts_ : frameDuration;

    av_packet_unref(packet_);
    if (av_new_packet(packet_, static_cast<int>(annexB.size())) < 0) {
        KRVNLog(this, "ERROR: No memory for a video packet of {} bytes", annexB.size());
        return false;
    }
    std::memcpy(packet_->data, annexB.data(), annexB.size());
    packet_->stream_index = videoStream_->index;
    // avformat_write_header() may change a stream's time base, hence the rescaling from ours.
    // Without B-frames, decode and presentation times are the same.
    packet_->pts = packet_->dts = av_rescale_q(pts, kVideoTimeBase, videoStream_->time_base);
    packet_->duration = av_rescale_q(duration, kVideoTimeBase, videoStream_->time_base);
    if (isKeyframe) {
        packet_->flags |= AV_PKT_FLAG_KEY;
    }
    // The library takes over the packet's data and leaves packet_ blank, so one packet object
    // serves both tracks.
    const int result = av_interleaved_write_frame(ofmt_ctx_, packet_);
    if (result < 0) {
        KRVNLog(this, "ERROR: The muxer refused a video frame at {} us: {}", pts, FFmpegError::text(result));
    }
    // Moves on even when the muxer refused the picture, so the next one must still be later than
    // this time.
    lastPts_ = pts;
    firstVideoFrameProcessed_ = true;
    return result >= 0;
}

void FFmpegMuxer::muxAudioDataChunk(std::vector<uint8_t> data, uint64_t pts, const AudioFormatDescription& formatDescription)
{
    if (finalized_ || didHeaderFail()) {
        return;
    }
    // The first usable chunk fixes the audio configuration for the muxer's lifetime; later chunks
    // are not examined for another one. The cookie is preferred, and the chunk's own ADTS header
    // is the fallback.
    if (!isAudioExtraDataSet_) {
        std::vector<uint8_t> config = audioSpecificConfigFromMagicCookie(formatDescription.magicCookie);
        if (config.empty()) {
            config = audioSpecificConfigFromADTSHeader(data.data(), data.size());
        }
        if (config.empty()) {
            if (!reportedMissingAudioConfiguration_) {
                KRVNLog(this, "ERROR: An AAC chunk came without a usable audio configuration and is dropped");
                reportedMissingAudioConfiguration_ = true;
            }
            return;
        }
        setExtradata(audioStream_->codecpar, config);
        audioSpecificConfig_ = config;
        // The filter copies its input parameters before av_bsf_init(), so the extradata must
        // already be set on the stream.
        const int prepared = avcodec_parameters_copy(avbsctx_->par_in, audioStream_->codecpar);
        avbsctx_->time_base_in = kAudioTimeBase;
        const int initialised = prepared < 0 ? prepared : av_bsf_init(avbsctx_);
        if (initialised < 0) {
            KRVNLog(this, "ERROR: The aac_adtstoasc filter cannot start ({}); this session makes no CMAF stream",
                    FFmpegError::text(initialised));
            headerFailed_.store(true, std::memory_order_release);
            recordQueue_.finish();
            return;
        }
        isAudioExtraDataSet_ = true;
        if (isVideoExtraDataSet_) {
            write_header();
        }
    }
    // While the run waits for its first key frame, sound is dropped and not saved up.
    if (!isHeaderWritten() || didHeaderFail() || waitForFirstKeyFrameAfterHeaderIsWritten_) {
        return;
    }
    // Sound from before the first picture written has no place in the stream.
    if (!hasOrigin_ || nanosToTimeBase(pts, kAudioTimeBase) < originAudio_) {
        return;
    }
    // Counted in samples from the common origin: with originAudio_ at 88,200, a chunk at 2.5 s
    // (110,250) gets 22,050.
    const int64_t dts = nanosToTimeBase(pts, kAudioTimeBase) - originAudio_;
    if (firstAudioChunkProcessed_ && dts <= lastAudioDts_) {
        KRVNLog(this, "WARNING: An AAC chunk at sample {} does not follow the one at {} and is dropped", dts,
                lastAudioDts_);
        return;
    }
    av_packet_unref(packet_);
    if (av_new_packet(packet_, static_cast<int>(data.size())) < 0) {
        KRVNLog(this, "ERROR: No memory for an audio packet of {} bytes", data.size());
        return;
    }
    std::memcpy(packet_->data, data.data(), data.size());
    packet_->pts = packet_->dts = dts;
    packet_->duration = kAACFrameSamples;
    // Every AAC frame stands alone: each is a sync sample of the audio track.
    packet_->flags |= AV_PKT_FLAG_KEY;
    // On success the filter owns the packet's data; after an error it is still ours and is
    // released below. The filter strips the ADTS header, as MP4 stores bare AAC frames.
    int result = av_bsf_send_packet(avbsctx_, packet_);
    if (result < 0) {
        KRVNLog(this, "ERROR: The aac_adtstoasc filter refused an AAC chunk: {}", FFmpegError::text(result));
        av_packet_unref(packet_);
        return;
    }
    // Runs until the filter has no more output, so it is ready to take the next chunk.
    while ((result = av_bsf_receive_packet(avbsctx_, packet_)) == 0) {
        // The stream's configuration went out with the header and cannot change now.
        av_packet_free_side_data(packet_);
        packet_->stream_index = audioStream_->index;
        packet_->flags |= AV_PKT_FLAG_KEY;
        av_packet_rescale_ts(packet_, kAudioTimeBase, audioStream_->time_base);
        const int written = av_interleaved_write_frame(ofmt_ctx_, packet_);
        if (written < 0) {
            KRVNLog(this, "ERROR: The muxer refused an AAC chunk at sample {}: {}", dts, FFmpegError::text(written));
        }
    }
    lastAudioDts_ = dts;
    firstAudioChunkProcessed_ = true;
}

// ---- Output ----------------------------------------------------------------------------

int FFmpegMuxer::writeOutput(void* opaque, uint8_t* data, int size)
{
    return static_cast<FFmpegMuxer*>(opaque)->processOutputDataStream(data, size);
}

// Runs inside libavformat's write calls. It keeps an optional copy, cuts the bytes into records
// and publishes them in order. It reports all bytes as taken even when the splitter has failed, so
// the library sees no write error.
int FFmpegMuxer::processOutputDataStream(const uint8_t* data, int size)
{
    if (size <= 0) {
        return 0;
    }
    {
        std::lock_guard lock(outputCopyMutex_);
        if (keepsOutputCopy_ && !outputCopyFull_) {
            // A piece that does not fit is left out whole and copying stops for good, so the copy
            // stays an unbroken beginning of the output.
            if (muxOutBuffer_.size() + static_cast<size_t>(size) > kMaxOutputCopyBytes) {
                outputCopyFull_ = true;
                KRVNLog(this, "WARNING: The muxer's output copy is full at {} bytes; later output is not copied",
                        muxOutBuffer_.size());
            } else {
                muxOutBuffer_.insert(muxOutBuffer_.end(), data, data + size);
            }
        }
    }
    // Comparing before and after means the failure is logged and the queue finished once, not on
    // each later write.
    const bool failedBefore = splitter_.failed();
    auto records = splitter_.append(data, static_cast<size_t>(size));
    if (!failedBefore && splitter_.failed()) {
        KRVNLog(this, "ERROR: The muxer's output cannot be cut into fragments: {}", splitter_.failure());
        recordQueue_.finish();
    }
    for (auto& record : records) {
        if (!record.isInitialisationSegment()) {
            // Remembered for write_header(), which numbers the next run's fragments from here;
            // initialisation segments have no number to keep.
            lastSequenceNumber_ = record.sequenceNumber;
        }
        recordQueue_.publish(std::move(record));
    }
    return size;
}

void FFmpegMuxer::setKeepsOutputCopy(bool keep)
{
    std::lock_guard lock(outputCopyMutex_);
    keepsOutputCopy_ = keep;
}

int FFmpegMuxer::saveMuxOutBufferToFile(const std::string& path, const OutputFileWriter& writeFile)
{
    // Every write of the muxer takes the lock to copy its output: only taking the copy holds
    // it, not the writing and flushing of up to kMaxOutputCopyBytes to the disk.
    std::vector<uint8_t> copy;
    {
        std::lock_guard lock(outputCopyMutex_);
        copy = muxOutBuffer_;
    }
    // An empty copy and a failed write both return 0; only a completed write returns 1.
    if (copy.empty()) {
        return 0;
    }
    const bool written = writeFile ? writeFile(path, copy.data(), copy.size())
                                   : platform::FileWriter::writeFileAtomically(path, copy.data(), copy.size());
    if (!written) {
        KRVNLog(this, "ERROR: Cannot write the muxer's output to {}: {}", path, std::strerror(errno));
        return 0;
    }
    return 1;
}

void FFmpegMuxer::finilizeFile()
{
    // Runs synchronously, so the last fragments are published before recordQueue_ is finished
    // below. A second call finds finalized_ set and leaves the contexts alone.
    inDataQueue_.sync([this] {
        if (finalized_) {
            return;
        }
        // Readers lose nothing: what is held back goes in, and what the library holds goes out.
        muxPendingMediaCapturedBefore(UINT64_MAX);
        endRun();
        // Set only after the held media is muxed, because the mux methods ignore everything once
        // it is true.
        finalized_ = true;
        pendingVideoFrames_.clear();
        pendingAudioFrames_.clear();
        pendingCount_.store(0, std::memory_order_release);
        freeContexts();
    });
    recordQueue_.finish();
}

// ---- Reading -----------------------------------------------------------------------------

CMAFFragmentQueue::ReadResult FFmpegMuxer::returnFragmentsWithBlock(CompletionBlock block, uint64_t readerID)
{
    return recordQueue_.read(std::move(block), readerID);
}

CMAFFragmentQueue::ReadResult FFmpegMuxer::readCMAFFragmentsOfMaxLength(
    uint64_t maxLength, CompletionBlock completionBlock, const std::function<std::shared_ptr<FFmpegMuxer>()>& sessionMuxer,
    const std::function<bool()>& sessionEnded, uint64_t readerID, std::chrono::nanoseconds muxerWaitLimit)
{
    // Blocks the calling thread, asking about every millisecond until the session has a muxer. If
    // the session ends or the time runs out first, the completion block is called with no data and
    // the result is Finished.
    const auto deadline = std::chrono::steady_clock::now() + muxerWaitLimit;
    std::shared_ptr<FFmpegMuxer> muxer = sessionMuxer ? sessionMuxer() : nullptr;
    while (!muxer) {
        const bool ended = sessionEnded && sessionEnded();
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            KRVNLog(KRVNLogClass<FFmpegMuxer>(), "WARNING: A CMAF request for {} bytes ends without data: {}", maxLength,
                    ended ? "the session ended" : "no muxer in time");
            if (completionBlock) {
                completionBlock(std::nullopt);
            }
            return CMAFFragmentQueue::ReadResult::Finished;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        muxer = sessionMuxer();
    }
    // The shared pointer held here keeps the muxer alive while the read is handed to its queue.
    return muxer->returnFragmentsWithBlock(std::move(completionBlock), readerID);
}
