/*
 * Checks H264EncoderVT at two depths. The H264EncoderVTTest cases hand it a fake compression
 * session through its factory argument: a shared SessionRecord carries the encoder's calls out to
 * the test and the scripted answers in, and emit plays the session's output callback, so frames
 * pass through the encoder into the sinks of FakeH264EncoderContext without real compression. The
 * H264EncoderVTSystem cases build encoders through H264Encoder::createEncoderWithVideoToolbox
 * instead, and two of them run the delivered stream through FFmpeg's decoder.
 */
#include "engine/H264EncoderVT.h"

#include "KRVNCommon/KRVNLogger.h"
#include "engine/CaptureEngine.h"
#include "platform/PixelTransfer.h"
#include "tests/engine/FakeH264EncoderContext.h"
#include "tests/engine/H264StreamInspection.h"
#include "tests/engine/HardwareEncoderStandIn.h"
#include "tests/engine/LetterboxInspection.h"
#include "tests/engine/SyntheticNV12Source.h"
#include "tests/support/LogReader.h"
#include "tests/support/TempDir.h"
#include "tests/engine/EngineTestTimes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>

namespace {

using Bytes = std::vector<uint8_t>;
using tavtest::kFrameNanos;
// On the transport-stream road the encoder adds this to the time it submits and takes it off again
// on delivery. Tests therefore add it to the times they emit and expect times without it in the
// queues.
constexpr uint64_t kDelay = H264EncoderVT::kTSPresentationDelayNanos;

// What the encoder did to its compression session, kept beyond the session's life.
struct SessionRecord {
    H264CompressionSession::Configuration configuration;
    // Kept here so that a test can deliver a frame at any moment, even after the encoder was
    // stopped.
    H264CompressionSession::OutputCallback output;
    std::vector<std::pair<uint64_t, uint64_t>> dataRates; // average bits, limit bytes
    struct Submission {
        uint64_t pts;
        bool forceKeyFrame;
        H264CompressionSession::FrameInfo info;
    };
    std::vector<Submission> submissions;
    std::deque<int> statuses; // answers of the next submissions; 0 once used up
    std::optional<bool> hardware = true;
    bool prepares = true;
    bool invalidated = false;
    // True from the construction of the fake session to its destruction, which tells a session the
    // encoder has released from one it has merely invalidated.
    bool alive = false;
};

// A compression session that records its calls and answers as told.
class FakeCompressionSession : public H264CompressionSession {
public:
    explicit FakeCompressionSession(std::shared_ptr<SessionRecord> record) : record_(std::move(record))
    {
        record_->alive = true;
    }
    ~FakeCompressionSession() override { record_->alive = false; }

    std::optional<bool> usingHardwareAcceleratedVideoEncoder() const override { return record_->hardware; }
    void setDataRate(uint64_t average, uint64_t limit) override { record_->dataRates.emplace_back(average, limit); }
    bool prepareToEncodeFrames() override { return record_->prepares; }
    int encodeFrame(const PixelBuffer&, uint64_t pts, bool forceKeyFrame, const FrameInfo& info, bool&) override
    {
        // Recorded before the status is looked up, so refused frames count as submissions too.
        record_->submissions.push_back({pts, forceKeyFrame, info});
        if (record_->statuses.empty()) {
            return 0;
        }
        const int status = record_->statuses.front();
        record_->statuses.pop_front();
        return status;
    }
    // Nothing is pending here, because compressed frames come out only when a test calls emit.
    size_t pendingFrameCount() const override { return 0; }
    void completeFrames() override {}
    void invalidate() override { record_->invalidated = true; }

private:
    std::shared_ptr<SessionRecord> record_;
};

// Holds the three things a case steers: the context with its sinks, the record behind the session,
// and one picture to submit. The picture's content does not matter, since the fake session ignores
// it.
class H264EncoderVTTest : public testing::Test {
protected:
    std::shared_ptr<H264EncoderVT> make(const VideoSettings& settings)
    {
        // The factory looks at record when the encoder asks for a session, so a test can change
        // its answers or replace it before calling make. The result is null when the encoder
        // cannot start.
        return H264EncoderVT::initWithVideoSettings(
            settings, true, context, [this](const H264CompressionSession::Configuration& configuration, auto output) {
                record->configuration = configuration;
                record->output = std::move(output);
                return std::make_unique<FakeCompressionSession>(record);
            });
    }

    // Rates are in bytes per second. At 30 frames per second a frame's share of the floor is
    // minBytes / 30.
    static VideoSettings settings(uint64_t maxBytes, uint64_t minBytes, uint64_t minWhenNotPlaying = 0)
    {
        VideoSettings s;
        s.width = 1920;
        s.height = 1080;
        s.framesPerSecond = 30;
        s.dataRateVT = {maxBytes, minBytes, minWhenNotPlaying};
        return s;
    }

    // The session hands out one compressed frame.
    void emit(CompressedVideoSample sample, uint64_t captureTime, bool isNewHLSSegment)
    {
        // Status 0 reports success. The sample is passed by address and ends with this call, so
        // the encoder has to take what it needs before returning.
        record->output(0, false, &sample, H264CompressionSession::FrameInfo{captureTime, isNewHLSSegment});
    }

    std::shared_ptr<FakeH264EncoderContext> context = std::make_shared<FakeH264EncoderContext>();
    std::shared_ptr<SessionRecord> record = std::make_shared<SessionRecord>();
    std::shared_ptr<PixelBuffer> picture = PixelBuffer::create(PixelBuffer::Format::NV12, 1920, 1080);
};

// The limit is the maximum in bytes, and the average is given in bits. The rows fit the midpoint
// of floor and maximum: (3,000,000 + 1,000,000) / 2 * 8 = 16,000,000. A maximum of 0 is replaced
// by 1,500,000, which with no floor gives 750,000 * 8 = 6,000,000.
TEST_F(H264EncoderVTTest, DataRateSettingsBecomeTheSessionsAverageAndLimit)
{
    struct Case {
        uint64_t max, min, averageBits, limit;
    };
    const Case cases[] = {
        {3'000'000, 1'000'000, 16'000'000, 3'000'000},
        {0, 0, 6'000'000, 1'500'000},
        {2'000'000, 0, 8'000'000, 2'000'000},
        {1'000'000, 1'000'000, 4'000'000, 1'000'000}, // a floor at the maximum: half of it
    };
    auto encoder = make(settings(500'000, 0));
    ASSERT_TRUE(encoder);
    // The settings given at creation must already have reached the session: 250,000 * 8 =
    // 2,000,000 bits.
    EXPECT_EQ(record->dataRates.back(), std::make_pair(uint64_t{2'000'000}, uint64_t{500'000}));
    for (const Case& c : cases) {
        encoder->setDataRateSettings({c.max, c.min, 0});
        EXPECT_EQ(record->dataRates.back(), std::make_pair(c.averageBits, c.limit)) << c.max << " " << c.min;
        // The encoder reports the settings as they were given, so a maximum of 0 reads back as 0
        // although the session got 1,500,000.
        EXPECT_EQ(encoder->currentDataRateSettings().maxBytesPerSecond, c.max);
    }
    EXPECT_TRUE(encoder->isHWAccelerated());
    EXPECT_EQ(record->configuration.width, 1920u);
    EXPECT_TRUE(record->configuration.hardwareAccelerated);
}

// Filler counts towards the second's total just as frame data does. The share is 600,000 / 30 =
// 20,000 bytes. After three frames the total is 20,000 + 25,000 + 540,000 = 585,000, so the fourth
// frame's share shrinks to the missing 15,000 and its 1,000 bytes need 14,000 of filler. That
// completes the floor, and the fifth frame gets none.
TEST_F(H264EncoderVTTest, FillerKeepsTheFloorOfEachSecond)
{
    auto encoder = make(settings(1'000'000, 600'000, 0));
    ASSERT_TRUE(encoder);
    struct Step {
        uint64_t size;
        uint64_t pts;
        uint64_t filler;
    };
    const uint64_t t = 7'000'000'000;
    const Step steps[] = {
        {5'000, t, 15'000},               // a share of 20,000 per frame
        {25'000, t + 1, 0},               // larger than its share
        {540'000, t + 2, 0},
        {1'000, t + 3, 14'000},           // the share is capped at what the second still needs
        {5'000, t + 4, 0},                // the second has its 600,000 bytes
        {5'000, t + 1'000'000'000, 15'000}, // a new second
    };
    for (const Step& step : steps) {
        EXPECT_EQ(encoder->fillerBytesForFrameOfSize(step.size, step.pts), step.filler) << step.size;
    }
    // While the TV does not play, the not-playing floor holds (here none).
    context->playing = false;
    // This frame falls in yet another second, so 0 cannot come from a floor that was already met.
    EXPECT_EQ(encoder->fillerBytesForFrameOfSize(5'000, t + 2'000'000'000), 0u);
}

// The session's sample holds NAL units behind four-byte big-endian lengths. The encoder turns each
// length into the start code 00 00 00 01, puts a six-byte delimiter in front, and adds SPS and PPS
// only when the sample is a key frame.
TEST_F(H264EncoderVTTest, TransportStreamAccessUnitsAreBuiltFromTheSample)
{
    auto encoder = make(settings(1'000'000, 0));
    ASSERT_TRUE(encoder);
    const Bytes sps = {0x67, 0x64, 0x00, 0x28};
    const Bytes pps = {0x68, 0xEE};
    // Two units, of 3 and 2 bytes, to show that the walk goes on past the first one.
    const Bytes slices = {0, 0, 0, 3, 0x65, 0xAA, 0xBB, 0, 0, 0, 2, 0x06, 0xCC};
    emit({slices, sps, pps, 10 * kFrameNanos + kDelay, true}, 123, true);
    emit({{0, 0, 0, 2, 0x41, 0x9A}, sps, pps, 11 * kFrameNanos + kDelay, false}, 456, false);
    // A length running past the end of the sample ends the walk there.
    emit({{0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x41}, sps, pps, 12 * kFrameNanos + kDelay, false}, 789, false);

    const auto& frames = context->queues->frames;
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].bytes, (Bytes{0, 0, 1, 0x69, 0xFF, 0x80, 0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0, 0, 0, 1, 0x68,
                                      0xEE, 0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0, 0, 0, 1, 0x06, 0xCC}));
    // The delay that was added to the emitted time is gone again.
    EXPECT_EQ(frames[0].pts, 10 * kFrameNanos);
    EXPECT_EQ(frames[0].captureTime, 123u);
    EXPECT_TRUE(frames[0].isNewHLSSegment);
    // The sample carries parameter sets here too, but it is no key frame, so they are left out.
    EXPECT_EQ(frames[1].bytes, (Bytes{0, 0, 1, 0x69, 0xFF, 0x80, 0, 0, 0, 1, 0x41, 0x9A}));
    EXPECT_FALSE(frames[1].isNewHLSSegment);
    EXPECT_EQ(frames[2].bytes, (Bytes{0, 0, 1, 0x69, 0xFF, 0x80, 0, 0, 0, 1, 0x41}));
}

TEST_F(H264EncoderVTTest, SmallFramesCarryFillerUpToTheFloor)
{
    // 300,000 bytes per second at 30 fps: a share of 10,000 per frame.
    auto encoder = make(settings(1'000'000, 300'000));
    ASSERT_TRUE(encoder);
    emit({{0, 0, 0, 2, 0x41, 0x9A}, {}, {}, kDelay + 1, false}, 1, false);
    const auto& frames = context->queues->frames;
    ASSERT_EQ(frames.size(), 1u);
    Bytes expected = {0, 0, 1, 0x69, 0xFF, 0x80, 0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x0C};
    // The sample counts with its length prefix, 4 + 2 = 6 bytes, so 9,994 bytes of filler complete
    // the share of 10,000. The delimiter and the filler unit's own four-byte header are not
    // counted.
    expected.insert(expected.end(), 10'000 - 6, 0xFF);
    EXPECT_EQ(frames[0].bytes, expected);

    // The separate filler access unit: header and payload, at the session time of now.
    encoder->deliverH264FillerDataBytes(3);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].bytes, (Bytes{0, 0, 1, 0x0C, 0xFF, 0xFF, 0xFF}));
}

// Session time is the capture time less the playback start and the accumulated acceleration. For
// the first frame that is 3.0 s - 2.0 s - 0.5 s = 0.5 s, to which the transport-stream road adds
// the presentation delay.
TEST_F(H264EncoderVTTest, SubmissionsCarryTheSessionTimeAndForcedKeyFrames)
{
    context->startTime = 2'000'000'000;
    context->accelerated = 500'000'000;
    context->muxer = std::make_shared<FakeH264EncoderContext::Muxer>();
    auto encoder = make(settings(1'000'000, 0));
    ASSERT_TRUE(encoder);

    encoder->encodeFrameWithPixelBuffer(*picture, 3'000'000'000, false);
    encoder->encodeFrameWithPixelBuffer(*picture, 3'100'000'000, true);
    // The request is consumed by the next frame, even though the output still goes to the
    // transport stream at this point.
    context->muxer->forceKeyFrameOnce = true;
    encoder->encodeFrameWithPixelBuffer(*picture, 3'200'000'000, false);
    EXPECT_FALSE(context->muxer->forceKeyFrameOnce);
    context->cmaf = true; // fragmented MP4: the session works on the session time itself
    encoder->encodeFrameWithPixelBuffer(*picture, 3'300'000'000, false);

    const auto& s = record->submissions;
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].pts, 500'000'000 + kDelay);
    EXPECT_FALSE(s[0].forceKeyFrame);
    EXPECT_TRUE(s[1].forceKeyFrame);
    // A new HLS segment forces a key frame, so that the segment can be decoded from its start.
    EXPECT_TRUE(s[1].info.isNewHLSSegment);
    EXPECT_EQ(s[1].info.captureTimeNSec, 3'100'000'000u);
    EXPECT_TRUE(s[2].forceKeyFrame);
    // A key frame asked for by the muxer does not start a segment: the two flags travel
    // separately.
    EXPECT_FALSE(s[2].info.isNewHLSSegment);
    // 3.3 s - 2.0 s - 0.5 s = 0.8 s, with no delay added.
    EXPECT_EQ(s[3].pts, 800'000'000u);
    EXPECT_FALSE(s[3].forceKeyFrame);

    // The fragmented-MP4 road: the sample goes to the muxer as the session made it.
    emit({{0, 0, 0, 2, 0x65, 0x88}, {0x67}, {0x68}, 800'000'000, true}, 3'300'000'000, false);
    ASSERT_EQ(context->muxer->samples.size(), 1u);
    EXPECT_EQ(context->muxer->samples[0].pts, 800'000'000u);
    // The length prefix stays and no delimiter is added: start codes belong to the
    // transport-stream road only.
    EXPECT_EQ(context->muxer->samples[0].data, (Bytes{0, 0, 0, 2, 0x65, 0x88}));
    EXPECT_TRUE(context->queues->frames.empty());
}

// Failures are counted in a row, and ten are tolerated. Ten failures, one success and ten more
// failures leave the count at 10 with the session intact; the next failure is the eleventh and
// ends it.
TEST_F(H264EncoderVTTest, TheEleventhFailedFrameInARowStopsTheSession)
{
    auto encoder = make(settings(1'000'000, 0));
    ASSERT_TRUE(encoder);
    record->statuses.assign(10, -5);
    record->statuses.push_back(0); // a success starts the count again
    record->statuses.insert(record->statuses.end(), 10, -5);
    for (int i = 0; i < 21; ++i) {
        encoder->encodeFrameWithPixelBuffer(*picture, static_cast<uint64_t>(i) * kFrameNanos, false);
    }
    EXPECT_EQ(encoder->nFailedFramesInRow(), 10u);
    EXPECT_TRUE(encoder->hasEncodingSession());
    EXPECT_FALSE(record->invalidated);

    // The scripted answers are used up by now, so this one goes to the very next submission.
    record->statuses.push_back(-5);
    encoder->encodeFrameWithPixelBuffer(*picture, 30 * kFrameNanos, false);
    EXPECT_FALSE(encoder->hasEncodingSession());
    EXPECT_TRUE(record->invalidated);
    EXPECT_FALSE(record->alive);
    // Without a session further frames fail and are counted; nothing is delivered.
    encoder->encodeFrameWithPixelBuffer(*picture, 31 * kFrameNanos, false);
    EXPECT_EQ(encoder->nFailedFramesInRow(), 12u);
    // 21 + 1 = 22: the last frame found no session, so it raised the failure count without being
    // submitted.
    EXPECT_EQ(record->submissions.size(), 22u);
}

// Creation fails in two ways, when the factory returns no session and when the session cannot
// prepare. In the second case the half-made session must still be invalidated.
TEST_F(H264EncoderVTTest, NoEncoderWithoutAWorkingSessionAndNoDeliveryAfterStop)
{
    EXPECT_EQ(H264EncoderVT::initWithVideoSettings(settings(0, 0), true, context,
                                                   [](const auto&, auto) { return nullptr; }),
              nullptr);
    record->prepares = false;
    EXPECT_EQ(make(settings(0, 0)), nullptr);
    EXPECT_TRUE(record->invalidated);

    // A fresh record replaces the one that refused to prepare; make picks it up because its
    // factory reads the fixture's member.
    record = std::make_shared<SessionRecord>();
    record->hardware = std::nullopt; // unknown: taken as software
    auto encoder = make(settings(0, 0));
    ASSERT_TRUE(encoder);
    EXPECT_FALSE(encoder->isHWAccelerated());
    encoder->stopOperation();
    encoder->encodeFrameWithPixelBuffer(*picture, 1, false);
    // A frame that the session finishes after the stop must be dropped as well, not just new
    // submissions.
    emit({{0, 0, 0, 2, 0x65, 0x88}, {0x67}, {0x68}, kDelay, true}, 1, false);
    EXPECT_TRUE(record->submissions.empty());
    EXPECT_TRUE(context->queues->frames.empty());
}

TEST(H264EncoderVTSystem, WithoutHardwareTheProbeSaysNoAndTheSessionUsesX264)
{
    // The logger has to be prepared first, since the test reads the log file back at the end.
    KRVNLogger::instance().prepare();
    auto context = std::make_shared<FakeH264EncoderContext>();
    VideoSettings settings;
    settings.width = 1920;
    settings.height = 1080;
    settings.dataRateVT.maxBytesPerSecond = 1'500'000;
    settings.dataRateX264 = {.intraRefresh = true, .useCRF = false, .vbvBufferSize = 300, .bitrateFactor = 1};

    EXPECT_FALSE(H264EncoderVT::isHWAcceleratedEncoderAvailable());
    // The encoder choice: hardware first, the software encoder when that yields nothing.
    auto encoder = H264Encoder::createEncoderWithVideoToolbox(true, true, settings, context);
    EXPECT_EQ(encoder, nullptr);
    // The null test comes first and guards the call behind it. A software encoder from the first
    // attempt would be replaced here too.
    if (!encoder || !encoder->isHWAccelerated()) {
        encoder = H264Encoder::createEncoderWithVideoToolbox(false, false, settings, context);
    }
    ASSERT_TRUE(encoder);
    EXPECT_TRUE(encoder->isX264Encoder());

    // Log lines must be flushed before the file is read, or the searches below could miss them.
    KRVNLogger::instance().flush();
    const std::string log = tavtest::readFile(*KRVNLogger::instance().currentLogPath());
    EXPECT_NE(log.find("isHWAcceleratedEncoderAvailable = 0"), std::string::npos);
    EXPECT_NE(log.find("H264EncoderVT ERROR: Unable to create a compression session"), std::string::npos);
    EXPECT_NE(log.find("Supported VT encoders: ("), std::string::npos);
}

// The encoder over libavcodec's software session, end to end: what it sends to the
// frame queues must be a stream FFmpeg decodes, with key frames where asked for.
TEST(H264EncoderVTSystem, SoftwareSessionMakesADecodableStream)
{
    auto context = std::make_shared<FakeH264EncoderContext>();
    VideoSettings settings;
    settings.width = 320;
    settings.height = 240;
    settings.dataRateVT = {400'000, 150'000, 0};
    // Unlike in the case above, the second argument is false, and a software session is then
    // accepted instead of yielding null.
    auto encoder = H264Encoder::createEncoderWithVideoToolbox(true, false, settings, context);
    ASSERT_TRUE(encoder);
    EXPECT_FALSE(encoder->isX264Encoder());
    EXPECT_FALSE(encoder->isHWAccelerated());

    SyntheticNV12Source source(320, 240);
    for (uint32_t i = 0; i < 60; ++i) {
        if (i == 45) {
            encoder->setDataRateSettings({600'000, 150'000, 0}); // the encoder restarts with a key frame
        }
        encoder->encodeFrameWithPixelBuffer(source.frame(i), i * kFrameNanos, i == 30);
    }
    const auto& frames = context->queues->frames;
    // Counted right after the loop with no flush in between, so the session may not hold any frame
    // back.
    ASSERT_EQ(frames.size(), 60u);
    tavtest::TempDir dir;
    const auto file = dir / "stream.h264";
    uint64_t bytes = 0;
    {
        std::ofstream out(file, std::ios::binary);
        for (size_t i = 0; i < frames.size(); ++i) {
            // Start time and acceleration are 0 in this context, so the session time equals the
            // capture time.
            EXPECT_EQ(frames[i].pts, i * kFrameNanos);
            EXPECT_EQ(frames[i].isNewHLSSegment, i == 30);
            bytes += frames[i].bytes.size();
            out.write(reinterpret_cast<const char*>(frames[i].bytes.data()),
                      static_cast<std::streamsize>(frames[i].bytes.size()));
        }
    }
    // The floor of 150,000 bytes per second holds over the two seconds.
    EXPECT_GE(bytes, 300'000u);

    // FFmpeg's decoder reads every picture, IDR pictures exactly where asked for. (Its
    // strict header parser, trace_headers, refuses the delimiter TVs get from this
    // encoder, "00 00 01 69 FF 80", so the parameter sets are found here directly.)
    H264StreamInspection stream(file);
    EXPECT_NE(stream.streamInfo.find("codec_name=h264"), std::string::npos) << stream.streamInfo;
    EXPECT_EQ(stream.pictureTypes.size(), 60u);
    // B pictures would need reordering and delay the output, so the stream may hold none.
    EXPECT_EQ(stream.pictureTypes.find('B'), std::string::npos);
    // One character per picture, '1' for a key frame: the first picture, the forced one at 30 and
    // the restart at 45.
    std::string expectedKeys(60, '0');
    for (size_t i : {0, 30, 45}) {
        expectedKeys[i] = '1';
        EXPECT_EQ(stream.pictureTypes[i], 'I') << i;
    }
    EXPECT_EQ(stream.keyFrames, expectedKeys);
    for (size_t i = 0; i < frames.size(); ++i) {
        const Bytes& unit = frames[i].bytes;
        const Bytes spsStart = {0, 0, 0, 1, 0x67};
        const bool hasSPS = std::search(unit.begin(), unit.end(), spsStart.begin(), spsStart.end()) != unit.end();
        // Parameter sets must appear in the key frames and nowhere else, so a decoder can join the
        // stream at each of them.
        EXPECT_EQ(hasSPS, expectedKeys[i] == '1') << i;
        EXPECT_EQ(Bytes(unit.begin(), unit.begin() + 6), (Bytes{0, 0, 1, 0x69, 0xFF, 0x80})) << i;
    }
}

// The hardware road on every screen shape. The capture takes a display at its own shape for
// the hardware encoder (the raw frame size), and a picture the frame analysis cropped to
// 16:9 has the size the crop left; the encoder scales each into the 1920 × 1080 stream, its
// aspect ratio kept, centred on black, as FFmpeg's decoder shows. libx264 of libavcodec
// stands in for the hardware encoder, which no machine here has; none of the pictures is
// refused.
TEST(H264EncoderVTSystem, PicturesOfEveryScreenShapeAreLetterboxedIntoTheStream)
{
    // Must exist before the encoders are created and stay until the loop ends: the same request
    // for hardware yields null without it.
    HardwareEncoderStandIn standIn;
    tavtest::LogReader log;
    const auto hardwareFrame = [](uint32_t width, uint32_t height) {
        const FrameSize raw = CaptureEngine::rawFrameResolutionForScreenSize(
            FrameSize{static_cast<double>(width), static_cast<double>(height)}, false, 1080, false);
        // Clearing the lowest bit rounds down to even sizes, because NV12 has one chroma sample
        // pair for every 2 x 2 pixels.
        return std::make_pair(static_cast<uint32_t>(raw.width) & ~1u, static_cast<uint32_t>(raw.height) & ~1u);
    };
    struct Case {
        const char* name;
        std::pair<uint32_t, uint32_t> picture;
    };
    // The last picture shows where its numbers come from: 1680 x 1050 at a height of 1080 is 1728
    // wide, and 1728 * 9 / 16 = 972. It already has the stream's shape, unlike the 16:10 screen it
    // was cut from.
    for (const Case& c : std::vector<Case>{{"1680 x 1050", hardwareFrame(1680, 1050)},
                                           {"1366 x 768", hardwareFrame(1366, 768)},
                                           {"1280 x 1024", hardwareFrame(1280, 1024)},
                                           {"2560 x 1080", hardwareFrame(2560, 1080)},
                                           {"1680 x 1050 cropped to 16:9", {1728, 972}}}) {
        SCOPED_TRACE(c.name);
        const auto [width, height] = c.picture;
        auto context = std::make_shared<FakeH264EncoderContext>();
        VideoSettings settings;
        settings.width = 1920;
        settings.height = 1080;
        settings.dataRateVT = {1'500'000, 0, 0};
        auto encoder = H264Encoder::createEncoderWithVideoToolbox(true, true, settings, context);
        ASSERT_TRUE(encoder);
        ASSERT_TRUE(encoder->isHWAccelerated());

        // Video-range grey 180 everywhere: the content.
        auto picture = PixelBuffer::create(PixelBuffer::Format::NV12, width, height);
        for (uint32_t y = 0; y < height; ++y) {
            // Rows are bytesPerRow apart, which may be more than the width, so each row is filled
            // on its own.
            std::fill_n(picture->baseAddressOfPlane(0) + y * picture->bytesPerRowOfPlane(0), width, uint8_t{180});
        }
        // The chroma plane has half the rows, but as many bytes per row as the picture is wide,
        // since Cb and Cr alternate. 128 in both means no colour.
        for (uint32_t y = 0; y < height / 2; ++y) {
            std::fill_n(picture->baseAddressOfPlane(1) + y * picture->bytesPerRowOfPlane(1), width, uint8_t{128});
        }
        for (uint32_t i = 0; i < 6; ++i) {
            encoder->encodeFrameWithPixelBuffer(*picture, i * kFrameNanos, false);
        }
        // The failure counters belong to the concrete class, so the base reference does not reach
        // them.
        const auto& vt = static_cast<const H264EncoderVT&>(*encoder);
        EXPECT_EQ(vt.nFailedFramesInRow(), 0u);
        EXPECT_TRUE(vt.hasEncodingSession());
        EXPECT_FALSE(vt.hasFailed());

        const auto& frames = context->queues->frames;
        ASSERT_EQ(frames.size(), 6u);
        tavtest::TempDir dir;
        const auto file = dir / "stream.h264";
        {
            // The block closes the file, so the decoder finds all six frames in it.
            std::ofstream out(file, std::ios::binary);
            for (const auto& frame : frames) {
                out.write(reinterpret_cast<const char*>(frame.bytes.data()),
                          static_cast<std::streamsize>(frame.bytes.size()));
            }
        }
        const auto decoded = enginetest::decodeGreyFrames(file.string(), 6, "h264");
        EXPECT_EQ(decoded.errors, "");
        ASSERT_EQ(decoded.count(1920, 1080), 6) << "not six 1920 x 1080 pictures";
        // The last picture is the one measured; the count above has already shown that all six
        // have the stream's size.
        const std::string grey = decoded.last(1920, 1080);
        platform::PixelRect expected = platform::PixelTransfer::fittedRect(width, height, 1920, 1080, true);
        // The expected rectangle is rounded down to even values, in line with the chroma grid: an
        // offset of 285, for example, becomes 284.
        expected = {expected.x & ~1u, expected.y & ~1u, expected.width & ~1u, expected.height & ~1u};
        enginetest::expectLetterbox(enginetest::inspectLetterbox(grey, 1920, 1080), expected);
    }
    // Looked at after the loop, so that one check covers the log lines of all the shapes.
    EXPECT_EQ(log.count("cannot"), 0u) << log.sinceStart();
    EXPECT_EQ(log.count("times in a row"), 0u);
}

} // namespace
