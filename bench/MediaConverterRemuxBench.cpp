// How long a user waits for a film to be remuxed before it plays: a 2 GB 1080p H.264 + AAC
// Matroska file (a generated 60 s clip at about 20 Mbit/s, repeated by `ffmpeg -c copy`
// to the size) copied into MP4 by our media converter and by
// `ffmpeg -v error -i in.mkv -c copy out.mp4`, taking turns, three times each, on the same
// file in the same run. Prints the median throughput (input megabytes per wall second) of
// each and their ratio, and the CPU seconds of each. The peer's figure includes its process
// start; both read the input from the page cache and write to the same folder.
//
// TAV_REMUX_BENCH_MB sets another input size in megabytes (2000 by default); the folder is
// made under TMPDIR (/tmp), which needs about three times the size free.

#include "KRVNCommon/KRVNLogger.h"
#include "Tavrimo/PlayVideoFile/MediaConverter.h"
#include "engine/MediaCodecNumber.h"
#include "tests/support/ChildProcess.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Measure {
    double wallSeconds = 0;
    double cpuSeconds = 0;
};

double seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double cpuSeconds(const rusage& usage)
{
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int runProgram(const std::vector<std::string>& arguments, rusage* usage = nullptr)
{
    ChildOptions options;
    options.searchPath = true;
    options.input = ChildStream::null();
    const pid_t pid = spawnChild(arguments, options);
    if (pid < 0) {
        return 127;
    }
    int status = 0;
    rusage ignored{};
    wait4(pid, &status, 0, usage ? usage : &ignored);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Measure remuxOurs(MediaConverter& converter, const fs::path& input, const fs::path& output)
{
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    const bool done = converter.remuxFileAtPath(input.string(), output.string());
    const auto end = std::chrono::steady_clock::now();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    if (!done) {
        std::fprintf(stderr, "our remux failed\n");
        std::exit(1);
    }
    return {std::chrono::duration<double>(end - start).count(), cpuSeconds(after) - cpuSeconds(before)};
}

Measure remuxPeer(const fs::path& input, const fs::path& output)
{
    rusage usage{};
    const auto start = std::chrono::steady_clock::now();
    const int status = runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", input.string(), "-c", "copy",
                                   output.string()},
                                  &usage);
    const auto end = std::chrono::steady_clock::now();
    if (status != 0) {
        std::fprintf(stderr, "ffmpeg -c copy failed\n");
        std::exit(1);
    }
    return {std::chrono::duration<double>(end - start).count(), cpuSeconds(usage)};
}

Measure median(std::vector<Measure> runs)
{
    std::sort(runs.begin(), runs.end(), [](const Measure& a, const Measure& b) { return a.wallSeconds < b.wallSeconds; });
    return runs[runs.size() / 2];
}

} // namespace

int main()
{
    KRVNLogger::instance().setStderrLoggingEnabled(false);
    double targetMegabytes = 2000;
    if (const char* size = std::getenv("TAV_REMUX_BENCH_MB")) {
        targetMegabytes = std::max(1.0, std::atof(size));
    }
    const fs::path dir = fs::temp_directory_path() / ("tav-remuxbench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path clip = dir / "clip.mkv";
    const fs::path input = dir / "in.mkv";
    std::fprintf(stderr, "making 60 s of 1080p H.264 + AAC…\n");
    if (runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f",
                    "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "60", "-c:v", "libx264", "-preset",
                    "ultrafast", "-pix_fmt", "yuv420p", "-b:v", "20M", "-maxrate", "20M", "-bufsize", "40M", "-c:a", "aac",
                    "-ac", "2", "-b:a", "192k", clip.string()})
        != 0) {
        std::fprintf(stderr, "cannot make the input with ffmpeg\n");
        fs::remove_all(dir);
        return 1;
    }
    const double clipMegabytes = static_cast<double>(fs::file_size(clip)) / 1e6;
    const int repeats = std::max(0, static_cast<int>(std::ceil(targetMegabytes / clipMegabytes)) - 1);
    std::fprintf(stderr, "repeating it to %.0f MB…\n", clipMegabytes * (repeats + 1));
    if (runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", std::to_string(repeats), "-i", clip.string(),
                    "-c", "copy", input.string()})
        != 0) {
        std::fprintf(stderr, "cannot repeat the input with ffmpeg\n");
        fs::remove_all(dir);
        return 1;
    }
    fs::remove(clip);
    const double megabytes = static_cast<double>(fs::file_size(input)) / 1e6;

    MediaConverter converter([](int32_t codec, float, int32_t) {
        return codec == MediaCodecNumberH264 || codec == MediaCodecNumberAAC;
    });
    std::vector<Measure> ours;
    std::vector<Measure> peer;
    for (int run = 0; run < 3; ++run) {
        ours.push_back(remuxOurs(converter, input, dir / "ours.mp4"));
        peer.push_back(remuxPeer(input, dir / "peer.mp4"));
    }
    const Measure a = median(ours);
    const Measure b = median(peer);
    std::printf("remux of a 1080p H.264+AAC MKV (%.0f MB) to MP4, MB/s: ours %.1f, ffmpeg -c copy %.1f, ratio ours/peer %.2f\n",
                megabytes, megabytes / a.wallSeconds, megabytes / b.wallSeconds, b.wallSeconds / a.wallSeconds);
    std::printf("remux CPU seconds per run: ours %.3f, ffmpeg -c copy %.3f, ratio ours/peer %.2f\n", a.cpuSeconds, b.cpuSeconds,
                b.cpuSeconds > 0 ? a.cpuSeconds / b.cpuSeconds : 0.0);
    std::printf("output bytes: ours %ju, ffmpeg -c copy %ju\n", static_cast<uintmax_t>(fs::file_size(dir / "ours.mp4")),
                static_cast<uintmax_t>(fs::file_size(dir / "peer.mp4")));
    fs::remove_all(dir);
    return 0;
}
