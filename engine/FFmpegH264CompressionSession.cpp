/*
 * Turns raw NV12 pictures into H.264 samples through libavcodec, on VAAPI, on a software encoder
 * standing in for it, or on libx264. create() chooses the encoder but does not open it;
 * openCodec() does that on prepareToEncodeFrames() or on the first picture. encodeFrame() numbers
 * each picture, parks its real time and caller data in pending_ under that number, and sends it.
 * receivePackets() then drains what is ready, and deliverPacket() finds the parked entry again,
 * rewrites the bytes with length prefixes and calls the output callback. closeCodec() leaves the
 * session usable, while invalidate() ends it for good.
 */
#include "engine/FFmpegH264CompressionSession.h"
#include "engine/FFmpegError.h"

#include "KRVNCommon/KRVNLog.h"
#include "engine/FFmpegLog.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

namespace {

// Key frames only when forced: the largest interval the encoders take.
constexpr int kUnlimitedKeyFrameInterval = 1 << 30;
// The low five bits of a NAL unit's first byte give its type; these are the types that
// deliverPacket() takes out of the picture data.
constexpr int kNalTypeSPS = 7;
constexpr int kNalTypePPS = 8;
constexpr int kNalTypeAUD = 9;

// Calls unit(begin, size) for each NAL unit of an Annex B byte stream (without its start
// code and without the zero bytes of the next 4-byte start code).
template <class Fn>
void forEachAnnexBUnit(const uint8_t* data, size_t size, Fn&& unit)
{
    // Returns the index of the next 00 00 01 at or after `from`, or `size` when there is none, so
    // "not found" also serves as the end of the last unit.
    auto findStart = [&](size_t from) {
        for (size_t i = from; i + 3 <= size; ++i) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
                return i;
            }
        }
        return size;
    };
    // For 00 00 00 01 67 AA 00 00 00 01 68 BB the first match is at 1, so the unit begins at 4.
    // The next match is at 7, and trimming the zero at 6 leaves the two bytes 67 AA.
    size_t start = findStart(0);
    while (start < size) {
        const size_t begin = start + 3;
        const size_t next = findStart(begin);
        size_t end = next;
        // Trimming cannot eat into a unit, because H.264 does not let a NAL unit end in a zero
        // byte.
        while (end > begin && data[end - 1] == 0) {
            --end;
        }
        // Two start codes in a row leave nothing between them. Skipping that case guarantees the
        // callbacks at least one byte, which they rely on when they read unit[0].
        if (end > begin) {
            unit(data + begin, end - begin);
        }
        start = next;
    }
}

// The render nodes of this machine, in name order.
std::vector<std::string> renderNodes()
{
    // The error_code overload yields an empty range when /dev/dri cannot be opened, so a machine
    // without it gives an empty list instead of an exception.
    std::vector<std::string> nodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("renderD", 0) == 0) {
            nodes.push_back(entry.path().string());
        }
    }
    // Directory order is unspecified. Sorting makes create() try the devices in the same order on
    // each call.
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

// The software encoder that stands in for the hardware encoder (none: VAAPI), and the fault
// its sessions show.
struct HardwareStandIn {
    // Guards codecName only. The fault is atomic instead, since sessions read it while they
    // encode, without taking this lock.
    std::mutex mutex;
    std::string codecName;
    std::atomic<FFmpegH264CompressionSession::HardwareFault> fault{FFmpegH264CompressionSession::HardwareFault::None};
};

// A function-local static is built on first use, and C++ makes that construction thread-safe.
HardwareStandIn& hardwareStandIn()
{
    static HardwareStandIn standIn;
    return standIn;
}

} // namespace

void FFmpegH264CompressionSession::setHardwareEncoderStandIn(const std::string& codecName)
{
    HardwareStandIn& standIn = hardwareStandIn();
    std::lock_guard lock(standIn.mutex);
    standIn.codecName = codecName;
}

void FFmpegH264CompressionSession::setHardwareFault(HardwareFault fault)
{
    hardwareStandIn().fault = fault;
}

std::vector<std::string> FFmpegH264CompressionSession::availableEncoderNames()
{
    std::vector<std::string> names;
    // av_codec_iterate() keeps its position in this opaque pointer, which must start out null.
    void* iterator = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&iterator)) {
        if (codec->id == AV_CODEC_ID_H264 && av_codec_is_encoder(codec)) {
            names.emplace_back(codec->name);
        }
    }
    return names;
}

// Returns null when no suitable encoder exists or the configuration holds a zero. A session that
// is returned has not opened its encoder yet, so a size the encoder rejects shows up only in
// prepareToEncodeFrames() or encodeFrame().
std::unique_ptr<H264CompressionSession> FFmpegH264CompressionSession::create(const Configuration& configuration,
                                                                             OutputCallback output)
{
    FFmpegLog::routeIntoProgramLog();
    const auto sender = KRVNLogClass<FFmpegH264CompressionSession>();
    if (configuration.width == 0 || configuration.height == 0 || configuration.framesPerSecond == 0) {
        KRVNLog(sender, "ERROR: Cannot encode a {} x {} stream at {} fps", configuration.width, configuration.height,
                configuration.framesPerSecond);
        return nullptr;
    }
    if (!configuration.hardwareAccelerated) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) {
            KRVNLog(sender, "ERROR: No software H264 encoder in libavcodec");
            return nullptr;
        }
        return std::unique_ptr<H264CompressionSession>(
            new FFmpegH264CompressionSession(configuration, std::move(output), codec, false, nullptr));
    }

    std::string standInName;
    {
        // The name is copied under the lock, so the codec lookup and the logging below run without
        // holding it.
        HardwareStandIn& standIn = hardwareStandIn();
        std::lock_guard lock(standIn.mutex);
        standInName = standIn.codecName;
    }
    if (!standInName.empty()) {
        const AVCodec* codec = avcodec_find_encoder_by_name(standInName.c_str());
        // The name comes from the caller, so it is checked to be an encoder and to be one for
        // H.264 before a session is built on it.
        if (!codec || !av_codec_is_encoder(codec) || codec->id != AV_CODEC_ID_H264) {
            KRVNLog(sender, "No hardware H264 encoder: libavcodec has no H264 encoder {}", standInName);
            return nullptr;
        }
        KRVNLog(sender, "The software encoder {} stands in for the hardware encoder", standInName);
        return std::unique_ptr<H264CompressionSession>(
            new FFmpegH264CompressionSession(configuration, std::move(output), codec, true, nullptr));
    }

    const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
    if (!codec) {
        KRVNLog(sender, "No hardware H264 encoder: libavcodec has no VAAPI encoder");
        return nullptr;
    }
    const std::vector<std::string> nodes = renderNodes();
    if (nodes.empty()) {
        KRVNLog(sender, "No hardware H264 encoder: no VAAPI render device");
        return nullptr;
    }
    // The first device that opens wins, and the session takes over its reference, which
    // invalidate() releases. A device that fails is logged and the next one is tried.
    for (const std::string& node : nodes) {
        AVBufferRef* device = nullptr;
        const int result = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
        if (result >= 0) {
            KRVNLog(sender, "Using the VAAPI device {}", node);
            return std::unique_ptr<H264CompressionSession>(
                new FFmpegH264CompressionSession(configuration, std::move(output), codec, true, device));
        }
        KRVNLog(sender, "VAAPI device {} cannot be opened: {}", node, FFmpegError::text(result));
    }
    KRVNLog(sender, "No hardware H264 encoder: no VAAPI device opens");
    return nullptr;
}

FFmpegH264CompressionSession::FFmpegH264CompressionSession(const Configuration& configuration, OutputCallback output,
                                                           const AVCodec* codec, bool hardware, AVBufferRef* device)
    : configuration_(configuration),
      output_(std::move(output)),
      codec_(codec),
      hardware_(hardware),
      device_(device),
      letterbox_(configuration.width, configuration.height)
{
    // The constructor does not check these allocations; openCodec() refuses to go on if one of
    // them is null.
    frame_ = av_frame_alloc();
    hardwareFrame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
}

FFmpegH264CompressionSession::~FFmpegH264CompressionSession()
{
    invalidate();
    av_frame_free(&frame_);
    av_frame_free(&hardwareFrame_);
    av_packet_free(&packet_);
}

void FFmpegH264CompressionSession::setDataRate(uint64_t averageBitRate, uint64_t dataRateLimitBytesPerSecond)
{
    // Unchanged rates must not set the flag, because each change costs a drain, a reopening and a
    // key frame.
    if (averageBitRate == averageBitRate_ && dataRateLimitBytesPerSecond == limitBytesPerSecond_) {
        return;
    }
    averageBitRate_ = averageBitRate;
    limitBytesPerSecond_ = dataRateLimitBytesPerSecond;
    // With no encoder open there is nothing to reopen: openCodec() reads both rates when it runs.
    dataRateChanged_ = codecContext_ != nullptr;
}

bool FFmpegH264CompressionSession::prepareToEncodeFrames()
{
    if (invalid_) {
        return false;
    }
    return codecContext_ || openCodec();
}

bool FFmpegH264CompressionSession::injectedFault(HardwareFault fault) const
{
    return hardware_ && !device_ && hardwareStandIn().fault.load() == fault;
}

// Builds the context in a local variable and stores it in codecContext_ only after avcodec_open2()
// succeeds. Every failure therefore leaves codecContext_ null, and the next encodeFrame() tries
// again.
bool FFmpegH264CompressionSession::openCodec()
{
    if (!frame_ || !hardwareFrame_ || !packet_) {
        return false;
    }
    if (injectedFault(HardwareFault::Open)) {
        KRVNLog(this, "ERROR: {} cannot encode {} x {}: {}", codec_->name, configuration_.width,
                configuration_.height, FFmpegError::text(AVERROR(ENODEV)));
        return false;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec_);
    if (!context) {
        return false;
    }
    const int fps = static_cast<int>(std::min<uint32_t>(configuration_.framesPerSecond, INT_MAX));
    context->width = static_cast<int>(configuration_.width);
    context->height = static_cast<int>(configuration_.height);
    // One tick is one frame, which matches the running picture numbers that encodeFrame() uses as
    // pts.
    context->time_base = AVRational{1, fps};
    context->framerate = AVRational{fps, 1};
    context->gop_size = configuration_.maxKeyFrameInterval
                            ? static_cast<int>(std::min<uint32_t>(configuration_.maxKeyFrameInterval, INT_MAX))
                            : kUnlimitedKeyFrameInterval;
    // Without B-frames packets come out in the order the pictures went in, which deliverPacket()
    // needs when it clears pending_.
    context->max_b_frames = 0;
    // The parameter sets travel beside the frames (as extradata), never inside them.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Clamping before the multiplication keeps bytes to bits from overflowing. A limit of
    // 1,000,000 bytes per second becomes 8,000,000 bits.
    const int64_t limitBits = static_cast<int64_t>(std::min<uint64_t>(limitBytesPerSecond_, INT64_MAX / 8) * 8);
    if (averageBitRate_ > 0) {
        context->bit_rate = static_cast<int64_t>(std::min<uint64_t>(averageBitRate_, INT64_MAX));
    }
    if (limitBits > 0) {
        // No more than the limit in any one second.
        context->rc_max_rate = limitBits;
        context->rc_buffer_size = static_cast<int>(std::min<int64_t>(limitBits, INT_MAX));
    }

    if (device_) {
        context->profile = FF_PROFILE_H264_HIGH;
        context->pix_fmt = AV_PIX_FMT_VAAPI;
        // The surface pool survives closeCodec(), so reopening for a new data rate reuses it. The
        // size and format it depends on stay fixed for the session.
        if (!framesContext_) {
            AVBufferRef* frames = av_hwframe_ctx_alloc(device_);
            if (!frames) {
                avcodec_free_context(&context);
                return false;
            }
            auto* framesInfo = reinterpret_cast<AVHWFramesContext*>(frames->data);
            framesInfo->format = AV_PIX_FMT_VAAPI;
            framesInfo->sw_format = AV_PIX_FMT_NV12;
            framesInfo->width = context->width;
            framesInfo->height = context->height;
            // A VAAPI pool made this way has a fixed number of surfaces; av_hwframe_get_buffer()
            // in encodeFrame() draws from these 16.
            framesInfo->initial_pool_size = 16;
            const int result = av_hwframe_ctx_init(frames);
            if (result < 0) {
                KRVNLog(this, "ERROR: VAAPI frames cannot be made: {}", FFmpegError::text(result));
                av_buffer_unref(&frames);
                avcodec_free_context(&context);
                return false;
            }
            framesContext_ = frames;
        }
        // The codec context gets a reference of its own, so freeing it leaves framesContext_
        // valid.
        context->hw_frames_ctx = av_buffer_ref(framesContext_);
        // One frame in flight: real time matters more than throughput.
        av_opt_set_int(context->priv_data, "async_depth", 1, 0);
    } else {
        context->pix_fmt = AV_PIX_FMT_NV12;
        av_opt_set(context->priv_data, "preset", "ultrafast", 0);
        av_opt_set(context->priv_data, "tune", "zerolatency", 0);
        av_opt_set(context->priv_data, "profile", "high", 0);
        av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
    }

    const int result = avcodec_open2(context, codec_, nullptr);
    if (result < 0) {
        KRVNLog(this, "ERROR: {} cannot encode {} x {}: {}", codec_->name, configuration_.width,
                configuration_.height, FFmpegError::text(result));
        avcodec_free_context(&context);
        return false;
    }
    codecContext_ = context;
    // With global headers the SPS and PPS are here and not in the packets. They are taken before
    // the first packet, so that the first sample already carries them.
    if (context->extradata && context->extradata_size > 0) {
        takeParameterSets(context->extradata, static_cast<size_t>(context->extradata_size));
    }
    dataRateChanged_ = false;
    return true;
}

void FFmpegH264CompressionSession::closeCodec()
{
    avcodec_free_context(&codecContext_);
}

void FFmpegH264CompressionSession::invalidate()
{
    // The references are dropped from the user to the used: encoder, surface pool, device. Each of
    // these calls accepts null and nulls its pointer, so the destructor may run this a second
    // time.
    closeCodec();
    av_buffer_unref(&framesContext_);
    av_buffer_unref(&device_);
    pending_.clear();
    invalid_ = true;
}

// Sending a null frame asks the encoder for all it still holds, and receivePackets() delivers that
// before the encoder is closed. Pictures that still have no packet afterwards are forgotten
// without a callback.
void FFmpegH264CompressionSession::completeFrames()
{
    if (!codecContext_) {
        return;
    }
    if (avcodec_send_frame(codecContext_, nullptr) >= 0) {
        receivePackets();
    }
    // A drained encoder takes no more frames: the next frame opens it again.
    closeCodec();
    pending_.clear();
}

int FFmpegH264CompressionSession::encodeFrame(const PixelBuffer& pixelBuffer, uint64_t pts, bool forceKeyFrame,
                                              const FrameInfo& info, bool& frameDropped)
{
    frameDropped = false;
    if (invalid_) {
        return AVERROR(EINVAL);
    }
    // The old encoder is drained first, so its remaining samples reach the callback ahead of those
    // made at the new rate. openCodec() below then picks up the new values.
    if (dataRateChanged_ && codecContext_) {
        completeFrames();
    }
    if (!codecContext_ && !openCodec()) {
        return AVERROR_EXTERNAL;
    }
    // With letterboxing the scaler supplies a picture of the stream's size. Otherwise the caller's
    // picture is used directly, and it may be larger: of a 1920 x 1088 buffer in a 1920 x 1080
    // stream, the top 1080 rows are encoded.
    const PixelBuffer* picture = &pixelBuffer;
    if (configuration_.letterbox) {
        picture = letterbox_.pictureForStream(pixelBuffer);
        if (!picture) {
            KRVNLog(this, "ERROR: A {} x {} picture cannot be fitted into the {} x {} stream", pixelBuffer.width(),
                    pixelBuffer.height(), configuration_.width, configuration_.height);
            return AVERROR(EINVAL);
        }
    } else if (pixelBuffer.format() != PixelBuffer::Format::NV12 || pixelBuffer.width() < configuration_.width ||
               pixelBuffer.height() < configuration_.height) {
        KRVNLog(this, "ERROR: A {} x {} picture cannot fill the {} x {} NV12 stream", pixelBuffer.width(),
                pixelBuffer.height(), configuration_.width, configuration_.height);
        return AVERROR(EINVAL);
    }

    // The picture's planes are given as they are; libavcodec copies what it keeps.
    av_frame_unref(frame_);
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = static_cast<int>(configuration_.width);
    frame_->height = static_cast<int>(configuration_.height);
    // NV12 has two planes, luma and interleaved chroma. The picture's own row lengths are passed
    // on, so padded rows need no repacking.
    for (int plane = 0; plane < 2; ++plane) {
        frame_->data[plane] = picture->baseAddressOfPlane(static_cast<size_t>(plane));
        frame_->linesize[plane] = static_cast<int>(picture->bytesPerRowOfPlane(static_cast<size_t>(plane)));
    }
    AVFrame* input = frame_;
    if (hardware_) {
        int result = AVERROR(EIO); // the stand-in's upload, when it is told to fail
        if (device_) {
            // Gives the previous picture's surface reference back before another surface is taken
            // from the pool.
            av_frame_unref(hardwareFrame_);
            result = av_hwframe_get_buffer(framesContext_, hardwareFrame_, 0);
            if (result >= 0) {
                result = av_hwframe_transfer_data(hardwareFrame_, frame_, 0);
            }
        } else if (!injectedFault(HardwareFault::Upload)) {
            result = 0;
        }
        if (result < 0) {
            KRVNLog(this, "ERROR: picture upload to the hardware encoder failed: {}", FFmpegError::text(result));
            return result;
        }
        if (device_) {
            input = hardwareFrame_;
        }
    }
    // The number is taken after a successful upload and keeps counting across reopenings, so keys
    // in pending_ do not repeat. The encoder sees evenly spaced ticks, whatever the real capture
    // times were.
    const int64_t index = nextFrameIndex_++;
    input->pts = index;
    input->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Entered before sending because the packet may be ready at once, and deliverPacket() looks
    // the picture up by this number. A refused picture is taken out again below.
    pending_[index] = PendingFrame{pts, info};

    // A stand-in told to refuse pictures refuses them as an encoder does, with an error.
    const int result = injectedFault(HardwareFault::Encode) ? AVERROR(EIO) : avcodec_send_frame(codecContext_, input);
    // frame_ only borrowed the picture's memory, so this clears the pointers without freeing the
    // pixels.
    av_frame_unref(frame_);
    if (result < 0) {
        pending_.erase(index);
        return result;
    }
    return receivePackets();
}

int FFmpegH264CompressionSession::receivePackets()
{
    while (true) {
        const int result = avcodec_receive_packet(codecContext_, packet_);
        // EAGAIN means the encoder wants another picture first, and EOF that it is drained. Both
        // are normal ends here.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return 0;
        }
        if (result < 0) {
            return result;
        }
        deliverPacket(*packet_);
        av_packet_unref(packet_);
    }
}

void FFmpegH264CompressionSession::takeParameterSets(const uint8_t* data, size_t size)
{
    forEachAnnexBUnit(data, size, [&](const uint8_t* unit, size_t length) {
        const int type = unit[0] & 0x1F;
        if (type == kNalTypeSPS) {
            sps_.assign(unit, unit + length);
        } else if (type == kNalTypePPS) {
            pps_.assign(unit, unit + length);
        }
    });
}

void FFmpegH264CompressionSession::deliverPacket(const AVPacket& packet)
{
    // Frames leave in the order they came (no reordering): whatever is older than this
    // packet's frame was dropped inside the encoder.
    PendingFrame frame;
    // With pictures 4, 5 and 6 waiting, a packet for 6 erases all three: 6 is delivered, while 4
    // and 5 get no callback.
    auto it = pending_.find(packet.pts);
    if (it != pending_.end()) {
        frame = it->second;
        ++it;
    }
    pending_.erase(pending_.begin(), it);

    CompressedVideoSample sample;
    sample.pts = frame.pts;
    sample.isKeyFrame = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    // A 3-byte start code turns into a 4-byte length, so the data can grow by one byte per unit.
    // The spare 16 bytes cover 16 such units without reallocating.
    sample.data.reserve(static_cast<size_t>(packet.size) + 16);
    forEachAnnexBUnit(packet.data, static_cast<size_t>(packet.size), [&](const uint8_t* unit, size_t length) {
        const int type = unit[0] & 0x1F;
        if (type == kNalTypeSPS) {
            sps_.assign(unit, unit + length);
        } else if (type == kNalTypePPS) {
            pps_.assign(unit, unit + length);
        } else if (type != kNalTypeAUD) {
            // The length goes out big-endian: a unit of 300 bytes is preceded by 00 00 01 2C.
            const auto size = static_cast<uint32_t>(length);
            sample.data.push_back(static_cast<uint8_t>(size >> 24));
            sample.data.push_back(static_cast<uint8_t>(size >> 16));
            sample.data.push_back(static_cast<uint8_t>(size >> 8));
            sample.data.push_back(static_cast<uint8_t>(size));
            sample.data.insert(sample.data.end(), unit, unit + length);
        }
    });
    // Each sample carries the current sets, key frame or not, so the receiver can notice a change
    // by comparing them.
    sample.sps = sps_;
    sample.pps = pps_;
    if (output_) {
        // The sample lives on this stack frame; the pointer is valid only during the call.
        output_(0, false, &sample, frame.info);
    }
}
