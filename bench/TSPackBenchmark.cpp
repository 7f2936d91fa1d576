// Packer throughput: a 1080p H.264 stream at about 9 Mbit/s with stereo AAC, packed into
// MPEG-TS by our packer and by FFmpeg's mpegts muxer (libavformat, writing into memory through
// an AVIOContext), the same elementary streams in the same run. Prints MB/s of TS written.

#include "engine/MPEG2TSEncoder.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One picture's access unit or one ADTS audio frame; sharing a type lets both kinds stand in a
// single list in time order.
struct Unit {
    std::vector<uint8_t> bytes;
    uint64_t time = 0; // nanoseconds from the start
    bool video = false;
    bool key = false;
};

// Stream-buffer iterators take every byte as it is, without skipping white space. A file that
// cannot be opened gives an empty vector, and from that no units.
std::vector<uint8_t> readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Access units of an Annex B stream that carries an access unit delimiter before each picture.
std::vector<Unit> videoUnits(const std::vector<uint8_t>& stream, uint64_t frameNanos)
{
    std::vector<size_t> starts;
    // Written as i + 4 < size because size - 4 would wrap around for a stream shorter than four
    // bytes. The low five bits of the byte after the start code are the NAL type, and 9 is the
    // access unit delimiter.
    for (size_t i = 0; i + 4 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 && (stream[i + 4] & 0x1F) == 9) {
            starts.push_back(i);
        }
    }
    // The end of the stream closes the last unit. Without any delimiter this is the only entry,
    // and the loop below does not run.
    starts.push_back(stream.size());
    std::vector<Unit> units;
    for (size_t n = 0; n + 1 < starts.size(); ++n) {
        Unit unit;
        unit.bytes.assign(stream.begin() + static_cast<std::ptrdiff_t>(starts[n]),
                          stream.begin() + static_cast<std::ptrdiff_t>(starts[n + 1]));
        // Times come from the picture's index alone: at 33333333 ns a frame, picture 30 is at
        // 999999990.
        unit.time = n * frameNanos;
        unit.video = true;
        for (size_t i = 0; i + 3 < unit.bytes.size(); ++i) {
            // The three-byte pattern also matches the tail of a four-byte start code. NAL type 5
            // is an IDR slice, which makes the unit a key picture.
            if (unit.bytes[i] == 0 && unit.bytes[i + 1] == 0 && unit.bytes[i + 2] == 1 && (unit.bytes[i + 3] & 0x1F) == 5) {
                unit.key = true;
                break;
            }
        }
        units.push_back(std::move(unit));
    }
    return units;
}

std::vector<Unit> audioUnits(const std::vector<uint8_t>& stream)
{
    std::vector<Unit> units;
    size_t offset = 0;
    for (uint64_t n = 0; offset + 7 <= stream.size(); ++n) {
        const uint8_t* h = stream.data() + offset;
        // The 13-bit ADTS frame length is spread over three bytes and includes the header: low
        // bits 0, then 0x2E and 0x7F, give 368 + 3 = 371.
        const size_t length = ((h[3] & 0x03u) << 11) | (static_cast<size_t>(h[4]) << 3) | (h[5] >> 5);
        // A length below 7 cannot hold the header, and a 0 would keep the loop in place. A frame
        // cut by the end of the file is left out.
        if (length < 7 || offset + length > stream.size()) {
            break;
        }
        // An AAC frame holds 1024 samples, which at 44100 Hz last 23219954 ns, rounded down. The
        // ADTS header stays in the unit.
        units.push_back({{h, h + length}, n * 23'219'954ull, false, false});
        offset += length;
    }
    return units;
}

// Packs the whole session `rounds` times and returns the seconds taken, with the bytes of all
// rounds in bytesOut. Each round builds a new encoder, as ffmpegMuxer() builds a new context, so
// both timings include the setup.
double ourPacker(const std::vector<Unit>& session, int rounds, uint64_t& bytesOut)
{
    bytesOut = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        MPEG2TSEncoder encoder(true);
        encoder.setStartPlaybackTime(1);
        for (const auto& unit : session) {
            if (unit.video) {
                encoder.frameManager().pushVideoFrame(unit.bytes, 1 + unit.time, unit.time, unit.key);
            } else {
                encoder.frameManager().pushAudioDataChunk(unit.bytes, 1 + unit.time, unit.time);
                // The session made in main() ends with a video unit, so each audio unit still has
                // a pump after it.
                continue; // as in a session, the video path pumps the packer
            }
            encoder.generatePackets();
            while (auto buffer = encoder.deliverAvailableMPEG2TSData()) {
                bytesOut += buffer->length;
            }
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// The muxer's write callback: it adds to the counter passed as `opaque` and drops the data, so no
// storage is timed. Returning the full size reports the write as complete.
int countBytes(void* opaque, uint8_t*, int size)
{
    *static_cast<uint64_t*>(opaque) += static_cast<uint64_t>(size);
    return size;
}

// Does the same work as ourPacker() with libavformat: same units, same order, and bytesOut again
// the sum over all rounds. Any failure ends the program, as a partial run would give no usable
// comparison.
double ffmpegMuxer(const std::vector<Unit>& session, int rounds, uint64_t& bytesOut)
{
    bytesOut = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        AVFormatContext* context = nullptr;
        if (avformat_alloc_output_context2(&context, nullptr, "mpegts", nullptr) < 0) {
            std::fprintf(stderr, "cannot create the mpegts muxer\n");
            std::exit(1);
        }
        AVStream* video = avformat_new_stream(context, nullptr);
        video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        video->codecpar->codec_id = AV_CODEC_ID_H264;
        video->codecpar->width = 1920;
        video->codecpar->height = 1080;
        video->time_base = {1, 90'000};
        AVStream* audio = avformat_new_stream(context, nullptr);
        audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        audio->codecpar->codec_id = AV_CODEC_ID_AAC;
        audio->codecpar->sample_rate = 44'100;
        av_channel_layout_default(&audio->codecpar->ch_layout, 2);
        audio->time_base = {1, 90'000};
        constexpr int kBufferSize = 64 * 1024;
        auto* ioBuffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
        context->pb = avio_alloc_context(ioBuffer, kBufferSize, 1, &bytesOut, nullptr, countBytes, nullptr);
        // Tells libavformat that the I/O context belongs to the caller.
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (avformat_write_header(context, nullptr) < 0) {
            std::fprintf(stderr, "cannot write the mpegts header\n");
            std::exit(1);
        }
        AVPacket* packet = av_packet_alloc();
        for (const auto& unit : session) {
            av_new_packet(packet, static_cast<int>(unit.bytes.size()));
            std::copy(unit.bytes.begin(), unit.bytes.end(), packet->data);
            packet->stream_index = unit.video ? video->index : audio->index;
            // Nanoseconds become 90 kHz ticks, rounded down: 1000000000 gives 90000 and 33333333
            // gives 2999. One value serves as both times because the zerolatency tuning uses no
            // B-frames, so pictures are decoded in the order they are shown.
            packet->pts = packet->dts = static_cast<int64_t>(unit.time * 9 / 100'000);
            if (unit.key) {
                packet->flags |= AV_PKT_FLAG_KEY;
            }
            if (av_write_frame(context, packet) < 0) {
                std::fprintf(stderr, "mpegts muxer refused a packet\n");
                std::exit(1);
            }
            av_packet_unref(packet);
        }
        // Has to come before the contexts are freed: it finishes the stream, and what it writes
        // still reaches the counter.
        av_write_trailer(context);
        av_packet_free(&packet);
        avio_context_free(&context->pb);
        avformat_free_context(context);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

} // namespace

int main()
{
    const auto dir = std::filesystem::temp_directory_path() / ("tav-tsbench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string video = (dir / "v.h264").string();
    const std::string audio = (dir / "a.aac").string();
    // aud=1 makes x264 write the delimiters that videoUnits() splits at. The added noise gives the
    // encoder enough to code, and the constant-rate settings hold the stream near 9 Mbit/s.
    const std::string makeVideo =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 10 -vf noise=alls=20:allf=t "
        "-c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -b:v 9M -maxrate 9M -bufsize 300k "
        "-minrate 9M -x264-params aud=1:nal-hrd=cbr -bsf:v h264_mp4toannexb -f h264 " + video;
    const std::string makeAudio =
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 10 -c:a aac -ar 44100 -ac 2 "
        "-f adts " + audio;
    if (std::system(makeVideo.c_str()) != 0 || std::system(makeAudio.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the elementary streams\n");
        return 1;
    }
    auto videoStream = videoUnits(readAll(video), 1'000'000'000ull / 30);
    auto audioStream = audioUnits(readAll(audio));
    // Both streams are in memory by now, so the timed part touches no files.
    std::filesystem::remove_all(dir);

    // One session in capture order.
    std::vector<Unit> session;
    session.reserve(videoStream.size() + audioStream.size());
    size_t a = 0;
    uint64_t esBytes = 0;
    for (auto& unit : videoStream) {
        // Audio goes in ahead of the first picture that is not earlier: the picture at 33.3 ms
        // takes the frame at 23.2 ms and leaves the one at 46.4 ms for later. Audio after the last
        // picture is left out.
        while (a < audioStream.size() && audioStream[a].time <= unit.time) {
            // Counted before the move, which takes the bytes out of the unit.
            esBytes += audioStream[a].bytes.size();
            session.push_back(std::move(audioStream[a++]));
        }
        esBytes += unit.bytes.size();
        session.push_back(std::move(unit));
    }
    // The 10 is the length in seconds given to ffmpeg with -t: 11250000 bytes print as 9.00
    // Mbit/s.
    std::fprintf(stderr, "elementary streams: %zu units, %.2f Mbit/s\n", session.size(), esBytes * 8.0 / 10 / 1e6);

    constexpr int kRounds = 20;
    uint64_t oursBytes = 0;
    uint64_t theirsBytes = 0;
    // The byte counts from these two calls are overwritten below, and their times are not used.
    ourPacker(session, 2, oursBytes); // warm-up
    ffmpegMuxer(session, 2, theirsBytes);
    double oursSeconds = 0;
    double theirsSeconds = 0;
    for (int pass = 0; pass < 3; ++pass) { // alternate to even out the machine's load
        uint64_t bytes = 0;
        oursSeconds += ourPacker(session, kRounds, bytes);
        // The seconds add up over the passes while the byte count is that of one pass, which is
        // why the rates below multiply it by 3.
        oursBytes = bytes;
        theirsSeconds += ffmpegMuxer(session, kRounds, bytes);
        theirsBytes = bytes;
    }
    const double ours = static_cast<double>(oursBytes) * 3 / oursSeconds / 1e6;
    const double theirs = static_cast<double>(theirsBytes) * 3 / theirsSeconds / 1e6;
    std::printf("ts_pack_throughput_1080p_9Mbps_MBps ours=%.1f ffmpeg_mpegts=%.1f ratio=%.2f\n", ours, theirs, ours / theirs);
    // Dividing by the rounds gives the size of one packed session, so this ratio compares the
    // packers' overhead and not their speed.
    std::printf("ts_bytes_per_session_MB ours=%.2f ffmpeg_mpegts=%.2f ratio=%.3f\n", oursBytes / kRounds / 1e6,
                theirsBytes / kRounds / 1e6, static_cast<double>(oursBytes) / static_cast<double>(theirsBytes));
    return 0;
}
