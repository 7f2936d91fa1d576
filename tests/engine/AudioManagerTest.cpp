#include "engine/AudioManager.h"

#include "engine/MPEG2TSDataProvider.h"
#include "engine/MPEG2TSEncoder.h"
#include "engine/MirroringPipeline.h"
#include "engine/PCMDataBuffer.h"
#include "engine/PlaybackTimeSource.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/EngineTestTimes.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include "platform/Clock.h"
#include "platform/VirtualClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace enginetest;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kFrame = AudioManager::kAACFrameDurationNanos;
using tavtest::kMs;

AudioSampleBuffer sample(uint32_t formatID, std::vector<uint8_t> bytes, uint64_t time)
{
    AudioSampleBuffer buffer;
    buffer.presentationTimeNanos = time;
    buffer.formatDescription.formatID = formatID;
    buffer.blockBuffer = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    return buffer;
}

// Waits (bounded) until the condition holds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 2000ms)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class AudioManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pipeline.provider = std::make_shared<MPEG2TSDataProvider>(true);
    }
    std::shared_ptr<MPEG2TSEncoder> packer() { return pipeline.provider->mpeg2tsEncoder(); }
    std::vector<DataChunk> queuedAudio()
    {
        std::vector<DataChunk> chunks;
        while (auto chunk = packer()->frameManager().popAudioDataChunk()) {
            chunks.push_back(std::move(*chunk));
        }
        return chunks;
    }

    FakePipeline pipeline;
};

} // namespace

TEST_F(AudioManagerTest, CapturedAACGetsAnADTSHeaderAndGoesToThePacker)
{
    pipeline.processor->start = 5'000;
    AudioManager manager(false, pipeline);
    EXPECT_EQ(manager.mode(), AudioManager::AMMODE_CAPTURED_AAC);
    EXPECT_EQ(manager.mpeg2tsEncoder(), packer());
    manager.deliverAudioSample(sample(AudioFormatDescription::kFormatMPEG4AAC, patternBytes(400, 9), 6'000));

    auto chunks = queuedAudio();
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].size(), 407u);
    EXPECT_EQ(std::vector<uint8_t>(chunks[0].data.begin(), chunks[0].data.begin() + 7),
              (std::vector<uint8_t>{0xFF, 0xF9, 0x50, 0x80, 0x32, 0xFF, 0xFC}));
    EXPECT_EQ(std::vector<uint8_t>(chunks[0].data.begin() + 7, chunks[0].data.end()), patternBytes(400, 9));
    EXPECT_EQ(chunks[0].captureTime, 6'000u);
    EXPECT_EQ(chunks[0].pts, 1'000u);

    // With a muxer in the session the muxer takes the frame, with its format.
    auto muxer = std::make_shared<RecordingMuxer>();
    pipeline.muxer = muxer;
    auto aac = sample(AudioFormatDescription::kFormatMPEG4AAC_ELD_SBR, patternBytes(10, 1), 7'000);
    aac.formatDescription.sampleRate = 48000; // the header still says 44,100 Hz
    manager.deliverAudioSample(aac);
    EXPECT_TRUE(queuedAudio().empty());
    const auto taken = muxer->taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].data[2], 0x50);
    EXPECT_EQ(taken[0].format, aac.formatDescription);
}

TEST_F(AudioManagerTest, FramesOutsideTheSessionOrInsideASkipWindowAreDropped)
{
    auto muxer = std::make_shared<RecordingMuxer>();
    pipeline.muxer = muxer;
    AudioManager manager(false, pipeline);
    const std::vector<uint8_t> payload(20, 0x11);
    const auto deliver = [&](uint64_t time) {
        manager.deliverAudioAACData(payload.data(), payload.size(), time, true, AudioManager::silentFormatDescription());
    };
    struct Case {
        uint64_t start;
        uint64_t acceleration;
        uint64_t captureTime;
        std::optional<uint64_t> pts; // none: dropped
        uint64_t accelerating = 0;   // the start of an acceleration still in progress
    };
    manager.skipAudioFromTime(1'000, 2'000);
    const std::vector<Case> cases = {
        {0, 0, 3'000, std::nullopt},    // no start yet
        {500, 100, 599, std::nullopt},  // 1 ns before the accelerated start
        {500, 100, 600, 0},             // exactly at it
        {500, 0, 1'000, std::nullopt},  // skip window, both ends included
        {500, 0, 2'000, std::nullopt},
        {500, 0, 2'001, 1'501},
        // Past the skip window while its acceleration has not ended yet (no picture has moved
        // the time base on): on the old time base it would present ahead of the clock, so it
        // waits (see below).
        {500, 0, 2'001, std::nullopt, 1'000},
        {500, 0, 999, 499, 1'000}, // before the acceleration: as ever
    };
    for (const auto& c : cases) {
        pipeline.processor->start = c.start;
        pipeline.processor->acceleration = c.acceleration;
        pipeline.processor->accelerating = c.accelerating;
        const size_t before = muxer->taken().size();
        deliver(c.captureTime);
        const auto taken = muxer->taken();
        if (c.pts) {
            ASSERT_EQ(taken.size(), before + 1) << c.captureTime;
            EXPECT_EQ(taken.back().pts, *c.pts);
            EXPECT_EQ(taken.back().data.size(), 27u);
        } else {
            EXPECT_EQ(taken.size(), before) << c.captureTime;
        }
    }
    // Without any receiver, or after stop, nothing goes anywhere.
    pipeline.processor->accelerating = 0;
    pipeline.muxer.reset();
    pipeline.provider->stopOperation();
    deliver(3'000);
    EXPECT_EQ(muxer->taken().size(), 3u);
    pipeline.muxer = muxer;
    manager.stopOperation();
    deliver(3'000);
    EXPECT_EQ(muxer->taken().size(), 3u);
}

// Sound captured after an acceleration's window waits while the acceleration lasts (the
// encoding has not reached the first picture past the window yet). Once that picture has
// moved the time base on, the next frame takes it along: what was captured from that picture
// on goes first, on the new base, in the order captured; what came before it went with the
// dropped time. At most kMaxHeldFrames wait, the newest.
TEST_F(AudioManagerTest, SoundPastTheWindowWaitsForTheAccelerationToEndAndGoesOnTheNewTimeBase)
{
    LogReader log;
    auto muxer = std::make_shared<RecordingMuxer>();
    pipeline.muxer = muxer;
    AudioManager manager(false, pipeline);
    const std::vector<uint8_t> payload(20, 0x11);
    const auto deliver = [&](uint64_t time) {
        manager.deliverAudioAACData(payload.data(), payload.size(), time, true,
                                    AudioManager::silentFormatDescription());
    };
    const auto taken = [&] {
        std::vector<std::pair<uint64_t, uint64_t>> captureAndPTS;
        for (const auto& chunk : muxer->taken()) captureAndPTS.emplace_back(chunk.captureTime, chunk.pts);
        return captureAndPTS;
    };
    using Taken = std::vector<std::pair<uint64_t, uint64_t>>;
    pipeline.processor->start = 500;
    manager.skipAudioFromTime(1'000, 2'000);
    pipeline.processor->accelerating = 1'000;
    deliver(900); // before the acceleration
    for (const uint64_t time : {1'500, 2'050, 2'100, 2'200}) deliver(time);
    EXPECT_EQ(taken(), (Taken{{900, 400}}));

    // The first picture past the window, captured at 2,100, moved the base on by 1,100.
    pipeline.processor->acceleration = 1'100;
    pipeline.processor->lastEnd = 2'100;
    pipeline.processor->accelerating = 0;
    deliver(2'300);
    EXPECT_EQ(taken(), (Taken{{900, 400}, {2'100, 500}, {2'200, 600}, {2'300, 700}}));

    // An acceleration that does not end keeps the newest sound only.
    pipeline.processor->accelerating = 3'000;
    const size_t more = AudioManager::kMaxHeldFrames + 5;
    for (uint64_t i = 0; i < more; ++i) deliver(3'000 + i);
    EXPECT_EQ(taken().size(), 4u);
    const std::string warning =
        "WARNING: the acceleration has not ended after 216 frames of sound, dropping the oldest";
    EXPECT_NE(log.sinceStart().find(warning), std::string::npos);
    pipeline.processor->acceleration = 1'200;
    pipeline.processor->lastEnd = 3'000;
    pipeline.processor->accelerating = 0;
    deliver(3'000 + more);
    const auto after = taken();
    ASSERT_EQ(after.size(), 4u + AudioManager::kMaxHeldFrames + 1);
    EXPECT_EQ(after[4], (std::pair<uint64_t, uint64_t>{3'005, 3'005 - 500 - 1'200}));
    EXPECT_EQ(after.back().first, 3'000 + more);
}

TEST_F(AudioManagerTest, UnusableSamplesAreDroppedWithTheirWarnings)
{
    pipeline.processor->start = 1;
    LogReader log;
    AudioManager manager(false, pipeline);
    manager.deliverAudioSample(sample(AudioFormatDescription::kFormatLinearPCM, patternBytes(64, 0), 10));
    AudioSampleBuffer invalid = sample(AudioFormatDescription::kFormatMPEG4AAC, patternBytes(64, 0), 10);
    invalid.dataReady = false;
    manager.deliverAudioSample(invalid);
    EXPECT_EQ(log.sinceStart(), "") << "linear PCM and unready buffers are dropped silently";

    manager.deliverAudioSample(sample(fourCharCode("alac"), patternBytes(64, 0), 10));
    AudioSampleBuffer noBlock = sample(AudioFormatDescription::kFormatMPEG4AAC, {}, 10);
    noBlock.blockBuffer.reset();
    manager.deliverAudioSample(noBlock);
    manager.deliverAudioSample(sample(AudioFormatDescription::kFormatMPEG4AAC, {}, 10));
    const std::string text = log.sinceStart();
    EXPECT_NE(text.find("WARNING: unsupported audio data format ID 1634492771. Dropping data."), std::string::npos) << text;
    EXPECT_NE(text.find("WARNING: failed to get an audio frame's block buffer. Dropping data."), std::string::npos);
    EXPECT_NE(text.find("WARNING: failed to get the audio data. Dropping data."), std::string::npos);
    EXPECT_TRUE(queuedAudio().empty());

    // A silent manager ignores captured sound.
    AudioManager silent(true, pipeline);
    silent.deliverAudioSample(sample(AudioFormatDescription::kFormatMPEG4AAC, patternBytes(64, 0), 10));
    EXPECT_TRUE(queuedAudio().empty());
}

TEST_F(AudioManagerTest, SilenceRunsDeliverEveryFrameThatCameDue)
{
    platform::VirtualClock clock;
    platform::Clock::setHost(&clock);
    const uint64_t t0 = 50'000'000'000ull;
    pipeline.processor->start = t0 - 7;
    auto muxer = std::make_shared<RecordingMuxer>();
    pipeline.muxer = muxer;
    AudioManager manager(true, pipeline);
    EXPECT_EQ(manager.mode(), AudioManager::AMMODE_SILENCE);

    // Ten frames have elapsed: they, the frame under way and the one after it go out (silence
    // is made one frame ahead, so that pictures never wait for it).
    clock.setNanos(t0 + 232'199'540);
    auto run = manager.runSilenceGenerator(t0);
    EXPECT_EQ(run.framesDelivered, 12u);
    EXPECT_EQ(run.nextCaptureTime, t0 + 12 * kFrame);
    EXPECT_EQ(run.nextRunDelayNanos, kFrame);
    const auto taken = muxer->taken();
    ASSERT_EQ(taken.size(), 12u);
    const auto& silent = AudioManager::silentAACFrame();
    for (size_t k = 0; k < taken.size(); ++k) {
        EXPECT_EQ(taken[k].captureTime, t0 + k * kFrame);
        EXPECT_EQ(taken[k].pts, 7 + k * kFrame);
        EXPECT_EQ(taken[k].data, std::vector<uint8_t>(silent.begin(), silent.end()));
        EXPECT_EQ(taken[k].format, AudioManager::silentFormatDescription());
    }
    // The silent frame's header is a complete ADTS header of its own 261 bytes.
    const auto header = AudioManager::adtsHeader(2, 261);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), silent.begin()));

    // Next run: the clock has reached the start of the last frame made; one more goes out.
    clock.setNanos(t0 + 11 * kFrame);
    run = manager.runSilenceGenerator(t0 + 12 * kFrame);
    EXPECT_EQ(run.framesDelivered, 1u);
    EXPECT_EQ(run.nextCaptureTime, t0 + 13 * kFrame);
    EXPECT_EQ(run.nextRunDelayNanos, kFrame);
    // A run that comes a little early makes nothing new and comes back when it is due.
    clock.setNanos(t0 + 12 * kFrame - 1);
    run = manager.runSilenceGenerator(t0 + 13 * kFrame);
    EXPECT_EQ(run.framesDelivered, 0u);
    EXPECT_EQ(run.nextCaptureTime, t0 + 13 * kFrame);
    EXPECT_EQ(run.nextRunDelayNanos, 1u);
    platform::Clock::setHost(nullptr);
}

TEST_F(AudioManagerTest, StartedSilenceFollowsTheClockUntilStopped)
{
    const uint64_t start = platform::Clock::host().nowNanos();
    pipeline.processor->start = start;
    LogReader log;
    AudioManager manager(true, pipeline);
    manager.startAudioAtTime(start);
    ASSERT_TRUE(eventually([&] { return packer()->frameManager().audioChunkCount() >= 8; }));
    manager.stopOperation();
    std::this_thread::sleep_for(60ms);
    const auto chunks = queuedAudio();
    const uint64_t stoppedAt = platform::Clock::host().nowNanos();
    ASSERT_GE(chunks.size(), 8u);
    EXPECT_LE(chunks.size(), (stoppedAt - start) / kFrame + 2);
    for (size_t k = 0; k < chunks.size(); ++k) {
        EXPECT_EQ(chunks[k].captureTime, start + k * kFrame);
    }
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(queuedAudio().empty()) << "frames after stop";
    EXPECT_NE(log.sinceStart().find(fmt::format("Start AudioManager in mode 4 at time {}", start)), std::string::npos);
}

// Captured sound that never arrives must not hold the picture back: silence fills the gap.
TEST_F(AudioManagerTest, SilenceFillsInWhenCapturedSoundStops)
{
    platform::VirtualClock clock;
    const uint64_t start = 70'000'000'000ull;
    clock.setNanos(start);
    platform::Clock::setHost(&clock);
    pipeline.processor->start = start;
    packer()->setStartPlaybackTime(start);
    for (uint64_t ms = 0; ms <= 500; ms += 33) {
        packer()->frameManager().pushVideoFrame(patternBytes(3000, 0), start + ms * kMs, ms * kMs, false);
    }
    AudioManager manager(false, pipeline);
    manager.startAudioAtTime(start);

    clock.setNanos(start + 400 * kMs);
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(packer()->frameManager().audioChunkCount(), 0u) << "no filling before the gap is long enough";
    packer()->generatePackets();
    EXPECT_EQ(packer()->frameManager().videoFrameCount(), 15u) << "video waits for audio";

    clock.setNanos(start + 600 * kMs);
    const uint64_t due = 600 * kMs / kFrame; // 25 frames since the start
    ASSERT_TRUE(eventually([&] { return packer()->frameManager().audioChunkCount() == due; }));
    packer()->generatePackets();
    // Every frame not newer than the silence filled in has gone out.
    EXPECT_EQ(packer()->frameManager().videoFrameCount(), 0u);

    // Sound that resumes inside the filled silence is dropped; after it, it flows again.
    manager.deliverAudioSample(sample(AudioFormatDescription::kFormatMPEG4AAC, patternBytes(100, 0), start + 300 * kMs));
    manager.deliverAudioSample(sample(AudioFormatDescription::kFormatMPEG4AAC, patternBytes(100, 0), start + due * kFrame));
    clock.setNanos(start + 900 * kMs);
    std::this_thread::sleep_for(80ms);
    manager.stopOperation();
    const auto chunks = queuedAudio();
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().captureTime, start + due * kFrame);
    EXPECT_EQ(chunks.back().size(), 107u);
    platform::Clock::setHost(nullptr);
}

// The session's sample processor owns the audio manager; when the session ends while the
// silence generator delivers a frame, the generator's own copy of the processor is the last
// one, and the manager is destroyed on its own queue's thread as that task ends.
TEST(AudioManagerLifetime, ASessionEndingUnderTheSilenceGeneratorLetsItFinishItsRun)
{
    struct Session final : PlaybackTimeSource {
        uint64_t startPlaybackTime() const override { return 1; }
        uint64_t playbackAccelerationAccumulatedTime() const override { return 0; }
        std::shared_ptr<AudioManager> manager;
    };
    // Hands out the session once, then forgets it: the caller's copy is the last.
    struct EndingPipeline final : MirroringPipeline {
        std::shared_ptr<MPEG2TSDataProvider> tsDataProvider() const override { return nullptr; }
        std::shared_ptr<AudioDataChunkReceiver> ffmpegMuxer() const override { return muxer; }
        std::shared_ptr<PlaybackTimeSource> sampleProcessor() const override
        {
            std::lock_guard lock(mutex);
            return std::exchange(session, nullptr);
        }
        mutable std::mutex mutex;
        mutable std::shared_ptr<Session> session;
        std::shared_ptr<RecordingMuxer> muxer = std::make_shared<RecordingMuxer>();
    } pipeline;

    // Its own allocation, apart from the reference counts, so that a use after the manager is
    // gone touches freed memory.
    std::atomic<bool> destroyed{false};
    {
        auto session = std::make_shared<Session>();
        session->manager.reset(new AudioManager(true, pipeline), [&destroyed](AudioManager* manager) {
            delete manager;
            destroyed = true;
        });
        {
            std::lock_guard lock(pipeline.mutex);
            pipeline.session = session;
        }
        session->manager->startAudioAtTime(platform::Clock::host().nowNanos());
    }
    EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
    EXPECT_EQ(pipeline.muxer->taken().size(), 1u); // the frame under way, then nothing
}


// The linear-PCM modes: samples placed by their capture times into blocks, silence where
// none arrived, encoded to AAC and framed like every other frame.
TEST_F(AudioManagerTest, LinearPCMIsPlacedByTimeEncodedAndFramed)
{
    constexpr double kRate = 44'100.0;
    const auto frameTime = [](uint64_t frames) { return static_cast<uint64_t>(static_cast<double>(frames) * 1e9 / kRate); };
    // Stereo frames of a 1 kHz tone.
    const auto tone = [](size_t frames) {
        std::vector<int16_t> samples(frames * 2);
        for (size_t i = 0; i < frames; ++i) {
            samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * i / kRate));
        }
        return samples;
    };

    // Blocks: placement by time, silence before, what does not fit, what is late.
    const uint64_t first = 1'000'000'000;
    struct Placement {
        uint64_t captureTime;
        size_t frames;
        size_t held;
        size_t firstFrame; // where the first held frame landed
    };
    const std::vector<Placement> placements = {
        {first + frameTime(100), 50, 50, 100},
        {first - frameTime(10), 30, 30, 0},                 // ten frames late: dropped, the rest from frame 0
        {first + frameTime(409'590), 20, 10, 409'590},      // ten fit, ten begin the next block
        {first + frameTime(500'000), 20, 0, 0},              // beyond the block
    };
    for (const auto& c : placements) {
        PCMDataBuffer block(first, 2, kRate);
        ASSERT_EQ(block.capacityFrames(), 409'600u);
        const auto samples = tone(c.frames);
        EXPECT_EQ(block.place(c.captureTime, samples.data(), c.frames), c.held) << c.captureTime;
        if (c.held == 0) {
            EXPECT_EQ(block.lastSampleCaptureTime(), first);
            continue;
        }
        const size_t skipped = c.captureTime < first ? 10 : 0;
        EXPECT_EQ(block.framesFrom(c.firstFrame)[0], samples[2 * skipped]);
        EXPECT_EQ(block.framesFrom(c.firstFrame + 1)[1], samples[2 * skipped + 3]);
        if (c.firstFrame > 0) {
            EXPECT_EQ(block.framesFrom(c.firstFrame - 1)[0], 0) << "silence before";
        }
        EXPECT_EQ(block.lastSampleCaptureTime(), block.captureTimeOfFrame(c.firstFrame + c.held - skipped - 1));
    }
    EXPECT_EQ(PCMDataBuffer(first, 2, kRate).captureTimeOfFrame(409'600), first + 9'287'981'859u);

    // Captured PCM: a tone 2048 frames after the start, and one that wraps into the second block.
    platform::VirtualClock clock;
    platform::Clock::setHost(&clock);
    const uint64_t t0 = 80'000'000'000ull;
    pipeline.processor->start = t0 - 1'000'000'000; // the encoder's first frame lies before t0
    auto muxer = std::make_shared<RecordingMuxer>();
    pipeline.muxer = muxer;
    LogReader log;
    AudioManager manager(pipeline, AudioManager::AMMODE_CAPTURED_PCM);
    const uint64_t timeout = AudioManager::kPCMDeliveryTimeoutNanos;
    clock.setNanos(t0 + timeout);
    EXPECT_EQ(manager.runSilenceGenerator(0).framesDelivered, 0u);
    const auto pcmSample = [](const std::vector<int16_t>& samples, uint64_t time, size_t extraBytes) {
        std::vector<uint8_t> bytes(samples.size() * 2 + extraBytes);
        std::memcpy(bytes.data(), samples.data(), samples.size() * 2);
        auto buffer = sample(AudioFormatDescription::kFormatLinearPCM, std::move(bytes), time);
        buffer.formatDescription.sampleRate = kRate;
        buffer.formatDescription.channelsPerFrame = 2;
        buffer.formatDescription.bitsPerChannel = 16;
        return buffer;
    };
    manager.deliverAudioSample(pcmSample(tone(4096), t0 + frameTime(2048), 3));
    clock.setNanos(t0 + timeout + frameTime(1500));
    EXPECT_EQ(manager.runSilenceGenerator(0).framesDelivered, 1u) << "one packet is old enough";
    clock.setNanos(t0 + timeout + frameTime(8192));
    EXPECT_EQ(manager.runSilenceGenerator(0).framesDelivered, 7u);
    const size_t wrapAt = 409'000;
    manager.deliverAudioSample(pcmSample(tone(2048), t0 + frameTime(wrapAt), 0));
    for (uint64_t until = 500'000'000; until <= 9'600'000'000; until += 500'000'000) {
        clock.setNanos(t0 + timeout + until);
        manager.runSilenceGenerator(0);
    }
    platform::Clock::setHost(nullptr);
    const std::string text = log.sinceStart();
    EXPECT_EQ(log.count("WARNING: Cannot deliver 16387 bytes from the PCM buffer, delivering 16384"), 1u) << text;
    EXPECT_EQ(log.count("Insufficient space in the current pcmDataBuffer. Deliver this buffer and create a new one."), 1u);
    EXPECT_EQ(text.find("WARNING: the PCM sound"), std::string::npos) << text;

    // Every frame: an ADTS frame of AAC at 196,000 bit/s, on capture times without gaps.
    const auto chunks = muxer->taken();
    ASSERT_GT(chunks.size(), 400u);
    const std::vector<uint8_t> bitRate = {0x00, 0x02, 0xFD, 0xA0};
    EXPECT_NE(std::search(chunks[0].format.magicCookie.begin(), chunks[0].format.magicCookie.end(), bitRate.begin(),
                          bitRate.end()),
              chunks[0].format.magicCookie.end());
    std::string adts;
    for (size_t k = 0; k < chunks.size(); ++k) {
        ASSERT_GT(chunks[k].data.size(), 7u);
        ASSERT_EQ(chunks[k].data[0], 0xFF);
        ASSERT_EQ(chunks[k].data[1], 0xF9);
        ASSERT_EQ((chunks[k].data[3] & 0x03) << 11 | chunks[k].data[4] << 3 | chunks[k].data[5] >> 5, chunks[k].data.size());
        if (k > 0) {
            // The packets' times are whole nanoseconds of their first frames: 1024 frames
            // apart is 23,219,954.6 ns.
            ASSERT_NEAR(static_cast<double>(chunks[k].captureTime - chunks[k - 1].captureTime), kFrame + 0.5, 0.5) << k;
        }
        adts.append(chunks[k].data.begin(), chunks[k].data.end());
    }

    // Decoded: silence, the tone where it was captured, silence, and the second tone whole
    // across the blocks' boundary.
    tavtest::TempDir dir;
    std::ofstream(dir / "sound.aac", std::ios::binary) << adts;
    const auto decoded = runChild({"/usr/bin/ffmpeg", "-v", "error", "-f", "aac", "-i", (dir / "sound.aac").string(),
                                   "-f", "s16le", "-ac", "1", "-"});
    ASSERT_EQ(decoded.status, 0);
    std::vector<int16_t> mono(decoded.output.size() / 2);
    std::memcpy(mono.data(), decoded.output.data(), mono.size() * 2);
    const auto loud = [&](size_t from, size_t to) {
        int peak = 0;
        for (size_t i = from; i < std::min(to, mono.size()); ++i) peak = std::max(peak, std::abs(int{mono[i]}));
        return peak;
    };
    // The decoder puts out the encoder's priming first: 1024 frames.
    constexpr size_t kDelay = 1024;
    size_t onset = 0;
    while (onset < mono.size() && std::abs(int{mono[onset]}) < 200) ++onset;
    EXPECT_GE(onset, kDelay + 2048 - 300) << "the stretch before the first captured sample is silent";
    EXPECT_LE(onset, kDelay + 2048 + 50);
    EXPECT_GT(loud(kDelay + 2048 + 100, kDelay + 6144 - 100), 6000);
    EXPECT_LT(loud(kDelay + 6144 + 2048, kDelay + wrapAt - 2048), 200);
    for (size_t from = kDelay + wrapAt + 100; from + 200 <= kDelay + wrapAt + 2048 - 100; from += 200) {
        EXPECT_GT(loud(from, from + 200), 6000) << "decoded frame " << from;
    }
}

TEST_F(AudioManagerTest, DirectPCMAndItsGeneratedSilence)
{
    EXPECT_THROW(AudioManager(pipeline, 5), std::invalid_argument);
    LogReader log;
    {
        AudioManager silent(pipeline, AudioManager::AMMODE_SILENCE);
        silent.startPCMDirectSilentAudioGeneration();
        silent.stopPCMDirectSilentAudioGeneration();
    }
    EXPECT_EQ(log.count("WARNING: startPCMDirectSilentAudioGeneration requires the mode AMMODE_PCM_DIRECT, but is used in mode 4,"), 1u);
    EXPECT_EQ(log.count("WARNING: stopPCMDirectSilentAudioGeneration requires the mode AMMODE_PCM_DIRECT, but is used in mode 4,"), 1u);

    platform::VirtualClock clock;
    platform::Clock::setHost(&clock);
    const uint64_t t1 = 90'000'000'000ull;
    clock.setNanos(t1);
    pipeline.processor->start = t1 - 1'000'000'000;
    auto muxer = std::make_shared<RecordingMuxer>();
    pipeline.muxer = muxer;
    AudioManager direct(pipeline, AudioManager::AMMODE_PCM_DIRECT);
    const std::vector<int16_t> pcm(3 * 1024 * 2, 1000);
    // Whole packets go out as they are placed, nothing waits for the clock.
    direct.deliverPCMData(pcm.data(), 3 * 1024, t1);
    const size_t placedOut = muxer->taken().size();
    EXPECT_GE(placedOut, 1u);
    EXPECT_LE(placedOut, 3u);
    EXPECT_EQ(direct.runSilenceGenerator(0).stopped, true) << "no silence asked for";

    // Generated silence carries the sound on up to the clock, until stopped.
    direct.startPCMDirectSilentAudioGeneration();
    clock.setNanos(t1 + 1'000'000'000);
    EXPECT_FALSE(direct.runSilenceGenerator(0).stopped);
    const size_t withSilence = muxer->taken().size();
    EXPECT_GE(withSilence, 40u) << "43 packets in a second";
    EXPECT_LE(withSilence, 44u);
    direct.stopPCMDirectSilentAudioGeneration();
    clock.setNanos(t1 + 2'000'000'000);
    EXPECT_TRUE(direct.runSilenceGenerator(0).stopped);
    EXPECT_EQ(muxer->taken().size(), withSilence);
    platform::Clock::setHost(nullptr);
}

// Direct PCM without generated silence: sound that comes after a pause longer than the
// catch-up bound (after the start, or after the last sound) is placed at its own time, the
// blocks starting again there, and goes out; so does one chunk longer than the bound.
TEST_F(AudioManagerTest, DirectPCMAfterAPauseGoesOutAtItsOwnTime)
{
    constexpr double kRate = 44'100.0;
    const auto frameTime = [](uint64_t frames) { return static_cast<uint64_t>(static_cast<double>(frames) * 1e9 / kRate); };
    platform::VirtualClock clock;
    platform::Clock::setHost(&clock);
    const uint64_t t0 = 90'000'000'000ull;
    clock.setNanos(t0);
    pipeline.processor->start = t0 - 1'000'000'000;
    const uint64_t pause = AudioManager::kPCMMaxCatchUpNanos + 500'000'000;
    const size_t longChunk = static_cast<size_t>(1.5 * kRate) / 1024 * 1024;
    struct Case {
        const char* name;
        bool started;        // startAudioAtTime(t0) first
        size_t framesBefore; // sound at t0 first
        uint64_t resumed;    // when the sound comes
        size_t frames;
    };
    const std::vector<Case> cases = {
        {"after the start", true, 0, t0 + pause, 4096},
        {"after the last sound", false, 4096, t0 + frameTime(4096) + pause, 4096},
        {"one long chunk", false, 0, t0, longChunk},
    };
    LogReader log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto muxer = std::make_shared<RecordingMuxer>();
        pipeline.muxer = muxer;
        AudioManager direct(pipeline, AudioManager::AMMODE_PCM_DIRECT);
        if (c.started) {
            direct.startAudioAtTime(t0);
            if (!eventually([&] { return log.count("Start AudioManager in mode 2 at time " + std::to_string(t0)) == 1; })) {
                ADD_FAILURE() << "the manager did not start";
                continue;
            }
        }
        const std::vector<int16_t> before(c.framesBefore * 2, 1000);
        direct.deliverPCMData(before.data(), c.framesBefore, t0);
        const size_t earlier = muxer->taken().size();
        const std::vector<int16_t> sound(c.frames * 2, 1000);
        direct.deliverPCMData(sound.data(), c.frames, c.resumed);
        // The sound's packets, at their own times, but for the two the encoder holds back;
        // nothing stands for the pause.
        const auto chunks = muxer->taken();
        size_t atItsTime = 0;
        for (const auto& chunk : chunks) {
            // (A new encoder's priming frame is stamped one frame before its first sound.)
            EXPECT_TRUE(chunk.captureTime < t0 + frameTime(c.framesBefore) || chunk.captureTime + kFrame >= c.resumed)
                << chunk.captureTime - t0;
            atItsTime += chunk.captureTime >= c.resumed && chunk.captureTime < c.resumed + frameTime(c.frames);
        }
        EXPECT_GE(chunks.size() - earlier, c.frames / 1024 - 1);
        EXPECT_GE(atItsTime, c.frames / 1024 - 2);
    }
    platform::Clock::setHost(nullptr);
    EXPECT_EQ(log.sinceStart().find("WARNING: the PCM sound"), std::string::npos) << log.sinceStart();
}
