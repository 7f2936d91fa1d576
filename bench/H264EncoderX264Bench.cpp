// Software H.264 encoding speed at 1080p: our x264 encoder against the ffmpeg command
// line with libx264 and the same settings, on the same pictures, in the same run.
// Prints one line per figure: ours, the peer's, and the ratio.

#include "engine/H264EncoderX264.h"
#include "tests/engine/FakeH264EncoderContext.h"
#include "tests/engine/SyntheticNV12Source.h"
#include "tests/support/ChildProcess.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
// Thirty NV12 pictures of 3,110,400 bytes take about 93 MB, once in memory and once on disk.
// Repeating them gives a longer run without more storage.
constexpr uint32_t kDistinctFrames = 30;
constexpr uint32_t kLoops = 10; // 300 frames, 10 s of stream

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpuSeconds(const rusage& usage)
{
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Measure {
    double wallSeconds = 0;
    double cpuSeconds = 0;
};

// Runs a program and measures its wall and CPU time; exits on failure.
Measure runPeer(const std::vector<std::string>& arguments)
{
    ChildOptions inPath;
    inPath.searchPath = true;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawnChild(arguments, inPath);
    if (pid < 0) {
        std::fprintf(stderr, "cannot start %s\n", arguments[0].c_str());
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    // The usage returned here belongs to this child alone, so it can be set against the
    // RUSAGE_SELF difference taken around our own encoding.
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    // A program ended by a signal is treated like one that returned an error, so a partial run
    // never yields a figure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", arguments[0].c_str());
        std::exit(1);
    }
    return {std::chrono::duration<double>(end - start).count(), cpuSeconds(usage)};
}

// The meaning of the ratio depends on the figure: above 1 is better for us in frames per second,
// below 1 is better in CPU seconds.
void printLine(const char* figure, double ours, double peer)
{
    std::printf("%s: ours %.4f, ffmpeg -c:v libx264 %.4f, ratio %.2f\n", figure, ours, peer, ours / peer);
}

} // namespace

int main()
{
    // The same pictures for both: kept in memory for us, in a raw NV12 file for ffmpeg.
    const auto dir = std::filesystem::temp_directory_path() / ("tav-x264-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    const auto rawFile = dir / "frames.nv12";
    std::vector<std::shared_ptr<PixelBuffer>> frames;
    {
        // The source and the file both end with this block. The pictures are copied because they
        // are needed after the source is gone, and closing the file writes out its buffer before
        // ffmpeg reads it.
        SyntheticNV12Source source(kWidth, kHeight);
        std::ofstream out(rawFile, std::ios::binary);
        for (uint32_t i = 0; i < kDistinctFrames; ++i) {
            const PixelBuffer& picture = source.frame(i);
            auto copy = PixelBuffer::create(PixelBuffer::Format::NV12, kWidth, kHeight);
            for (size_t plane = 0; plane < 2; ++plane) {
                // Rows are copied one by one because the two buffers may pad their rows
                // differently. A row has kWidth bytes in both planes: the chroma plane has half
                // the rows and stores two bytes for every two pixels. The file gets no padding, as
                // rawvideo input expects.
                for (size_t row = 0; row < picture.heightOfPlane(plane); ++row) {
                    const uint8_t* from = picture.baseAddressOfPlane(plane) + row * picture.bytesPerRowOfPlane(plane);
                    std::copy(from, from + kWidth, copy->baseAddressOfPlane(plane) + row * copy->bytesPerRowOfPlane(plane));
                    out.write(reinterpret_cast<const char*>(from), kWidth);
                }
            }
            frames.push_back(copy);
        }
    }

    // Ours: the session's settings at 1080p (9 Mbit/s through a 300 kbit buffer, filler,
    // intra refresh, AUD, repeated headers, CAVLC, Main).
    VideoSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.framesPerSecond = 30;
    settings.dataRateX264 = {.intraRefresh = true, .useCRF = false, .vbvBufferSize = 300, .bitrateFactor = 1};
    // The context receives the encoded frames in its queues, from where the loop below takes them.
    auto context = std::make_shared<FakeH264EncoderContext>();
    auto encoder = H264EncoderX264::initWithVideoSettings(settings, context);
    if (!encoder) {
        std::fprintf(stderr, "x264 does not open\n");
        return 1;
    }
    rusage before{};
    rusage after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < kDistinctFrames * kLoops; ++i) {
        // The same thirty pictures come round ten times while the time keeps rising by 33,333,333
        // ns, so picture 299 is stamped 9,966,666,567 ns.
        encoder->encodeFrameWithPixelBuffer(*frames[i % kDistinctFrames], i * 33'333'333ull, false);
        // Reading back() relies on each call having left its encoded frame in the queue before it
        // returns; an empty queue here would be undefined behaviour. Clearing it keeps memory flat
        // over the 300 frames.
        bytes += context->queues->frames.back().bytes.size();
        context->queues->frames.clear();
    }
    const double ourWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    const double ourCPU = cpuSeconds(after) - cpuSeconds(before);

    // -stream_loop counts the repeats after the first pass, so kLoops - 1 = 9 gives ten passes and
    // the same 300 pictures. The peer's time includes starting the process and reading the raw
    // file, while our pictures are already in memory.
    const Measure peer = runPeer({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                  "-stream_loop", std::to_string(kLoops - 1), "-f", "rawvideo", "-pix_fmt", "nv12",
                                  "-s", std::to_string(kWidth) + "x" + std::to_string(kHeight), "-r", "30",
                                  "-i", rawFile.string(), "-c:v", "libx264", "-preset", "ultrafast",
                                  "-tune", "zerolatency", "-profile:v", "main", "-b:v", "9000k", "-maxrate", "9000k",
                                  "-bufsize", "300k", "-x264-params",
                                  "aud=1:repeat-headers=1:cabac=0:intra-refresh=1:filler=1", "-f", "h264",
                                  "-y", "/dev/null"});
    std::filesystem::remove_all(dir);

    // A double, so that the divisions below keep their fractions: 300 pictures in 2.5 s are 120
    // per second.
    const double frameCount = kDistinctFrames * kLoops;
    printLine("x264 encode 1080p, frames per second", frameCount / ourWall, frameCount / peer.wallSeconds);
    printLine("x264 encode 1080p, CPU seconds per frame", ourCPU / frameCount, peer.cpuSeconds / frameCount);
    // The 10.0 is the length of the stream, 300 pictures at 30 per second, and has to follow
    // kDistinctFrames and kLoops. For example, 11,250,000 bytes give 9.00 Mbit/s.
    std::printf("x264 encode 1080p, our stream rate: %.2f Mbit/s\n", static_cast<double>(bytes) * 8 / 10.0 / 1e6);
    return 0;
}
