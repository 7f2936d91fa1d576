/*
 * Feeds synthetic NV12 pictures to the libx264 encoder and judges it by what comes out. Each test
 * builds its own fake context, which supplies the clock and session state and also collects the
 * output, so a test configures it first, creates the encoder through makeEncoder, pushes frames
 * one by one and then reads the collected frames back. Frames land in the context's queues, or in
 * its muxer when one is set. The stream test also writes the collected bytes to a file and has
 * FFmpeg's tools parse it, so that check does not rest on the encoder's own account.
 */
#include "engine/H264EncoderX264.h"

#include "KRVNCommon/H264AccessUnit.h"

#include "tests/engine/FakeH264EncoderContext.h"
#include "tests/engine/H264StreamInspection.h"
#include "tests/engine/SyntheticNV12Source.h"
#include "tests/support/TempDir.h"
#include "tests/engine/EngineTestTimes.h"

#include "platform/ThreadPriority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <iostream>
#include <set>

namespace {

using tavtest::kFrameNanos;

// The settings a 30 fps session starts from at w × h (software encoder, display capture).
VideoSettings sessionSettings(uint32_t width, uint32_t height)
{
    VideoSettings settings;
    settings.width = width;
    settings.height = height;
    settings.framesPerSecond = 30;
    // The tests' expected rates follow from vbvBufferSize × 30 × bitrateFactor in kbit/s: 200 × 30
    // × 1 = 6000 up to 720 lines, 300 × 30 × 1 = 9000 above.
    settings.dataRateX264 = {.intraRefresh = true, .useCRF = false,
                             .vbvBufferSize = height <= 720 ? 200u : 300u, .bitrateFactor = 1};
    return settings;
}

std::shared_ptr<H264EncoderX264> makeEncoder(const VideoSettings& settings,
                                             const std::shared_ptr<FakeH264EncoderContext>& context)
{
    // The cast gives null both when the factory returns nothing and when it returns another kind
    // of encoder, so tests must assert the result before using it.
    return std::dynamic_pointer_cast<H264EncoderX264>(
        H264Encoder::createEncoderWithVideoToolbox(false, false, settings, context));
}

TEST(H264EncoderX264, ParametersFollowTheSettingsAndTheTV)
{
    struct Case {
        const char* alias;
        bool intraRefresh;
        bool useCRF;
        int fps;
        int rcMethod;
        int bitrate;
        int keyint;
    };
    // The bitrate column is in kbit/s and comes from the settings below: 1000 × 30 × 4 = 120000.
    // In the CRF row it is 0 only to fill the place, because that branch does not compare it.
    const Case cases[] = {
        {"FireTV", true, false, 30, X264_RC_ABR, 120'000, 250},
        // Samsung's renderers get a 10 fps description; the rate still counts 30 frames.
        {"SamsungTV", true, false, 10, X264_RC_ABR, 120'000, 250},
        // Without intra refresh nothing but a request may start a key frame.
        {"ROKU", false, true, 30, X264_RC_CRF, 0, X264_KEYINT_MAX_INFINITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alias);
        auto context = std::make_shared<FakeH264EncoderContext>();
        // The alias has to be in place before the encoder is made: the parameters are read
        // straight after creation, with no frame in between.
        context->alias = c.alias;
        VideoSettings settings = sessionSettings(640, 360);
        settings.dataRateX264 = {.intraRefresh = c.intraRefresh, .useCRF = c.useCRF, .vbvBufferSize = 1000,
                                 .bitrateFactor = 4};
        auto encoder = makeEncoder(settings, context);
        ASSERT_TRUE(encoder);
        EXPECT_TRUE(encoder->isX264Encoder());
        EXPECT_FALSE(encoder->isHWAccelerated());
        const x264_param_t& p = encoder->parameters();
        EXPECT_EQ(p.i_fps_num, c.fps);
        EXPECT_EQ(p.rc.i_rc_method, c.rcMethod);
        EXPECT_EQ(p.i_keyint_max, c.keyint);
        EXPECT_EQ(p.b_intra_refresh, c.intraRefresh ? 1 : 0);
        if (c.useCRF) {
            EXPECT_FLOAT_EQ(p.rc.f_rf_constant, 28.0f);
            EXPECT_FLOAT_EQ(p.rc.f_rf_constant_max, 35.0f);
        } else {
            EXPECT_EQ(p.rc.i_bitrate, c.bitrate);
            // A peak rate equal to the average, together with filler, holds the stream at a
            // constant rate: libx264 pads pictures that come out too small.
            EXPECT_EQ(p.rc.i_vbv_max_bitrate, c.bitrate);
            EXPECT_EQ(p.rc.i_vbv_buffer_size, 1000);
            EXPECT_EQ(p.rc.b_filler, 1);
        }
        EXPECT_EQ(p.b_aud, 1);
        // Parameter sets are repeated in front of key frames, so a reader that joins in the middle
        // can start there. The stream test counts them per access unit.
        EXPECT_EQ(p.b_repeat_headers, 1);
        // CABAC and B pictures are both outside Baseline; leaving them off is part of what lets
        // FFmpeg report Constrained Baseline in the stream test. Without B pictures, decoding
        // order is also display order.
        EXPECT_EQ(p.b_cabac, 0);
        EXPECT_EQ(p.i_bframe, 0);
    }
}

// 300 frames of 1280 × 720 through the encoder to the transport-stream road, written out
// as the Annex B stream the frame queues receive, and read back with FFmpeg's tools.
class X264StreamTest : public testing::TestWithParam<bool> {};

TEST_P(X264StreamTest, ThreeHundredFramesMakeAMainConformingStreamWithKeyFramesOnlyWhereAsked)
{
    auto context = std::make_shared<FakeH264EncoderContext>();
    // Output times are the capture time less both of these values: for frame 0, 5.3 s - 5.0 s -
    // 0.2 s = 0.1 s, the 100'000'000 expected as the first pts.
    context->startTime = 5'000'000'000;
    context->accelerated = 200'000'000;
    VideoSettings settings = sessionSettings(1280, 720);
    settings.dataRateX264.intraRefresh = GetParam();
    auto encoder = makeEncoder(settings, context);
    ASSERT_TRUE(encoder);

    // The gaps between these frames, and from 260 to the end, stay below the 250-frame key
    // interval. With intra refresh on, no new refresh wave therefore starts by itself, which would
    // add parameter sets to a picture that is not IDR and upset the counts below.
    const std::set<size_t> requested = {0, 100, 260};
    SyntheticNV12Source source(1280, 720);
    for (uint32_t i = 0; i < 300; ++i) {
        const uint64_t captureTime = 5'300'000'000 + i * kFrameNanos;
        // Frame 0 is left unasked on purpose: the first picture has to be an IDR picture without a
        // request.
        encoder->encodeFrameWithPixelBuffer(source.frame(i), captureTime, requested.count(i) > 0 && i > 0);
    }

    const auto& frames = context->queues->frames;
    // One output per input, which the loop below relies on when it derives the expected times from
    // the index.
    ASSERT_EQ(frames.size(), 300u);
    tavtest::TempDir dir;
    const auto file = dir / "stream.h264";
    {
        // The stream lives in its own block so that it is flushed and closed before FFmpeg opens
        // the file.
        std::ofstream out(file, std::ios::binary);
        for (size_t i = 0; i < frames.size(); ++i) {
            const auto& frame = frames[i];
            out.write(reinterpret_cast<const char*>(frame.bytes.data()), static_cast<std::streamsize>(frame.bytes.size()));
            ASSERT_EQ(frame.captureTime, 5'300'000'000 + i * kFrameNanos);
            ASSERT_EQ(frame.pts, 100'000'000 + i * kFrameNanos);
            // The segment mark follows the request, not the picture type: frame 0 is an IDR
            // picture but carries no mark.
            ASSERT_EQ(frame.isNewHLSSegment, requested.count(i) > 0 && i > 0);
        }
    }

    H264StreamInspection stream(file);
    EXPECT_NE(stream.streamInfo.find("codec_name=h264"), std::string::npos) << stream.streamInfo;
    // Main is applied as a limit: libx264 then writes the lowest profile the stream fits,
    // with ultrafast's tools Constrained Baseline, which carries the flag that it conforms
    // to Main (constraint_set1) and which every Main decoder plays.
    EXPECT_NE(stream.streamInfo.find("profile=Constrained Baseline"), std::string::npos) << stream.streamInfo;
    // One flag is counted per sequence parameter set, and one set comes with each key frame, hence
    // three.
    EXPECT_EQ(stream.constraintSet1Flags, requested.size());
    EXPECT_NE(stream.streamInfo.find("has_b_frames=0"), std::string::npos) << stream.streamInfo;
    EXPECT_EQ(stream.pictureTypes.size(), 300u);
    EXPECT_EQ(stream.pictureTypes.find('B'), std::string::npos);

    ASSERT_EQ(stream.accessUnits.size(), 300u);
    for (size_t i = 0; i < stream.accessUnits.size(); ++i) {
        const auto& unit = stream.accessUnits[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(unit.delimiters, 1);
        const bool key = requested.count(i) > 0;
        // A picture may be cut into several slices, each its own NAL unit, so the count is tested
        // for being above zero and not for being one.
        EXPECT_EQ(unit.idrSlices > 0, key);
        EXPECT_EQ(unit.sequenceParameterSets, key ? 1 : 0);
        EXPECT_EQ(unit.pictureParameterSets, key ? 1 : 0);
    }
    EXPECT_EQ(stream.idrAccessUnits(), std::vector<size_t>(requested.begin(), requested.end()));
}

INSTANTIATE_TEST_SUITE_P(IntraRefresh, X264StreamTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST(H264EncoderX264, RateOfMovingContentIsWithinTenPercentOfTheTarget)
{
    struct Case {
        uint32_t width;
        uint32_t height;
        double targetBitsPerSecond;
    };
    for (const Case& c : {Case{1280, 720, 6e6}, Case{1920, 1080, 9e6}}) {
        SCOPED_TRACE(c.height);
        auto context = std::make_shared<FakeH264EncoderContext>();
        auto encoder = makeEncoder(sessionSettings(c.width, c.height), context);
        ASSERT_TRUE(encoder);
        SyntheticNV12Source source(c.width, c.height);
        for (uint32_t i = 0; i < 300; ++i) { // 10 s at 30 fps
            encoder->encodeFrameWithPixelBuffer(source.frame(i), i * kFrameNanos, false);
        }
        uint64_t bytes = 0;
        for (const auto& frame : context->queues->frames) {
            bytes += frame.bytes.size();
        }
        const double bitsPerSecond = static_cast<double>(bytes) * 8 / 10.0;
        std::cout << c.width << "x" << c.height << ": " << bitsPerSecond / 1e6 << " Mbit/s\n";
        // The accepted bands are 5.4 to 6.6 Mbit/s for 720 lines and 8.1 to 9.9 Mbit/s for 1080.
        EXPECT_NEAR(bitsPerSecond, c.targetBitsPerSecond, c.targetBitsPerSecond * 0.10);
    }
}

// On the muxer's road a key frame is a picture a decoder can start with: an IDR picture. With
// intra refresh libx264 begins a new refresh wave 250 frames after the last IDR picture with a
// recovery point that it marks as a key frame and sends with the parameter sets; the muxer
// must not take it for one (a fragment would start there, and a reader with it).
TEST(H264EncoderX264, MuxerRoadCarriesParameterSetsAndTheMuxersKeyFrameRequest)
{
    auto context = std::make_shared<FakeH264EncoderContext>();
    // With a muxer set, frames go to it and the queues stay empty, as checked after the loop.
    context->muxer = std::make_shared<FakeH264EncoderContext::Muxer>();
    auto encoder = makeEncoder(sessionSettings(320, 240), context);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(encoder->parameters().b_intra_refresh);
    SyntheticNV12Source source(320, 240);
    // Long enough for a refresh wave: the last IDR picture is frame 5, so the next wave is due
    // around frame 255.
    constexpr uint32_t kFrames = 300;
    for (uint32_t i = 0; i < kFrames; ++i) {
        // The muxer's flag is the only request here, since the call passes false. The encoder must
        // clear it on use; left standing, it would ask for a key frame again.
        context->muxer->forceKeyFrameOnce = i == 5;
        encoder->encodeFrameWithPixelBuffer(source.frame(i), i * kFrameNanos, false);
        EXPECT_FALSE(context->muxer->forceKeyFrameOnce);
    }
    EXPECT_TRUE(context->queues->frames.empty());
    const auto& frames = context->muxer->frames;
    ASSERT_EQ(frames.size(), kFrames);
    size_t recoveryPoints = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& bytes = frames[i].bytes;
        EXPECT_EQ(frames[i].isKeyframe, i == 0 || i == 5);
        // The flag handed to the muxer is checked against the bytes themselves, so a recovery
        // point flagged as a key frame fails here.
        EXPECT_EQ(frames[i].isKeyframe, H264AccessUnit::startsDecoding(bytes.data(), bytes.size()));
        const auto types = H264AccessUnit::leadingNALTypes(bytes.data(), bytes.size());
        // Counts pictures that bring a sequence parameter set without being key frames, which is
        // how a refresh wave shows. Without at least one, the test would not have exercised the
        // case it is for.
        recoveryPoints += !frames[i].isKeyframe && std::count(types.begin(), types.end(), 7) > 0 ? 1 : 0;
        // SPS (type 7) then PPS (type 8), each behind a 4-byte start code.
        const auto& sets = frames[i].extradata;
        ASSERT_GT(sets.size(), 8u);
        // The low five bits of 0x67 are the NAL type: 0x67 & 0x1F = 7.
        EXPECT_EQ(std::vector<uint8_t>(sets.begin(), sets.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
    }
    EXPECT_GE(recoveryPoints, 1u) << "no refresh wave began in " << kFrames << " frames";
}

TEST(H264EncoderX264, FramesThatMayNotOrCannotBeEncodedAreDropped)
{
    SyntheticNV12Source source(320, 240);
    auto small = PixelBuffer::create(PixelBuffer::Format::NV12, 160, 120);

    auto context = std::make_shared<FakeH264EncoderContext>();
    auto encoder = makeEncoder(sessionSettings(320, 240), context);
    ASSERT_TRUE(encoder);
    encoder->encodeFrameWithPixelBuffer(*small, 0, false); // smaller than the stream
    context->sampleProcessor = false;                        // no session running
    encoder->encodeFrameWithPixelBuffer(source.frame(0), 1, false);
    context->sampleProcessor = true;
    context->queues = nullptr; // no packer yet: the frame is encoded and dropped
    encoder->encodeFrameWithPixelBuffer(source.frame(1), 2, false);

    auto queues = std::make_shared<FakeH264EncoderContext::FrameQueueSink>();
    context->queues = queues;
    encoder->encodeFrameWithPixelBuffer(source.frame(2), 3, false);
    // This sink was empty when attached, so its single frame is frame 2; nothing dropped earlier
    // was held back and delivered late.
    EXPECT_EQ(queues->frames.size(), 1u);

    bool announced = false;
    auto subscription = encoder->terminateOperationObservable().subscribe([&](bool value) { announced = value; });
    encoder->stopOperation();
    // Read directly after the stop, so the observers must have been told by the time stopOperation
    // returns.
    EXPECT_TRUE(announced);
    EXPECT_TRUE(encoder->terminateOperation());
    // Even a key frame request does not revive a stopped encoder.
    encoder->encodeFrameWithPixelBuffer(source.frame(3), 4, true);
    EXPECT_EQ(queues->frames.size(), 1u);
}

// The nice value of each thread of this process, by thread id.
std::map<std::string, int> threadNiceValues()
{
    std::map<std::string, int> values;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream file(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const auto name = stat.rfind(')');
        // A thread can end between the listing and the read; its text is then empty and it is
        // skipped.
        if (name == std::string::npos) {
            continue;
        }
        // The thread name stands in parentheses and may itself hold spaces or parentheses, so
        // fields are counted from the last one. In "12 (a b) S 1 ..." the text from there is "S 1
        // ...", whose first word is field 3; the nice value is field 19.
        std::istringstream fields(stat.substr(name + 2));
        std::string field;
        for (int i = 3; i <= 19 && fields >> field; ++i) {
            if (i == 19) {
                values[task.path().filename().string()] = std::stoi(field);
            }
        }
    }
    return values;
}

TEST(H264EncoderX264, SliceThreadsAreStartedAtThePriorityTheEncodingRunsAt)
{
    using platform::ThreadPriority;
    const int mine = ThreadPriority::currentNiceValue();
    // Lowering the nice value needs a privilege, so it is tried by one step first and put back.
    // Without that right the expected priority could not be reached and the test would prove
    // nothing.
    if (!ThreadPriority::setCurrentThreadNiceValue(mine - 1)) {
        GTEST_SKIP() << "this process may not raise a thread's priority";
    }
    ThreadPriority::setCurrentThreadNiceValue(mine);
    const auto before = threadNiceValues();
    auto encoder = makeEncoder(sessionSettings(1280, 720), std::make_shared<FakeH264EncoderContext>());
    ASSERT_TRUE(encoder);
    EXPECT_EQ(ThreadPriority::currentNiceValue(), mine) << "the thread that opened the encoder keeps its priority";
    size_t started = 0;
    // Threads whose id is not in the earlier snapshot were started while the encoder was opened.
    // On Linux a new thread inherits the nice value of its creator, so the opening thread's
    // priority at that moment decides theirs.
    for (const auto& [thread, nice] : threadNiceValues()) {
        if (!before.count(thread)) {
            ++started;
            EXPECT_EQ(nice, ThreadPriority::processNiceValue() - ThreadPriority::kMediaThreadSteps) << thread;
        }
    }
    if (started == 0) {
        GTEST_SKIP() << "libx264 encodes on one thread here";
    }
}

TEST(H264EncoderX264, SettingsLibx264RefusesYieldNoEncoder)
{
    auto context = std::make_shared<FakeH264EncoderContext>();
    EXPECT_EQ(makeEncoder(sessionSettings(0, 0), context), nullptr);
    EXPECT_EQ(makeEncoder(sessionSettings(1279, 719), context), nullptr); // 4:2:0 needs even sizes
    // Calls the factory directly, so the null is its own answer and not the result of the cast in
    // makeEncoder.
    EXPECT_EQ(H264Encoder::createEncoderWithVideoToolbox(false, false, sessionSettings(1280, 720), nullptr), nullptr);
}

TEST(H264EncoderX264DeathTest, APictureWithoutTwoPlanesEndsTheProcess)
{
    // This style runs the test again in a fresh process instead of only forking, which matters
    // because libx264 may already have started threads here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto context = std::make_shared<FakeH264EncoderContext>();
    auto encoder = makeEncoder(sessionSettings(320, 240), context);
    ASSERT_TRUE(encoder);
    // Same size as the stream, so the picture is not dropped for being too small and reaches the
    // plane check.
    auto bgra = PixelBuffer::create(PixelBuffer::Format::BGRA, 320, 240);
    EXPECT_DEATH(encoder->encodeFrameWithPixelBuffer(*bgra, 0, false), "plane1 && plane2");
}

} // namespace
