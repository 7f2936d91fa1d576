// One minute of a mirrored X display through the whole video road: the capture engine on a
// private Xvfb, the sample processor's pacing, x264 at 720p, the frame queues and the
// transport-stream packer, pulled as a TV pulls it; FFmpeg's ffprobe counts what arrived.
#include "engine/AudioDataChunkReceiver.h"
#include "engine/CaptureEngine.h"
#include "engine/H264EncoderContext.h"
#include "engine/MPEG2TSDataProvider.h"
#include "engine/MirroringPipeline.h"
#include "engine/SampleProcessor.h"
#include "engine/TSFrameQueueSink.h"
#include "platform/DisplayConfiguration.h"
#include "platform/UserDefaults.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

ChildResult shell(const std::string& command)
{
    return runChild({"/bin/sh", "-c", command + " 2>&1"});
}

// The parts of the mirroring engine that one transport-stream session to a Fire TV needs.
class Session final : public SampleProcessorSession,
                      public CaptureEngineSession,
                      public H264EncoderContext,
                      public std::enable_shared_from_this<Session> {
public:
    // SampleProcessorSession
    std::string currentDeviceAlias() const override { return "FireTV"; }
    bool isCurrentDeviceCMAF() const override { return false; }
    uint32_t capturedDisplayID() const override { return displayID; }
    int64_t capturedWindowNumber() const override { return -1; }
    double mirroringDuration() const override { return 0; }
    void setPlaybackAccelerationMarginSec(double) override {}
    void setPlaybackURL(const std::string&) override {}
    std::shared_ptr<H264EncoderContext> encoderContext() override { return shared_from_this(); }
    MirroringEngineState currentState() const override { return MirroringEngineStateMirroring; }
    std::shared_ptr<KRVNPlayerPresentation> currentDevice() const override { return nullptr; }
    void defineTargetStreamResolution() override {}
    bool hasCaptureEngine() const override { return true; }
    std::shared_ptr<PixelBuffer> currentWindowScreenshotInYUV(bool) override { return nullptr; }
    std::shared_ptr<MPEG2TSEncoder> mpeg2tsEncoder() const override { return provider->mpeg2tsEncoder(); }
    bool hasFfmpegMuxer() const override { return false; }
    std::shared_ptr<FFmpegMuxer> ffmpegMuxer() const override { return nullptr; }
    void setFfmpegMuxer(std::shared_ptr<FFmpegMuxer>) override {}

    // CaptureEngineSession
    void setCapturedWindowNumber(int64_t) override {}
    std::shared_ptr<CaptureEngineDelegate> sampleProcessor() const override
    {
        std::lock_guard lock(mutex);
        return processor;
    }
    void stopMirroringWithCompletionBlock(std::function<void()> completionBlock) override
    {
        if (completionBlock) {
            completionBlock();
        }
    }

    std::shared_ptr<PlaybackTimeSource> timeSource() const
    {
        std::lock_guard lock(mutex);
        return processor;
    }

    // H264EncoderContext
    bool hasSampleProcessor() const override { return timeSource() != nullptr; }
    uint64_t startPlaybackTime() const override
    {
        auto p = timeSource();
        return p ? p->startPlaybackTime() : 0;
    }
    uint64_t playbackAccelerationAccumulatedTime() const override
    {
        auto p = timeSource();
        return p ? p->playbackAccelerationAccumulatedTime() : 0;
    }
    bool isTransportStatePlaying() const override { return true; }
    std::shared_ptr<TSVideoFrameSink> tsVideoFrameSink() override { return sink; }
    std::shared_ptr<CMAFVideoFrameSink> ffmpegMuxer() override { return nullptr; }

    uint32_t displayID = 0;
    mutable std::mutex mutex;
    std::shared_ptr<SampleProcessor> processor;
    std::shared_ptr<MPEG2TSDataProvider> provider = std::make_shared<MPEG2TSDataProvider>(true);
    std::shared_ptr<TSFrameQueueSink> sink = std::make_shared<TSFrameQueueSink>(provider);
};

// The pipeline lookups and the capture engine's both answer sampleProcessor(), with different
// types: the audio manager sees the session through this view.
class PipelineView final : public MirroringPipeline {
public:
    explicit PipelineView(Session& session) : session_(session) {}
    std::shared_ptr<MPEG2TSDataProvider> tsDataProvider() const override { return session_.provider; }
    std::shared_ptr<AudioDataChunkReceiver> ffmpegMuxer() const override { return nullptr; }
    std::shared_ptr<PlaybackTimeSource> sampleProcessor() const override { return session_.timeSource(); }

private:
    Session& session_;
};

TEST(SampleProcessorPipeline, OneMinuteOfA720pDisplayBecomesEighteenHundredFramesOnTheFrameGrid)
{
#if defined(TAV_ADDRESS_SANITIZER)
    GTEST_SKIP() << "x264 under AddressSanitizer cannot keep 30 frames per second; the pacing is covered on "
                    "virtual time";
#endif
    if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    tavtest::XvfbServer x(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error();
    ::setenv("DISPLAY", x.displayName().c_str(), 1);
    // Something that changes on the screen.
    x.start({"xclock", "-update", "1", "-geometry", "400x400+100+100"});
    platform::UserDefaults::standardUserDefaults().setInteger("videoStreamHeight", 720);

    auto session = std::make_shared<Session>();
    session->displayID = platform::DisplayConfiguration::mainDisplayID();
    PipelineView pipeline(*session);

    SampleProcessor::Options options;
    options.isSystemAudioEnabled = [] { return false; }; // the sound track is generated silence
    // This machine has no hardware encoder: x264 it is, without probing for one.
    options.encoderFactory = [](bool useVideoToolbox, bool, const VideoSettings& settings,
                                std::shared_ptr<H264EncoderContext> context) -> std::shared_ptr<H264Encoder> {
        if (useVideoToolbox) {
            return nullptr;
        }
        return H264Encoder::createEncoderWithVideoToolbox(false, false, settings, std::move(context));
    };
    auto processor = SampleProcessor::create(*session, pipeline, std::move(options));
    ASSERT_TRUE(processor->isUsingX264Encoder());
    ASSERT_EQ(processor->videoSettings().width, 1280u);
    ASSERT_EQ(processor->videoSettings().height, 720u);
    {
        std::lock_guard lock(session->mutex);
        session->processor = processor;
    }

    CaptureEngine capture(*session);
    ASSERT_EQ(capture.startCapture(), CaptureEngine::StartResult::Started);
    std::this_thread::sleep_for(500ms); // the display stream's first pictures

    // The TV pulls as the HTTP server does, from its own thread.
    std::vector<uint8_t> stream;
    std::atomic<bool> pulling{true};
    std::thread tv([&] {
        while (pulling) {
            if (auto data = session->provider->tsDataOfMaxLength(18'800 * 10)) {
                stream.insert(stream.end(), data->begin(), data->end());
            }
        }
    });
    processor->setIsDeliveringMediaData(true); // the first data request
    std::this_thread::sleep_for(60s);
    processor->stopOperation();
    capture.stopCapture();
    // What the packer finished after the last frame reaches the TV, then the pulls end.
    std::this_thread::sleep_for(500ms);
    pulling = false;
    session->provider->stopOperation();
    tv.join();
    {
        std::lock_guard lock(session->mutex);
        session->processor.reset();
    }

    tavtest::TempDir dir;
    const auto ts = dir / "minute.ts";
    std::ofstream(ts, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));

    const auto counted = shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                               "stream=nb_read_frames,width,height -of default=nw=1 " + ts.string());
    ASSERT_EQ(counted.status, 0) << counted.output;
    EXPECT_NE(counted.output.find("width=1280"), std::string::npos) << counted.output;
    EXPECT_NE(counted.output.find("height=720"), std::string::npos) << counted.output;
    const auto at = counted.output.find("nb_read_frames=");
    ASSERT_NE(at, std::string::npos) << counted.output;
    const long frames = std::stol(counted.output.substr(at + 15));

    const auto pts = shell("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 " + ts.string());
    ASSERT_EQ(pts.status, 0) << pts.output;
    std::istringstream lines(pts.output);
    std::vector<long long> values;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            values.push_back(std::stoll(line));
        }
    }
    ASSERT_EQ(values.size(), static_cast<size_t>(frames));

    // A tick that the machine holds back by more than half a frame interval takes the slot it
    // is due for and leaves the ones it missed empty (a stall beyond 200 ms is filled with
    // injected frames); the pacing counts both. On a machine that keeps up both are 0: 1,800
    // frames, every step 3,000 ticks. Either way every frame the pacing made reaches the TV,
    // on the grid.
    // An encoder that falls behind skips the frames that a newer one has overtaken (their
    // slots stay empty too).
    const uint64_t late = processor->skippedFrameSlots();
    const uint64_t stale = processor->staleFramesSkipped();
    const uint64_t skipped = late + stale;
    const uint64_t injected = processor->injectedFrames();
    // A pacing that works keeps up with nearly every slot even when the machine is busy; one
    // that ticks at the wrong rate or blocks on the encoder misses most of them.
    ASSERT_LE(late + injected, 180u) << "the pacing missed more than 10 % of its slots";
    ASSERT_LE(stale, 180u) << "the encoder skipped more than 10 % of the frames";
    const long expected = 1800 - static_cast<long>(skipped) + static_cast<long>(injected);
    EXPECT_GE(frames, expected - 3) << late << " slots skipped, " << stale << " stale frames skipped, " << injected
                                    << " frames injected";
    EXPECT_LE(frames, expected + 3) << late << " slots skipped, " << stale << " stale frames skipped, " << injected
                                    << " frames injected";

    uint64_t missingSlots = 0;
    std::string offGrid;
    for (size_t i = 1; i < values.size(); ++i) {
        const long long step = values[i] - values[i - 1];
        if (step != 3000) {
            offGrid += std::to_string(i) + ": " + std::to_string(step) + "; ";
        }
        if (step > 0 && step % 3000 == 0) {
            missingSlots += static_cast<uint64_t>(step / 3000 - 1);
        } else if (injected == 0) {
            ADD_FAILURE() << "PTS step of " << step << " ticks at frame " << i;
        }
    }
    if (injected == 0) {
        EXPECT_EQ(missingSlots, skipped) << "steps off the 3,000-tick grid (frame: step): " << offGrid;
    }
}

} // namespace
