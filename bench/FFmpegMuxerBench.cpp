// Fragmented-MP4 muxing cost: 30 s of 1080p H.264 (about 9 Mbit/s) with stereo AAC, muxed by
// our FFmpegMuxer (pushes through its queue, records cut from its output and read back) and
// by the command line `ffmpeg -c copy -bsf:a aac_adtstoasc -f mp4 -movflags frag_keyframe+empty_moov+default_base_moof`
// (the ADTS-to-AudioSpecificConfig filter that our muxer runs too)
// on the same elementary streams in the same run. Prints CPU and wall milliseconds per second of
// stream. The peer's figure includes its process start, file reading and parsing of the raw
// streams; ours starts from access units in memory, as the encoders hand them over.

#include "engine/FFmpegMuxer.h"
#include "tests/support/ChildProcess.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kSeconds = 30;
// Integer division gives 33,333,333 ns. The lost third of a nanosecond adds up to 300 ns over the
// 900 pictures.
constexpr uint64_t kFrameNanos = 1'000'000'000ull / 30;
// One AAC frame holds 1024 samples, and 1024 / 44100 s is 23,219,954 ns, rounded down. It has to
// change together with the sample rate in makeAudio and in the format in main().
constexpr uint64_t kAACFrameNanos = 23'219'954;

// One coded picture or one ADTS frame as the muxer receives it. The time is in nanoseconds from
// the start of the stream; key is true for every audio frame.
struct Unit {
    std::vector<uint8_t> bytes;
    uint64_t time = 0;
    bool key = false;
};

std::vector<uint8_t> readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Access units of an Annex B stream with a delimiter before each picture; the parameter sets
// of the first key frame go to `parameterSets`.
std::vector<Unit> videoUnits(const std::vector<uint8_t>& stream, std::vector<uint8_t>& parameterSets)
{
    // A picture begins at a four-byte start code followed by an access unit delimiter. The low
    // five bits of the byte after the start code are the NAL unit type, and 9 is the delimiter, so
    // the bytes 00 00 00 01 09 match. The stream has to be encoded with aud=1, or no boundaries
    // are found.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 && (stream[i + 4] & 0x1F) == 9) {
            starts.push_back(i);
        }
    }
    // The end of the stream serves as a last boundary, so the final picture is cut like the
    // others. A stream without delimiters leaves this single entry and yields no units.
    starts.push_back(stream.size());
    std::vector<Unit> units;
    for (size_t n = 0; n + 1 < starts.size(); ++n) {
        Unit unit;
        unit.bytes.assign(stream.begin() + static_cast<std::ptrdiff_t>(starts[n]),
                          stream.begin() + static_cast<std::ptrdiff_t>(starts[n + 1]));
        // The time comes from the position alone: picture 2 gets 66,666,666 ns. This holds only
        // while pictures are stored in display order, that is, without B-frames.
        unit.time = n * kFrameNanos;
        const auto& b = unit.bytes;
        for (size_t i = 0; i + 4 < b.size(); ++i) {
            // Three bytes are enough to find both kinds of start code, since the four-byte form
            // ends in the same 00 00 01. The type byte is then at i + 3.
            if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) {
                continue;
            }
            const uint8_t type = b[i + 3] & 0x1F;
            // Type 5 is a slice of an IDR picture; one such slice makes the whole unit a key
            // frame.
            unit.key = unit.key || type == 5;
            if ((type == 7 || type == 8) && parameterSets.size() < 2 * 4 + 256) {
                size_t end = i + 3;
                // Types 7 and 8 are the sequence and picture parameter sets. A set runs up to the
                // next 00 00 01, or to 00 00 00, which begins a four-byte start code. Neither
                // pattern can occur inside a NAL unit, because H.264 inserts an escape byte there.
                while (end + 3 <= b.size() && !(b[end] == 0 && b[end + 1] == 0 && (b[end + 2] == 1 || b[end + 2] == 0))) {
                    ++end;
                }
                // Each set is written behind a four-byte start code, whichever length it had in
                // the stream.
                parameterSets.insert(parameterSets.end(), {0, 0, 0, 1});
                parameterSets.insert(parameterSets.end(), b.begin() + static_cast<std::ptrdiff_t>(i + 3),
                                     b.begin() + static_cast<std::ptrdiff_t>(std::min(end, b.size())));
            }
        }
        units.push_back(std::move(unit));
    }
    return units;
}

// Walks from one ADTS header to the next by the length each header states. Seven bytes is the
// shortest header, so a smaller remainder ends the walk.
std::vector<Unit> audioUnits(const std::vector<uint8_t>& stream)
{
    std::vector<Unit> units;
    size_t offset = 0;
    for (uint64_t n = 0; offset + 7 <= stream.size(); ++n) {
        const uint8_t* h = stream.data() + offset;
        // The frame length is 13 bits wide and spread over three bytes: the low two bits of h[3],
        // all of h[4] and the top three bits of h[5]. With 0 in those two bits, h[4] = 0x2E and
        // h[5] = 0x7F it is 46 * 8 + 3 = 371 bytes, header included.
        const size_t length = ((h[3] & 0x03u) << 11) | (static_cast<size_t>(h[4]) << 3) | (h[5] >> 5);
        // A length below 7 cannot even cover the header, and a zero would keep the loop in place
        // for ever. A frame cut off by the end of the stream is dropped too; the frames before it
        // are kept.
        if (length < 7 || offset + length > stream.size()) {
            break;
        }
        // The ADTS header stays in front of the payload.
        units.push_back({{h, h + length}, n * kAACFrameNanos, true});
        offset += length;
    }
    return units;
}

double cpuSeconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Measure {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    uint64_t bytes = 0;
};

Measure muxOurs(const std::vector<Unit>& video, const std::vector<Unit>& audio, const std::vector<uint8_t>& sets,
                const AudioFormatDescription& format)
{
    rusage before{};
    // The whole process is measured, so the muxer's own threads count as well as this one.
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    VideoSettings settings;
    settings.width = 1920;
    settings.height = 1080;
    auto muxer = FFmpegMuxer::initWithVideoSettings(settings, false, 200, 150);
    if (!muxer) {
        std::fprintf(stderr, "our muxer does not start\n");
        std::exit(1);
    }
    // The TV side: one reader taking every record as it comes.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    uint64_t bytes = 0;
    // Each record asks for the next one from inside the handler, so one request is open at a time
    // and bytes needs no lock. An empty record marks the end of the stream. The handler refers to
    // local variables here, so this function must not return before that end has been seen.
    std::function<void(std::optional<CMAFFragmentRecord>)> onRecord = [&](std::optional<CMAFFragmentRecord> record) {
        if (!record) {
            std::lock_guard lock(mutex);
            done = true;
            ended.notify_all();
            return;
        }
        bytes += record->data->size();
        muxer->returnFragmentsWithBlock(onRecord);
    };
    // The first request is placed from a thread of its own and joined at once, so a reader is
    // already waiting when the first chunk is pushed.
    std::thread reader([&] { muxer->returnFragmentsWithBlock(onRecord); });
    reader.join();
    size_t a = 0;
    for (const auto& unit : video) {
        // Audio goes in up to one picture ahead of the video. Before the picture at 0 the limit is
        // 33,333,333 ns, so the audio frames at 0 and 23,219,954 are pushed; the one at 46,439,908
        // waits for the second picture.
        while (a < audio.size() && audio[a].time <= unit.time + kFrameNanos) {
            muxer->pushAudioDataChunk(audio[a].bytes, audio[a].time, audio[a].time, format);
            ++a;
        }
        muxer->pushVideoFrame(unit.bytes, unit.time, unit.time, sets, unit.key);
    }
    // Ending the file is what brings the empty record. The clock is stopped only after it arrives,
    // so the records still in the muxer are part of the measured time.
    muxer->finilizeFile();
    {
        std::unique_lock lock(mutex);
        ended.wait(lock, [&] { return done; });
    }
    const auto end = std::chrono::steady_clock::now();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    return {std::chrono::duration<double>(end - start).count(), cpuSeconds(after) - cpuSeconds(before), bytes};
}

Measure muxPeer(const std::string& video, const std::string& audio, const std::string& output)
{
    // A raw H.264 stream carries no frame times here, so -framerate 30 supplies the same rate as
    // kFrameNanos. With -y each run overwrites the output of the run before.
    const std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "h264", "-framerate",
                                                "30", "-i", video, "-i", audio, "-c", "copy", "-bsf:a", "aac_adtstoasc", "-f", "mp4",
                                                "-movflags", "frag_keyframe+empty_moov+default_base_moof", output};
    ChildOptions inPath;
    inPath.searchPath = true;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawnChild(arguments, inPath);
    if (pid < 0) {
        std::fprintf(stderr, "cannot start ffmpeg\n");
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    // A child killed by a signal counts as a failure just like a non-zero exit code; a partial run
    // must not enter the median.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        std::exit(1);
    }
    return {std::chrono::duration<double>(end - start).count(), cpuSeconds(usage),
            static_cast<uint64_t>(std::filesystem::file_size(output))};
}

} // namespace

int main()
{
    // The process id keeps the files of two benchmarks running side by side apart.
    const auto dir = std::filesystem::temp_directory_path() / ("tav-cmafbench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string video = (dir / "v.h264").string();
    const std::string audio = (dir / "a.aac").string();
    const std::string output = (dir / "peer.mp4").string();
    const std::string seconds = std::to_string(kSeconds);
    // The parsing in videoUnits() depends on these options: aud=1 writes the delimiters, and
    // zerolatency turns B-frames off. With -g 60 at 30 pictures per second a key frame comes at
    // least every two seconds, which also bounds the length of the peer's fragments.
    const std::string makeVideo =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t " + seconds +
        " -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -b:v 9M -maxrate 9M -bufsize 300k "
        "-g 60 -x264-params aud=1 -f h264 " + video;
    const std::string makeAudio = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t " +
                                  seconds + " -c:a aac -ar 44100 -ac 2 -f adts " + audio;
    if (std::system(makeVideo.c_str()) != 0 || std::system(makeAudio.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the elementary streams\n");
        return 1;
    }
    std::vector<uint8_t> sets;
    const auto videoStream = videoUnits(readAll(video), sets);
    const auto audioStream = audioUnits(readAll(audio));
    AudioFormatDescription format;
    format.formatID = AudioFormatDescription::kFormatMPEG4AAC;
    format.sampleRate = 44100;
    format.channelsPerFrame = 2;
    format.framesPerPacket = 1024;

    constexpr int kRuns = 5;
    std::vector<Measure> ours;
    std::vector<Measure> peer;
    // The two muxers take turns, so a slow change in the machine's load touches both alike.
    for (int run = 0; run < kRuns; ++run) {
        ours.push_back(muxOurs(videoStream, audioStream, sets, format));
        peer.push_back(muxPeer(video, audio, output));
    }
    std::filesystem::remove_all(dir);

    // The list is passed by value, so sorting leaves the caller's order alone and front() below is
    // still the first run. Of five runs the third smallest value is taken. CPU and wall time are
    // sorted separately and may come from different runs.
    auto median = [](std::vector<Measure> runs, double Measure::*field) {
        std::sort(runs.begin(), runs.end(), [&](const Measure& a, const Measure& b) { return a.*field < b.*field; });
        return runs[runs.size() / 2].*field;
    };
    // Converts seconds for the whole stream into milliseconds per second of it: 0.06 s of CPU over
    // 30 s becomes 2 ms.
    const double perSecond = 1000.0 / kSeconds;
    const double oursCpu = median(ours, &Measure::cpuSeconds) * perSecond;
    const double peerCpu = median(peer, &Measure::cpuSeconds) * perSecond;
    const double oursWall = median(ours, &Measure::wallSeconds) * perSecond;
    const double peerWall = median(peer, &Measure::wallSeconds) * perSecond;
    std::printf("fMP4 muxing CPU ms per stream second: ours %.3f, ffmpeg -c copy -f mp4 %.3f, ratio %.2f\n", oursCpu,
                peerCpu, oursCpu / peerCpu);
    std::printf("fMP4 muxing wall ms per stream second: ours %.3f, ffmpeg -c copy -f mp4 %.3f, ratio %.2f\n", oursWall,
                peerWall, oursWall / peerWall);
    std::printf("fMP4 output bytes: ours %llu, ffmpeg -c copy -f mp4 %llu, ratio %.3f\n",
                static_cast<unsigned long long>(ours.front().bytes), static_cast<unsigned long long>(peer.front().bytes),
                static_cast<double>(ours.front().bytes) / static_cast<double>(peer.front().bytes));
    return 0;
}
