/*
 * Exercises the path from queued frames to transport stream bytes: frames enter the encoder's
 * frame manager, become 188-byte packets in its output buffers, and leave the provider as pulls,
 * timed segments or copies into a caller's buffer. What a call does not hand out of a buffer stays
 * in the provider as a leftover that later calls drain first. The tests run on the host clock with
 * real threads, because blocking is part of what they check. Nothing is written before the stream
 * has a start time, and a stop drops the encoder and releases blocked callers.
 */
#include "engine/MPEG2TSDataProvider.h"

#include "engine/CurrentDeviceAliasSource.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/EngineTestTimes.h"

#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <vector>

using namespace enginetest;
using namespace std::chrono_literals;

namespace {

using tavtest::kMs;

// Capture times and the start time must come from this same clock, since offsets into the stream
// are differences between them.
uint64_t now()
{
    return platform::Clock::host().nowNanos();
}

// The provider receives this as a plain pointer, so an instance has to be declared before the
// provider that uses it.
class FixedAlias final : public CurrentDeviceAliasSource {
public:
    explicit FixedAlias(std::string alias) : alias_(std::move(alias)) {}
    std::string currentDeviceAlias() const override { return alias_; }

private:
    std::string alias_;
};

// A provider whose stream has started now.
std::unique_ptr<MPEG2TSDataProvider> startedProvider(bool enableAudio, const CurrentDeviceAliasSource* alias = nullptr)
{
    auto provider = std::make_unique<MPEG2TSDataProvider>(enableAudio, alias);
    // Without a start time the packer leaves frames queued, and a pull would wait until a stop.
    provider->mpeg2tsEncoder()->setStartPlaybackTime(now());
    return provider;
}

// The capture time is absolute; the offset into the stream is derived from it by an unsigned
// subtraction, so a capture time before the start would wrap to a huge offset. It can't be used
// after a stop, when the provider has no encoder left.
void pushVideo(MPEG2TSDataProvider& provider, size_t size, uint64_t captureTime, bool key = false, uint8_t seed = 0)
{
    const auto encoder = provider.mpeg2tsEncoder();
    encoder->frameManager().pushVideoFrame(patternBytes(size, seed), captureTime,
                                           captureTime - encoder->startPlaybackTime(), key);
}

template <class T>
T within(std::future<T>& future, std::chrono::milliseconds limit)
{
    // A timeout records a failure but doesn't end the wait: get() still blocks until the operation
    // returns. It also consumes the future, so use this once per future.
    EXPECT_EQ(future.wait_for(limit), std::future_status::ready) << "did not return in time";
    return future.get();
}

} // namespace

TEST(MPEG2TSDataProvider, PullsHandOutWholePacketsAndKeepTheRest)
{
    auto provider = startedProvider(false);
    pushVideo(*provider, 20'000, now());
    provider->mpeg2tsEncoder()->generatePackets();
    const uint64_t written = provider->bufferedBytes();
    // The packets outweigh the 20,000 bytes of picture because of the tables, the packet headers
    // and the PES header.
    ASSERT_GT(written, 20'000u);

    auto first = provider->tsDataOfMaxLength(1000);
    ASSERT_TRUE(first);
    // 1000 / 188 is 5 whole packets, 5 * 188 = 940 bytes; the 60 bytes of room left over stay
    // unused.
    EXPECT_EQ(first->size(), 940u); // five packets
    EXPECT_EQ(provider->bufferedBytes(), written - 940);
    EXPECT_EQ(provider->mpeg2tsEncoder()->totalBufferedBytes(), 0u) << "the whole buffer left the packer";

    // The next pulls come from the leftover, in order, without the packer.
    auto second = provider->tsDataOfMaxLength(1000);
    // Room for less than one packet gives a present but empty result, unlike the missing value of
    // a refused or stopped pull, and takes nothing from the leftover.
    auto tiny = provider->tsDataOfMaxLength(187);
    auto rest = provider->tsDataOfMaxLength(10'000'000);
    ASSERT_TRUE(second && tiny && rest);
    EXPECT_EQ(second->size(), 940u);
    EXPECT_TRUE(tiny->empty());
    // The two earlier pulls took 2 * 940 = 1880 bytes, so a request far beyond the leftover
    // returns just what remains.
    EXPECT_EQ(rest->size(), written - 1880);
    std::vector<uint8_t> all(first->begin(), first->end());
    all.insert(all.end(), second->begin(), second->end());
    all.insert(all.end(), rest->begin(), rest->end());
    const auto packets = parsePackets(all);
    // One intact frame from the three joined pulls shows that no packet was lost, repeated or
    // reordered at the cuts.
    ASSERT_EQ(reassemble(packets, 0x100).size(), 1u);
    EXPECT_EQ(reassemble(packets, 0x100)[0].data, patternBytes(20'000, 0));
    EXPECT_EQ(provider->bufferedBytes(), 0u);
}

TEST(MPEG2TSDataProvider, APullNeverSpansTwoOutputBuffers)
{
    auto provider = startedProvider(false);
    // 8 * 60,000 = 480,000 bytes of picture can't fit one output buffer of 2,000 packets, 376,000
    // bytes.
    for (int i = 0; i < 8; ++i) {
        pushVideo(*provider, 60'000, now() + static_cast<uint64_t>(i) * 33 * kMs);
    }
    provider->mpeg2tsEncoder()->generatePackets();
    ASSERT_GT(provider->bufferedBytes(), MPEG2TSEncoder::MAX_TS_OUTPUT_BUFFER_BYTES);
    const auto data = provider->tsDataOfMaxLength(10'000'000);
    ASSERT_TRUE(data);
    // The limit of 10,000,000 would cover both buffers, yet the pull stops at the end of the
    // first.
    EXPECT_EQ(data->size(), MPEG2TSEncoder::MAX_TS_OUTPUT_BUFFER_BYTES);
}

TEST(MPEG2TSDataProvider, NullPacketFillerIsWholeNullPackets)
{
    const auto null = MPEG2TSEncoder::nullPacket();
    // Sizes round down to whole packets: 18,800 / 188 = 100 exactly, 200 leaves 12 bytes unused,
    // and 187 is too small for one packet.
    for (const auto& [asked, packets] : std::vector<std::pair<uint64_t, size_t>>{{18'800, 100}, {200, 1}, {187, 0}}) {
        const auto data = MPEG2TSDataProvider::nullTSPacketsOfSize(asked);
        ASSERT_EQ(data.size(), packets * 188);
        for (size_t i = 0; i < packets; ++i) {
            EXPECT_TRUE(std::equal(null.begin(), null.end(), data.begin() + static_cast<std::ptrdiff_t>(i * 188)));
        }
    }
}

TEST(MPEG2TSDataProvider, APullDuringAnotherGetsNothingAtOnce)
{
    auto provider = startedProvider(false);
    auto waiting = std::async(std::launch::async, [&] { return provider->tsDataOfMaxLength(18'800); });
    // The second pull has to start while the first is still in progress, otherwise it would itself
    // become the waiting one and block this thread.
    while (!provider->isDelivering()) {
        std::this_thread::sleep_for(1ms);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(provider->tsDataOfMaxLength(18'800));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    // The waiting pull drives the packer itself once a frame arrives.
    pushVideo(*provider, 5000, now());
    const auto data = within(waiting, 2000ms);
    ASSERT_TRUE(data);
    // The 18,800 asked for is an upper limit; ten packets, 1880 bytes, are enough for a pull to
    // return. This frame alone fills more than 27 packets.
    EXPECT_GE(data->size(), 1880u);
}

// A still screen encodes to a packet or two per frame: such a frame leaves at once, made up
// to ten packets with null packets, instead of waiting for the frames after it.
TEST(MPEG2TSDataProvider, ASmallFrameLeavesAtOnceMadeUpWithNullPackets)
{
    auto provider = startedProvider(false);
    pushVideo(*provider, 300, now(), false, 1);
    auto pull = std::async(std::launch::async, [&] { return provider->tsDataOfMaxLength(18'800); });
    const auto data = within(pull, 2000ms);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), 1880u);
    const auto packets = parsePackets(*data);
    const auto frames = reassemble(packets, 0x100);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, patternBytes(300, 1)) << "the whole frame, in one pull";
    size_t nulls = 0;
    for (const auto& packet : packets) {
        nulls += packet.pid == MPEG2TSEncoder::kNullPid ? 1 : 0;
    }
    // Three tables and two video packets make five, so five null packets complete the ten. The
    // frame needs two because the first, with its clock field and PES header, has room for 188 - 4
    // - 8 - 14 = 162 bytes, leaving 138 for the second.
    EXPECT_GE(nulls, 5u);
    // The null packets come after the frame's packets, never inside a PES.
    EXPECT_EQ(packets.back().pid, MPEG2TSEncoder::kNullPid);

    // Nothing is padded while nothing new was written: the next pull waits for the next frame.
    auto next = std::async(std::launch::async, [&] { return provider->tsDataOfMaxLength(18'800); });
    // A timeout is the expected outcome here: it shows that the pull is blocked and not returning
    // filler alone.
    EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
    pushVideo(*provider, 300, now() + 33 * kMs, false, 2);
    const auto second = within(next, 2000ms);
    ASSERT_TRUE(second);
    EXPECT_EQ(reassemble(parsePackets(*second), 0x100).at(0).data, patternBytes(300, 2));
}

// With sound, a picture waits for audio at least as new; no null packets are sent meanwhile.
TEST(MPEG2TSDataProvider, APictureWaitingForSoundIsNotPaddedOut)
{
    auto provider = startedProvider(true);
    const auto encoder = provider->mpeg2tsEncoder();
    const uint64_t t = now();
    pushVideo(*provider, 300, t, false, 3);
    auto pull = std::async(std::launch::async, [&] { return provider->tsDataOfMaxLength(18'800); });
    ASSERT_TRUE(within(pull, 2000ms)) << "the stream opens with the first picture";
    // No sound has been queued at all, so nothing is as new as this picture at 33 ms and it must
    // stay in the packer.
    pushVideo(*provider, 300, t + 33 * kMs, false, 4);
    auto next = std::async(std::launch::async, [&] { return provider->tsDataOfMaxLength(18'800); });
    EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
    // Sound at 40 ms is newer than the picture at 33 ms, which releases the picture to the pull
    // that is already waiting.
    encoder->frameManager().pushAudioDataChunk(patternBytes(200, 5), t + 40 * kMs, 40 * kMs);
    const auto data = within(next, 2000ms);
    ASSERT_TRUE(data);
    const auto packets = parsePackets(*data);
    ASSERT_EQ(reassemble(packets, 0x100).size(), 1u);
    EXPECT_EQ(reassemble(packets, 0x100)[0].data, patternBytes(300, 4));
}

TEST(MPEG2TSDataProvider, ASonyTVGetsDataOneSecondAfterItsCapture)
{
    FixedAlias sony("SonyTV");
    FixedAlias other("FireTV");
    struct Case {
        const CurrentDeviceAliasSource* alias;
        uint64_t capturedAgo;
        std::chrono::milliseconds minimum;
        std::chrono::milliseconds maximum;
    };
    // The bounds leave room for a busy machine while still telling a held-back pull
    // (at least 650 ms) from one served at once.
    for (const auto& c : std::vector<Case>{{&sony, 300 * kMs, 650ms, 3000ms},
                                           {&sony, 1500 * kMs, 0ms, 500ms},
                                           {&other, 300 * kMs, 0ms, 500ms}}) {
        auto provider = std::make_unique<MPEG2TSDataProvider>(false, c.alias);
        const uint64_t captured = now() - c.capturedAgo;
        // The start is moved back to the capture time, which makes the frame's offset zero; a
        // start taken now would lie after the capture and wrap the offset.
        provider->mpeg2tsEncoder()->setStartPlaybackTime(captured);
        pushVideo(*provider, 5000, captured);
        const auto start = std::chrono::steady_clock::now();
        // For the Sony alias, a frame captured 300 ms ago has about 700 ms left until it is one
        // second old, while one captured 1500 ms ago is already past that and goes out at once.
        ASSERT_TRUE(provider->tsDataOfMaxLength(18'800));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, c.minimum) << c.alias->currentDeviceAlias() << " " << c.capturedAgo;
        EXPECT_LE(took, c.maximum) << c.alias->currentDeviceAlias() << " " << c.capturedAgo;
    }
}

// A stop never leaves a caller hanging, whatever the caller was waiting for.
TEST(MPEG2TSDataProvider, StopEndsEveryWaitPromptly)
{
    struct Case {
        const char* name;
        bool started;
        std::function<bool(MPEG2TSDataProvider&)> operation; // true when it returned data
    };
    // The cases cover the three ways to take data, blocked either by a missing start time or by a
    // missing frame. An empty segment counts as no data, the same as a missing one.
    const std::vector<Case> cases = {
        {"pull before the stream started", false, [](auto& p) { return p.tsDataOfMaxLength(18'800).has_value(); }},
        {"pull before the first frame", true, [](auto& p) { return p.tsDataOfMaxLength(18'800).has_value(); }},
        {"segment before the stream started", false,
         [](auto& p) {
             double duration = 0;
             const auto data = p.tsDataSegmentOfDuration(duration);
             return data && !data->empty();
         }},
        {"segment before the first frame", true,
         [](auto& p) {
             double duration = 0;
             const auto data = p.tsDataSegmentOfDuration(duration);
             return data && !data->empty();
         }},
        {"push copy before the first frame", true,
         [](auto& p) {
             std::vector<uint8_t> destination(18'800);
             uint64_t startPTS = 1;
             return p.deliverTSDataTo(destination.data(), 18'800, &startPTS) != 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = std::make_unique<MPEG2TSDataProvider>(true);
        if (c.started) {
            provider->mpeg2tsEncoder()->setStartPlaybackTime(now());
        }
        // It begins as the live encoder, so finding null at the end proves that the property
        // announced the stop to its subscribers.
        std::shared_ptr<MPEG2TSEncoder> announced = provider->mpeg2tsEncoder();
        auto subscription = provider->mpeg2tsEncoderProperty().subscribe([&](const auto& value) { announced = value; });
        auto waiting = std::async(std::launch::async, [&] { return c.operation(*provider); });
        // The operation must be blocked before the stop comes; if it had already returned, the
        // checks below would say nothing about the stop.
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "should wait for data";
        // The stop gets a thread of its own so that a stop that blocks is reported as a failure
        // after the bound.
        auto stopping = std::async(std::launch::async, [&] {
            provider->stopOperation();
            return true;
        });
        EXPECT_TRUE(within(stopping, 1000ms));
        EXPECT_FALSE(within(waiting, 1000ms));
        EXPECT_EQ(provider->mpeg2tsEncoder(), nullptr);
        EXPECT_EQ(announced, nullptr);
        // Stopped: every operation answers empty.
        double duration = 0;
        EXPECT_FALSE(provider->tsDataOfMaxLength(18'800));
        EXPECT_FALSE(provider->tsDataSegmentOfDuration(duration));
        uint8_t destination[188];
        EXPECT_EQ(provider->deliverTSDataTo(destination, sizeof destination, nullptr), 0u);
        EXPECT_EQ(provider->bufferedBytes(), 0u);
    }
}

TEST(MPEG2TSDataProvider, AfterStopOnlyTheLeftoverIsCounted)
{
    auto provider = startedProvider(false);
    pushVideo(*provider, 20'000, now());
    pushVideo(*provider, 20'000, now() + 33 * kMs); // stays queued in the packer
    ASSERT_TRUE(provider->tsDataOfMaxLength(940));
    // The provider's count is its leftover plus what the packer holds, so subtracting the packer's
    // part isolates the leftover. This must happen before the stop, after which there is no
    // encoder to ask.
    const uint64_t leftover = provider->bufferedBytes() - provider->mpeg2tsEncoder()->totalBufferedBytes();
    ASSERT_GT(leftover, 0u);
    provider->stopOperation();
    EXPECT_EQ(provider->bufferedBytes(), leftover);
    // The leftover is still counted after the stop but no longer handed out.
    EXPECT_FALSE(provider->tsDataOfMaxLength(940));
}

TEST(MPEG2TSDataProvider, SegmentsAndPushCopiesCarryTheirTiming)
{
    auto provider = startedProvider(false);
    const uint64_t first = now();
    constexpr uint64_t kFrame = 1'000'000'000ull / 30;
    // Eleven frames with key frames at 0 and 10: the second key frame closes the segment and is
    // not part of it, which leaves ten frames, 0 to 9.
    for (int i = 0; i <= 10; ++i) {
        pushVideo(*provider, 3000, first + static_cast<uint64_t>(i) * kFrame, i % 10 == 0, static_cast<uint8_t>(i));
    }
    double duration = -1;
    const auto segment = provider->tsDataSegmentOfDuration(duration);
    ASSERT_TRUE(segment);
    const auto packets = parsePackets(*segment);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].pid, 0x11);
    EXPECT_EQ(reassemble(packets, 0x100).size(), 10u);
    // From frame 0 to frame 9 there are 9 intervals of 1/30 s, and the last frame adds its own
    // 1/30 s, about 0.333 s in all.
    EXPECT_NEAR(duration, 9.0 / 30 + 1.0 / 30, 1e-6);

    // A push copy of 1,000 bytes writes five packets; the rest waits for the next copy.
    provider->mpeg2tsEncoder()->reset();
    std::vector<uint8_t> destination(1000);
    uint64_t startPTS = 0;
    ASSERT_EQ(provider->deliverTSDataTo(destination.data(), 1000, &startPTS), 940u);
    // The value reported is the frame's absolute capture time in nanoseconds on the host clock,
    // not 90 kHz ticks.
    EXPECT_EQ(startPTS, first + 10 * kFrame);
    EXPECT_EQ(destination[0], 0x47);
    // Only the leftover is left: a copy of exactly its size takes it without waiting.
    const uint64_t leftover = provider->bufferedBytes();
    ASSERT_GT(leftover, 0u);
    std::vector<uint8_t> next(leftover);
    // Cleared so that the second copy has to report the time itself: a leftover keeps the capture
    // time of the buffer it came from.
    startPTS = 0;
    const uint64_t copied = provider->deliverTSDataTo(next.data(), static_cast<uint32_t>(leftover), &startPTS);
    EXPECT_EQ(copied, leftover);
    EXPECT_EQ(startPTS, first + 10 * kFrame);
    // Only the first 940 bytes of the 1000 were written; including the other 60 would break the
    // packet alignment at the join.
    std::vector<uint8_t> all(destination.begin(), destination.begin() + 940);
    all.insert(all.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(copied));
    const auto pes = reassemble(parsePackets(all), 0x100);
    ASSERT_EQ(pes.size(), 1u);
    EXPECT_EQ(pes[0].data, patternBytes(3000, 10));
}

// Producers, a puller, readers and a stop racing one another (run under ThreadSanitizer too).
TEST(MPEG2TSDataProvider, ConcurrentUseAndStopStaySound)
{
    auto provider = startedProvider(true);
    std::atomic<bool> running{true};
    // The threads go on using the encoder after the stop has cleared the provider's own reference,
    // so this one keeps it alive until they are joined.
    const auto encoder = provider->mpeg2tsEncoder();
    std::thread video([&, encoder] {
        for (uint64_t i = 0; running; ++i) {
            encoder->frameManager().pushVideoFrame(patternBytes(4000 + i % 700, static_cast<uint8_t>(i)), now(), i, i % 30 == 0);
            encoder->generatePackets();
            std::this_thread::sleep_for(2ms);
        }
    });
    std::thread audio([&, encoder] {
        while (running) {
            encoder->frameManager().pushAudioDataChunk(patternBytes(300, 1), now(), 0);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread reader([&] {
        while (running) {
            (void)provider->bufferedBytes();
            (void)encoder->earliestPendingCaptureTime();
            std::this_thread::sleep_for(1ms);
        }
    });
    // Only the puller touches this vector until it is joined, so it needs no lock; the atomic
    // count beside it lets the main thread watch progress.
    std::vector<uint8_t> pulled;
    std::atomic<size_t> pulledBytes{0};
    std::thread puller([&] {
        while (running) {
            if (auto data = provider->tsDataOfMaxLength(18'800)) {
                pulled.insert(pulled.end(), data->begin(), data->end());
                pulledBytes += data->size();
            }
        }
    });
    // Race for a while; on a busy machine, until enough has gone through.
    std::this_thread::sleep_for(300ms);
    // Waits at most 100 * 50 ms = 5 s more, ending early once 200,000 bytes have come through.
    for (int i = 0; i < 100 && pulledBytes < 200'000; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    // The stop comes before the flag is cleared, so it meets threads that are still at work. It
    // also releases a puller blocked in a pull, which could otherwise not see the flag and be
    // joined.
    provider->stopOperation();
    running = false;
    for (auto* thread : {&video, &audio, &reader, &puller}) {
        thread->join();
    }
    ASSERT_GT(pulled.size(), 18'800u);
    const auto packets = parsePackets(pulled);
    EXPECT_GT(reassemble(packets, 0x100).size(), 10u);
    EXPECT_GT(reassemble(packets, 0x101).size(), 10u);
}

// A push copy and a live pull take buffers from one packer under locks of their own: the
// full buffer a push copy was promised can go to the pull just before the copy takes it, and
// the copy then holds the short one behind it. It copies what that buffer has, whole
// packets, and no more (run under AddressSanitizer too). The pull is staged in that gap.
TEST(MPEG2TSDataProvider, APushCopyCopiesOnlyWhatItsBufferHolds)
{
    constexpr uint32_t kCapacity = 100 * 188;
    // Extra room behind the stated capacity, so that a copy running too far lands in memory the
    // test owns and can inspect.
    constexpr size_t kGuard = 4096;
    auto provider = startedProvider(false);
    // A full output buffer, and a short one behind it.
    pushVideo(*provider, 377'000, now(), true);
    // At 184 bytes a packet the frame takes about 2,050 packets, and the tables add fewer than
    // fifty. That fills one buffer of 2,000 and leaves fewer than 100 for the second, as the two
    // assertions below require.
    provider->mpeg2tsEncoder()->generatePackets();
    const uint64_t buffered = provider->bufferedBytes();
    ASSERT_GT(buffered, MPEG2TSEncoder::MAX_TS_OUTPUT_BUFFER_BYTES);
    ASSERT_LT(buffered, MPEG2TSEncoder::MAX_TS_OUTPUT_BUFFER_BYTES + kCapacity);

    size_t pulled = 0;
    // Runs on the copying thread, inside deliverTSDataTo, so the provider must not hold a lock
    // there that a pull also needs.
    provider->setPushCopyApprovedHook([&] {
        // Asking for a full buffer's size takes all of it and leaves no leftover, so what remains
        // is exactly the short buffer.
        if (auto data = provider->tsDataOfMaxLength(MPEG2TSEncoder::MAX_TS_OUTPUT_BUFFER_BYTES)) pulled = data->size();
    });
    std::vector<uint8_t> destination(kCapacity + kGuard, 0xEE);
    const uint64_t written = provider->deliverTSDataTo(destination.data(), kCapacity, nullptr);
    EXPECT_EQ(pulled, MPEG2TSEncoder::MAX_TS_OUTPUT_BUFFER_BYTES) << "the pull took the full buffer";
    EXPECT_EQ(written, buffered - pulled) << "the copy holds the short buffer, whole";
    // The result has to be below the capacity, otherwise the capacity and not the buffer's length
    // could have limited the copy.
    ASSERT_LT(written, kCapacity);
    ASSERT_EQ(written % 188, 0u);
    for (uint64_t at = 0; at < written; at += 188) ASSERT_EQ(destination[at], 0x47) << "packet at " << at;
    // Bytes still holding the 0xEE fill were not written; the range covers both the unused part of
    // the capacity and the guard behind it.
    EXPECT_TRUE(std::all_of(destination.begin() + static_cast<std::ptrdiff_t>(written), destination.end(),
                            [](uint8_t b) { return b == 0xEE; }))
        << "nothing written past what the buffer held";
}
