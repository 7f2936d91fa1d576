/*
 * Checks whether a device can play a media file and converts files with FFmpeg. A codec policy
 * judges each stream: checkFile turns the verdicts into a FileCheck, and the remux uses them to
 * choose the streams it copies as they are. The transcode re-encodes video and sound instead and
 * copies other streams. Both conversions run on the calling thread with their state in a
 * Conversion: input, output streams, header, packets, trailer, in that order. The progress value
 * and the abort and converting flags sit in the converter and are reset by each start, so two
 * conversions must not overlap on one converter.
 */
#include "Tavrimo/PlayVideoFile/MediaConverter.h"

#include "KRVNCommon/KRVNLog.h"
#include "engine/DMRManager.h"
#include "engine/FFmpegLog.h"
#include "engine/MediaCodecNumber.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace {

// The demuxers of ordinary media files. Playlists, concatenation lists, image sequences and
// the like, which open further files or URLs named inside them, are not among them.
constexpr const char* kMediaDemuxers =
    "mov,matroska,webm,avi,mpegts,mpeg,mpegvideo,m4v,h264,hevc,h263,vc1,flv,asf,ogg,rm,wav,w64,aiff,"
    "mp3,aac,ac3,eac3,dts,flac,amr,amrnb,amrwb,ivf,mxf,dv,nut";

// One tick is one sample, so a sample count is also a time in this base: 22,050 samples are half a
// second. It must match the sample rate addSilentAudioStreamTo declares, or the silence would
// drift against the video.
constexpr AVRational kSilentTimeBase{1, 44'100};
// Damaged recordings can hold thousands of bad packets: each kind of mending is logged
// for this many packets, then counted in the closing summary only.
constexpr int64_t kLoggedMendings = 10;

struct CodecName {
    AVCodecID id;
    int32_t number;
    const char* name;
};

// Several ids may share one number: the three VP6 variants are all put to the policy as
// MediaCodecNumberVP6. A codec without a row is put to it as MediaCodecNumberOther, so adding a
// row changes what the policy is asked.
constexpr CodecName kVideoCodecs[] = {
    {AV_CODEC_ID_H263, MediaCodecNumberH263, "H.263"},
    {AV_CODEC_ID_H264, MediaCodecNumberH264, "H.264"},
    {AV_CODEC_ID_HEVC, MediaCodecNumberHEVC, "H.265"},
    {AV_CODEC_ID_MPEG1VIDEO, MediaCodecNumberMPEG1, "MPEG1"},
    {AV_CODEC_ID_MPEG2VIDEO, MediaCodecNumberMPEG2, "MPEG2"},
    {AV_CODEC_ID_MPEG4, MediaCodecNumberMPEG4Part2, "MPEG4"},
    {AV_CODEC_ID_VP6, MediaCodecNumberVP6, "VP6"},
    {AV_CODEC_ID_VP6F, MediaCodecNumberVP6, "VP6"},
    {AV_CODEC_ID_VP6A, MediaCodecNumberVP6, "VP6"},
    {AV_CODEC_ID_VP8, MediaCodecNumberVP8, "VP8"},
    {AV_CODEC_ID_VP9, MediaCodecNumberVP9, "VP9"},
    {AV_CODEC_ID_VC1, MediaCodecNumberVC1, "VC1"},
    {AV_CODEC_ID_MSMPEG4V3, MediaCodecNumberMSMPEG4v3, "MSMPEG4V3"},
    {AV_CODEC_ID_RV40, MediaCodecNumberRealVideo4, "RV40"},
};

constexpr CodecName kAudioCodecs[] = {
    {AV_CODEC_ID_AAC, MediaCodecNumberAAC, "AAC"},
    {AV_CODEC_ID_MP3, MediaCodecNumberMP3, "MP3"},
    {AV_CODEC_ID_AC3, MediaCodecNumberAC3, "AC3"},
    {AV_CODEC_ID_MP2, MediaCodecNumberMP2, "MP2"},
    {AV_CODEC_ID_VORBIS, MediaCodecNumberVorbis, "Vorbis"},
    {AV_CODEC_ID_WMAV1, MediaCodecNumberWMAv1, "WMAV1"},
    {AV_CODEC_ID_WMAV2, MediaCodecNumberWMAv2, "WMAV2"},
    {AV_CODEC_ID_DTS, MediaCodecNumberDTS, "DTS"},
    {AV_CODEC_ID_FLAC, MediaCodecNumberFLAC, "FLAC"},
    {AV_CODEC_ID_SPEEX, MediaCodecNumberSpeex, "Speex"},
    {AV_CODEC_ID_COOK, MediaCodecNumberCook, "COOK"},
    {AV_CODEC_ID_AMR_NB, MediaCodecNumberAMR, "AMR"},
    {AV_CODEC_ID_AMR_WB, MediaCodecNumberAMR, "AMR"},
};

// Returns the first row with the id, or null. The row lives in the static table, so the pointer
// stays valid.
template <size_t N>
const CodecName* lookUp(const CodecName (&table)[N], AVCodecID id)
{
    const auto found = std::find_if(std::begin(table), std::end(table), [id](const CodecName& row) { return row.id == id; });
    return found == std::end(table) ? nullptr : found;
}

// Relies on the order of FFmpeg's enumeration: two comparisons cover everything between the two
// named ids, both included.
bool isPCM(AVCodecID id)
{
    return id >= AV_CODEC_ID_PCM_S16LE && id <= AV_CODEC_ID_PCM_VIDC;
}

std::string errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

const char* orEmpty(const char* text)
{
    return text ? text : "";
}

// The container's length in microseconds; 0 when it does not know it.
int64_t knownDuration(const AVFormatContext* context)
{
    // Zero lets callers go on: expectedPacketCount then gives 0 and the progress is not reported
    // packet by packet.
    return context->duration == AV_NOPTS_VALUE || context->duration < 0 ? 0 : context->duration;
}

// Owns an opened input for the length of a scope. The context stays null until openMediaFile fills
// it, and avformat_close_input accepts null, so an early return needs no clean-up of its own.
struct InputFile {
    AVFormatContext* context = nullptr;
    ~InputFile() { avformat_close_input(&context); }
};

// Owns the muxer context and the file beneath it. The context has to be allocated before open() is
// called, which reads its format flags; at the end the file is closed before the context pointing
// to it is freed.
struct OutputFile {
    AVFormatContext* context = nullptr;
    ~OutputFile()
    {
        if (!context) {
            return;
        }
        if (!(context->oformat->flags & AVFMT_NOFILE)) {
            avio_closep(&context->pb);
        }
        avformat_free_context(context);
    }
    // Opens the file unless the format writes none.
    int open(const std::string& path)
    {
        if (context->oformat->flags & AVFMT_NOFILE) {
            return 0;
        }
        return avio_open(&context->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE);
    }
};

struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// The larger of `rate` and the stream's average frame rate, when the stream has one.
double largerFrameRate(double rate, const AVStream* stream)
{
    // The rate is a fraction: 30000/1001 gives about 29.97. A stream without one, as sound streams
    // normally are, leaves the rate as it was.
    const AVRational average = stream->avg_frame_rate;
    if (average.num >= 1 && average.den >= 1) {
        return std::max(rate, static_cast<double>(average.num) / average.den);
    }
    return rate;
}

bool countsForProgress(const AVStream* stream)
{
    return stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0;
}

// Estimates the packets of one stream at this rate, as the divisor for the progress. The duration
// is cut to whole seconds first: 10,500,000 microseconds at 25 frames a second give 10 × 25 = 250.
// Zero means no estimate, which is also the result for less than a second; the packet loops then
// leave the progress alone.
int64_t expectedPacketCount(int64_t duration, double frameRate)
{
    if (frameRate <= 0) {
        return 0;
    }
    return static_cast<int64_t>(static_cast<double>(duration / AV_TIME_BASE) * frameRate);
}

// PASS_MINMAX hands the two extreme values through unscaled. AV_NOPTS_VALUE is the smallest
// int64_t, so a missing time stays missing after rescaling instead of turning into a huge negative
// one.
constexpr auto kNearest = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);

// Whether the demuxer knows enough of the stream to describe it to a muxer or a decoder.
// A stream whose first packet came only after the probe has none of it (a transport
// stream names its streams before it carries them).
bool hasStreamParameters(const AVCodecParameters* parameters)
{
    switch (parameters->codec_type) {
    case AVMEDIA_TYPE_VIDEO: return parameters->width > 0 && parameters->height > 0;
    case AVMEDIA_TYPE_AUDIO: return parameters->sample_rate > 0 && parameters->ch_layout.nb_channels > 0;
    default: return true;
    }
}

// What the packet loop of a conversion mends in a damaged input, for its log lines.
struct Mendings {
    int64_t corruptPackets = 0;
    // Counts copied packets whose time was moved and, in the transcode, also decoded frames
    // dropped because their time did not advance.
    int64_t reorderedTimestamps = 0;
    // Counts packets the decoder refused, plus each invalid-data result met while fetching frames
    // from it.
    int64_t undecodablePackets = 0;
    std::vector<int> lateStreams;

    // A stream the demuxer added after the probe: its packets are dropped. True the first
    // time the stream is seen.
    bool noteLateStream(int index)
    {
        if (std::find(lateStreams.begin(), lateStreams.end(), index) != lateStreams.end()) {
            return false;
        }
        lateStreams.push_back(index);
        return true;
    }
    bool any() const { return corruptPackets + reorderedTimestamps + undecodablePackets > 0 || !lateStreams.empty(); }
};

// Reads the input's packets for a conversion, with their times counted from the input's
// start, as a player counts them: a recording's first time is wherever the broadcaster's
// clock stood, which would otherwise stay as a gap at the start of the MP4. A packet the
// demuxer flags as corrupt that proves to be the input's last (a file cut in the middle
// of it) is left out: it holds the start of a frame only.
class PacketReader {
public:
    // A container without a start time counts as starting at 0, which makes shiftToStart do
    // nothing.
    explicit PacketReader(AVFormatContext* input)
        : input_(input), start_(input->start_time == AV_NOPTS_VALUE ? 0 : input->start_time)
    {
    }

    // The next packet into `packet`; FFmpeg's result, negative at the end or on an error.
    int read(AVPacket* packet)
    {
        // Looks ahead only after a corrupt packet, since only then does it matter whether it is
        // the last. The packet read ahead waits in ahead_, its result in aheadResult_, and the
        // next call delivers it and may look ahead again. If corrupt packet A is followed by B,
        // two calls give A and then B; if reading fails after A, A is dropped and the first call
        // returns the failure.
        int result = 0;
        if (aheadResult_) {
            result = *aheadResult_;
            aheadResult_.reset();
            if (result >= 0) {
                av_packet_move_ref(packet, ahead_.get());
            }
        } else {
            result = av_read_frame(input_, packet);
        }
        if (result >= 0 && (packet->flags & AV_PKT_FLAG_CORRUPT) && ahead_) {
            // ahead_ is blank here, either never filled or just moved out. If its allocation
            // failed, the condition above skips the look-ahead and a corrupt last packet is passed
            // on.
            aheadResult_ = av_read_frame(input_, ahead_.get());
            if (*aheadResult_ < 0) {
                result = *aheadResult_;
                aheadResult_.reset();
                av_packet_unref(packet);
                lastPacketLeftOut_ = true;
            }
        }
        if (result >= 0) {
            // Done at delivery, so a packet that waited in ahead_ is shifted once and not twice.
            shiftToStart(packet);
        }
        return result;
    }

    // The input ended within a corrupt packet, which was left out.
    bool lastPacketLeftOut() const { return lastPacketLeftOut_; }

private:
    // Subtracts the container's start, converted to the stream's time base. A start of 5,000,000
    // microseconds at 1/90,000 is an offset of 450,000, so a time of 453,600 becomes 3,600, or 40
    // ms. One start serves all streams, which keeps sound and picture in step. Missing times are
    // skipped, as subtracting from AV_NOPTS_VALUE could overflow.
    void shiftToStart(AVPacket* packet) const
    {
        if (start_ == 0 || packet->stream_index < 0 || static_cast<unsigned>(packet->stream_index) >= input_->nb_streams) {
            return;
        }
        const AVRational timeBase = input_->streams[packet->stream_index]->time_base;
        const int64_t offset = av_rescale_q(start_, AVRational{1, AV_TIME_BASE}, timeBase);
        if (packet->pts != AV_NOPTS_VALUE) {
            packet->pts -= offset;
        }
        if (packet->dts != AV_NOPTS_VALUE) {
            packet->dts -= offset;
        }
    }

    AVFormatContext* input_;
    const int64_t start_; // microseconds
    Packet ahead_{av_packet_alloc()};
    // Holds a value only while a packet read ahead waits to be delivered.
    std::optional<int> aheadResult_;
    bool lastPacketLeftOut_ = false;
};

// Makes the packet's decoding time follow the stream's previous one (`lastDts`, in the
// same time base), as an MP4 muxer needs: a time that does not move on is moved to one
// tick after the previous, the presentation time with it where it was not earlier, and a
// presentation time before the decoding time is raised to it. True when a time changed.
bool keepTimestampsInOrder(AVPacket* packet, int64_t& lastDts)
{
    // With lastDts at 1000, a packet with decoding time 990 and presentation time 995 leaves with
    // 1001 for both, and lastDts becomes 1001. A packet without a decoding time leaves lastDts
    // untouched, so the next one is compared with the last known time.
    bool changed = false;
    if (packet->dts == AV_NOPTS_VALUE) {
        return false; // the muxer derives it
    }
    if (lastDts != AV_NOPTS_VALUE && packet->dts <= lastDts) {
        const int64_t next = lastDts + 1;
        if (packet->pts != AV_NOPTS_VALUE && packet->pts >= packet->dts) {
            packet->pts = std::max(packet->pts, next);
        }
        packet->dts = next;
        changed = true;
    }
    if (packet->pts != AV_NOPTS_VALUE && packet->pts < packet->dts) {
        packet->pts = packet->dts;
        changed = true;
    }
    lastDts = packet->dts;
    return changed;
}

} // namespace

// Opens a local file under three limits: it must be a regular file, FFmpeg may use the file
// protocol only, and only the demuxers listed above are tried. The context must come in null; it
// stays null on failure, and on success the caller owns it and has to close it.
int MediaConverter::openMediaFile(AVFormatContext** context, const std::string& path)
{
    std::error_code error;
    // The overload with an error code does not throw: a path that is missing or cannot be examined
    // gives false.
    if (!std::filesystem::is_regular_file(path, error)) {
        KRVNLog(nullptr, "ERROR: \"{}\" is not a regular file", path);
        return AVERROR(EINVAL);
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kMediaDemuxers, 0);
    // The protocol named outright: a colon in the file's name never selects another one.
    const int result = avformat_open_input(context, ("file:" + path).c_str(), nullptr, &options);
    // FFmpeg leaves the options it did not use in the dictionary, so it is freed on success and
    // failure alike.
    av_dict_free(&options);
    return result;
}

// Created on the first call and never destroyed, so it stays usable while other statics are torn
// down at exit. The policy asks DMRManager anew for each stream, so its answers are not fixed when
// the converter is made.
MediaConverter& MediaConverter::sharedInstance()
{
    static MediaConverter* converter = new MediaConverter([](int32_t codec, float fps, int32_t height) {
        return DMRManager::sharedInstance().doesCurrentDeviceSupportCodec(codec, fps, height);
    });
    return *converter;
}

MediaConverter::MediaConverter(CodecPolicy policy) : policy_(std::move(policy))
{
    FFmpegLog::routeIntoProgramLog();
}

// Reduces a stream to the three values the policy judges: codec number, frame rate and height.
// Sound gives 0 for the last two, and a stream of another kind, such as subtitles, goes in as
// MediaCodecNumberOther with zeros. An unset policy refuses everything. checkFile and
// mapRemuxStreams share this test, so both judge a stream alike.
bool isStreamSupported(const AVStream* stream, const MediaConverter::CodecPolicy& policy)
{
    const AVCodecParameters* parameters = stream->codecpar;
    int32_t codec = MediaCodecNumberOther;
    double fps = 0;
    int32_t height = 0;
    if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
        if (const CodecName* row = lookUp(kAudioCodecs, parameters->codec_id)) {
            codec = row->number;
            KRVNLog(nullptr, "isStreamSupported: Audio stream codec is {}", row->name);
        }
        if (isPCM(parameters->codec_id)) {
            codec = MediaCodecNumberPCM;
            KRVNLog(nullptr, "isStreamSupported: Audio stream codec is PCM");
        }
    } else if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
        if (const CodecName* row = lookUp(kVideoCodecs, parameters->codec_id)) {
            codec = row->number;
            KRVNLog(nullptr, "isStreamSupported: Video stream codec is {}", row->name);
        }
        const AVRational rate = stream->r_frame_rate;
        // 24000/1001 gives about 23.98. An unknown rate of 0/0 is put to the policy as 0, where
        // the plain division would give NaN.
        fps = rate.den != 0 ? static_cast<double>(rate.num) / rate.den : 0;
        height = parameters->height;
    }
    KRVNLog(nullptr, "isStreamSupported: codec = {}, videoFPS = {:.2f}, height = {}", codec, fps, height);
    return policy && policy(codec, static_cast<float>(fps), height);
}

// --- Probe ---

MediaConverter::FileCheck MediaConverter::checkFile(const std::string& path)
{
    // One supported stream of a kind is enough for that kind: a file with one accepted and one
    // refused sound track counts as having supported sound. A file that does not open or cannot be
    // probed returns this FileCheck with its initial values.
    FileCheck check;

    InputFile input;
    if (MediaConverter::openMediaFile(&input.context, path) < 0) {
        KRVNLog(this, "FFmpeg ERROR: Could not open the input file \"{}\"", path);
        return check;
    }
    if (avformat_find_stream_info(input.context, nullptr) < 0) {
        KRVNLog(this, "FFmpeg ERROR: Failed to retrieve input stream information");
        return check;
    }

    bool audioSupported = false;
    bool videoSupported = false;
    for (unsigned i = 0; i < input.context->nb_streams; ++i) {
        const AVStream* stream = input.context->streams[i];
        const AVCodecParameters* parameters = stream->codecpar;
        if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
            check.hasAudioStream = true;
            if (isStreamSupported(stream, policy_)) {
                KRVNLog(this, "Check video file: Audio stream is supported");
                audioSupported = true;
            } else {
                KRVNLog(this, "Check video file: Audio stream is NOT supported");
            }
        } else if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
            check.isVideoFile = true;
            // Anything taller than 1080 lines sets the flag, so 2560 × 1440 does and 1920 × 1080
            // does not, whether or not the codec is supported.
            if (parameters->height > 1080) {
                check.is4KContent = true;
            }
            if (isStreamSupported(stream, policy_)) {
                // Filled in only for a supported video stream; in other cases the duration keeps
                // its initial value.
                check.duration = knownDuration(input.context);
                KRVNLog(this, "Check video file: Video stream is supported. Width: {}, height: {}, duration: {}",
                        parameters->width, parameters->height, check.duration);
                videoSupported = true;
            } else {
                KRVNLog(this, "Check video file: Video stream is NOT supported");
            }
        }
    }

    if (!check.isVideoFile) {
        check.isSupported = audioSupported;
        KRVNLog(this, "Check video file:  isVideoFile = NO, isSupported = {:d}, isAudioSupported = {:d}",
                check.isSupported, audioSupported);
    } else {
        // A video without sound passes on its picture alone, but one whose sound tracks are all
        // refused fails even when its picture is supported.
        check.isSupported = videoSupported && (audioSupported || !check.hasAudioStream);
        KRVNLog(this,
                "Check video file:  isVideoFile = YES, isSupported = {:d}, isVideoSupported = {:d}, hasAudioStream = {:d}, "
                "isAudioSupported = {:d}",
                check.isSupported, videoSupported, check.hasAudioStream, audioSupported);
    }

    const AVInputFormat* format = input.context->iformat;
    KRVNLog(this, "A comma separated list of short names for the format: \"{}\"", orEmpty(format->name));
    KRVNLog(this, "Descriptive name for the format, meant to be more human-readable than name: \"{}\"",
            orEmpty(format->long_name));
    KRVNLog(this, "Comma-separated list of mime types: \"{}\"", orEmpty(format->mime_type));
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(input.context->metadata, "", entry, AV_DICT_IGNORE_SUFFIX))) {
        KRVNLog(this, "{}={}\n", entry->key, entry->value);
    }
    return check;
}

// --- Conversions ---

namespace {

// One input stream's road through the transcode: decoder, filter graph and encoder for
// video and sound, nothing for a stream that is copied.
struct TranscodeStream {
    // Null for a stream that is copied or left out. openTranscodeOutput goes by it when it chooses
    // between encoding and copying.
    AVCodecContext* decoder = nullptr;
    AVCodecContext* encoder = nullptr;
    // Owns source and sink, so those two are not freed separately. In the packet loop and the
    // final flush, a graph marks a stream that is re-encoded.
    AVFilterGraph* graph = nullptr;
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    // The time base of the frames fed to the graph.
    AVRational graphTimeBase{0, 1};
    // The presentation time of the last frame fed to the graph, in its time base.
    int64_t lastFedPts = AV_NOPTS_VALUE;
    // The stream's index in the output; -1 for a stream left out.
    int outputIndex = -1;
    bool leftOut = false;
    Frame decoded{av_frame_alloc()};
    Frame filtered{av_frame_alloc()};
    Packet encoded{av_packet_alloc()};

    TranscodeStream() = default;
    // The destructor frees raw FFmpeg pointers, so a copy would free them twice.
    TranscodeStream(const TranscodeStream&) = delete;
    TranscodeStream& operator=(const TranscodeStream&) = delete;
    ~TranscodeStream()
    {
        avcodec_free_context(&decoder);
        avcodec_free_context(&encoder);
        avfilter_graph_free(&graph);
    }
};

// Owns the two lists of open ends needed while a graph is parsed. avfilter_graph_parse_ptr
// replaces them with whatever stays unlinked, and the destructor frees that, or the full lists
// when an earlier step fails.
struct FilterEnds {
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    ~FilterEnds()
    {
        avfilter_inout_free(&inputs);
        avfilter_inout_free(&outputs);
    }
};

// Builds the pass-through graph ("null" or "anull") from the decoder's frames to what the
// encoder takes.
int makeFilterGraph(TranscodeStream& stream)
{
    // Needs decoder and encoder open, since it reads the formats of both. The filter itself
    // changes nothing; holding the sink to the encoder's format makes FFmpeg insert a conversion
    // where the decoder's differs. After a failure the partly built graph stays in the stream,
    // whose destructor frees it.
    AVCodecContext* decoder = stream.decoder;
    AVCodecContext* encoder = stream.encoder;
    FilterEnds ends;
    stream.graph = avfilter_graph_alloc();
    if (!ends.outputs || !ends.inputs || !stream.graph) {
        return AVERROR(ENOMEM);
    }
    char arguments[512];
    const char* description = nullptr;
    int result = 0;
    if (decoder->codec_type == AVMEDIA_TYPE_VIDEO) {
        description = "null";
        const AVFilter* source = avfilter_get_by_name("buffer");
        const AVFilter* sink = avfilter_get_by_name("buffersink");
        if (!source || !sink) {
            av_log(nullptr, AV_LOG_ERROR, "filtering source or sink element not found\n");
            return AVERROR_UNKNOWN;
        }
        // openEncoder gives the video encoder this same base, and the sound encoder one tick per
        // sample like the branch below. Frames thus leave the sink with times the encoder takes
        // without rescaling; change one place and the other must follow.
        stream.graphTimeBase = decoder->time_base;
        std::snprintf(arguments, sizeof arguments, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                      decoder->width, decoder->height, decoder->pix_fmt, stream.graphTimeBase.num,
                      stream.graphTimeBase.den, decoder->sample_aspect_ratio.num, decoder->sample_aspect_ratio.den);
        if ((result = avfilter_graph_create_filter(&stream.source, source, "in", arguments, nullptr, stream.graph)) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Cannot create buffer source\n");
            return result;
        }
        if ((result = avfilter_graph_create_filter(&stream.sink, sink, "out", nullptr, nullptr, stream.graph)) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Cannot create buffer sink\n");
            return result;
        }
        // A list of one entry: a 10-bit picture, for example, is converted on the way when the
        // encoder was set to an 8-bit format.
        if ((result = av_opt_set_bin(stream.sink, "pix_fmts", reinterpret_cast<const uint8_t*>(&encoder->pix_fmt),
                                     sizeof encoder->pix_fmt, AV_OPT_SEARCH_CHILDREN)) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Cannot set output pixel format\n");
            return result;
        }
    } else {
        description = "anull";
        const AVFilter* source = avfilter_get_by_name("abuffer");
        const AVFilter* sink = avfilter_get_by_name("abuffersink");
        if (!source || !sink) {
            av_log(nullptr, AV_LOG_ERROR, "filtering source or sink element not found\n");
            return AVERROR_UNKNOWN;
        }
        // Some inputs give only the number of channels. The default layout for that number, such
        // as stereo for 2, is filled in because source and sink are both set up with the layout's
        // name.
        if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_default(&decoder->ch_layout, decoder->ch_layout.nb_channels);
        }
        char layout[64];
        av_channel_layout_describe(&decoder->ch_layout, layout, sizeof layout);
        // Sound is counted in samples: a container's coarser unit (AVI's MP3 counts whole
        // 1152-sample frames) cannot time the encoder's 1024-sample frames, which would then
        // collide.
        stream.graphTimeBase = AVRational{1, decoder->sample_rate};
        std::snprintf(arguments, sizeof arguments, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s",
                      stream.graphTimeBase.num, stream.graphTimeBase.den, decoder->sample_rate,
                      orEmpty(av_get_sample_fmt_name(decoder->sample_fmt)), layout);
        if ((result = avfilter_graph_create_filter(&stream.source, source, "in", arguments, nullptr, stream.graph)) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Cannot create audio buffer source\n");
            return result;
        }
        if ((result = avfilter_graph_create_filter(&stream.sink, sink, "out", nullptr, nullptr, stream.graph)) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Cannot create audio buffer sink\n");
            return result;
        }
        if ((result = av_opt_set_bin(stream.sink, "sample_fmts", reinterpret_cast<const uint8_t*>(&encoder->sample_fmt),
                                     sizeof encoder->sample_fmt, AV_OPT_SEARCH_CHILDREN)) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Cannot set output sample format\n");
            return result;
        }
        if ((result = av_opt_set(stream.sink, "ch_layouts", layout, AV_OPT_SEARCH_CHILDREN)) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Cannot set output channel layout\n");
            return result;
        }
        // openEncoder copied this rate from the decoder, so the sink asks for the rate the source
        // delivers and times stay in samples of one rate.
        if ((result = av_opt_set_bin(stream.sink, "sample_rates", reinterpret_cast<const uint8_t*>(&encoder->sample_rate),
                                     sizeof encoder->sample_rate, AV_OPT_SEARCH_CHILDREN)) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Cannot set output sample rate\n");
            return result;
        }
    }

    // The names are seen from the parsed description: its input is fed by the source's open
    // output, so the list called outputs carries "in", and the sink's list carries "out".
    ends.outputs->name = av_strdup("in");
    ends.outputs->filter_ctx = stream.source;
    ends.outputs->pad_idx = 0;
    ends.outputs->next = nullptr;
    ends.inputs->name = av_strdup("out");
    ends.inputs->filter_ctx = stream.sink;
    ends.inputs->pad_idx = 0;
    ends.inputs->next = nullptr;
    if (!ends.outputs->name || !ends.inputs->name) {
        return AVERROR(ENOMEM);
    }
    if ((result = avfilter_graph_parse_ptr(stream.graph, description, &ends.inputs, &ends.outputs, nullptr)) < 0) {
        return result;
    }
    if ((result = avfilter_graph_config(stream.graph, nullptr)) < 0) {
        return result;
    }
    // An encoder of fixed frame size (AAC: 1024 samples) refuses frames of another size,
    // such as MP3's 1152: the sink cuts the sound to its size.
    if (encoder->codec_type == AVMEDIA_TYPE_AUDIO && !(encoder->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE)
        && encoder->frame_size > 0) {
        av_buffersink_set_frame_size(stream.sink, static_cast<unsigned>(encoder->frame_size));
    }
    return 0;
}

// Encodes one frame (none: drains the encoder) and writes what the encoder hands back.
int encodeAndWrite(TranscodeStream& stream, AVFrame* frame, AVFormatContext* output, int index)
{
    // One frame in can give no packet, while the encoder holds frames back, or several, so packets
    // are fetched until it asks for more input (EAGAIN) or is drained (EOF). Both count as
    // success; a negative return is a real encoding or writing error.
    int result = avcodec_send_frame(stream.encoder, frame);
    while (result >= 0) {
        result = avcodec_receive_packet(stream.encoder, stream.encoded.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return 0;
        }
        if (result < 0) {
            return result;
        }
        stream.encoded->stream_index = index;
        // The muxer may have replaced the stream's time base when the header was written, so it is
        // read from the stream here. A time of 50 at 1/25 becomes 25,600 at 1/12,800, both two
        // seconds.
        av_packet_rescale_ts(stream.encoded.get(), stream.encoder->time_base, output->streams[index]->time_base);
        result = av_interleaved_write_frame(output, stream.encoded.get());
    }
    return result;
}

// Feeds one decoded frame (none: the end of the stream) through the filter graph and
// encodes what comes out.
int filterEncodeAndWrite(TranscodeStream& stream, AVFrame* frame, AVFormatContext* output, int index)
{
    // The source takes over the frame's data. After a null frame the sink hands out what it still
    // held, such as a last sound frame shorter than the rest.
    int result = av_buffersrc_add_frame_flags(stream.source, frame, 0);
    if (result < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error while feeding the filtergraph\n");
        return result;
    }
    // One frame in does not mean one out. Cutting 1152-sample frames to 1024, the first gives one
    // frame and leaves 128 samples in the sink; the rest grows by 128 each time until the eighth
    // gives two.
    for (;;) {
        result = av_buffersink_get_frame(stream.sink, stream.filtered.get());
        if (result < 0) {
            return result == AVERROR(EAGAIN) || result == AVERROR_EOF ? 0 : result;
        }
        AVFrame* filtered = stream.filtered.get();
        // Clears the picture type the input's encoder chose, so the new encoder places its key
        // frames itself.
        filtered->pict_type = AV_PICTURE_TYPE_NONE;
        result = encodeAndWrite(stream, filtered, output, index);
        av_frame_unref(filtered);
        if (result < 0) {
            return result;
        }
    }
}

// Passes every frame the decoder has ready through graph and encoder; `decodingFailed` is
// set when the decoder reports an error other than damaged data. A frame whose time does
// not follow the previous one (a damaged input's) is dropped, as the encoder needs times
// that move on.
int drainDecoder(TranscodeStream& stream, AVFormatContext* output, int index, bool& decodingFailed, Mendings& mended)
{
    for (;;) {
        int result = avcodec_receive_frame(stream.decoder, stream.decoded.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return 0;
        }
        if (result == AVERROR_INVALIDDATA) {
            ++mended.undecodablePackets;
            continue;
        }
        if (result < 0) {
            // Told through the flag and not through the result: a negative result gives the
            // conversion up, while the flag only stops the reading, so that what was decoded so
            // far is still finished.
            decodingFailed = true;
            return 0;
        }
        AVFrame* decoded = stream.decoded.get();
        // The decoder's best estimate, which also covers packets that came without a usable
        // presentation time.
        decoded->pts = decoded->best_effort_timestamp;
        if (decoded->pts != AV_NOPTS_VALUE) {
            // A time of 3,600 at 1/90,000 is 1,920 in a graph that counts 48 kHz samples. The
            // comparison follows the rescaling because times that differ before it can fall
            // together after it.
            decoded->pts = av_rescale_q(decoded->pts, stream.decoder->pkt_timebase, stream.graphTimeBase);
            // After a frame at 1,920, one at 1,920 or 1,900 is dropped and one at 1,921 is fed.
            // Frames without a time skip this test and leave lastFedPts alone.
            if (stream.lastFedPts != AV_NOPTS_VALUE && decoded->pts <= stream.lastFedPts) {
                ++mended.reorderedTimestamps;
                av_frame_unref(decoded);
                continue;
            }
            stream.lastFedPts = decoded->pts;
        }
        result = filterEncodeAndWrite(stream, stream.decoded.get(), output, index);
        av_frame_unref(stream.decoded.get());
        if (result < 0) {
            return result;
        }
    }
}

// Opens the decoder of one video or sound stream of the input.
bool openDecoder(TranscodeStream& record, const AVStream* stream, unsigned index)
{
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to find decoder for stream #%u\n", index);
        return false;
    }
    record.decoder = avcodec_alloc_context3(decoder);
    if (!record.decoder) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to allocate the decoder context for stream #%u\n", index);
        return false;
    }
    if (avcodec_parameters_to_context(record.decoder, stream->codecpar) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to copy decoder parameters for stream #%u\n", index);
        return false;
    }
    // Both hold the unit of the input's packet times: time_base goes on to the video graph and
    // encoder, and pkt_timebase is what drainDecoder converts frame times from.
    record.decoder->time_base = stream->time_base;
    record.decoder->pkt_timebase = stream->time_base;
    if (avcodec_open2(record.decoder, decoder, nullptr) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open decoder for stream #%u\n", index);
        return false;
    }
    return true;
}

// Opens the H.264 or AAC encoder of one decoded stream, shaped after its decoder, and gives
// the output stream its parameters.
bool openEncoder(TranscodeStream& record, const AVFormatContext* output, AVStream* outStream, unsigned index)
{
    // Size, sample rate and layout come from the open decoder, so picture and sound keep their
    // shape. The settings must be in place before avcodec_open2, and the output stream's
    // parameters are copied after it, because opening fills in the codec header and the frame
    // size.
    const bool video = record.decoder->codec_type == AVMEDIA_TYPE_VIDEO;
    const AVCodec* encoder = avcodec_find_encoder(video ? AV_CODEC_ID_H264 : AV_CODEC_ID_AAC);
    if (!encoder) {
        av_log(nullptr, AV_LOG_FATAL, video ? "H264 encoder not found\n" : "AAC encoder not found\n");
        return false;
    }
    record.encoder = avcodec_alloc_context3(encoder);
    if (!record.encoder) {
        av_log(nullptr, AV_LOG_FATAL, "Failed to allocate the encoder context\n");
        return false;
    }
    AVCodecContext* context = record.encoder;
    if (video) {
        context->width = record.decoder->width;
        context->height = record.decoder->height;
        context->sample_aspect_ratio = record.decoder->sample_aspect_ratio;
        // Takes the encoder's first listed format, or the decoder's when the encoder lists none.
        // makeFilterGraph then converts to whatever was chosen here.
        context->pix_fmt = encoder->pix_fmts ? encoder->pix_fmts[0] : record.decoder->pix_fmt;
        context->time_base = record.decoder->time_base;
        // The results are not looked at, so an H.264 encoder without these options simply keeps
        // its own settings. The ultrafast preset gives up compression for speed.
        av_opt_set(context->priv_data, "profile", "high", 0);
        av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    } else {
        context->sample_rate = record.decoder->sample_rate;
        if (av_channel_layout_copy(&context->ch_layout, &record.decoder->ch_layout) < 0) {
            return false;
        }
        context->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : record.decoder->sample_fmt;
        context->time_base = AVRational{1, context->sample_rate};
    }
    // Formats such as MP4 keep the codec's header once for the file and not in the packets, and
    // the encoder must be told before it is opened.
    if (output->oformat->flags & AVFMT_GLOBALHEADER) {
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (avcodec_open2(context, encoder, nullptr) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot open encoder for stream #%u\n", index);
        return false;
    }
    if (avcodec_parameters_from_context(outStream->codecpar, context) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to copy encoder parameters to output stream #%u\n", index);
        return false;
    }
    outStream->time_base = context->time_base;
    return true;
}

} // namespace

// One conversion: its files, the road of every input stream and what was mended on the way.
struct MediaConverter::Conversion {
    std::string inputPath;
    std::string outputPath;
    // Declared before what they free up: the streams' contexts go first, then the files.
    InputFile input;
    OutputFile output;
    // The transcode's road for each input stream.
    std::vector<std::unique_ptr<TranscodeStream>> streams;
    // The remux's output index of each input stream; -1 for a stream left out.
    std::vector<int> streamMap;
    // The highest average rate among the streams in use; 0 when none states one, which turns the
    // progress estimate off.
    double averageFrameRate = 0;
    Mendings mended;
    // The last decoding time written to each output stream that is copied.
    std::vector<int64_t> lastDts;
    // The presentation time of the packet copyPacket wrote last, in its output time base.
    int64_t lastCopiedPts = AV_NOPTS_VALUE;
    // The remux names the first packets it moves into time order; the transcode counts them.
    bool namesReorderedPackets = false;
    // Set by the transcode's loop alone, so that the streams can be flushed and the trailer
    // written before the conversion returns false.
    bool aborted = false;
    int transcodedStreams = 0;
    // The remux's silent track, made when no sound is copied, and the samples written to it.
    AVStream* silentStream = nullptr;
    // Doubles as the next silent packet's time, in ticks of kSilentTimeBase.
    int64_t silentSamples = 0;
    Packet silentPacket;
};

// --- Remux ---

AVStream* MediaConverter::addSilentAudioStreamTo(AVFormatContext* output, int atIndex)
{
    // The encoder is looked up but not opened, as the silence is one ready-made AAC frame that
    // fillSilenceUpTo writes over and over. With an FFmpeg that has no AAC encoder, this returns
    // null and the remux of a file without copied sound fails.
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!encoder) {
        return nullptr;
    }
    AVStream* stream = avformat_new_stream(output, encoder);
    if (!stream) {
        return nullptr;
    }
    if (stream->index != atIndex) {
        KRVNLog(this, "WARNING: The silent audio stream has index {} instead of {}", stream->index, atIndex);
    }
    AVCodecParameters* parameters = stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_AUDIO;
    parameters->codec_id = AV_CODEC_ID_AAC;
    parameters->format = AV_SAMPLE_FMT_FLTP;
    parameters->sample_rate = 44'100;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&parameters->ch_layout, &stereo);
    // Without its AudioSpecificConfig and frame size the track names no profile, which
    // players and TV decoders may refuse.
    parameters->frame_size = kSilentFrameSamples;
    // FFmpeg frees this together with the stream, so it must come from FFmpeg's allocator. Its
    // parsers may read beyond the data, hence the zeroed padding, which extradata_size leaves out.
    parameters->extradata =
        static_cast<uint8_t*>(av_mallocz(sizeof kSilentAudioSpecificConfig + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!parameters->extradata) {
        return nullptr;
    }
    std::memcpy(parameters->extradata, kSilentAudioSpecificConfig, sizeof kSilentAudioSpecificConfig);
    parameters->extradata_size = sizeof kSilentAudioSpecificConfig;
    stream->time_base = kSilentTimeBase;
    return stream;
}

bool MediaConverter::remuxFileAtPath(const std::string& path, const std::string& toMP4AtPath)
{
    isConvertingMedia_.store(true);
    // An abort asked for before this point is forgotten; a later one is noticed after the next
    // copied packet.
    abortOperation_.store(false);
    currentProgress_.set(0.0);
    // Ends a remux that fails before its header is written. No trailer is due then, and the files
    // close when the Conversion goes out of scope.
    const auto fail = [this] {
        isConvertingMedia_.store(false);
        return false;
    };

    Conversion job;
    job.inputPath = path;
    job.outputPath = toMP4AtPath;
    job.namesReorderedPackets = true;
    Packet packet(av_packet_alloc());
    job.silentPacket.reset(av_packet_alloc());
    if (!packet || !job.silentPacket) {
        KRVNLog(this, "FFmpeg ERROR: Could not allocate AVPacket");
        return fail();
    }
    // The order is fixed: mapping needs the probed input, and the header can be written only once
    // all output streams exist. After it, finishRemux runs whatever the packet loop returns.
    if (!openRemuxInput(job) || !mapRemuxStreams(job) || !openRemuxOutput(job)) {
        return fail();
    }
    return finishRemux(job, remuxPackets(job, packet.get()));
}

bool MediaConverter::openRemuxInput(Conversion& job)
{
    if (MediaConverter::openMediaFile(&job.input.context, job.inputPath) < 0) {
        KRVNLog(this, "FFmpeg ERROR: Could not open the input file \"{}\"", job.inputPath);
        return false;
    }
    if (avformat_find_stream_info(job.input.context, nullptr) < 0) {
        KRVNLog(this, "FFmpeg ERROR: Failed to retrieve input stream information");
        return false;
    }
    av_dump_format(job.input.context, 0, job.inputPath.c_str(), 0);
    return true;
}

bool MediaConverter::mapRemuxStreams(Conversion& job)
{
    // With no format named, FFmpeg picks the container from the output path's extension.
    if (avformat_alloc_output_context2(&job.output.context, nullptr, nullptr, job.outputPath.c_str()) < 0
        || !job.output.context) {
        KRVNLog(this, "FFmpeg ERROR: Could not create output context");
        return false;
    }
    // With a video, a refused stream and a sound stream, the map becomes {0, -1, 1}. mappedStreams
    // goes up once for each stream created, so it equals the new stream's index.
    job.streamMap.assign(job.input.context->nb_streams, -1);
    int mappedStreams = 0;
    bool audioMapped = false;
    for (unsigned i = 0; i < job.input.context->nb_streams; ++i) {
        AVStream* inStream = job.input.context->streams[i];
        if (!isStreamSupported(inStream, policy_)) {
            continue;
        }
        if (!hasStreamParameters(inStream->codecpar)) {
            KRVNLog(this, "WARNING: the input's stream #{} carried no data before the probe ended; it is left out", i);
            continue;
        }
        AVStream* outStream = avformat_new_stream(job.output.context, nullptr);
        if (!outStream) {
            KRVNLog(this, "FFmpeg ERROR: Failed allocating output stream");
            return false;
        }
        if (avcodec_parameters_copy(outStream->codecpar, inStream->codecpar) < 0) {
            KRVNLog(this, "FFmpeg ERROR: Failed to copy context from input to output stream codec context");
            return false;
        }
        av_dict_copy(&outStream->metadata, inStream->metadata, 0);
        // The tag names the codec in the input's container and may mean nothing in the output's; 0
        // lets the muxer choose its own.
        outStream->codecpar->codec_tag = 0;
        job.streamMap[i] = mappedStreams++;
        if (inStream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            audioMapped = true;
        }
        job.averageFrameRate = largerFrameRate(job.averageFrameRate, inStream);
    }
    // The silent track is created last, so the copied streams keep the indexes already stored in
    // the map.
    if (!audioMapped) {
        job.silentStream = addSilentAudioStreamTo(job.output.context, mappedStreams);
        if (!job.silentStream) {
            KRVNLog(this, "FFmpeg ERROR: Failed adding the silent AAC audio output stream");
            return false;
        }
    }
    return true;
}

bool MediaConverter::openRemuxOutput(Conversion& job)
{
    av_dump_format(job.output.context, 0, job.outputPath.c_str(), 1);
    if (job.output.open(job.outputPath) < 0) {
        KRVNLog(this, "FFmpeg ERROR: Could not open the output file {}", job.outputPath);
        return false;
    }
    // Writing the header may change the streams' time bases, so the steps after it read them from
    // the output streams instead of assuming the ones set earlier.
    if (avformat_write_header(job.output.context, nullptr) < 0) {
        KRVNLog(this, "FFmpeg ERROR: Error occurred when opening the output file");
        return false;
    }
    return true;
}

bool MediaConverter::remuxPackets(Conversion& job, AVPacket* packet)
{
    const int64_t duration = knownDuration(job.input.context);
    KRVNLog(this, "Remuxing media of duration {} microseconds, average FPS {:f}", duration, job.averageFrameRate);
    bool result = true;
    const int64_t expectedPackets = expectedPacketCount(duration, job.averageFrameRate);
    int64_t packetCount = 0;
    job.lastDts.assign(job.output.context->nb_streams, AV_NOPTS_VALUE);

    // The loop ends at the end of the input and at a read error alike: a recording cut
    // short or unreadable past some point is copied as far as it reads.
    PacketReader reader(job.input.context);
    int readResult = 0;
    while ((readResult = reader.read(packet)) >= 0) {
        // Kept aside, like the input stream below, because copyPacket replaces the packet's index
        // and the write then empties the packet.
        const int index = packet->stream_index;
        if (index < 0 || static_cast<size_t>(index) >= job.streamMap.size()) {
            // Transport and program streams may add a stream while they are read.
            if (job.mended.noteLateStream(index)) {
                KRVNLog(this, "WARNING: the input's stream #{} appeared after the probe; it is left out", index);
            }
            av_packet_unref(packet);
            continue;
        }
        const AVStream* inStream = job.input.context->streams[index];
        const int mapped = job.streamMap[static_cast<size_t>(index)];
        if (mapped < 0) {
            av_packet_unref(packet);
            continue;
        }
        if (packet->flags & AV_PKT_FLAG_CORRUPT) {
            // The TV's decoder conceals what it cannot use, as it does for a broadcast.
            if (++job.mended.corruptPackets <= kLoggedMendings) {
                KRVNLog(this, "WARNING: the input's stream #{} has a corrupt packet; it is copied as it is", index);
            }
        }
        if (copyPacket(job, packet, mapped) == PacketStep::Failed) {
            KRVNLog(this, "FFmpeg ERROR: Error muxing packet");
            result = false;
            break;
        }
        // Taken from the job, as the packet is blank once written.
        const int64_t videoTime = job.lastCopiedPts;
        // Silence follows the picture packet by packet. The interleaving muxer holds packets back
        // until it can order all streams, so silence written only at the end would pile the video
        // up in memory.
        if (job.silentStream && inStream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && videoTime != AV_NOPTS_VALUE
            && videoTime > 0 && !fillSilenceUpTo(job, videoTime, job.output.context->streams[mapped])) {
            result = false;
        }
        av_packet_unref(packet);
        if (expectedPackets > 0 && countsForProgress(inStream)) {
            ++packetCount;
            currentProgress_.set(static_cast<double>(packetCount) / static_cast<double>(expectedPackets));
        }
        if (abortOperation_.load()) {
            KRVNLog(this, "Remuxing aborted");
            result = false;
            break;
        }
    }
    // Releases the packet that a break left behind; after a normal end there is nothing in it.
    av_packet_unref(packet);

    logEndOfInput(readResult, reader.lastPacketLeftOut());
    return result;
}

bool MediaConverter::fillSilenceUpTo(Conversion& job, int64_t videoTime, const AVStream* videoStream)
{
    // Writes silent frames until the track has caught up with the video. 44,100 samples are 12,800
    // ticks of a 1/12,800 video, so a video time of 13,312 calls for another frame and one of
    // 12,800 for none. silentSamples carries over between calls, so each goes on where the last
    // stopped, and a picture shown earlier than its predecessor adds nothing.
    AVPacket* silentPacket = job.silentPacket.get();
    AVStream* silentStream = job.silentStream;
    while (av_rescale_q_rnd(job.silentSamples, kSilentTimeBase, videoStream->time_base, kNearest) < videoTime) {
        if (av_new_packet(silentPacket, sizeof kSilentAACFrame) < 0) {
            KRVNLog(this, "FFmpeg ERROR: Error muxing packet");
            return false;
        }
        std::memcpy(silentPacket->data, kSilentAACFrame, sizeof kSilentAACFrame);
        silentPacket->flags |= AV_PKT_FLAG_KEY;
        silentPacket->duration = av_rescale_q(kSilentFrameSamples, kSilentTimeBase, silentStream->time_base);
        silentPacket->pos = -1;
        silentPacket->stream_index = silentStream->index;
        // Worked out from the total sample count and not by adding up durations, so rounding does
        // not build up over a long file.
        silentPacket->pts = av_rescale_q(job.silentSamples, kSilentTimeBase, silentStream->time_base);
        silentPacket->dts = silentPacket->pts;
        job.silentSamples += kSilentFrameSamples;
        if (av_interleaved_write_frame(job.output.context, silentPacket) < 0) {
            KRVNLog(this, "FFmpeg ERROR: Error muxing packet");
            return false;
        }
    }
    return true;
}

// Ends every remux that got past its header, failed and aborted ones too. An MP4's index is
// written with the trailer, so without it even the part already copied could not be played. The
// loop's result is passed through unchanged.
bool MediaConverter::finishRemux(Conversion& job, bool result)
{
    const Mendings& mended = job.mended;
    if (mended.any()) {
        KRVNLog(this, "WARNING: the input was damaged: {} corrupt packets copied, {} packets moved into time order, {} "
                      "streams that appeared after the probe left out",
                mended.corruptPackets, mended.reorderedTimestamps, mended.lateStreams.size());
    }
    av_write_trailer(job.output.context);
    currentProgress_.set(1.0);
    isConvertingMedia_.store(false);
    return result;
}

// --- Transcode ---

bool MediaConverter::transcodeFileAtPath(const std::string& path, const std::string& toMP4AtPath)
{
    isConvertingMedia_.store(true);
    abortOperation_.store(false);
    currentProgress_.set(0.0);

    Conversion job;
    job.inputPath = path;
    job.outputPath = toMP4AtPath;
    // Each step builds on the one before: the encoders take their shape from the decoders, and the
    // filter graphs need both. A failing step returns without a trailer, and the Conversion closes
    // its files.
    if (!openTranscodeInput(job)) {
        KRVNLog(this, "FFmpeg ERROR: Could not open the input file \"{}\"", path);
        return failTranscode();
    }
    if (!openTranscodeOutput(job)) {
        KRVNLog(this, "FFmpeg ERROR: Could not open the output file \"{}\"", toMP4AtPath);
        return failTranscode();
    }
    if (!setUpTranscodeFilters(job)) {
        KRVNLog(this, "FFmpeg ERROR: Failed to initialize the filters");
        return failTranscode();
    }
    // After an abort, a read error or a decoder that gave up, transcodePackets still returns true,
    // so the streams are flushed and the trailer is written as at a normal end.
    if (!transcodePackets(job) || !flushTranscodedStreams(job)) {
        return failTranscode();
    }
    const Mendings& mended = job.mended;
    if (mended.any()) {
        KRVNLog(this, "WARNING: the input was damaged: {} corrupt packets passed on, {} packets that do not decode "
                      "skipped, {} frames out of time order dropped, {} streams that appeared after the probe left out",
                mended.corruptPackets, mended.undecodablePackets, mended.reorderedTimestamps, mended.lateStreams.size());
    }

    av_write_trailer(job.output.context);
    currentProgress_.set(1.0);
    isConvertingMedia_.store(false);
    // An aborted transcode returns false although its file was finished as far as it got. So does
    // one in which no stream went through an encoder and everything was copied or left out.
    return !job.aborted && job.transcodedStreams > 0;
}

// Puts the progress back to 0, as packets may already have moved it. It returns false each time,
// so a caller can return it directly.
bool MediaConverter::failTranscode()
{
    currentProgress_.set(0.0);
    isConvertingMedia_.store(false);
    return false;
}

bool MediaConverter::openTranscodeInput(Conversion& job)
{
    if (MediaConverter::openMediaFile(&job.input.context, job.inputPath) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot open input file\n");
        return false;
    }
    if (avformat_find_stream_info(job.input.context, nullptr) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot find stream information\n");
        return false;
    }
    // Makes one record for each input stream of whatever kind, so a packet's stream index also
    // finds its record. Only video and sound get a decoder; other kinds keep a null one, which
    // marks them for copying. A video or sound stream without a usable decoder fails the whole
    // transcode.
    for (unsigned i = 0; i < job.input.context->nb_streams; ++i) {
        job.streams.push_back(std::make_unique<TranscodeStream>());
        TranscodeStream& record = *job.streams.back();
        if (!record.decoded || !record.filtered || !record.encoded) {
            return false;
        }
        const AVStream* stream = job.input.context->streams[i];
        const AVMediaType type = stream->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) {
            continue;
        }
        if (!hasStreamParameters(stream->codecpar)) {
            KRVNLog(this, "WARNING: the input's stream #{} carried no data before the probe ended; it is left out", i);
            record.leftOut = true;
            continue;
        }
        if (!openDecoder(record, stream, i)) {
            return false;
        }
        job.averageFrameRate = largerFrameRate(job.averageFrameRate, stream);
    }
    av_dump_format(job.input.context, 0, job.inputPath.c_str(), 0);
    return true;
}

bool MediaConverter::openTranscodeOutput(Conversion& job)
{
    AVFormatContext*& output = job.output.context;
    if (avformat_alloc_output_context2(&output, nullptr, nullptr, job.outputPath.c_str()) < 0 || !output) {
        av_log(nullptr, AV_LOG_ERROR, "Could not create output context\n");
        return false;
    }
    // Output indexes can differ from input ones: with stream 1 of three left out, streams 0 and 2
    // become 0 and 1. The header comes after this loop, once each stream has its parameters.
    for (unsigned i = 0; i < job.input.context->nb_streams; ++i) {
        const AVStream* inStream = job.input.context->streams[i];
        TranscodeStream& record = *job.streams[i];
        if (record.leftOut) {
            continue;
        }
        AVStream* outStream = avformat_new_stream(output, nullptr);
        if (!outStream) {
            av_log(nullptr, AV_LOG_ERROR, "Failed allocating output stream\n");
            return false;
        }
        record.outputIndex = outStream->index;
        // A decoder means re-encoding. A stream of a known kind without one, such as subtitles, is
        // copied with its parameters, and one of unknown kind ends the transcode.
        if (record.decoder) {
            if (!openEncoder(record, output, outStream, i)) {
                return false;
            }
        } else if (inStream->codecpar->codec_type == AVMEDIA_TYPE_UNKNOWN) {
            av_log(nullptr, AV_LOG_FATAL, "Elementary stream #%d is of unknown type, cannot proceed\n", i);
            return false;
        } else {
            if (avcodec_parameters_copy(outStream->codecpar, inStream->codecpar) < 0) {
                av_log(nullptr, AV_LOG_ERROR, "Copying stream parameters failed\n");
                return false;
            }
            outStream->time_base = inStream->time_base;
        }
    }
    av_dump_format(output, 0, job.outputPath.c_str(), 1);
    if (job.output.open(job.outputPath) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Could not open output file '%s'", job.outputPath.c_str());
        return false;
    }
    if (avformat_write_header(output, nullptr) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error occurred when opening output file\n");
        return false;
    }
    return true;
}

bool MediaConverter::setUpTranscodeFilters(Conversion& job)
{
    for (auto& record : job.streams) {
        // Copied and left-out streams have neither codec and stay without a graph, which sends
        // their packets past reencodePacket.
        if (record->decoder && record->encoder && makeFilterGraph(*record) < 0) {
            return false;
        }
    }
    return true;
}

// Hands each packet to reencodePacket or copyPacket. False means that allocating the packet or
// writing the output failed.
bool MediaConverter::transcodePackets(Conversion& job)
{
    const int64_t duration = knownDuration(job.input.context);
    KRVNLog(this, "Transcoding media of duration {} microseconds, average FPS {:f}", duration, job.averageFrameRate);
    Packet packet(av_packet_alloc());
    if (!packet) {
        KRVNLog(this, "FFmpeg ERROR: Could not allocate AVPacket");
        return false;
    }
    const int64_t expectedPackets = expectedPacketCount(duration, job.averageFrameRate);
    int64_t packetCount = 0;
    job.lastDts.assign(job.output.context->nb_streams, AV_NOPTS_VALUE);
    PacketReader reader(job.input.context);
    int readResult = 0;
    while ((readResult = reader.read(packet.get())) >= 0) {
        const int index = packet->stream_index;
        av_log(nullptr, AV_LOG_DEBUG, "Demuxer gave frame of stream_index %u\n", static_cast<unsigned>(index));
        if (index < 0 || static_cast<size_t>(index) >= job.streams.size()) {
            // Transport and program streams may add a stream while they are read.
            if (job.mended.noteLateStream(index)) {
                KRVNLog(this, "WARNING: the input's stream #{} appeared after the probe; it is left out", index);
            }
            av_packet_unref(packet.get());
            continue;
        }
        const TranscodeStream& record = *job.streams[static_cast<size_t>(index)];
        const AVStream* inStream = job.input.context->streams[index];
        if (record.outputIndex < 0) {
            av_packet_unref(packet.get());
            continue;
        }
        // The count is raised before the comparison, so it covers each corrupt packet while the
        // log line stops after kLoggedMendings.
        if ((packet->flags & AV_PKT_FLAG_CORRUPT) && ++job.mended.corruptPackets <= kLoggedMendings) {
            KRVNLog(this, "WARNING: the input's stream #{} has a corrupt packet; it is passed on as it is", index);
        }
        PacketStep step = PacketStep::Next;
        if (record.graph) {
            step = reencodePacket(job, packet.get());
        } else if ((step = copyPacket(job, packet.get(), record.outputIndex)) == PacketStep::Failed) {
            KRVNLog(this, "FFmpeg ERROR: Failed to write a remuxed frame");
        }
        // Needed after reencodePacket, since the decoder keeps a reference of its own; after a
        // successful copy the packet is blank already.
        av_packet_unref(packet.get());
        if (step == PacketStep::Failed) {
            return false;
        }
        if (step == PacketStep::Stop) {
            break;
        }
        if (expectedPackets > 0 && countsForProgress(inStream)) {
            ++packetCount;
            currentProgress_.set(static_cast<double>(packetCount) / static_cast<double>(expectedPackets));
        }
        if (abortOperation_.load()) {
            KRVNLog(this, "Transcoding aborted");
            job.aborted = true;
            break;
        }
    }
    logEndOfInput(readResult, reader.lastPacketLeftOut());
    return true;
}

// Sends one packet to the decoder and fetches all the frames it has ready. Emptying it each time
// leaves room for the next packet, so a full decoder (EAGAIN) is not expected and would be handled
// as a failure. Stop ends the reading but lets the file be finished; Failed gives the conversion
// up.
MediaConverter::PacketStep MediaConverter::reencodePacket(Conversion& job, AVPacket* packet)
{
    const int index = packet->stream_index;
    TranscodeStream& record = *job.streams[static_cast<size_t>(index)];
    av_log(nullptr, AV_LOG_DEBUG, "Going to reencode&filter the frame\n");
    const int sent = avcodec_send_packet(record.decoder, packet);
    if (sent == AVERROR_INVALIDDATA) {
        // Damaged data the decoder refuses: the packet is skipped.
        if (++job.mended.undecodablePackets <= kLoggedMendings) {
            KRVNLog(this, "WARNING: the input's stream #{} has a packet that does not decode; it is skipped", index);
        }
    } else if (sent < 0) {
        KRVNLog(this, "FFmpeg ERROR: Decoding failed");
        return PacketStep::Stop;
    }
    bool decodingFailed = false;
    if (drainDecoder(record, job.output.context, record.outputIndex, decodingFailed, job.mended) < 0) {
        KRVNLog(this, "FFmpeg ERROR: Failed to write a transcoded frame");
        return PacketStep::Failed;
    }
    return decodingFailed ? PacketStep::Stop : PacketStep::Next;
}

// Serves the log only and changes no result. A readResult of 0 or more means the loop was left
// early, by an abort or a failure, and says nothing about the input's end.
void MediaConverter::logEndOfInput(int readResult, bool lastPacketLeftOut)
{
    if (readResult < 0 && readResult != AVERROR_EOF) {
        KRVNLog(this, "WARNING: reading the input stopped with an error ({}); the copy ends with what was read",
                errorText(readResult));
    }
    if (lastPacketLeftOut) {
        KRVNLog(this, "WARNING: the input ends in the middle of a packet; that packet is left out");
    }
}

// Gives the packet its output index and time base, mends its time order and writes it. The write
// takes over the data and blanks the packet, so a caller that needs its time afterwards reads
// lastCopiedPts.
MediaConverter::PacketStep MediaConverter::copyPacket(Conversion& job, AVPacket* packet, int outputIndex)
{
    const int index = packet->stream_index;
    const AVStream* inStream = job.input.context->streams[index];
    const AVStream* outStream = job.output.context->streams[outputIndex];
    packet->stream_index = outputIndex;
    packet->pts = av_rescale_q_rnd(packet->pts, inStream->time_base, outStream->time_base, kNearest);
    packet->dts = av_rescale_q_rnd(packet->dts, inStream->time_base, outStream->time_base, kNearest);
    packet->duration = av_rescale_q(packet->duration, inStream->time_base, outStream->time_base);
    // The byte position belongs to the input file; -1 marks it as unknown in the output.
    packet->pos = -1;
    // Follows the rescaling, as rounding to a coarser base can make times equal: 3,000 and 3,010
    // at 1/90,000 both become 33 at 1/1,000, and the second is then moved to 34. The counter goes
    // up before namesReorderedPackets is read, so a conversion that does not log still counts.
    if (keepTimestampsInOrder(packet, job.lastDts[static_cast<size_t>(outputIndex)])
        && ++job.mended.reorderedTimestamps <= kLoggedMendings && job.namesReorderedPackets) {
        KRVNLog(this, "WARNING: the input's stream #{} has a packet out of time order; its time is moved on", index);
    }
    job.lastCopiedPts = packet->pts;
    if (av_interleaved_write_frame(job.output.context, packet) < 0) {
        return PacketStep::Failed;
    }
    return PacketStep::Next;
}

// Empties each re-encoded stream from front to back: decoder, filter graph, encoder. A null packet
// or frame tells a stage that no more comes, and the order matters because each stage may release
// frames the next still has to take. Copied streams are skipped, as nothing of theirs waits in a
// codec.
bool MediaConverter::flushTranscodedStreams(Conversion& job)
{
    for (auto& stream : job.streams) {
        TranscodeStream& record = *stream;
        if (!record.graph) {
            continue;
        }
        const int index = record.outputIndex;
        bool decodingFailed = false;
        // A decoder that refuses the null packet is passed over, and decodingFailed is not read
        // afterwards, as there is no more reading to stop; graph and encoder are flushed in either
        // case.
        if (avcodec_send_packet(record.decoder, nullptr) >= 0
            && drainDecoder(record, job.output.context, index, decodingFailed, job.mended) < 0) {
            KRVNLog(this, "FFmpeg ERROR: Failed to write a transcoded frame");
            return false;
        }
        if (filterEncodeAndWrite(record, nullptr, job.output.context, index) < 0) {
            KRVNLog(this, "FFmpeg ERROR: Flushing filter failed");
            return false;
        }
        // An encoder without this capability holds no frames back and needs no draining.
        if ((record.encoder->codec->capabilities & AV_CODEC_CAP_DELAY)
            && encodeAndWrite(record, nullptr, job.output.context, index) < 0) {
            KRVNLog(this, "FFmpeg ERROR: Flushing encoder failed");
            return false;
        }
        ++job.transcodedStreams;
    }
    return true;
}
