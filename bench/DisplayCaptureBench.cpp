// Capture + convert cost of one 1080p display picture: our display stream (X shared
// memory, pointer drawn) converted to NV12, against ffmpeg's x11grab reading the same
// Xvfb display in the same run. CPU time counts the X server's share too (both readers
// make it copy the screen). Prints one line per figure: ours, ffmpeg's, ratio.
#include "platform/DisplayConfiguration.h"
#include "platform/DisplayStream.h"
#include "platform/PixelTransfer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProcessCpu.h"
#include "tests/support/XvfbServer.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Both readers take this many pictures, and every figure is a total divided by it.
constexpr int kFrames = 300;

// User plus system time of all threads of this process, so work done on a capture thread is
// counted too. The X server is another process and has to be added by the caller.
double selfCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Both fields stay zero when a measurement could not be made; main() recognises a failed ffmpeg
// run by a wall time of zero.
struct Figures {
    double wallMsPerFrame = 0;
    double cpuMsPerFrame = 0;
};

Figures measureOurs(tavtest::XvfbServer& x)
{
    std::mutex mutex;
    std::condition_variable done;
    int frames = 0;
    // NV12 holds one luma byte per pixel, 1920 x 1080 = 2,073,600 bytes, and half as many rows of
    // interleaved chroma, 1920 x 540 = 1,036,800 bytes. Both planes therefore have a stride of
    // 1920.
    std::vector<uint8_t> luma(1920 * 1080), chroma(1920 * 540);
    platform::PixelTransfer transfer;
    const platform::NV12ImageView nv12{luma.data(), 1920, chroma.data(), 1920, 1920, 1080};
    auto stream = platform::DisplayStream::create(
        platform::DisplayConfiguration::mainDisplayID(x.displayName()), "BenchStream",
        {true, std::chrono::milliseconds(1)},
        [&](platform::DisplayStream::Status status, const platform::BGRAImageView* frame, uint64_t) {
            // Other statuses bring no finished picture, so they are neither converted nor counted.
            if (status != platform::DisplayStream::Status::FrameComplete) return;
            // The conversion runs inside the handler, so its cost falls into the measured time,
            // but outside the lock, which guards the counter alone.
            transfer.transfer(*frame, nv12, platform::PixelRect{0, 0, 1920, 1080});
            std::lock_guard lock(mutex);
            // The wake-up is sent once, at exactly the 300th picture. Pictures that still arrive
            // before stop() raise the counter further, which is why the wait tests for at least
            // kFrames.
            if (++frames == kFrames) done.notify_all();
        },
        x.displayName());
    if (!stream) {
        return {};
    }
    // The starting values are read after the stream is created and before it starts, so creating
    // it is left out of the figures while starting it is included.
    const double serverBefore = tavtest::processCpuSeconds(x.serverPid());
    const double selfBefore = selfCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    stream->start();
    {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return frames >= kFrames; });
    }
    const auto wall = std::chrono::steady_clock::now() - start;
    const double cpu = selfCpuSeconds() - selfBefore + tavtest::processCpuSeconds(x.serverPid()) - serverBefore;
    stream->stop();
    // With 300 pictures, 1500 ms of wall time gives 5 ms per picture, and 0.9 s of CPU gives 0.9 *
    // 1000 / 300 = 3 ms.
    return {std::chrono::duration<double, std::milli>(wall).count() / kFrames, cpu * 1000 / kFrames};
}

Figures measureFfmpeg(tavtest::XvfbServer& x)
{
    const double serverBefore = tavtest::processCpuSeconds(x.serverPid());
    const auto start = std::chrono::steady_clock::now();
    ChildOptions quiet;
    quiet.searchPath = true;
    quiet.output = ChildStream::null();
    quiet.errors = ChildStream::null();
    // A rate of 1000 pictures per second corresponds to the 1 ms given to our stream. The null
    // muxer discards the pictures, so no file writing is measured.
    const pid_t pid = spawnChild({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "1000",
                                  "-video_size", "1920x1080", "-i", x.displayName(), "-frames:v",
                                  std::to_string(kFrames), "-f", "null", "-"},
                                 quiet);
    if (pid < 0) {
        return {};
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, so our own CPU time stays out of it. The wall
    // time runs from before the start of the process to its exit.
    wait4(pid, &status, 0, &usage);
    const auto wall = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {};
    }
    // The server's share is the growth of its CPU time over the run, as in measureOurs().
    const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                       usage.ru_stime.tv_usec / 1e6 + tavtest::processCpuSeconds(x.serverPid()) - serverBefore;
    return {std::chrono::duration<double, std::milli>(wall).count() / kFrames, cpu * 1000 / kFrames};
}

void print(const char* figure, double ours, double peer)
{
    // A peer of zero means that ffmpeg gave no figure; the ratio is then printed as 0 instead of
    // dividing by zero. Below 1, ours is the cheaper one.
    std::printf("%-44s ours %8.3f  ffmpeg x11grab %8.3f  ratio %6.2f\n", figure, ours, peer, peer > 0 ? ours / peer : 0);
}

} // namespace

int main()
{
    tavtest::XvfbServer x;
    if (!x.ok()) {
        std::fprintf(stderr, "%s\n", x.error().c_str());
        return 1;
    }
    x.run({"xsetroot", "-solid", "#3366cc"});
    const Figures ffmpeg = measureFfmpeg(x); // also starts the server's shared memory paths
    const Figures ours = measureOurs(x);
    // A missing ffmpeg is only reported: our own figures are still printed and the program still
    // returns 0.
    if (ffmpeg.wallMsPerFrame == 0) {
        std::fprintf(stderr, "ffmpeg x11grab did not run\n");
    }
    std::printf("1080p display picture, %d frames (ours: capture + NV12; ffmpeg: capture only, -f null)\n", kFrames);
    print("capture+convert wall ms per frame", ours.wallMsPerFrame, ffmpeg.wallMsPerFrame);
    print("capture+convert CPU ms per frame (with X)", ours.cpuMsPerFrame, ffmpeg.cpuMsPerFrame);
    return 0;
}
