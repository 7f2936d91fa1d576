// Sessions of displays of every shape on private X servers: the real engine, capture,
// encoders and packer, served by the real local HTTP server and read by FFmpeg's tools as a
// television reads them. The software encoder (x264) is the one this machine really has;
// the hardware road runs on libx264 of libavcodec standing in for a hardware encoder (no
// machine here has one), which is also where its failures are injected. Only the device
// layer is a stand-in (FireTVDeviceLayer).

#include "engine/MirroringEngine.h"

#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "engine/MPEG2TSEncoder.h"
#include "engine/SampleProcessor.h"
#include "platform/Clock.h"
#include "platform/PixelTransfer.h"
#include "platform/UserDefaults.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/HardwareEncoderStandIn.h"
#include "tests/engine/LetterboxInspection.h"
#include "tests/engine/LoopbackFireTVDeviceLayer.h"
#include "tests/engine/RealTimeSession.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using enginetest::EngineUnderTest;
using enginetest::FireTVDeviceLayer;
using enginetest::MainLoopThread;
using enginetest::shell;
using enginetest::waitUntil;
using Fault = HardwareEncoderStandIn::Fault;

// An X bitmap (XBM) of width × height whose pixel (x, y) is set where `set` says.
void writeBitmap(const std::filesystem::path& path, uint32_t width, uint32_t height,
                 const std::function<bool(uint32_t, uint32_t)>& set)
{
    std::string text = "#define pattern_width " + std::to_string(width) + "\n#define pattern_height " +
                       std::to_string(height) + "\nstatic unsigned char pattern_bits[] = {\n";
    char byte[8];
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; x += 8) {
            unsigned bits = 0;
            for (uint32_t bit = 0; bit < 8 && x + bit < width; ++bit) {
                bits |= set(x + bit, y) ? 1u << bit : 0u;
            }
            std::snprintf(byte, sizeof byte, "0x%02x,", bits);
            text += byte;
        }
        text += "\n";
    }
    text += "};\n";
    tavtest::writeFile(path, text);
}

bool checker(uint32_t x, uint32_t y)
{
    return (x / 8 + y / 8) % 2 == 0;
}

// A private X server of the display's size, its whole screen a black and white checker
// board (content whose edges no frame analysis takes for bars), or 16:9 content of the board
// between black bars above and below (which the analysis crops away); a session without a
// sound server and without sound.
struct PatternedScreen {
    PatternedScreen(uint32_t width, uint32_t height, bool sixteenByNineContent) : x(width, height)
    {
        if (!x.ok()) {
            return;
        }
        ::setenv("DISPLAY", x.displayName().c_str(), 1);
        platform::UserDefaults::standardUserDefaults().setBool("enableAudio", false);
        const auto bitmap = dir / "pattern.xbm";
        if (sixteenByNineContent) {
            const uint32_t contentHeight = width * 9 / 16;
            const uint32_t top = (height - contentHeight) / 2;
            writeBitmap(bitmap, 16, height, [&](uint32_t px, uint32_t py) {
                return py >= top && py < top + contentHeight && checker(px, py);
            });
        } else {
            writeBitmap(bitmap, 16, 16, checker);
        }
        drawn = x.run({"xsetroot", "-bitmap", bitmap.string(), "-fg", "white", "-bg", "black"}) == 0;
    }
    tavtest::TempDir dir;
    tavtest::XvfbServer x;
    tavtest::PulseAudioServer::Absent noSoundServer;
    bool drawn = false;
};

// One session to a Fire TV on the patterned screen, its stream served from the local HTTP
// server; stream generation ends with the object.
class Session {
public:
    explicit Session(bool eachConnectionFromTheStart)
        : layer_(registry_, mainLoop_.loop(), eachConnectionFromTheStart), session_(layer_, mainLoop_)
    {
        mainLoop_.run([&] { session_.manager().setCurrentDevice(layer_.device()); });
        server_ = enginetest::startLoopbackServer(session_.engine(), registry_);
    }
    ~Session()
    {
        if (server_) {
            server_->stop();
        }
    }

    // Starts mirroring; the stream's URL once the TV plays it, empty when it does not.
    std::string start()
    {
        if (!server_) {
            return {};
        }
        MirroringEngine& engine = session_.engine();
        mainLoop_.run([&] { engine.startMirroring(); });
        if (!waitUntil([&] { return !layer_.contextID().empty(); }, 15s) ||
            !waitUntil([&] { return engine.currentState() == MirroringEngineStateMirroring; }, 15s)) {
            return {};
        }
        return "http://127.0.0.1:" + std::to_string(server_->port()) + "/mirror/" + layer_.contextID();
    }
    MirroringEngine& engine() { return session_.engine(); }
    const FireTVDeviceLayer& layer() const { return layer_; }
    std::vector<int> errors() const { return session_.errors(); }

    // The presentation time of the stream at this moment (90 kHz, with the packer's lead).
    uint64_t streamTimeNow()
    {
        const auto processor = engine().sampleProcessor();
        const uint64_t origin = processor->startPlaybackTime() + processor->playbackAccelerationAccumulatedTime();
        return (platform::Clock::host().nowNanos() - origin) * 9 / 100'000 + MPEG2TSEncoder::kPTSOffsetTicks;
    }

private:
    MainLoopThread mainLoop_;
    KRVNHLSClient registry_;
    FireTVDeviceLayer layer_;
    EngineUnderTest session_;
    std::unique_ptr<KRVNHTTPServer> server_;
};

// The stream's width and height as ffprobe reads them from the server.
std::pair<uint32_t, uint32_t> probedSize(const std::string& url)
{
    const auto probe = shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + url);
    unsigned width = 0, height = 0;
    if (std::sscanf(probe.output.c_str(), "%u,%u", &width, &height) != 2) {
        ADD_FAILURE() << "ffprobe: " << probe.output;
    }
    return {width, height};
}

// ffmpeg reading the stream as a television does, reporting every decoded picture (its
// presentation time, 90 kHz, and when it was reported) and every error as they come.
class DecodingReader {
public:
    struct Picture {
        std::chrono::steady_clock::time_point at;
        uint64_t pts90kHz;
        std::string size; // "1920x1080"
    };

    explicit DecodingReader(const std::string& url)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        ChildOptions options;
        options.searchPath = true;
        options.input = ChildStream::null();
        options.output = ChildStream::null();
        options.errors = ChildStream::descriptor(fds[1]);
        pid_ = spawnChild({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel", "level+info", "-copyts", "-i",
                           url, "-map", "0:v", "-vf", "showinfo", "-f", "null", "-"},
                          options);
        ::close(fds[1]);
        fd_ = fds[0];
        thread_ = std::thread([this] { readLines(); });
    }
    ~DecodingReader()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    DecodingReader(const DecodingReader&) = delete;
    DecodingReader& operator=(const DecodingReader&) = delete;

    std::vector<Picture> pictures() const
    {
        std::lock_guard lock(mutex_);
        return pictures_;
    }
    std::vector<std::string> errors() const
    {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    // What ffmpeg said apart from the pictures (for a failure's report).
    std::string transcript() const
    {
        std::lock_guard lock(mutex_);
        return transcript_;
    }
    // The first picture presented after that time, if one came.
    std::optional<Picture> firstPictureAfter(uint64_t pts90kHz) const
    {
        std::lock_guard lock(mutex_);
        for (const Picture& picture : pictures_) {
            if (picture.pts90kHz > pts90kHz) {
                return picture;
            }
        }
        return std::nullopt;
    }

private:
    void readLines()
    {
        std::string pending;
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                take(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }
    void take(const std::string& line)
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        if (line.find("[error]") != std::string::npos || line.find("[fatal]") != std::string::npos) {
            errors_.push_back(line);
            return;
        }
        const size_t time = line.find(" pts_time:");
        const size_t size = line.find(" s:");
        if (line.find("Parsed_showinfo") == std::string::npos || time == std::string::npos || size == std::string::npos) {
            if (transcript_.size() < 20'000) {
                transcript_ += line + "\n";
            }
            return;
        }
        const double seconds = std::strtod(line.c_str() + time + 10, nullptr);
        const size_t sizeEnd = line.find(' ', size + 3);
        pictures_.push_back(Picture{now, static_cast<uint64_t>(seconds * 90'000 + 0.5),
                                    line.substr(size + 3, sizeEnd == std::string::npos ? std::string::npos
                                                                                       : sizeEnd - size - 3)});
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Picture> pictures_;
    std::vector<std::string> errors_;
    std::string transcript_;
};

} // namespace

// Displays of 16:10, 4:3, 16:9 (1366 × 768, slightly off), 5:4 and 64:27 shapes reach the TV
// at the stream's size with the whole screen in it, centred, its aspect ratio kept, between
// black bars, on both encoders: x264 gets the display letterboxed by the capture; the
// hardware encoder gets it at its own shape and letterboxes it itself. A 16:9 picture
// between bars on a 16:10 display is cropped by the frame analysis and fills the stream.
// No picture is refused on the way.
TEST(ScreenShapesEndToEnd, EveryScreenShapeReachesTheTVWholeCentredAndBetweenBlackBars)
{
    if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    struct Case {
        uint32_t width;
        uint32_t height;
        bool hardware;
        bool sixteenByNineContent;
    };
    for (const Case& c : std::vector<Case>{{1680, 1050, false, false},
                                           {1600, 1200, false, false},
                                           {1680, 1050, true, false},
                                           {1366, 768, true, false},
                                           {1280, 1024, true, false},
                                           {2560, 1080, true, false},
                                           {1680, 1050, true, true}}) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << (c.hardware ? ", hardware" : ", x264")
                                        << (c.sixteenByNineContent ? ", 16:9 content between bars" : ""));
        std::optional<HardwareEncoderStandIn> standIn;
        if (c.hardware) {
            standIn.emplace();
        }
        enginetest::LogReader log;
        PatternedScreen screen(c.width, c.height, c.sixteenByNineContent);
        ASSERT_TRUE(screen.x.ok()) << screen.x.error();
        ASSERT_TRUE(screen.drawn);
        Session session(true);
        const std::string url = session.start();
        ASSERT_FALSE(url.empty()) << "the session did not start";
        const auto processor = session.engine().sampleProcessor();
        ASSERT_TRUE(processor);
        ASSERT_TRUE(processor->h264Encoder());
        EXPECT_EQ(processor->isUsingX264Encoder(), !c.hardware);
        EXPECT_EQ(session.layer().playedURL().find("noHWEncoder=true") != std::string::npos, !c.hardware)
            << session.layer().playedURL();

        // The stream's size: 1920 × 1080, or 1280 × 720 on a computer judged too weak for 1080p.
        const VideoSettings settings = processor->videoSettings();
        EXPECT_TRUE((settings.width == 1920 && settings.height == 1080) ||
                    (settings.width == 1280 && settings.height == 720))
            << settings.width << " x " << settings.height;
        EXPECT_EQ(probedSize(url), std::make_pair(settings.width, settings.height));

        // The first second of the stream: the analysis decides at its second frame. It runs
        // beside the encoder, so on a busy machine its verdict can reach the pictures later:
        // the crop is looked for at the end of the first three seconds.
        const int frames = c.sixteenByNineContent ? 90 : 30;
        const auto decoded = enginetest::decodeGreyFrames(url, frames);
        EXPECT_EQ(decoded.errors, "");
        ASSERT_EQ(decoded.count(settings.width, settings.height), frames);
        const auto seen =
            enginetest::inspectLetterbox(decoded.last(settings.width, settings.height), settings.width, settings.height);
        platform::PixelRect expected{0, 0, settings.width, settings.height};
        if (!c.sixteenByNineContent) {
            expected = platform::PixelTransfer::fittedRect(c.width, c.height, settings.width, settings.height, true);
        }
        enginetest::expectLetterbox(seen, expected, 4);
        EXPECT_EQ(processor->shouldCropFrameTo16x9(), c.sixteenByNineContent);

        EXPECT_EQ(log.count("cannot fill"), 0u);
        EXPECT_EQ(log.count("cannot be fitted"), 0u);
        EXPECT_EQ(log.count("times in a row"), 0u);
        const auto errors = session.errors();
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
}

// A session whose hardware encoder cannot be opened starts on x264; one whose hardware
// encoder fails to upload pictures, or refuses them, while the TV plays goes on with x264:
// the log says so, and the TV (ffmpeg reading the stream from the server) decodes pictures
// made after the failure, presented within 2 s of it, at the stream's size, without an error.
TEST(HardwareEncoderFallBackEndToEnd, ASessionWhoseHardwareEncoderFailsGoesOnWithX264)
{
    if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    for (const Fault fault : {Fault::Open, Fault::Upload, Fault::Encode}) {
        const char* name = fault == Fault::Open ? "open" : fault == Fault::Upload ? "upload" : "encode";
        SCOPED_TRACE(name);
        HardwareEncoderStandIn standIn;
        if (fault == Fault::Open) {
            standIn.fault(fault);
        }
        enginetest::LogReader log;
        PatternedScreen screen(1680, 1050, false);
        ASSERT_TRUE(screen.x.ok()) << screen.x.error();
        ASSERT_TRUE(screen.drawn);
        // The television joins the running stream.
        Session session(false);
        const std::string url = session.start();
        ASSERT_FALSE(url.empty()) << "the session did not start";
        const auto processor = session.engine().sampleProcessor();
        ASSERT_TRUE(processor);
        const VideoSettings settings = processor->videoSettings();
        const std::string streamSize = std::to_string(settings.width) + "x" + std::to_string(settings.height);

        DecodingReader reader(url);
        ASSERT_TRUE(waitUntil([&] { return reader.pictures().size() >= 30; }, 30s))
            << "the TV decoded " << reader.pictures().size() << " pictures; " << reader.transcript();
        if (fault == Fault::Open) {
            EXPECT_TRUE(processor->isUsingX264Encoder());
            EXPECT_EQ(log.count("Failed to create a HW H264 encoder, creating a SW encoder instead"), 1u);
            EXPECT_NE(session.layer().playedURL().find("noHWEncoder=true"), std::string::npos);
        } else {
            ASSERT_FALSE(processor->isUsingX264Encoder());
            // Pictures made from here on are made after the failure. The TV plays the stream
            // in its own time: the first picture made after the failure is presented less
            // than 2 s after it (however late a busy machine's decoder gets to it).
            standIn.fault(fault);
            const uint64_t failedAt = session.streamTimeNow();
            ASSERT_TRUE(waitUntil([&] { return reader.firstPictureAfter(failedAt).has_value(); }, 30s))
                << "no picture made after the failure was decoded";
            const uint64_t gap = reader.firstPictureAfter(failedAt)->pts90kHz - failedAt;
            EXPECT_LE(gap, 2u * 90'000) << "the first picture after the failure is presented " << gap / 90 << " ms after it";
            testing::Test::RecordProperty(std::string(name) + "_gap_ms", static_cast<int>(gap / 90));
            EXPECT_TRUE(processor->isUsingX264Encoder());
            EXPECT_EQ(log.count("The HW H264 encoder failed, the session falls back to a SW encoder"), 1u);
        }
        // The stream goes on.
        const size_t seen = reader.pictures().size();
        EXPECT_TRUE(waitUntil([&] { return reader.pictures().size() >= seen + 30; }, 30s));
        for (const auto& picture : reader.pictures()) {
            EXPECT_EQ(picture.size, streamSize);
        }
        const auto errors = reader.errors();
        EXPECT_TRUE(errors.empty()) << errors.front();
        EXPECT_TRUE(session.errors().empty());
    }
}
