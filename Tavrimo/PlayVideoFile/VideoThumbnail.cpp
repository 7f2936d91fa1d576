#include "Tavrimo/PlayVideoFile/VideoThumbnail.h"

#include "KRVNCommon/KRVNLog.h"
#include "Tavrimo/PlayVideoFile/MediaConverter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// Packets read before giving up on a frame: a damaged file never keeps the worker busy.
constexpr int kMostPackets = 2000;
// Frames decoded from the key frame before the target on the way to it.
constexpr int kMostSkippedFrames = 300;

struct Input {
    AVFormatContext* context = nullptr;
    ~Input() { avformat_close_input(&context); }
};

struct Decoder {
    AVCodecContext* context = nullptr;
    ~Decoder() { avcodec_free_context(&context); }
};

struct OwnedFrame {
    AVFrame* frame = av_frame_alloc();
    ~OwnedFrame() { av_frame_free(&frame); }
};

struct OwnedPacket {
    AVPacket* packet = av_packet_alloc();
    ~OwnedPacket() { av_packet_free(&packet); }
};

struct Scaler {
    SwsContext* context = nullptr;
    ~Scaler() { sws_freeContext(context); }
};

// The next decoded frame of the stream into `frame`; false at the end, on an error or past
// the packet bound.
bool decodeOneFrame(AVFormatContext* input, int streamIndex, AVCodecContext* decoder, AVFrame* frame)
{
    OwnedPacket packet;
    if (!packet.packet) {
        return false;
    }
    for (int read = 0; read < kMostPackets; ++read) {
        const int received = avcodec_receive_frame(decoder, frame);
        if (received == 0) {
            return true;
        }
        if (received != AVERROR(EAGAIN)) {
            return false;
        }
        const int result = av_read_frame(input, packet.packet);
        if (result < 0) {
            avcodec_send_packet(decoder, nullptr); // drain what the decoder holds
            return avcodec_receive_frame(decoder, frame) == 0;
        }
        if (packet.packet->stream_index == streamIndex) {
            const int sent = avcodec_send_packet(decoder, packet.packet);
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                KRVNLog(nullptr, "Thumbnail: a packet does not decode");
            }
        }
        av_packet_unref(packet.packet);
    }
    return false;
}

} // namespace

std::pair<int, int> VideoThumbnail::fitted(int width, int height, int maxWidth, int maxHeight)
{
    if (width <= 0 || height <= 0 || maxWidth <= 0 || maxHeight <= 0) {
        return {0, 0};
    }
    const double scale = std::min({1.0, static_cast<double>(maxWidth) / width, static_cast<double>(maxHeight) / height});
    return {std::clamp(static_cast<int>(std::lround(width * scale)), 1, maxWidth),
            std::clamp(static_cast<int>(std::lround(height * scale)), 1, maxHeight)};
}

std::optional<VideoThumbnail::Image> VideoThumbnail::grab(const std::string& path)
{
    Input input;
    if (MediaConverter::openMediaFile(&input.context, path) < 0 || avformat_find_stream_info(input.context, nullptr) < 0) {
        return std::nullopt;
    }
    const AVCodec* codec = nullptr;
    const int streamIndex = av_find_best_stream(input.context, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (streamIndex < 0 || !codec) {
        return std::nullopt;
    }
    const AVStream* stream = input.context->streams[streamIndex];
    Decoder decoder;
    decoder.context = avcodec_alloc_context3(codec);
    if (!decoder.context || avcodec_parameters_to_context(decoder.context, stream->codecpar) < 0) {
        return std::nullopt;
    }
    decoder.context->thread_count = 1;
    if (avcodec_open2(decoder.context, codec, nullptr) < 0) {
        return std::nullopt;
    }

    // A tenth in: from the key frame before it on to the first frame there; from the start
    // when the length is unknown or the seek fails.
    int64_t target = AV_NOPTS_VALUE; // microseconds
    const int64_t duration = input.context->duration;
    if (duration != AV_NOPTS_VALUE && duration > 0) {
        target = (input.context->start_time == AV_NOPTS_VALUE ? 0 : input.context->start_time) +
                 static_cast<int64_t>(static_cast<double>(duration) * kPosition);
        if (av_seek_frame(input.context, -1, target, AVSEEK_FLAG_BACKWARD) >= 0) {
            avcodec_flush_buffers(decoder.context);
        }
    }

    // The first frame at or past the target, or the last one before the bound.
    OwnedFrame frame;
    if (!frame.frame || !decodeOneFrame(input.context, streamIndex, decoder.context, frame.frame)) {
        return std::nullopt;
    }
    OwnedFrame next;
    for (int skipped = 0; skipped < kMostSkippedFrames && next.frame && target != AV_NOPTS_VALUE; ++skipped) {
        const int64_t shown = frame.frame->best_effort_timestamp;
        if (shown == AV_NOPTS_VALUE || av_rescale_q(shown, stream->time_base, AVRational{1, AV_TIME_BASE}) >= target ||
            !decodeOneFrame(input.context, streamIndex, decoder.context, next.frame)) {
            break;
        }
        std::swap(frame.frame, next.frame);
        av_frame_unref(next.frame);
    }
    const AVFrame* decoded = frame.frame;
    if (decoded->width <= 0 || decoded->height <= 0 || decoded->format < 0) {
        return std::nullopt;
    }
    // The picture's shape on screen: its pixels' aspect ratio applied to the width.
    double shownWidth = decoded->width;
    const AVRational aspect = decoded->sample_aspect_ratio;
    if (aspect.num > 0 && aspect.den > 0) {
        shownWidth = shownWidth * aspect.num / aspect.den;
    }
    const auto [width, height] = fitted(static_cast<int>(std::lround(std::min(shownWidth, 1e6))), decoded->height);
    if (width == 0) {
        return std::nullopt;
    }
    Scaler scaler;
    scaler.context = sws_getContext(decoded->width, decoded->height, static_cast<AVPixelFormat>(decoded->format), width,
                                    height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler.context) {
        return std::nullopt;
    }
    Image image;
    image.width = width;
    image.height = height;
    image.rgb.resize(static_cast<size_t>(width) * height * 3);
    uint8_t* planes[4] = {image.rgb.data(), nullptr, nullptr, nullptr};
    int strides[4] = {width * 3, 0, 0, 0};
    if (sws_scale(scaler.context, decoded->data, decoded->linesize, 0, decoded->height, planes, strides) != height) {
        return std::nullopt;
    }
    return image;
}
