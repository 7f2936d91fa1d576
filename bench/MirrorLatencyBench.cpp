// Glass-to-glass latency of the mirror stream at 1080p30 on a private X server: a probe
// flips the root window between black and white at known instants; a client that reads
// the stream over HTTP and decodes it with libavcodec as fast as it arrives notes when
// each flip first shows in a decoded picture. Ours: a whole session (capture, x264,
// transport stream) served under "/mirror/<context>" by the local HTTP server. The peer,
// on the same display in the same run: the ffmpeg command line (x11grab → libx264
// ultrafast/zerolatency → MPEG-TS served with -listen 1). Presentation-time leads are not
// part of the figures (the client decodes at once); they are printed on their own line.
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "engine/MPEG2TSEncoder.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "platform/AsioMainLoop.h"
#include "platform/Clock.h"
#include "platform/DisplayConfiguration.h"
#include "platform/ThreadPriority.h"
#include "platform/UserDefaults.h"
#include "tests/engine/LoopbackFireTVDeviceLayer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/XvfbServer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <signal.h>
#include <xcb/xcb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Each stream is watched this long (the first argument overrides it, in seconds).
std::chrono::seconds runTime{60};
// Pictures the client decodes before it starts counting (the stream's start-up backlog).
constexpr auto kWarmUp = 3s;

struct Flip {
    uint64_t at;
    bool white;
};

// Flips the root window every second or so (a random offset keeps the flips from locking
// to the frame grid) and keeps the instant each flip was done. It talks to the X server
// itself: a helper program forked from this process (which holds our whole pipeline) would
// make every page the pipeline writes next copy-on-write for a moment and slow it down.
class Flipper {
public:
    explicit Flipper(tavtest::XvfbServer& x) : connection_(xcb_connect(x.displayName().c_str(), nullptr))
    {
        if (xcb_connection_has_error(connection_) == 0) {
            root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        }
    }
    ~Flipper() { xcb_disconnect(connection_); }
    Flipper(const Flipper&) = delete;
    Flipper& operator=(const Flipper&) = delete;

    void run(std::chrono::nanoseconds duration)
    {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> offset(0, 333);
        const uint64_t end = platform::Clock::monotonicNanos() + static_cast<uint64_t>(duration.count());
        bool white = false;
        while (platform::Clock::monotonicNanos() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(850 + offset(random)));
            white = !white;
            if (!paint(white)) {
                std::fprintf(stderr, "cannot paint the root window\n");
                return;
            }
            std::lock_guard lock(mutex_);
            flips_.push_back({platform::Clock::monotonicNanos(), white});
        }
    }

    // The latest flip to that colour at or before `seen`.
    std::optional<Flip> flipBefore(uint64_t seen, bool white) const
    {
        std::lock_guard lock(mutex_);
        for (auto it = flips_.rbegin(); it != flips_.rend(); ++it) {
            if (it->at <= seen) {
                return it->white == white ? std::optional<Flip>(*it) : std::nullopt;
            }
        }
        return std::nullopt;
    }

private:
    // Sets the root window's background (a 24-bit TrueColor pixel) and repaints it; the reply
    // to a following request comes once the server has done both, so the instant noted
    // right after it is an upper bound of the change.
    bool paint(bool white)
    {
        if (root_ == 0) {
            return false;
        }
        const uint32_t pixel = white ? 0xFFFFFFu : 0x000000u;
        xcb_change_window_attributes(connection_, root_, XCB_CW_BACK_PIXEL, &pixel);
        xcb_clear_area(connection_, 0, root_, 0, 0, 0, 0);
        xcb_generic_error_t* error = nullptr;
        auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), &error);
        const bool done = reply && !error;
        std::free(reply);
        std::free(error);
        return done;
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
    mutable std::mutex mutex_;
    std::vector<Flip> flips_;
};

// Reads and decodes a stream until told to stop; latency samples in milliseconds.
std::vector<double> measure(const std::string& url, const Flipper& flipper, const std::atomic<bool>& stop)
{
    // The client is the instrument, not the subject: it runs above both senders' threads
    // where allowed (ours raise their own priority), so that neither measurement includes
    // time the client waited for a processor.
    platform::ThreadPriority::raiseCurrentThread(15);
    std::vector<double> samples;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "fflags", "nobuffer", 0);
    av_dict_set(&options, "probesize", "65536", 0);
    av_dict_set(&options, "analyzeduration", "500000", 0);
    av_dict_set(&options, "rw_timeout", "10000000", 0);
    AVFormatContext* format = nullptr;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (avformat_open_input(&format, url.c_str(), nullptr, &options) == 0) {
            break;
        }
        format = nullptr;
        std::this_thread::sleep_for(100ms);
    }
    av_dict_free(&options);
    if (!format || avformat_find_stream_info(format, nullptr) < 0) {
        std::fprintf(stderr, "cannot read %s\n", url.c_str());
        if (format) {
            avformat_close_input(&format);
        }
        return samples;
    }
    const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = video >= 0 ? avcodec_find_decoder(format->streams[video]->codecpar->codec_id) : nullptr;
    AVCodecContext* decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!decoder || avcodec_parameters_to_context(decoder, format->streams[video]->codecpar) < 0) {
        avformat_close_input(&format);
        return samples;
    }
    decoder->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
    // Streams with intra refresh reach their first recovery point only after a whole
    // refresh wave; the probe reads the colour of every picture from the first one on.
    decoder->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    decoder->thread_count = 1;
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const uint64_t countFrom = platform::Clock::monotonicNanos() + static_cast<uint64_t>(
                                                                       std::chrono::nanoseconds(kWarmUp).count());
    std::optional<bool> shown;
    uint64_t decoded = 0;
    uint64_t packets = 0;
    uint64_t sendErrors = 0;
    int lumaMin = 255;
    int lumaMax = 0;
    while (!stop.load() && av_read_frame(format, packet) >= 0) {
        packets += packet->stream_index == video ? 1 : 0;
        const int sent = packet->stream_index == video ? avcodec_send_packet(decoder, packet) : -1;
        sendErrors += packet->stream_index == video && sent < 0 ? 1 : 0;
        if (sent == 0) {
            while (avcodec_receive_frame(decoder, frame) == 0) {
                const uint64_t now = platform::Clock::monotonicNanos();
                ++decoded;
                // A quarter in from the top left: the pointer rests in the middle of the screen.
                const uint8_t luma = frame->data[0][(frame->height / 4) * frame->linesize[0] + frame->width / 4];
                const bool white = luma > 128;
                lumaMin = std::min<int>(lumaMin, luma);
                lumaMax = std::max<int>(lumaMax, luma);
                if (shown && *shown != white && now >= countFrom) {
                    if (const auto flip = flipper.flipBefore(now, white)) {
                        samples.push_back(static_cast<double>(now - flip->at) / 1e6);
                    }
                }
                shown = white;
            }
        }
        av_packet_unref(packet);
    }
    std::fprintf(stderr, "%s: luma %d to %d, %llu packets (%llu refused), %llu pictures decoded, %zu flips seen\n",
                 url.c_str(), lumaMin, lumaMax,
                 static_cast<unsigned long long>(packets), static_cast<unsigned long long>(sendErrors),
                 static_cast<unsigned long long>(decoded), samples.size());
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return samples;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[index];
}

std::vector<double> runWithFlips(tavtest::XvfbServer& x, const std::string& url)
{
    Flipper flipper(x);
    std::atomic<bool> stop{false};
    auto client = std::async(std::launch::async, [&] { return measure(url, flipper, stop); });
    flipper.run(runTime);
    stop = true;
    return client.get();
}

std::vector<double> measureOurs(tavtest::XvfbServer& x)
{
    platform::AsioMainLoop loop;
    platform::MainLoop::setMain(&loop);
    std::thread mainThread([&] { loop.run(); });
    const auto onMain = [&](const std::function<void()>& step) {
        std::promise<void> done;
        loop.post([&] {
            step();
            done.set_value();
        });
        done.get_future().wait();
    };

    KRVNHLSClient registry;
    enginetest::FireTVDeviceLayer layer(registry, loop);
    std::unique_ptr<DMRManager> manager;
    MirroringEngine::Environment environment;
    environment.deviceLayer = &layer;
    environment.deviceManager = [&manager] { return manager.get(); };
    environment.isHardwareSuitableFor1080pStream = [] { return true; };
    auto engine = std::make_unique<MirroringEngine>(environment);
    engine->setCapturedDisplayID(platform::DisplayConfiguration::mainDisplayID());
    onMain([&] {
        manager = std::make_unique<DMRManager>(
            DMRManager::Environment{&layer, engine.get(), engine.get(), [] { return false; }});
        manager->setCurrentDevice(layer.device());
    });
    KRVNHTTPServer::Options options;
    options.firstPort = 0;
    options.bindAddress = "127.0.0.1";
    options.delegate = engine.get();
    options.hlsClient = &registry;
    options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
    KRVNHTTPServer server(options);
    std::vector<double> samples;
    if (server.start()) {
        onMain([&] { engine->startMirroring(); });
        for (int i = 0; i < 500 && layer.contextID().empty(); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        samples = runWithFlips(x, "http://127.0.0.1:" + std::to_string(server.port()) + "/mirror/" + layer.contextID());
    }
    server.stop();
    onMain([&] {
        engine->stopStreamGeneration();
        manager.reset();
    });
    loop.stop();
    mainThread.join();
    engine.reset();
    platform::MainLoop::setMain(nullptr);
    return samples;
}

std::vector<double> measureFFmpeg(tavtest::XvfbServer& x)
{
    const int port = 18000 + static_cast<int>(::getpid() % 1000);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    ChildOptions inPath;
    inPath.searchPath = true;
    const pid_t pid = spawnChild({"ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-video_size", "1920x1080",
                                  "-framerate", "30", "-i", x.displayName(), "-c:v", "libx264", "-preset", "ultrafast",
                                  "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-b:v", "9M", "-maxrate", "9M",
                                  "-bufsize", "300k", "-f", "mpegts", "-listen", "1", url},
                                 inPath);
    if (pid < 0) {
        std::fprintf(stderr, "ffmpeg cannot run\n");
        return {};
    }
    std::this_thread::sleep_for(1s);
    auto samples = runWithFlips(x, url);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return samples;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::atoi(argv[1]) > 0) {
        runTime = std::chrono::seconds(std::atoi(argv[1]));
    }
    if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) {
        std::printf("mirror latency: skipped (%s)\n", reason.c_str());
        return 0;
    }
    tavtest::XvfbServer x(1920, 1080);
    if (!x.ok()) {
        std::printf("mirror latency: skipped (%s)\n", x.error().c_str());
        return 0;
    }
    ::setenv("DISPLAY", x.displayName().c_str(), 1);
    platform::UserDefaults::standardUserDefaults().setBool("enableAudio", false);

    const auto ours = measureOurs(x);
    const auto peer = measureFFmpeg(x);
    const auto line = [&](const char* figure, double p) {
        const double a = percentile(ours, p);
        const double b = percentile(peer, p);
        std::printf("glass-to-glass latency %s (ms): ours %.1f, ffmpeg command line %.1f, ratio %.2f\n", figure, a, b,
                    b > 0 ? a / b : 0.0);
    };
    line("median", 0.5);
    line("p99", 0.99);
    std::printf("flips seen: ours %zu, ffmpeg command line %zu\n", ours.size(), peer.size());
    // A player that waits for presentation time adds the stream's PTS lead over its PCR.
    std::printf("PTS lead over PCR, not in the figures above (ms): ours %llu (packer), ffmpeg command line 700 "
                "(mpegts muxer default max_delay)\n",
                static_cast<unsigned long long>(MPEG2TSEncoder::kPTSOffsetTicks / 90));
    return 0;
}
