// The software encoder's frames through the frame queues and the packer, read back by
// FFmpeg's tools from the transport stream a TV would receive.
#include "engine/H264EncoderX264.h"
#include "engine/MPEG2TSDataProvider.h"
#include "engine/MPEG2TSEncoder.h"
#include "engine/TSFrameQueueSink.h"
#include "platform/Clock.h"
#include "platform/VirtualClock.h"

#include "tests/engine/FakeH264EncoderContext.h"
#include "tests/engine/H264StreamInspection.h"
#include "tests/engine/SyntheticNV12Source.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/engine/EngineTestTimes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace {

// In nanoseconds this is five seconds. The clock, the packer's playback start and the encoder
// context all take this one value, so frame 0 is captured exactly at the start of playback.
constexpr uint64_t kStart = 5'000'000'000ull;
using tavtest::kFrameNanos;

// Error text goes to stderr, so it is folded into the captured output; the empty-output check on
// the decode below depends on that.
ChildResult shell(const std::string& command) { return runChild({"/bin/sh", "-c", command + " 2>&1"}); }

TEST(EncoderToTransportStream, ThreeHundredFramesPackIntoAStreamFFmpegReadsWithKeyFramesWhereAsked)
{
    platform::VirtualClock clock(kStart);
    platform::Clock::setHost(&clock);

    auto provider = std::make_shared<MPEG2TSDataProvider>(false);
    provider->mpeg2tsEncoder()->setStartPlaybackTime(kStart);
    auto context = std::make_shared<FakeH264EncoderContext>();
    context->startTime = kStart;
    context->queues = nullptr;
    auto sink = std::make_shared<TSFrameQueueSink>(provider);

    VideoSettings settings;
    settings.width = 1280;
    settings.height = 720;
    settings.framesPerSecond = 30;
    settings.dataRateX264 = {.intraRefresh = false, .useCRF = false, .vbvBufferSize = 200u, .bitrateFactor = 1};
    auto encoder = H264Encoder::createEncoderWithVideoToolbox(false, false, settings, context);
    ASSERT_TRUE(encoder);
    context->tsSink = sink;

    // Frame 0 is listed as an expected key frame but never asked for: the loop passes false for
    // it, because a stream has to open with one anyway. The set is ordered, which lets it be
    // compared directly with the list of IDR positions at the end.
    const std::set<size_t> requested = {0, 100, 260};
    SyntheticNV12Source source(1280, 720);
    std::vector<uint8_t> stream;
    const auto packer = provider->mpeg2tsEncoder();
    for (uint32_t i = 0; i < 300; ++i) {
        const uint64_t captured = kStart + i * kFrameNanos;
        // The clock moves to the capture time before the frame is encoded, so code that reads the
        // time sees the same instant as the frame's stamp.
        clock.setNanos(captured);
        encoder->encodeFrameWithPixelBuffer(source.frame(i), captured, requested.count(i) > 0 && i > 0);
        // One frame may yield several buffers or none, so the packer is drained until it returns
        // null.
        while (auto buffer = packer->deliverAvailableMPEG2TSData()) {
            stream.insert(stream.end(), buffer->data.begin(), buffer->data.end());
        }
    }
    // No further frame will follow to push out what is still queued, so packets are generated once
    // more and drained before the provider stops.
    packer->generatePackets();
    while (auto buffer = packer->deliverAvailableMPEG2TSData()) {
        stream.insert(stream.end(), buffer->data.begin(), buffer->data.end());
    }
    provider->stopOperation();
    platform::Clock::setHost(nullptr);

    tavtest::TempDir dir;
    const auto ts = dir / "session.ts";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before FFmpeg opens it.
    std::ofstream(ts, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    ASSERT_EQ(stream.size() % 188, 0u);

    // Every frame is decoded and thrown away; at this log level only errors print, so silence
    // means none were reported.
    const auto decode = shell("ffmpeg -nostdin -v error -i " + ts.string() + " -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");
    const auto probe = shell("ffprobe -v error -show_entries stream=codec_name,width,height,has_b_frames -of flat " +
                             ts.string());
    EXPECT_NE(probe.output.find("codec_name=\"h264\""), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("width=1280"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("has_b_frames=0"), std::string::npos) << probe.output;

    // The elementary stream carried in the transport stream, unchanged by the packing.
    const auto video = dir / "video.h264";
    ASSERT_EQ(shell("ffmpeg -nostdin -v error -i " + ts.string() + " -map 0:v -c copy -f h264 " + video.string()).status, 0);
    H264StreamInspection inspection(video);
    EXPECT_NE(inspection.streamInfo.find("profile=Constrained Baseline"), std::string::npos) << inspection.streamInfo;
    // One access unit per frame makes the index below the frame number. Unit 100 must carry one
    // parameter set of each kind, unit 101 none.
    ASSERT_EQ(inspection.accessUnits.size(), 300u);
    for (size_t i = 0; i < inspection.accessUnits.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& unit = inspection.accessUnits[i];
        EXPECT_EQ(unit.delimiters, 1);
        const bool key = requested.count(i) > 0;
        EXPECT_EQ(unit.sequenceParameterSets, key ? 1 : 0);
        EXPECT_EQ(unit.pictureParameterSets, key ? 1 : 0);
    }
    // Whole lists are compared, so an extra key frame the encoder chose by itself fails as surely
    // as a missing one.
    EXPECT_EQ(inspection.idrAccessUnits(), std::vector<size_t>(requested.begin(), requested.end()));
}

} // namespace
