// Frame pacing, frame analysis and playback acceleration of the sample processor, on virtual
// time: the pacing queue is a virtual main loop, the encoder a recorder of what it is given.
#include "engine/SampleProcessor.h"

#include "KRVNDLNA/receivers/samsung-lg/LGTVCMAFCatchUp.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "engine/AudioManager.h"
#include "engine/MPEG2TSDataProvider.h"
#include "engine/MPEG2TSEncoder.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/FakeH264EncoderContext.h"
#include "tests/engine/HardwareEncoderStandIn.h"
#include "tests/engine/LetterboxInspection.h"
#include "tests/engine/ProgramClockTiming.h"
#include "tests/engine/SyntheticNV12Source.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kStart = 1'000 * kSecond;
constexpr uint64_t kInterval30 = 33'333'333;

// The mirroring engine as the sample processor sees it.
class FakeSession final : public SampleProcessorSession {
public:
    std::string currentDeviceAlias() const override { return alias; }
    bool isCurrentDeviceCMAF() const override { return cmaf; }
    uint32_t capturedDisplayID() const override { return 0; }
    int64_t capturedWindowNumber() const override { return windowNumber; }
    double mirroringDuration() const override { return 100; }
    void setPlaybackAccelerationMarginSec(double) override {}
    void setPlaybackURL(const std::string&) override {}
    std::shared_ptr<H264EncoderContext> encoderContext() override { return context; }

    MirroringEngineState currentState() const override { return state; }
    std::shared_ptr<KRVNPlayerPresentation> currentDevice() const override { return device; }
    void defineTargetStreamResolution() override {}
    bool hasCaptureEngine() const override { return windowNumber >= 0; }
    bool requestDisplayPicture() override { return onPictureRequest && onPictureRequest(); }
    std::shared_ptr<PixelBuffer> currentWindowScreenshotInYUV(bool) override { return windowPicture; }
    std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() const override { return provider ? provider->mpeg2tsEncoder() : nullptr; }
    bool hasFfmpegMuxer() const override { return muxerCount > 0; }
    std::shared_ptr<FFmpegMuxer> ffmpegMuxer() const override { return nullptr; }
    void setFfmpegMuxer(std::shared_ptr<FFmpegMuxer>) override { ++muxerCount; }

    std::string alias = "FireTV";
    bool cmaf = false;
    int64_t windowNumber = -1;
    MirroringEngineState state = MirroringEngineStateMirroring;
    std::shared_ptr<KRVNPlayerPresentation> device;
    std::shared_ptr<PixelBuffer> windowPicture;
    // The display stream: answers whether a picture will come (handing it over or not).
    std::function<bool()> onPictureRequest;
    std::shared_ptr<MPEG2TSDataProvider> provider = std::make_shared<MPEG2TSDataProvider>(true);
    int muxerCount = 0;
    std::shared_ptr<FakeH264EncoderContext> context = std::make_shared<FakeH264EncoderContext>();
};

struct EncodedFrame {
    uint64_t captureTime;
    uint32_t width;
    uint32_t height;
    const PixelBuffer* picture;
};

// Keeps what it is asked to encode; `onEncode` may move the virtual clock (a slow encode).
// A hardware encoder, or the software one (x264).
class RecordingEncoder final : public H264Encoder {
public:
    RecordingEncoder(VideoSettings settings, std::shared_ptr<H264EncoderContext> context, bool software = false)
        : H264Encoder(std::move(context)), settings_(settings), software_(software)
    {
    }
    bool isX264Encoder() const override { return software_; }
    bool isHWAccelerated() const override { return !software_; }
    uint32_t streamWidth() const override { return settings_.width; }
    uint32_t streamHeight() const override { return settings_.height; }
    uint32_t maxKeyFrameInterval() const override { return settings_.maxKeyFrameInterval; }
    void encodeFrameWithPixelBuffer(const PixelBuffer& picture, uint64_t captureTime, bool) override
    {
        frames.push_back({captureTime, picture.width(), picture.height(), &picture});
        if (onEncode) {
            onEncode(frames.size());
        }
    }
    VideoSettings settings_;
    const bool software_;
    std::vector<EncodedFrame> frames;
    std::function<void(size_t)> onEncode;
};

// A TV whose skip answer is the LG receiver's catch-up rule.
class FakeLGDevice final : public KRVNRendererDevice {
public:
    std::optional<uint64_t> durationToSkipFrameInNanoSec(uint64_t start, uint64_t accumulated, uint32_t fps,
                                                         uint32_t interval) override
    {
        return catchUp.durationToSkipFrameInNanoSec(start, accumulated, fps, interval);
    }
    LGTVCMAFCatchUp catchUp;
};

std::shared_ptr<PixelBuffer> picture(uint32_t width, uint32_t height, uint8_t luma = 128)
{
    auto buffer = PixelBuffer::create(PixelBuffer::Format::NV12, width, height);
    for (uint32_t y = 0; y < height; ++y) {
        std::fill_n(buffer->baseAddressOfPlane(0) + y * buffer->bytesPerRowOfPlane(0), width, luma);
    }
    for (uint32_t y = 0; y < height / 2; ++y) {
        std::fill_n(buffer->baseAddressOfPlane(1) + y * buffer->bytesPerRowOfPlane(1), width, uint8_t{128});
    }
    return buffer;
}

// A 16:9 picture of busy content inside black bands: letterboxed (too tall) or pillarboxed.
std::shared_ptr<PixelBuffer> boxedPicture(uint32_t width, uint32_t height, platform::PixelRect content)
{
    auto buffer = picture(width, height, 16); // video-range black
    for (uint32_t y = content.y; y < content.y + content.height; ++y) {
        for (uint32_t x = content.x; x < content.x + content.width; ++x) {
            buffer->baseAddressOfPlane(0)[y * buffer->bytesPerRowOfPlane(0) + x] =
                static_cast<uint8_t>(16 + (x * 7 + y * 13) % 220);
        }
    }
    return buffer;
}

void paint(PixelBuffer& buffer, platform::PixelRect rect, uint8_t luma)
{
    for (uint32_t y = rect.y; y < rect.y + rect.height; ++y) {
        std::fill_n(buffer.baseAddressOfPlane(0) + y * buffer.bytesPerRowOfPlane(0) + rect.x, rect.width, luma);
    }
}

class SampleProcessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::Clock::setHost(&loop.virtualClock());
        platform::UserDefaults::standardUserDefaults().setObject("videoStreamHeight", nullptr);
    }
    void TearDown() override
    {
        if (processor) {
            processor->stopOperation();
            processor.reset();
        }
        session.provider->stopOperation();
        platform::Clock::setHost(nullptr);
    }

    // With the recording encoder, or with the program's own encoders (productEncoders).
    std::shared_ptr<SampleProcessor> make(bool productEncoders = false)
    {
        SampleProcessor::Options options;
        options.taskLoop = &loop;
        options.isSystemAudioEnabled = [] { return true; };
        if (!productEncoders) {
            options.encoderFactory = [this](bool, bool, const VideoSettings& settings,
                                            std::shared_ptr<H264EncoderContext> context) {
                auto encoder = std::make_shared<RecordingEncoder>(settings, std::move(context), softwareEncoder);
                encoder->onEncode = [this, made = encoder.get()](size_t) {
                    if (onEncoded) {
                        onEncoded(made->frames.back());
                    }
                };
                encoders.push_back(encoder);
                return std::shared_ptr<H264Encoder>(encoder);
            };
        }
        processor = SampleProcessor::create(session, pipeline, std::move(options));
        return processor;
    }

    RecordingEncoder& encoder() { return *encoders.back(); }
    std::vector<uint64_t> captureTimes()
    {
        std::vector<uint64_t> times;
        for (const auto& encoderMade : encoders) {
            for (const auto& frame : encoderMade->frames) {
                times.push_back(frame.captureTime);
            }
        }
        return times;
    }
    uint64_t now() const { return platform::Clock::host().nowNanos(); }

    platform::VirtualMainLoop loop{kStart};
    FakeSession session;
    enginetest::FakePipeline pipeline;
    std::vector<std::shared_ptr<RecordingEncoder>> encoders;
    // Called with every frame any of the recording encoders is given.
    std::function<void(const EncodedFrame&)> onEncoded;
    bool softwareEncoder = false; // the recording encoders stand in for x264
    std::shared_ptr<SampleProcessor> processor;
};

// --- Sound and dictionaries ---

TEST_F(SampleProcessorTest, SilentAudioGenerationAndDictionaryValues)
{
    // The generated PCM silence is the audio manager's: asked for only while delivering.
    enginetest::LogReader log;
    auto p = make();
    const std::string start =
        "WARNING: startPCMDirectSilentAudioGeneration requires the mode AMMODE_PCM_DIRECT, but is used in mode 1,";
    const std::string stop =
        "WARNING: stopPCMDirectSilentAudioGeneration requires the mode AMMODE_PCM_DIRECT, but is used in mode 1,";
    p->startSilentAudioGeneration();
    EXPECT_EQ(log.count(start), 0u) << "not delivering yet";
    p->setIsDeliveringMediaData(true);
    p->startSilentAudioGeneration();
    p->stopSilentAudioGeneration();
    EXPECT_EQ(log.count(start), 1u);
    EXPECT_EQ(log.count(stop), 1u);
    p->stopOperation();

    // Flags and whole numbers of a dictionary.
    const nlohmann::json dict = {
        {"yes", true},       {"no", false},         {"one", 1},           {"zero", 0},
        {"half", 0.5},       {"minus", -7.9},       {"big", 1e12},        {"huge", 18446744073709551615ull},
        {"YES", "YES"},      {"true", "true"},      {"text", " +0042x"},  {"negative", "-12"},
        {"False", "false"},  {"NO", "NO"},          {"zeros", "000"},     {"long", "99999999999"},
        {"empty", ""},       {"null", nullptr},     {"list", {1, 2}},     {"object", {{"a", 1}}},
    };
    struct Case {
        std::string key;
        bool flag;
        int32_t number;
    };
    const std::vector<Case> cases = {
        {"yes", true, 1},       {"no", false, 0},          {"one", true, 1},        {"zero", false, 0},
        {"half", true, 0},      {"minus", true, -7},       {"big", true, INT32_MAX}, {"huge", true, INT32_MAX},
        {"YES", true, 0},       {"true", true, 0},         {"text", true, 42},      {"negative", true, -12},
        {"False", false, 0},    {"NO", false, 0},          {"zeros", false, 0},     {"long", true, INT32_MAX},
        {"empty", false, 0},    {"null", false, 0},        {"list", false, 0},      {"object", false, 0},
        {"missing", false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SampleProcessor::getBoolFromDict(dict, c.key), c.flag) << c.key;
        EXPECT_EQ(SampleProcessor::getIntFromDict(dict, c.key), c.number) << c.key;
    }
    EXPECT_FALSE(SampleProcessor::getBoolFromDict(nlohmann::json::array({true}), "0"));
    EXPECT_EQ(SampleProcessor::getIntFromDict(nullptr, "one"), 0);
}

// --- Pacing ---

TEST_F(SampleProcessorTest, FramesFollowTheGridOfTheStreamFrameRate)
{
    struct Case {
        const char* alias;
        uint64_t interval;
    };
    for (const Case& c : {Case{"FireTV", kInterval30}, Case{"SonyTV", 40'000'000}}) {
        SCOPED_TRACE(c.alias);
        encoders.clear();
        session.alias = c.alias;
        auto p = make();
        p->updateCurrentVideoFrame(picture(1920, 1080), 1);
        p->setIsDeliveringMediaData(true);
        const uint64_t first = now();
        loop.advance(1s);
        const auto times = captureTimes();
        ASSERT_EQ(times.size(), kSecond / c.interval + 1);
        EXPECT_EQ(times.front(), first);
        EXPECT_EQ(p->startPlaybackTime(), first);
        // Exact multiples of the interval from the first frame (in whole nanoseconds rounded
        // up), so that every step is a whole number of 90 kHz ticks.
        const uint64_t fps = kSecond / c.interval;
        for (uint64_t i = 1; i < times.size(); ++i) {
            ASSERT_EQ(times[i] - times[0], (i * kSecond + fps - 1) / fps) << "frame " << i;
            ASSERT_EQ((times[i] - times[0]) * 9 / 100'000, i * 90'000 / fps) << "frame " << i;
        }
        p->stopOperation();
        loop.advance(1s);
        EXPECT_EQ(captureTimes().size(), times.size()) << "no tick after the stop";
        // Started again: a new grid from the first tick, the pause is not filled.
        p->setIsDeliveringMediaData(true);
        const uint64_t restart = now();
        loop.advance(100ms);
        ASSERT_GT(captureTimes().size(), times.size());
        EXPECT_EQ(captureTimes()[times.size()], restart);
        EXPECT_EQ(p->injectedFrames(), 0u);
        p->stopOperation();
    }
}

TEST_F(SampleProcessorTest, EachTickTakesThePictureOfTheDisplayReadForIt)
{
    auto p = make();
    const auto before = picture(1920, 1080);
    p->updateCurrentVideoFrame(before, 1);
    std::vector<const PixelBuffer*> read;
    session.onPictureRequest = [&] {
        // A display stream that reads at once, on the asking thread.
        auto fresh = picture(1920, 1080, static_cast<uint8_t>(read.size()));
        read.push_back(fresh.get());
        p->updateCurrentVideoFrame(std::move(fresh), 1);
        return true;
    };
    p->setIsDeliveringMediaData(true);
    loop.advance(100ms);
    ASSERT_EQ(encoder().frames.size(), 4u);
    ASSERT_EQ(read.size(), 4u);
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(encoder().frames[i].picture, read[i]) << "tick " << i << " took the picture read for it";
    }

    // A display that does not answer: after a bounded wait the tick takes the newest picture
    // there is, and the pacing goes on.
    session.onPictureRequest = [] { return true; };
    loop.advance(kInterval30 * 1ns);
    ASSERT_EQ(encoder().frames.size(), 5u);
    EXPECT_EQ(encoder().frames.back().picture, read.back());
    p->stopOperation();
}

TEST_F(SampleProcessorTest, NothingIsTakenBeforeTheFirstDataRequestAndASecondRequestStartsNoSecondLoop)
{
    enginetest::LogReader log;
    auto p = make();
    p->updateCurrentVideoFrame(picture(1920, 1080), 1);
    loop.advance(2s);
    EXPECT_TRUE(captureTimes().empty());
    EXPECT_EQ(p->startPlaybackTime(), 0u);
    EXPECT_EQ(loop.pendingCount(), 0u);

    p->setIsDeliveringMediaData(true);
    const uint64_t first = now();
    p->setIsDeliveringMediaData(false);
    p->setIsDeliveringMediaData(true);
    loop.advance(1s);
    EXPECT_EQ(captureTimes().size(), 31u);
    EXPECT_EQ(p->startPlaybackTime(), first);
    EXPECT_NE(log.sinceStart().find("WARNING: FPS manager was already running when isDeliveringMediaData is being set!"),
              std::string::npos);
}

TEST_F(SampleProcessorTest, BeforeTheFirstPictureEveryTickIsSkippedAndTheLoopGoesOn)
{
    enginetest::LogReader log;
    auto p = make();
    p->setIsDeliveringMediaData(true);
    loop.advance(100ms);
    EXPECT_TRUE(captureTimes().empty());
    const auto text = log.sinceStart();
    size_t skipped = 0;
    for (size_t at = text.find("called when a video frame is not available, skipping a frame"); at != std::string::npos;
         at = text.find("called when a video frame is not available", at + 1)) {
        ++skipped;
    }
    EXPECT_EQ(skipped, 4u); // at 0, 33, 67 and 100 ms
    p->updateCurrentVideoFrame(picture(1920, 1080), 1);
    loop.advance(100ms);
    EXPECT_EQ(captureTimes().size(), 3u);
}

TEST_F(SampleProcessorTest, ALateTickSkipsSlotsAndALongStallIsFilledWithFramesAQuarterSecondApart)
{
    struct Case {
        uint64_t stall;                   // how long the encoding of frame 3 holds the pacing
        std::vector<uint64_t> afterThird; // offsets of the next frames from the third, ns
    };
    const std::vector<Case> cases = {
        // 70 ms after the previous capture time: two intervals on, nothing injected.
        {70'000'000, {66'666'667, 100'000'000}},
        // 533 ms: n = 16; two injected frames 250 ms apart from one interval on, then the frame.
        {533'000'000, {33'333'333, 283'333'333, 533'333'333, 566'666'667}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stall);
        encoders.clear();
        enginetest::LogReader log;
        auto p = make();
        encoder().onEncode = [&](size_t count) {
            if (count == 3) {
                loop.virtualClock().advance(std::chrono::nanoseconds(c.stall));
            }
        };
        p->updateCurrentVideoFrame(picture(1920, 1080), 1);
        p->setIsDeliveringMediaData(true);
        loop.advance(std::chrono::nanoseconds(c.stall) + 200ms);
        const auto times = captureTimes();
        ASSERT_GE(times.size(), 3 + c.afterThird.size());
        for (size_t i = 0; i < c.afterThird.size(); ++i) {
            EXPECT_NEAR(static_cast<double>(times[3 + i] - times[2]), static_cast<double>(c.afterThird[i]), 2)
                << "frame " << 3 + i;
        }
        const bool injected = c.stall > 300'000'000;
        EXPECT_EQ(log.sinceStart().find("Inject 2 extra frames.") != std::string::npos, injected);
        EXPECT_EQ(p->skippedFrameSlots(), injected ? 15u : 1u);
        EXPECT_EQ(p->injectedFrames(), injected ? 2u : 0u);
        p->stopOperation();
    }
}

// On its own threads and the real clock: an encode that stalls for 300 ms leaves the frames
// ticked meanwhile waiting; only the newest of them is encoded next, so the stream is back at
// the screen's present at once.
TEST(SampleProcessorEncoderStall, FramesOvertakenWhileTheEncoderStallsAreSkipped)
{
    platform::UserDefaults::standardUserDefaults().setObject("videoStreamHeight", nullptr);
    FakeSession session;
    enginetest::FakePipeline pipeline;
    std::shared_ptr<RecordingEncoder> encoder;
    SampleProcessor::Options options;
    options.isSystemAudioEnabled = [] { return true; };
    options.encoderFactory = [&](bool, bool, const VideoSettings& settings, std::shared_ptr<H264EncoderContext> context) {
        encoder = std::make_shared<RecordingEncoder>(settings, std::move(context));
        encoder->onEncode = [&](size_t count) {
            if (count == 2) {
                std::this_thread::sleep_for(300ms);
            }
        };
        return std::shared_ptr<H264Encoder>(encoder);
    };
    auto p = SampleProcessor::create(session, pipeline, std::move(options));
    p->updateCurrentVideoFrame(picture(1920, 1080), 1);
    p->setIsDeliveringMediaData(true);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && (!encoder || p->staleFramesSkipped() == 0 ||
                                                           encoder->frames.size() < 4)) {
        std::this_thread::sleep_for(10ms);
    }
    p->stopOperation();
    session.provider->stopOperation();
    ASSERT_TRUE(encoder);
    ASSERT_GE(encoder->frames.size(), 3u);
    // About nine ticks came during the stall; on a busy machine some may come late.
    EXPECT_GE(p->staleFramesSkipped(), 3u);
    const uint64_t jump = encoder->frames[2].captureTime - encoder->frames[1].captureTime;
    EXPECT_GE(jump, 5 * kInterval30) << "the frame after the stall was not the newest one";
    const double slots = static_cast<double>(jump) * 30 / 1e9;
    EXPECT_NEAR(slots, std::round(slots), 1e-7) << "off the frame grid";
}

// A hardware encoder that cannot open again (after a change of data rate), cannot upload a
// picture or refuses pictures gives way to x264 after its eleventh failed frame in a row, and
// the stream goes on: x264's first frame is a key frame with its parameter sets, FFmpeg
// decodes the whole stream without an error, and the display's 16:10 picture is still
// letterboxed into the 1920 × 1080 stream. A hardware encoder that does not open at all
// leaves the session on x264 from its start. (libx264 of libavcodec stands in for the
// hardware encoder.)
TEST_F(SampleProcessorTest, AFailingHardwareEncoderGivesWayToX264AndTheStreamGoesOn)
{
    using Fault = HardwareEncoderStandIn::Fault;
    // A 16:10 display, taken at its own shape for the hardware encoder.
    SyntheticNV12Source source(1728, 1080);
    auto screen = PixelBuffer::create(PixelBuffer::Format::NV12, 1728, 1080);
    const PixelBuffer& frame = source.frame(0);
    for (size_t plane = 0; plane < 2; ++plane) {
        std::copy_n(frame.baseAddressOfPlane(plane), frame.bytesPerRowOfPlane(plane) * frame.heightOfPlane(plane),
                    screen->baseAddressOfPlane(plane));
    }
    const std::vector<uint8_t> spsStart = {0, 0, 1, 0x67};
    const auto hasSPS = [&](const std::vector<uint8_t>& unit) {
        return std::search(unit.begin(), unit.end(), spsStart.begin(), spsStart.end()) != unit.end();
    };

    {
        HardwareEncoderStandIn standIn;
        standIn.fault(Fault::Open);
        enginetest::LogReader log;
        auto p = make(true);
        EXPECT_TRUE(p->isUsingX264Encoder());
        EXPECT_EQ(log.count("Failed to create a HW H264 encoder, creating a SW encoder instead"), 1u);
        p->stopOperation();
        processor.reset();
    }

    for (const Fault fault : {Fault::Open, Fault::Upload, Fault::Encode}) {
        SCOPED_TRACE(static_cast<int>(fault));
        HardwareEncoderStandIn standIn;
        enginetest::LogReader log;
        session.context = std::make_shared<FakeH264EncoderContext>();
        auto p = make(true);
        ASSERT_TRUE(p->h264Encoder() && p->h264Encoder()->isHWAccelerated());
        p->updateCurrentVideoFrame(screen, 1);
        p->setIsDeliveringMediaData(true);
        loop.advance(500ms);
        const auto& frames = session.context->queues->frames;
        const size_t hardwareFrames = frames.size();
        ASSERT_GE(hardwareFrames, 10u);

        standIn.fault(fault);
        if (fault == Fault::Open) {
            // A new data rate opens the hardware encoder again.
            p->videoSettingsController().updateStreamSettingsForTier(0, true);
        }
        loop.advance(1s);
        EXPECT_TRUE(p->isUsingX264Encoder());
        EXPECT_EQ(log.count("The HW H264 encoder failed, the session falls back to a SW encoder"), 1u);
        EXPECT_EQ(log.count("failed 11 times in a row, stop the encoder"), 1u);
        ASSERT_GE(frames.size(), hardwareFrames + 10) << "the stream did not go on";
        EXPECT_TRUE(hasSPS(frames[hardwareFrames].bytes)) << "x264's first frame is no key frame";
        EXPECT_EQ(p->videoSettings().width, 1920u);
        EXPECT_EQ(p->videoSettings().height, 1080u);

        tavtest::TempDir dir;
        const auto file = dir / "stream.h264";
        {
            std::ofstream out(file, std::ios::binary);
            for (const auto& unit : frames) {
                out.write(reinterpret_cast<const char*>(unit.bytes.data()), static_cast<std::streamsize>(unit.bytes.size()));
            }
        }
        const auto decoded = enginetest::decodeGreyFrames(file.string(), 1000, "h264");
        EXPECT_EQ(decoded.errors, "");
        EXPECT_EQ(decoded.count(1920, 1080), static_cast<long>(frames.size()));
        enginetest::expectLetterbox(enginetest::inspectLetterbox(decoded.last(1920, 1080), 1920, 1080),
                                    platform::PixelRect{96, 0, 1728, 1080});
        p->stopOperation();
        processor.reset();
    }
}

TEST_F(SampleProcessorTest, WindowSessionsTakeOnePictureOfTheWindowPerTick)
{
    session.windowNumber = 0x400007;
    session.windowPicture = picture(1280, 720);
    auto p = make();
    p->setIsDeliveringMediaData(true);
    loop.advance(100ms);
    ASSERT_EQ(captureTimes().size(), 4u);
    EXPECT_EQ(encoder().frames.back().picture, session.windowPicture.get());
    session.windowPicture = nullptr; // the window closed: frames are skipped, the ticks go on
    loop.advance(100ms);
    EXPECT_EQ(captureTimes().size(), 4u);
    EXPECT_GT(loop.pendingCount(), 0u);
}

// --- Frame analysis ---

TEST_F(SampleProcessorTest, BarsAreFoundOnlyWhenBothAreSolid)
{
    using Verdict = SampleProcessor::CropVerdict;
    auto p = make();
    // 1440 × 1080 with 16:9 content: 135 rows of black above and below.
    auto letterbox = boxedPicture(1440, 1080, {0, 135, 1440, 810});
    EXPECT_DOUBLE_EQ(p->cropAspectRatioForFrame(*letterbox, 1), 1.7777777777777777);
    EXPECT_EQ(p->shouldCropFrameTo16x9(*letterbox, 1), Verdict::Crop);
    // Pillarboxed: 16:9 content with bands left and right.
    auto pillarbox = boxedPicture(2560, 1080, {320, 0, 1920, 1080});
    EXPECT_EQ(p->shouldCropFrameTo16x9(*pillarbox, 1), Verdict::Crop);
    // No bars: content reaches the edges.
    EXPECT_EQ(p->shouldCropFrameTo16x9(*boxedPicture(1440, 1080, {0, 0, 1440, 1080}), 1), Verdict::Keep);
    // A logo covering more than 15 % of a band, in any colour.
    auto logo = boxedPicture(1440, 1080, {0, 135, 1440, 810});
    paint(*logo, {100, 10, 300, 100}, 235);
    EXPECT_EQ(p->shouldCropFrameTo16x9(*logo, 1), Verdict::Keep);
    // A small one does not count.
    auto smallLogo = boxedPicture(1440, 1080, {0, 135, 1440, 810});
    paint(*smallLogo, {100, 10, 60, 60}, 235);
    EXPECT_EQ(p->shouldCropFrameTo16x9(*smallLogo, 1), Verdict::Crop);
    // Pictures at 16:9 (or nearly) and portrait pictures upright have nothing to crop.
    EXPECT_EQ(p->cropAspectRatioForFrame(*picture(1920, 1080), 1), -1);
    EXPECT_EQ(p->cropAspectRatioForFrame(*picture(1366, 768), 1), -1);
    EXPECT_EQ(p->cropAspectRatioForFrame(*picture(1080, 1920), 1), -1);
    EXPECT_DOUBLE_EQ(p->cropAspectRatioForFrame(*picture(1080, 1440), 6), 0.5625);
    // Bars too thin to test.
    EXPECT_EQ(p->shouldCropFrameTo16x9(*picture(1936, 1080), 1), Verdict::NoVerdict);

    EXPECT_EQ(p->isRectDark({0, 0, 100, 100}, *letterbox), std::optional<bool>(true));
    EXPECT_EQ(p->isRectDark({0, 400, 100, 100}, *letterbox), std::optional<bool>(false));
    EXPECT_FALSE(p->isRectSolid({0, 0, 0, 10}, *letterbox).has_value()) << "an empty rectangle";
    EXPECT_FALSE(p->isRectSolid({1400, 0, 100, 10}, *letterbox).has_value()) << "one outside the picture";
}

TEST_F(SampleProcessorTest, ALetterboxedPictureIsAnalysedAndCroppedToSixteenByNine)
{
    auto p = make();
    auto letterbox = boxedPicture(1440, 1080, {0, 135, 1440, 810});
    p->updateCurrentVideoFrame(letterbox, 1);
    p->setIsDeliveringMediaData(true);
    loop.advance(200ms);
    ASSERT_TRUE(p->shouldCropFrameTo16x9());
    const auto& frames = encoder().frames;
    EXPECT_EQ(frames[0].width, 1440u);
    EXPECT_EQ(frames[0].height, 1080u);
    const auto& cropped = frames.back();
    EXPECT_EQ(cropped.width, 1440u);
    EXPECT_EQ(cropped.height, 810u);
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults().stringForKey("aspectRatio"), "0.75");

    // The bars go away (new picture filling the frame): the next analysis, 2 s later, clears the crop.
    p->updateCurrentVideoFrame(boxedPicture(1440, 1080, {0, 0, 1440, 1080}), 1);
    loop.advance(1500ms);
    EXPECT_TRUE(p->shouldCropFrameTo16x9());
    loop.advance(1s);
    EXPECT_FALSE(p->shouldCropFrameTo16x9());
    EXPECT_EQ(encoder().frames.back().height, 1080u);
}

TEST_F(SampleProcessorTest, ACroppedPictureKeepsTheCentreOfTheContent)
{
    auto p = make();
    auto letterbox = boxedPicture(1440, 1080, {0, 135, 1440, 810});
    p->analyzeFrame(*letterbox, 1);
    ASSERT_TRUE(p->shouldCropFrameTo16x9());
    auto cropped = p->createProcessedVideoFrameFrom(letterbox, 1, false);
    ASSERT_TRUE(cropped);
    ASSERT_EQ(cropped->width(), 1440u);
    ASSERT_EQ(cropped->height(), 810u);
    // NV12 crops start on even rows: the content's first row lands one row down.
    const auto row = [](const PixelBuffer& b, uint32_t y) { return b.baseAddressOfPlane(0) + y * b.bytesPerRowOfPlane(0); };
    EXPECT_EQ(0, std::memcmp(row(*cropped, 1), row(*letterbox, 135), 1440));
    EXPECT_EQ(0, std::memcmp(row(*cropped, 500), row(*letterbox, 634), 1440));
    // A picture at 16:9 is handed back as it is.
    auto wide = picture(1920, 1080);
    EXPECT_EQ(p->createProcessedVideoFrameFrom(wide, 1, false), wide);
    // Turned upright when asked.
    auto portrait = picture(1080, 1920);
    paint(*portrait, {0, 0, 2, 2}, 200);
    auto upright = p->createProcessedVideoFrameFrom(portrait, 6, true);
    ASSERT_TRUE(upright);
    EXPECT_EQ(upright->width(), 1920u);
    EXPECT_EQ(upright->height(), 1080u);
    EXPECT_EQ(row(*upright, 0)[1919], 200);
}

TEST_F(SampleProcessorTest, FullSixteenByNinePicturesAreNeverAnalysed)
{
    enginetest::LogReader log;
    auto p = make();
    p->updateCurrentVideoFrame(picture(1920, 1080, 16), 1);
    p->setIsDeliveringMediaData(true);
    loop.advance(5s);
    EXPECT_FALSE(p->shouldCropFrameTo16x9());
    EXPECT_EQ(encoder().frames.back().height, 1080u);
}

// --- Acceleration ---

class SampleProcessorAccelerationTest : public SampleProcessorTest {
protected:
    std::shared_ptr<SampleProcessor> delivering(double marginSeconds)
    {
        auto p = make();
        p->videoSettingsController().setCurrentPlaybackAccelerationMargin(static_cast<int64_t>(marginSeconds * 1e9));
        p->updateCurrentVideoFrame(picture(1920, 1080), 1);
        p->setIsDeliveringMediaData(true);
        loop.runPending();
        return p;
    }
};

TEST_F(SampleProcessorAccelerationTest, ReceiverLagCases)
{
    struct Case {
        const char* name;
        double margin;
        std::vector<double> previousLags; // reported before, recorded without acceleration
        double lag;
        double expectedSkip; // 0: none
        double expectedMargin;
    };
    const std::vector<Case> cases = {
        {"lag jumped by more than a second", 1.5, {0.5}, 2.0, 0.5, 1.75},
        {"neither jumped nor a second beyond the margin", 1.5, {0.9, 1.8}, 2.0, 0, 1.5},
        {"capped at the largest skip", 1.5, {}, 10.0, 4.0, 1.75},
        {"a second beyond the margin", 1.5, {0.9, 1.8}, 2.6, 1.1, 1.75},
        {"a skip shorter than a frame", 1.5, {}, 1.53, 0, 1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        encoders.clear();
        auto p = delivering(c.margin);
        for (double previous : c.previousLags) {
            p->acceleratePlaybackForDelay(static_cast<uint64_t>(previous * 1e9));
            ASSERT_EQ(p->currentPlaybackAccelerationStartTime(), 0u);
        }
        ASSERT_EQ(p->videoSettings().maxPlaybackAccelerationSec, 4u);
        p->acceleratePlaybackForDelay(static_cast<uint64_t>(c.lag * 1e9));
        EXPECT_EQ(p->lastPlaybackDelay(), static_cast<uint64_t>(c.lag * 1e9));
        EXPECT_EQ(p->currentPlaybackAccelerationMargin(), static_cast<int64_t>(c.expectedMargin * 1e9));
        if (c.expectedSkip > 0) {
            EXPECT_EQ(p->currentPlaybackAccelerationStartTime(), now());
            EXPECT_NEAR(static_cast<double>(p->currentPlaybackAccelerationEndTime() - now()), c.expectedSkip * 1e9, 2);
        } else {
            EXPECT_EQ(p->currentPlaybackAccelerationStartTime(), 0u);
        }
        p->stopOperation();
    }
}

TEST_F(SampleProcessorAccelerationTest, PositionReportsMeasureTheLagAgainstTheStreamTime)
{
    enginetest::LogReader log;
    auto p = delivering(1.5);
    loop.advance(10s);
    // 10 s of stream, the TV at 8 s: 2 s late, a jump from nothing: skip 0.5 s.
    p->updateCurrentTrackPosition(8.0);
    EXPECT_EQ(p->lastPlaybackDelay(), 2 * kSecond);
    EXPECT_NE(p->currentPlaybackAccelerationStartTime(), 0u);
    EXPECT_NE(log.sinceStart().find("TV playback is 2.0000 sec late, accelerating by 0.5000 sec. Increasing acceleration "
                                    "margin to 1.75"),
              std::string::npos);
    // Reports while it runs are ignored, not recorded.
    p->updateCurrentTrackPosition(1.0);
    EXPECT_EQ(p->lastPlaybackDelay(), 2 * kSecond);
    loop.advance(1s);
    EXPECT_EQ(p->currentPlaybackAccelerationStartTime(), 0u);
    // Just after it ended: ignored too.
    p->updateCurrentTrackPosition(1.0);
    EXPECT_EQ(p->lastPlaybackDelay(), 2 * kSecond);
    // A TV ahead of the stream is logged and ignored.
    loop.advance(1s);
    p->updateCurrentTrackPosition(100.0);
    EXPECT_EQ(p->lastPlaybackDelay(), 2 * kSecond);
    EXPECT_NE(log.sinceStart().find("sec ahead!"), std::string::npos);
}

// A TV that starts a stream of its own mid-session (its playback taken over at its new
// address) counts its position from there: its lag is measured from the place it started at,
// as a first play's from the stream's start, not from the session's start.
TEST_F(SampleProcessorAccelerationTest, ATvThatStartsAfreshMidSessionIsMeasuredFromWhereItStarted)
{
    auto p = delivering(1.5);
    loop.advance(20s);
    p->updateCurrentTrackPosition(19.6);
    ASSERT_EQ(p->lastPlaybackDelay(), kSecond * 4 / 10);
    p->measurePlaybackFromNow();
    EXPECT_EQ(p->playbackOrigin(), 20 * kSecond);
    EXPECT_EQ(p->lastPlaybackDelay(), 0u) << "the old playback's lag is forgotten";
    loop.advance(3s);
    p->updateCurrentTrackPosition(2.5);
    EXPECT_EQ(p->currentPlaybackAccelerationStartTime(), 0u) << "half a second late, not 20.5 s";
    EXPECT_EQ(p->lastPlaybackDelay(), kSecond / 2);
    // Late beyond its margin, it is caught up with as on a first play.
    loop.advance(3s);
    p->updateCurrentTrackPosition(3.0);
    EXPECT_EQ(p->lastPlaybackDelay(), 3 * kSecond);
    EXPECT_EQ(p->currentPlaybackAccelerationEndTime() - p->currentPlaybackAccelerationStartTime(), kSecond * 3 / 2);
}

TEST_F(SampleProcessorAccelerationTest, FramesInsideTheWindowAreDroppedAndTheStreamTimeRunsOnWithoutAGap)
{
    auto p = delivering(1.5);
    loop.advance(1s);
    const size_t before = captureTimes().size();
    const uint64_t lastBefore = captureTimes().back();
    const uint64_t ptsBefore = lastBefore - p->startPlaybackTime() - p->playbackAccelerationAccumulatedTime();

    // Sound captured in the window is dropped too.
    auto muxer = std::make_shared<enginetest::RecordingMuxer>();
    pipeline.muxer = muxer;
    pipeline.processor->start = p->startPlaybackTime();

    p->acceleratePlaybackBy(0.5);
    const uint64_t start = p->currentPlaybackAccelerationStartTime();
    const uint64_t end = p->currentPlaybackAccelerationEndTime();
    EXPECT_EQ(end - start, kSecond / 2);
    const uint8_t aac[4] = {1, 2, 3, 4};
    p->audioManager()->deliverAudioAACData(aac, sizeof(aac), start + 100'000'000, true, AudioManager::silentFormatDescription());
    p->audioManager()->deliverAudioAACData(aac, sizeof(aac), end + 1, true, AudioManager::silentFormatDescription());
    // (The audio manager's own silence may arrive too; it obeys the same window.)
    size_t ours = 0;
    for (const auto& chunk : muxer->taken()) {
        EXPECT_FALSE(chunk.captureTime >= start && chunk.captureTime <= end) << chunk.captureTime;
        ours += chunk.data.size() == sizeof(aac) + 7 ? 1 : 0;
    }
    EXPECT_EQ(ours, 1u);

    loop.advance(1s);
    const auto times = captureTimes();
    ASSERT_GT(times.size(), before);
    const uint64_t firstAfter = times[before];
    EXPECT_GE(firstAfter, end - kInterval30) << "no frame inside the window";
    EXPECT_EQ(p->currentPlaybackAccelerationStartTime(), 0u);
    EXPECT_EQ(p->lastPlaybackAccelerationEndTime(), firstAfter);
    // Skipped: from the slot after the last frame before the window to the first frame after it.
    EXPECT_NEAR(static_cast<double>(p->playbackAccelerationAccumulatedTime()),
                static_cast<double>(firstAfter - (lastBefore + kInterval30)), 1);
    EXPECT_NEAR(static_cast<double>(p->playbackAccelerationAccumulatedTime()), static_cast<double>(firstAfter - start),
                static_cast<double>(kInterval30 + 1));
    // The packer learns the time base.
    EXPECT_EQ(session.mpeg2tsEncoder()->playbackAccelerationAccumulatedTime(), p->playbackAccelerationAccumulatedTime());
    EXPECT_EQ(session.mpeg2tsEncoder()->startPlaybackTime(), p->startPlaybackTime());
    const uint64_t ptsAfter = firstAfter - p->startPlaybackTime() - p->playbackAccelerationAccumulatedTime();
    EXPECT_EQ(ptsAfter * 9 / 100'000 - ptsBefore * 9 / 100'000, 3000u) << "one frame on, in 90 kHz ticks";
}

// Across an acceleration the transport stream's clock never goes back: no clock counts the
// dropped time (the pacing's pumps write none of their own meanwhile), the first PCR after
// it continues from the last one, and outside it the PCRs keep coming at least every 100 ms.
// A receiver's lag and data waiting on the sender (a television that stops pulling for a
// second) alike.
TEST_F(SampleProcessorAccelerationTest, TheStreamClockNeverGoesBackAcrossAnAcceleration)
{
    struct Case {
        const char* name;
        const char* alias;
        bool senderLag;
    };
    for (const Case& c : {Case{"receiver lag", "FireTV", false}, Case{"sender lag", "SamsungTVNative", true}}) {
        SCOPED_TRACE(c.name);
        session.alias = c.alias;
        session.provider->stopOperation();
        session.provider = std::make_shared<MPEG2TSDataProvider>(false);
        encoders.clear();
        auto p = delivering(1.5);
        MPEG2TSEncoder& packer = *session.mpeg2tsEncoder();
        // The encoder's road: each frame goes to the packer stamped on the session's time base.
        onEncoded = [&packer, processor = p.get()](const EncodedFrame& frame) {
            const uint64_t origin = processor->startPlaybackTime() + processor->playbackAccelerationAccumulatedTime();
            packer.frameManager().pushVideoFrame(std::vector<uint8_t>(2000, 0x5A), frame.captureTime,
                                                 frame.captureTime - origin, false);
            packer.generatePackets();
        };
        // The television, pulling every 10 ms while it plays.
        std::vector<uint8_t> received;
        auto played = 0ms;
        const auto play = [&](std::chrono::milliseconds length, bool pulling) {
            for (const auto end = played + length; played < end; played += 10ms) {
                loop.advance(10ms);
                while (pulling) {
                    const auto buffer = packer.deliverAvailableMPEG2TSData();
                    if (!buffer) break;
                    received.insert(received.end(), buffer->data.begin(), buffer->data.end());
                }
            }
        };
        play(2s, true);
        if (c.senderLag) {
            // It stops pulling until what waits on the sender starts an acceleration.
            for (const auto end = played + 2s; played < end && p->currentPlaybackAccelerationStartTime() == 0;) {
                play(10ms, false);
            }
        } else {
            p->acceleratePlaybackForDelay(4 * kSecond);
        }
        const uint64_t start = p->currentPlaybackAccelerationStartTime();
        ASSERT_NE(start, 0u) << "no acceleration";
        const uint64_t window = p->currentPlaybackAccelerationEndTime() - start;
        const uint64_t clockAtStart = (start - p->startPlaybackTime() - p->playbackAccelerationAccumulatedTime()) * 9 / 100'000;
        play(std::chrono::milliseconds(window / 1'000'000) + 2s, true);
        ASSERT_EQ(p->currentPlaybackAccelerationStartTime(), 0u) << "the acceleration never finished";
        const uint64_t dropped = p->playbackAccelerationAccumulatedTime();
        EXPECT_NEAR(static_cast<double>(dropped), static_cast<double>(window), 3.0 * kInterval30);

        const auto timing = enginetest::measureProgramClock(received, {clockAtStart});
        enginetest::expectStrictTiming(timing);
        // The clock ran for the time played but the dropped time (less its first frame's).
        const double streamTime = std::chrono::duration<double>(played).count() - static_cast<double>(dropped) / 1e9;
        EXPECT_NEAR(timing.seconds, streamTime, 0.1);
        onEncoded = nullptr;
        p->stopOperation();
    }
}

// The software encoder on a busy machine (and the hardware one alike): the encoding of the
// picture before a window of 0.5 s takes 0.9 s, so the encoding thread reaches the first
// picture past the window (made to fill the stall) well after the sound captured after it
// has arrived. That sound is kept and presented on the time base that the first picture past
// the window sets: in the transport stream the television pulls, every frame of sound
// captured after the window is there, presenting where the pictures' time base puts it.
TEST_F(SampleProcessorAccelerationTest, SoundCapturedAfterTheWindowWaitsForTheEncodingAndKeepsInStep)
{
    for (const bool software : {true, false}) {
        SCOPED_TRACE(software ? "x264" : "hardware encoder");
        session.provider->stopOperation();
        session.provider = std::make_shared<MPEG2TSDataProvider>(true);
        encoders.clear();
        softwareEncoder = software;
        auto p = delivering(1.5);
        ASSERT_EQ(p->isUsingX264Encoder(), software);
        pipeline.provider = session.provider;
        pipeline.timeSource = p;
        MPEG2TSEncoder& packer = *session.mpeg2tsEncoder();
        ASSERT_TRUE(packer.enableAudio());
        const size_t notPacked = captureTimes().size(); // encoded before the road below was laid

        // The capture engine's sound: one AAC frame every 1024 samples, handed on as it is captured.
        const auto aac = std::make_shared<const std::vector<uint8_t>>(200, 0x21);
        std::vector<uint64_t> captured;
        uint64_t nextSound = now();
        const auto captureSound = [&] {
            for (; nextSound <= now(); nextSound += AudioManager::kAACFrameDurationNanos) {
                AudioSampleBuffer sample;
                sample.presentationTimeNanos = nextSound;
                sample.formatDescription.formatID = AudioFormatDescription::kFormatMPEG4AAC;
                sample.blockBuffer = aac;
                p->deliverAudioSample(sample);
                captured.push_back(nextSound);
            }
        };

        // The encoder's road into the packer, stamped on the session's time base. One encode,
        // during which the television's lag starts an acceleration, holds the encoding thread
        // while the sound goes on.
        uint64_t windowStart = 0;
        uint64_t windowEnd = 0;
        onEncoded = [&](const EncodedFrame& frame) {
            if (windowStart == 0 && frame.captureTime > p->startPlaybackTime() + kSecond) {
                p->acceleratePlaybackForDelay(2 * kSecond);
                windowStart = p->currentPlaybackAccelerationStartTime();
                windowEnd = p->currentPlaybackAccelerationEndTime();
                for (const uint64_t until = now() + 900'000'000; now() < until;) {
                    loop.virtualClock().advance(10ms);
                    captureSound();
                }
            }
            const uint64_t origin = p->startPlaybackTime() + p->playbackAccelerationAccumulatedTime();
            packer.frameManager().pushVideoFrame(std::vector<uint8_t>(2000, 0x5A), frame.captureTime,
                                                 frame.captureTime - origin, false);
            packer.generatePackets();
        };
        std::vector<uint8_t> received;
        for (auto played = 0ms; played < 3s; played += 10ms) {
            loop.advance(10ms);
            captureSound();
            while (const auto buffer = packer.deliverAvailableMPEG2TSData()) {
                received.insert(received.end(), buffer->data.begin(), buffer->data.end());
            }
        }
        onEncoded = nullptr;
        p->stopOperation();
        pipeline.timeSource = nullptr;

        ASSERT_NE(windowStart, 0u) << "no acceleration";
        EXPECT_EQ(windowEnd - windowStart, kSecond / 2);
        ASSERT_EQ(p->currentPlaybackAccelerationStartTime(), 0u) << "the acceleration never finished";
        const uint64_t firstPast = p->lastPlaybackAccelerationEndTime();
        const uint64_t origin = p->startPlaybackTime() + p->playbackAccelerationAccumulatedTime();
        ASSERT_GT(p->playbackAccelerationAccumulatedTime(), 0u);

        // What the television received: each picture's PES in the order encoded, each sound's PTS.
        const auto ticks = [](uint64_t pts) { return (pts * 9 + MPEG2TSEncoder::kPTSOffsetTicks * 100'000) / 100'000; };
        const auto packets = enginetest::parsePackets(received);
        const auto pictures = enginetest::reassemble(packets, MPEG2TSEncoder::kVideoPid);
        std::vector<uint64_t> soundPTS;
        for (const auto& pes : enginetest::reassemble(packets, MPEG2TSEncoder::kAudioPid)) {
            soundPTS.push_back(pes.pts90kHz);
        }
        auto times = captureTimes();
        times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(notPacked));
        ASSERT_GE(times.size(), pictures.size());
        ASSERT_GT(pictures.size(), 60u);
        std::vector<uint64_t> after; // capture times of the pictures from the first past the window on
        for (size_t i = 0; i < pictures.size(); ++i) {
            if (times[i] >= firstPast) {
                after.push_back(times[i]);
                EXPECT_EQ(pictures[i].pts90kHz, ticks(times[i] - origin)) << "a picture off the new time base";
            }
        }
        ASSERT_GT(after.size(), 30u);
        ASSERT_EQ(after.front(), firstPast);

        // Every frame of sound captured after the window (and before the last picture sent, which
        // the sound after it waits for) is there, presenting where the pictures' time base puts
        // its capture time: in step with them.
        size_t missing = 0;
        size_t checked = 0;
        uint64_t firstMissing = 0;
        for (const uint64_t capture : captured) {
            if (capture <= std::max(windowEnd, firstPast) || capture >= after.back()) continue;
            ++checked;
            if (std::find(soundPTS.begin(), soundPTS.end(), ticks(capture - origin)) == soundPTS.end()) {
                missing += 1;
                if (firstMissing == 0) firstMissing = capture;
            }
        }
        EXPECT_GT(checked, 60u);
        EXPECT_EQ(missing, 0u) << missing << " of " << checked
                               << " frames of sound captured after the window are lost, the first captured "
                               << (firstMissing - firstPast) / 1'000'000 << " ms after the first picture past it";
    }
}

TEST_F(SampleProcessorAccelerationTest, AccelerationOffForNegativeMargins)
{
    enginetest::LogReader log;
    session.alias = "SonyTV";
    auto p = make();
    p->updateCurrentVideoFrame(picture(1920, 1080), 1);
    p->setIsDeliveringMediaData(true);
    loop.advance(10s);
    EXPECT_LT(p->currentPlaybackAccelerationMargin(), 0);
    p->updateCurrentTrackPosition(1.0);
    p->acceleratePlaybackForDelay(20 * kSecond);
    EXPECT_EQ(p->currentPlaybackAccelerationStartTime(), 0u);
    EXPECT_EQ(p->lastPlaybackDelay(), 0u);
    p->increaseAccelerationMarginBy(3.0);
    EXPECT_LT(p->currentPlaybackAccelerationMargin(), 0);
    EXPECT_NE(log.sinceStart().find("Acceleration is disabled, keep the margin of -1.00 sec"), std::string::npos);
}

TEST_F(SampleProcessorAccelerationTest, SamsungTransportStreamSkipsDataWaitingOnTheSender)
{
    enginetest::LogReader log;
    session.alias = "SamsungTVNative";
    auto p = make();
    ASSERT_DOUBLE_EQ(p->videoSettings().bufferDurationAccelerationMargin, 0.5);
    p->updateCurrentVideoFrame(picture(1920, 1080), 1);
    p->setIsDeliveringMediaData(true);
    loop.advance(3s);
    const size_t encoded = captureTimes().size();

    // At the next tick (which comes up to 10 ms before its slot), data captured 0.8 s before
    // still waits in the packer's queues.
    const uint64_t nextTick = p->previousVideoFrameGenerationTime() + 40'000'000 - SampleProcessor::kGridToleranceNanos;
    session.mpeg2tsEncoder()->frameManager().pushVideoFrame(std::vector<uint8_t>(1000, 0), nextTick - 800'000'000, 0,
                                                            false);
    loop.advance(40ms); // the Samsung receiver's tier 2 runs at 25 frames per second
    EXPECT_EQ(captureTimes().size(), encoded) << "the frame that started it is not encoded";
    EXPECT_NEAR(static_cast<double>(p->currentPlaybackAccelerationEndTime() - p->currentPlaybackAccelerationStartTime()),
                0.7e9, 2);
    EXPECT_NE(log.sinceStart().find("0.80 sec of stream data is buffered on the sender, will try accelerating by 0.70 sec"),
              std::string::npos);

    // Not while the TV is not yet playing, nor within 2 s of the last acceleration.
    loop.advance(1s);
    ASSERT_EQ(p->currentPlaybackAccelerationStartTime(), 0u);
    const size_t afterFirst = captureTimes().size();
    loop.advance(1s);
    EXPECT_EQ(captureTimes().size(), afterFirst + 25) << "within 2 s: every frame encoded";
    session.state = MirroringEngineStateStarting;
    loop.advance(2s);
    EXPECT_EQ(p->currentPlaybackAccelerationStartTime(), 0u);
}

TEST_F(SampleProcessorAccelerationTest, LGReceiversSkipWhatTheirCatchUpRuleAllows)
{
    session.alias = "LGTVNative";
    session.cmaf = true;
    auto device = std::make_shared<FakeLGDevice>();
    session.device = device;
    auto p = delivering(2.5);
    ASSERT_EQ(session.muxerCount, 1) << "fragmented-MP4 sessions make their muxer with the first frame";
    ASSERT_EQ(p->videoSettings().maxKeyFrameInterval, 15u);
    loop.advance(20s);

    // webOS 4.0, 3 s buffered, the position 2.4 s behind the stream time when it arrived.
    device->catchUp.setDeviceOSReleaseVersion(4.0);
    device->catchUp.setBuffer(3 * kSecond);
    device->catchUp.setLastKnownPosition(now() - p->startPlaybackTime() - 2'400'000'000, now());
    // The LG rule decides even for a lag below the margin: min(3 − 0.5 − 1, 2.4 − 2, 0.5, 0.25) = 0.25 s.
    p->acceleratePlaybackForDelay(kSecond);
    EXPECT_EQ(p->currentPlaybackAccelerationEndTime() - p->currentPlaybackAccelerationStartTime(), 250'000'000u);

    // An older receiver: nothing, but the lag is recorded.
    loop.advance(2s);
    device->catchUp.setDeviceOSReleaseVersion(3.49);
    p->acceleratePlaybackForDelay(3 * kSecond);
    EXPECT_EQ(p->currentPlaybackAccelerationStartTime(), 0u);
    EXPECT_EQ(p->lastPlaybackDelay(), 3 * kSecond);
}

} // namespace
