#include "engine/MPEG2TSEncoder.h"
#include "engine/MPEG2TSDataProvider.h"
#include "KRVNDLNA/server/TSRandomAccessScanner.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/EngineTestTimes.h"

#include "platform/Clock.h"
#include "platform/VirtualClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace enginetest;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kStart = 10'000'000'000ull; // the session's start on the host clock
using tavtest::kMs;

class MPEG2TSEncoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock.setNanos(kStart);
        platform::Clock::setHost(&clock);
    }
    void TearDown() override { platform::Clock::setHost(nullptr); }

    static std::unique_ptr<MPEG2TSEncoder> started(bool enableAudio)
    {
        auto encoder = std::make_unique<MPEG2TSEncoder>(enableAudio);
        encoder->setStartPlaybackTime(kStart);
        return encoder;
    }
    // Everything written so far, buffer after buffer.
    static std::vector<uint8_t> drain(MPEG2TSEncoder& encoder, std::vector<uint64_t>* lengths = nullptr)
    {
        std::vector<uint8_t> all;
        while (auto buffer = encoder.deliverAvailableMPEG2TSData()) {
            EXPECT_EQ(buffer->data.size(), buffer->length);
            if (lengths) {
                lengths->push_back(buffer->length);
            }
            all.insert(all.end(), buffer->data.begin(), buffer->data.end());
        }
        return all;
    }
    static void pushVideo(MPEG2TSEncoder& encoder, size_t size, uint64_t offset, bool key = false, uint8_t seed = 0)
    {
        encoder.frameManager().pushVideoFrame(patternBytes(size, seed), kStart + offset, offset, key);
    }
    static void pushAudio(MPEG2TSEncoder& encoder, size_t size, uint64_t offset, uint8_t seed = 0)
    {
        encoder.frameManager().pushAudioDataChunk(patternBytes(size, seed), kStart + offset, offset);
    }

    platform::VirtualClock clock;
};

std::vector<uint8_t> section(const std::array<uint8_t, 188>& packet, size_t length)
{
    return {packet.begin() + 5, packet.begin() + 5 + static_cast<std::ptrdiff_t>(length)};
}

} // namespace

TEST_F(MPEG2TSEncoderTest, TablePacketsHoldTheSessionsSectionsAndCRCs)
{
    struct Case {
        const char* name;
        std::array<uint8_t, 188> packet;
        std::vector<uint8_t> head; // header bytes and the section up to its CRC
        std::vector<uint8_t> crc;
    };
    std::vector<uint8_t> sdt{0x47, 0x40, 0x11, 0x10, 0x00, 0x42, 0xF0, 0x28, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xFF,
                             0x01, 0xFF, 0x00, 0x01, 0xFC, 0x80, 0x17, 0x48, 0x15, 0x01, 0x09};
    for (char c : std::string("KorvaneTV")) sdt.push_back(static_cast<uint8_t>(c));
    sdt.push_back(0x09);
    for (char c : std::string("Service01")) sdt.push_back(static_cast<uint8_t>(c));
    const std::vector<Case> cases = {
        {"PAT", MPEG2TSEncoder::patPacket(),
         {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00},
         {0x2A, 0xB1, 0x04, 0xB2}},
        {"PMT with audio", MPEG2TSEncoder::pmtPacket(true),
         {0x47, 0x50, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00,
          0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00},
         {0x2F, 0x44, 0xB9, 0x9B}},
        {"PMT without audio", MPEG2TSEncoder::pmtPacket(false),
         {0x47, 0x50, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00,
          0x1B, 0xE1, 0x00, 0xF0, 0x00},
         {0x15, 0xBD, 0x4D, 0x56}},
        {"SDT", MPEG2TSEncoder::sdtPacket(), sdt, {0xB2, 0x8B, 0xCB, 0x99}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> expected = c.head;
        expected.insert(expected.end(), c.crc.begin(), c.crc.end());
        expected.resize(188, 0xFF);
        EXPECT_EQ(std::vector<uint8_t>(c.packet.begin(), c.packet.end()), expected);
    }
    // The SDT section is 43 bytes from table_id to the end of its CRC.
    EXPECT_EQ(section(MPEG2TSEncoder::sdtPacket(), 43).size(), sdt.size() - 5 + 4);

    const auto null = MPEG2TSEncoder::nullPacket();
    EXPECT_EQ(null[0], 0x47);
    EXPECT_EQ(null[1], 0x1F);
    EXPECT_EQ(null[2], 0xFF);
    EXPECT_EQ(null[3], 0x10);
    EXPECT_TRUE(std::all_of(null.begin() + 4, null.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(MPEG2TSEncoderTest, AStreamOpensWithTablesThenVideoWithPCRAndPTS)
{
    for (const bool withAudio : {true, false}) {
        SCOPED_TRACE(withAudio ? "with audio" : "without audio");
        auto encoder = std::make_unique<MPEG2TSEncoder>(withAudio);
        // T = 1,000,037,037 ns: 27 MHz count 27,000,999 (base 90,003, extension 99).
        encoder->setStartPlaybackTime(kStart - 1'000'037'037ull);
        const auto frame = patternBytes(1000, 7);
        encoder->frameManager().pushVideoFrame(frame, kStart, 500 * kMs, true);
        encoder->generatePackets();
        const auto bytes = drain(*encoder);
        const auto packets = parsePackets(bytes);
        ASSERT_GE(packets.size(), 5u);

        EXPECT_EQ(0, std::memcmp(packets[0].raw, MPEG2TSEncoder::sdtPacket().data(), 188));
        EXPECT_EQ(0, std::memcmp(packets[1].raw, MPEG2TSEncoder::patPacket().data(), 188));
        EXPECT_EQ(0, std::memcmp(packets[2].raw, MPEG2TSEncoder::pmtPacket(withAudio).data(), 188));
        EXPECT_EQ(packets[2].raw[7], withAudio ? 0x17 : 0x12);

        const auto& first = packets[3];
        EXPECT_EQ(first.pid, 0x100);
        EXPECT_TRUE(first.payloadUnitStart);
        EXPECT_EQ(first.continuityCounter, 0);
        EXPECT_EQ(first.adaptationLength, 7);
        EXPECT_EQ(first.adaptationFlags, 0x50);
        EXPECT_EQ(first.pcr27MHz, 27'000'999ull);
        EXPECT_EQ(first.raw[11], 99); // the extension's low byte
        EXPECT_EQ(first.payload[3], 0xE0);

        const auto pes = reassemble(packets, 0x100);
        ASSERT_EQ(pes.size(), 1u);
        EXPECT_EQ(pes[0].declaredLength, 1008);
        EXPECT_EQ(pes[0].pts90kHz, 45'000u + 31'500u); // 0.5 s plus the 350 ms lead
        EXPECT_EQ(pes[0].data, frame);
        // No PCR on the rest of the frame, and never anything but tables and video here.
        for (size_t i = 4; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].pid, 0x100);
            EXPECT_FALSE(packets[i].pcr27MHz);
        }
    }
}

TEST_F(MPEG2TSEncoderTest, ChunksOfEverySizeSurviveByteForByte)
{
    // Sizes around the packet edges, the unbounded PES length and a large frame.
    const std::vector<size_t> sizes = {1, 168, 169, 170, 171, 182, 183, 184, 185, 186, 352, 353, 354,
                                       1000, 65'527, 65'528, 200'000};
    auto encoder = started(false);
    for (size_t i = 0; i < sizes.size(); ++i) {
        pushVideo(*encoder, sizes[i], i * 33 * kMs, false, static_cast<uint8_t>(i));
    }
    encoder->generatePackets();
    const auto packets = parsePackets(drain(*encoder));
    const auto pes = reassemble(packets, 0x100);
    ASSERT_EQ(pes.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(pes[i].data, patternBytes(sizes[i], static_cast<uint8_t>(i)));
        EXPECT_EQ(pes[i].declaredLength, sizes[i] + 8 < 65'536 ? sizes[i] + 8 : 0);
        EXPECT_EQ(pes[i].pts90kHz, i * 33 * 90 + MPEG2TSEncoder::kPTSOffsetTicks);
    }
    EXPECT_EQ(pes[14].declaredLength, 65'535); // 65,527 bytes
    EXPECT_EQ(pes[15].declaredLength, 0);      // 65,528 bytes: unbounded
    for (const auto& packet : packets) {
        if (packet.adaptationLength && *packet.adaptationLength > 0 && !packet.pcr27MHz) {
            EXPECT_EQ(packet.adaptationFlags, 0x00);
        }
        EXPECT_TRUE(std::all_of(packet.stuffing.begin(), packet.stuffing.end(), [](uint8_t b) { return b == 0xFF; }));
    }
}

TEST_F(MPEG2TSEncoderTest, AChunkOneByteShortOfAPacketCarriesItsLastByteOver)
{
    auto encoder = started(false);
    pushVideo(*encoder, 1000, 0);
    pushVideo(*encoder, 169, 1 * kMs, false, 3); // 170 bytes free after the PES header, no PCR due
    encoder->generatePackets();
    const auto packets = parsePackets(drain(*encoder));
    ASSERT_GE(packets.size(), 2u);
    const auto& last = packets[packets.size() - 1];
    const auto& before = packets[packets.size() - 2];
    EXPECT_TRUE(before.payloadUnitStart);
    EXPECT_EQ(before.adaptationLength, 1);
    EXPECT_EQ(before.adaptationFlags, 0x00);
    EXPECT_EQ(before.payload.size(), 14u + 168u);
    EXPECT_FALSE(last.payloadUnitStart);
    EXPECT_EQ(last.adaptationLength, 182);
    EXPECT_EQ(last.adaptationFlags, 0x00);
    EXPECT_EQ(last.stuffing.size(), 181u);
    ASSERT_EQ(last.payload.size(), 1u);
    EXPECT_EQ(last.payload[0], patternBytes(169, 3).back());
}

TEST_F(MPEG2TSEncoderTest, TablesRepeatOnTheirPeriodsAndBuffersHoldTwoThousandPackets)
{
    auto encoder = started(false);
    for (int i = 0; i < 60; ++i) {
        pushVideo(*encoder, 10'000, static_cast<uint64_t>(i) * 33 * kMs);
    }
    encoder->generatePackets();
    std::vector<uint64_t> lengths;
    const auto bytes = drain(*encoder, &lengths);
    ASSERT_GE(lengths.size(), 2u);
    EXPECT_EQ(lengths[0], MPEG2TSEncoder::MAX_TS_OUTPUT_BUFFER_BYTES); // 2,000 packets exactly
    const auto packets = parsePackets(bytes);
    ASSERT_GT(packets.size(), 3000u);
    std::map<uint16_t, int> counters{{0x11, -1}, {0x00, -1}, {0x1000, -1}};
    for (size_t c = 0; c < packets.size(); ++c) {
        const uint16_t expectedPid = c % 500 == 0 ? 0x11 : c % 100 == 1 ? 0x00 : c % 100 == 2 ? 0x1000 : 0x100;
        ASSERT_EQ(packets[c].pid, expectedPid) << "packet " << c;
        if (expectedPid != 0x100) {
            counters[expectedPid] = (counters[expectedPid] + 1) % 16;
            EXPECT_EQ(packets[c].continuityCounter, counters[expectedPid]) << "packet " << c;
        }
    }
    // The 2,001st packet opens the second buffer.
    EXPECT_EQ(packets[2000].raw, bytes.data() + 376'000);
    EXPECT_EQ(reassemble(packets, 0x100).size(), 60u);
}

// The timing a strict television checks: the clock comes at least every 40 ms (the bound is
// 100 ms) and no PES presents more than 380 ms after the last PCR (the bound is 400 ms),
// also for chunks stamped ahead of the clock (a frame tick that came early, silence made a
// frame ahead). Video carries the PCR; audio that is due one gets a packet of its own.
TEST_F(MPEG2TSEncoderTest, PCRsComeOftenEnoughAndNoPESPresentsTooFarAheadOfThem)
{
    struct Case {
        const char* name;
        int64_t writtenAfterCapture; // ms; negative: the chunks are stamped ahead of the clock
        uint64_t frameInterval;      // ms
    };
    for (const Case& c : {Case{"written 5 ms after capture", 5, 33}, Case{"stamped 10 ms ahead", -10, 33},
                          Case{"frames 100 ms apart", 5, 100}}) {
        SCOPED_TRACE(c.name);
        auto encoder = started(true);
        uint64_t at = 0;
        uint64_t audio = 0;
        for (int i = 0; i < 40; ++i, at += c.frameInterval * kMs) {
            clock.setNanos(kStart + static_cast<uint64_t>(static_cast<int64_t>(at) + c.writtenAfterCapture * 1'000'000));
            pushVideo(*encoder, 3000, at);
            // Silence comes in 23 ms chunks, one ahead of the picture.
            for (; audio <= at + 23 * kMs; audio += 23 * kMs) {
                pushAudio(*encoder, 300, audio);
            }
            encoder->generatePackets();
        }
        const auto packets = parsePackets(drain(*encoder));
        std::optional<uint64_t> lastPCR;
        uint64_t longestGap = 0;
        uint64_t largestLead = 0;
        int pcrOnly = 0;
        for (const auto& packet : packets) {
            if (packet.pcr27MHz) {
                EXPECT_EQ(packet.pid, 0x100) << "only the video PID carries the clock";
                if (lastPCR) {
                    longestGap = std::max(longestGap, *packet.pcr27MHz - *lastPCR);
                }
                lastPCR = packet.pcr27MHz;
            }
            if (packet.adaptationFieldControl == 2) {
                ++pcrOnly;
                EXPECT_TRUE(packet.pcr27MHz);
                EXPECT_EQ(packet.adaptationFlags, 0x10);
            }
            if (packet.payloadUnitStart && (packet.pid == 0x100 || packet.pid == 0x101)) {
                ASSERT_TRUE(lastPCR) << "a PCR comes before any PES";
                const uint64_t pts = readPTS(packet.payload.data() + 9);
                const uint64_t pcr = *lastPCR / 300;
                if (pts > pcr) {
                    largestLead = std::max(largestLead, pts - pcr);
                }
            }
        }
        // At 30 frames a second the clock goes out at least with every other frame.
        if (c.frameInterval < 40) {
            EXPECT_LE(longestGap, (MPEG2TSEncoder::kPCRIntervalNanos / kMs + c.frameInterval) * 27'000);
        }
        EXPECT_LE(largestLead, MPEG2TSEncoder::kMaxPTSLeadTicks);
        EXPECT_GT(largestLead, MPEG2TSEncoder::kPTSOffsetTicks - 10 * 90u) << "the lead is the presentation delay";
        EXPECT_GT(pcrOnly, 0) << "audio due a PCR gets one of its own";
        EXPECT_EQ(reassemble(packets, 0x100).size(), 40u);
        EXPECT_GT(reassemble(packets, 0x101).size(), 0u);
    }
}

// An encoder that runs late leaves the packer nothing to write. The pumps of a television
// that pulls meanwhile (every few milliseconds) still write the clock when it is due, on a
// packet of its own, so that the stream never goes 100 ms without a PCR; nothing else is
// made up meanwhile (no null packets go out before the next frame).
TEST_F(MPEG2TSEncoderTest, WhileTheEncoderIsLateThePumpsStillWriteTheClock)
{
    auto encoder = started(true);
    uint64_t audio = 0;
    const auto frame = [&](uint64_t at) {
        clock.setNanos(kStart + at + 5 * kMs);
        pushVideo(*encoder, 3000, at);
        for (; audio <= at + 23 * kMs; audio += 23 * kMs) {
            pushAudio(*encoder, 300, audio);
        }
        encoder->generatePackets();
    };
    uint64_t at = 0;
    for (; at < 10 * 33 * kMs; at += 33 * kMs) {
        frame(at);
    }
    std::vector<uint8_t> stream = drain(*encoder);
    // 300 ms without a frame, pumped every 5 ms.
    const uint64_t stallEnd = at + 300 * kMs;
    for (uint64_t t = at; t < stallEnd; t += 5 * kMs) {
        clock.setNanos(kStart + t + 5 * kMs);
        encoder->generatePackets();
        EXPECT_FALSE(encoder->padWithNullPackets(MPEG2TSDataProvider::kMinimumPullBytes));
    }
    for (at = stallEnd; at < stallEnd + 10 * 33 * kMs; at += 33 * kMs) {
        frame(at);
    }
    const auto after = drain(*encoder);
    stream.insert(stream.end(), after.begin(), after.end());

    const auto packets = parsePackets(stream);
    std::optional<uint64_t> lastPCR;
    uint64_t longestGap = 0;
    for (const auto& packet : packets) {
        EXPECT_NE(packet.pid, MPEG2TSEncoder::kNullPid);
        if (packet.pcr27MHz) {
            if (lastPCR) {
                longestGap = std::max(longestGap, *packet.pcr27MHz - *lastPCR);
            }
            lastPCR = packet.pcr27MHz;
        }
    }
    // As with frames flowing: at least with every other frame of 33 ms.
    EXPECT_LE(longestGap, (MPEG2TSEncoder::kPCRIntervalNanos / kMs + 33) * 27'000)
        << "PCRs " << longestGap / 27'000 << " ms apart";
    EXPECT_EQ(reassemble(packets, MPEG2TSEncoder::kVideoPid).size(), 20u);
}

// During an acceleration the clock holds and no picture comes for as long as the skip. A
// television that pulls meanwhile gets ten null packets whenever nothing has gone out for
// 100 ms: bytes without a clock or a picture. The window's end stops them; the stream goes
// on from the clock where it held.
TEST_F(MPEG2TSEncoderTest, DuringAnAccelerationAPullGetsNullPacketsEveryTenthOfASecond)
{
    auto encoder = started(false);
    uint64_t at = 0;
    const auto frames = [&](uint64_t until) {
        for (; at < until; at += 33 * kMs) {
            clock.setNanos(kStart + encoder->playbackAccelerationAccumulatedTime() + at + 5 * kMs);
            pushVideo(*encoder, 3000, at);
            encoder->generatePackets();
        }
    };
    frames(10 * 33 * kMs);
    std::vector<uint8_t> stream = drain(*encoder);
    const uint64_t lastWrite = clock.nowNanos();

    // A window of a second; the television pulls every 5 ms.
    const uint64_t windowStart = lastWrite + kMs;
    encoder->setCurrentPlaybackAccelerationStartTime(windowStart);
    std::vector<uint64_t> filled;
    for (uint64_t t = windowStart; t < windowStart + 1'000 * kMs; t += 5 * kMs) {
        clock.setNanos(t);
        encoder->generatePacketsWithoutWaiting();
        encoder->generatePackets();
        if (encoder->padWithNullPackets(MPEG2TSDataProvider::kMinimumPullBytes)) {
            ASSERT_TRUE(encoder->requestDelivery(MPEG2TSDataProvider::kMinimumPullBytes));
            const auto buffer = encoder->deliverAvailableMPEG2TSData();
            ASSERT_TRUE(buffer);
            EXPECT_EQ(buffer->length, MPEG2TSDataProvider::kMinimumPullBytes);
            EXPECT_EQ(buffer->earliestCaptureTime, 0u);
            for (const auto& packet : parsePackets(buffer->data)) {
                EXPECT_EQ(packet.pid, MPEG2TSEncoder::kNullPid);
            }
            filled.push_back(t);
        }
    }
    ASSERT_GE(filled.size(), 9u);
    // At the first pull 100 ms after the last packet, and every 100 ms from there.
    EXPECT_GE(filled.front() - lastWrite, MPEG2TSEncoder::kAccelerationFillerIntervalNanos);
    EXPECT_LT(filled.front() - lastWrite, MPEG2TSEncoder::kAccelerationFillerIntervalNanos + 5 * kMs);
    for (size_t i = 1; i < filled.size(); ++i) {
        EXPECT_EQ(filled[i] - filled[i - 1], MPEG2TSEncoder::kAccelerationFillerIntervalNanos);
    }

    // The first picture past the window moves the time base on: no filler after it, however
    // long nothing is written (the pull finds everything taken already).
    encoder->setPlaybackAccelerationAccumulatedTime(1'000 * kMs);
    at = windowStart - kStart + 5 * kMs;
    frames(at + 10 * 33 * kMs);
    const auto after = drain(*encoder);
    stream.insert(stream.end(), after.begin(), after.end());
    clock.setNanos(clock.nowNanos() + 2 * MPEG2TSEncoder::kAccelerationFillerIntervalNanos);
    EXPECT_FALSE(encoder->padWithNullPackets(MPEG2TSDataProvider::kMinimumPullBytes)) << "filler after the window";
    EXPECT_FALSE(encoder->deliverAvailableMPEG2TSData());
    const auto packets = parsePackets(stream);
    EXPECT_TRUE(std::none_of(packets.begin(), packets.end(),
                             [](const TSPacket& packet) { return packet.pid == MPEG2TSEncoder::kNullPid; }));
    std::optional<uint64_t> lastPCR;
    for (const auto& packet : packets) {
        if (packet.pcr27MHz) {
            if (lastPCR) {
                EXPECT_GE(*packet.pcr27MHz, *lastPCR);
                EXPECT_LE(*packet.pcr27MHz - *lastPCR, 100 * kMs * 27 / 1'000);
            }
            lastPCR = packet.pcr27MHz;
        }
    }
    EXPECT_EQ(reassemble(packets, MPEG2TSEncoder::kVideoPid).size(), 20u);
}

TEST_F(MPEG2TSEncoderTest, VideoWaitsForAudioAtLeastAsNew)
{
    auto encoder = started(true);
    for (const uint64_t ms : {0, 33, 66, 100}) {
        pushVideo(*encoder, 500, ms * kMs);
    }
    for (const uint64_t ms : {0, 23, 46}) {
        pushAudio(*encoder, 200, ms * kMs);
    }
    encoder->generatePackets();
    const auto order = [](const std::vector<TSPacket>& packets) {
        std::vector<std::pair<uint16_t, uint64_t>> starts;
        for (const auto& packet : packets) {
            if (packet.payloadUnitStart && (packet.pid == 0x100 || packet.pid == 0x101)) {
                const uint64_t pts = readPTS(packet.payload.data() + 9) - MPEG2TSEncoder::kPTSOffsetTicks;
                starts.emplace_back(packet.pid, pts / 90);
            }
        }
        return starts;
    };
    using Starts = std::vector<std::pair<uint16_t, uint64_t>>;
    EXPECT_EQ(order(parsePackets(drain(*encoder))),
              (Starts{{0x100, 0}, {0x101, 0}, {0x101, 23}, {0x100, 33}, {0x101, 46}}));
    // Nothing newer than the newest audio goes out until audio catches up.
    EXPECT_EQ(encoder->frameManager().videoFrameCount(), 2u);
    pushAudio(*encoder, 200, 70 * kMs);
    encoder->generatePackets();
    EXPECT_EQ(order(parsePackets(drain(*encoder))), (Starts{{0x100, 66}, {0x101, 70}}));
    EXPECT_EQ(encoder->frameManager().videoFrameCount(), 1u);
}

TEST_F(MPEG2TSEncoderTest, DeliveryHandshakePausesThePump)
{
    auto encoder = std::make_unique<MPEG2TSEncoder>(false);
    EXPECT_FALSE(encoder->deliverAvailableMPEG2TSData());
    pushVideo(*encoder, 5000, 0);
    encoder->generatePackets(); // no start time yet: nothing is written, the frame stays queued
    EXPECT_EQ(encoder->totalBufferedBytes(), 5000u);
    EXPECT_EQ(encoder->earliestPendingCaptureTime(), kStart);
    EXPECT_FALSE(encoder->requestDelivery(188));

    encoder->setStartPlaybackTime(kStart);
    encoder->generatePackets();
    const uint64_t written = encoder->totalBufferedBytes();
    EXPECT_EQ(written % 188, 0u);
    EXPECT_GT(written, 5000u);
    EXPECT_FALSE(encoder->requestDelivery(written + 188));
    ASSERT_TRUE(encoder->requestDelivery(1880));

    pushVideo(*encoder, 5000, 33 * kMs);
    encoder->generatePackets();
    EXPECT_EQ(encoder->totalBufferedBytes(), written + 5000) << "the pump wrote during a pending delivery";
    auto buffer = encoder->deliverAvailableMPEG2TSData();
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->length, written);
    EXPECT_EQ(buffer->earliestCaptureTime, kStart);
    EXPECT_EQ(buffer->latestVideoCaptureTime, kStart);
    EXPECT_EQ(encoder->earliestPendingCaptureTime(), kStart + 33 * kMs);

    encoder->generatePackets();
    buffer = encoder->deliverAvailableMPEG2TSData();
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->earliestCaptureTime, kStart + 33 * kMs);
    EXPECT_EQ(encoder->totalBufferedBytes(), 0u);
    EXPECT_FALSE(encoder->deliverAvailableMPEG2TSData());
}

TEST_F(MPEG2TSEncoderTest, AWaitForPacketsEndsWhenAPumpOnAnotherThreadWritesSome)
{
    auto encoder = started(false);
    const uint64_t none = encoder->packetsWritten();
    encoder->waitForPackets(none, 20ms); // nothing written: the bound ends it
    EXPECT_EQ(encoder->packetsWritten(), none);

    // The frame's pump wakes the waiter long before the bound.
    auto waiter = std::async(std::launch::async, [&] {
        const auto from = std::chrono::steady_clock::now();
        encoder->waitForPackets(none, 60s);
        return std::chrono::steady_clock::now() - from;
    });
    std::this_thread::sleep_for(20ms);
    pushVideo(*encoder, 5000, 0);
    encoder->generatePackets();
    EXPECT_LT(waiter.get(), 30s);
    const uint64_t written = encoder->packetsWritten();
    EXPECT_EQ(written - none, drain(*encoder).size() / 188);

    // So does a stop.
    auto stopped = std::async(std::launch::async, [&] { encoder->waitForPackets(written, 60s); });
    std::this_thread::sleep_for(20ms);
    encoder->requestStop();
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
}

// An access unit as libx264 writes it: AUD, then SPS, PPS and an IDR slice for a key frame,
// else a non-IDR slice; filler bytes that hold no start code.
std::vector<uint8_t> accessUnit(bool key, size_t size)
{
    std::vector<uint8_t> unit{0, 0, 0, 1, 0x09, 0xF0};
    const std::vector<uint8_t> slices = key ? std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x4D, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 1, 0x65}
                                            : std::vector<uint8_t>{0, 0, 1, 0x41};
    unit.insert(unit.end(), slices.begin(), slices.end());
    unit.resize(size, 0xAA);
    return unit;
}

TEST_F(MPEG2TSEncoderTest, EveryKeyFrameComesRightAfterAPATAndAPMTWhereReadersCanStart)
{
    auto encoder = started(true);
    // Key frames at the start, after a few frames, and one after the other; sound between.
    const std::vector<bool> keys{true, false, false, true, true, false, false, false, true, false};
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint64_t offset = i * 33 * kMs;
        pushAudio(*encoder, 300, offset);
        encoder->frameManager().pushVideoFrame(accessUnit(keys[i], 3000 + i * 1000), kStart + offset, offset, false);
        pushAudio(*encoder, 300, offset + 20 * kMs);
        encoder->generatePackets();
    }
    const auto bytes = drain(*encoder);
    const auto packets = parsePackets(bytes);
    std::vector<uint64_t> expected; // offsets of the PAT in front of each key frame
    size_t videoFrames = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].pid != MPEG2TSEncoder::kVideoPid || !packets[i].payloadUnitStart) {
            continue;
        }
        const bool key = keys.at(videoFrames++);
        const bool tablesBefore = i >= 2 && packets[i - 2].pid == MPEG2TSEncoder::kPATPid &&
                                  packets[i - 1].pid == MPEG2TSEncoder::kPMTPid;
        if (key) {
            EXPECT_TRUE(tablesBefore) << "key frame " << videoFrames - 1;
            expected.push_back((i - 2) * 188);
        }
    }
    EXPECT_EQ(videoFrames, keys.size());
    // Tables come only on their periods and in front of key frames.
    const auto tables = std::count_if(packets.begin(), packets.end(), [](const TSPacket& p) { return p.pid == MPEG2TSEncoder::kPATPid; });
    EXPECT_LE(static_cast<size_t>(tables), packets.size() / MPEG2TSEncoder::kPATPMTPeriod + 1 + expected.size());
    // Every frame arrives whole.
    const auto frames = reassemble(packets, MPEG2TSEncoder::kVideoPid);
    ASSERT_EQ(frames.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(frames[i].data, accessUnit(keys[i], 3000 + i * 1000));
    }

    // A reader of the stream finds exactly these places, however the stream is cut into
    // pieces, in 188-byte packets or in 192-byte units.
    for (const size_t unit : {size_t{188}, size_t{192}}) {
        SCOPED_TRACE(unit);
        std::vector<uint8_t> stream;
        for (size_t at = 0; at < bytes.size(); at += 188) {
            stream.insert(stream.end(), unit - 188, 0);
            stream.insert(stream.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + 188));
        }
        TSRandomAccessScanner scanner;
        std::vector<uint64_t> found;
        size_t at = 0;
        for (size_t piece = 1; at < stream.size(); piece = piece % 7 + 1) {
            const size_t length = std::min(piece * unit, stream.size() - at);
            for (const uint64_t point : scanner.scan(stream.data() + at, length, at)) {
                found.push_back(point);
            }
            at += length;
        }
        std::vector<uint64_t> inUnits;
        for (const uint64_t point : expected) {
            inUnits.push_back(point / 188 * unit);
        }
        EXPECT_EQ(found, inUnits);
    }
}

// A reader may start only where decoding can: at an IDR picture with its parameter sets.
// libx264's intra refresh begins each refresh wave with a recovery point that also carries
// the parameter sets (and a key-frame mark from the encoder) but whose slices refer to
// earlier pictures; tables that happen to come right before one do not make it a place to
// start. The first slice may lie a few packets into the access unit, behind a large SEI,
// and other streams' packets may come in between.
TEST_F(MPEG2TSEncoderTest, ReadersStartAtIDRPicturesNotAtRecoveryPoints)
{
    using Bytes = std::vector<uint8_t>;
    const auto unit = [](bool idr, size_t seiSize) {
        Bytes bytes{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x28, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
        if (seiSize > 0) {
            bytes.insert(bytes.end(), {0, 0, 1, 0x06, 0x06, 0x01, 0x04}); // a recovery point SEI, then payload
            bytes.insert(bytes.end(), seiSize, 0x5A);
        }
        bytes.insert(bytes.end(), {0, 0, 1, static_cast<uint8_t>(idr ? 0x65 : 0x41), 0x88});
        bytes.insert(bytes.end(), 2000, 0xAA);
        return bytes;
    };
    // The packets of one video PES.
    const auto pes = [](const Bytes& accessUnit) {
        Bytes payload{0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 0x05, 0x21, 0, 0x01, 0, 0x01};
        payload.insert(payload.end(), accessUnit.begin(), accessUnit.end());
        std::vector<Bytes> packets;
        for (size_t at = 0; at < payload.size(); at += 184) {
            const size_t n = std::min<size_t>(184, payload.size() - at);
            Bytes packet(188, 0xFF);
            packet[0] = 0x47;
            packet[1] = static_cast<uint8_t>((at == 0 ? 0x40 : 0) | (MPEG2TSEncoder::kVideoPid >> 8));
            packet[2] = MPEG2TSEncoder::kVideoPid & 0xFF;
            packet[3] = n == 184 ? 0x10 : 0x30;
            if (n < 184) {
                packet[4] = static_cast<uint8_t>(183 - n);
                if (n < 183) {
                    packet[5] = 0;
                }
            }
            std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), n, packet.end() - static_cast<std::ptrdiff_t>(n));
            packets.push_back(std::move(packet));
        }
        return packets;
    };
    const auto pat = MPEG2TSEncoder::patPacket();
    const auto pmt = MPEG2TSEncoder::pmtPacket(true);
    const auto audio = [] {
        Bytes packet(188, 0xAB);
        packet[0] = 0x47;
        packet[1] = MPEG2TSEncoder::kAudioPid >> 8;
        packet[2] = MPEG2TSEncoder::kAudioPid & 0xFF;
        packet[3] = 0x10;
        return packet;
    }();
    struct Case {
        const char* name;
        Bytes accessUnit;
        bool aPlaceToStart;
    };
    const Case cases[] = {
        {"IDR picture", unit(true, 0), true},
        {"recovery point", unit(false, 0), false},
        {"IDR picture behind a large SEI", unit(true, 700), true},
        {"recovery point behind a large SEI", unit(false, 700), false},
    };
    Bytes stream;
    std::vector<uint64_t> expected;
    for (const Case& c : cases) {
        if (c.aPlaceToStart) {
            expected.push_back(stream.size());
        }
        stream.insert(stream.end(), pat.begin(), pat.end());
        stream.insert(stream.end(), pmt.begin(), pmt.end());
        const auto packets = pes(c.accessUnit);
        for (size_t i = 0; i < packets.size(); ++i) {
            stream.insert(stream.end(), packets[i].begin(), packets[i].end());
            if (i == 0) {
                stream.insert(stream.end(), audio.begin(), audio.end());
            }
        }
        for (const auto& packet : pes(unit(false, 0))) { // a picture that needs the ones before
            stream.insert(stream.end(), packet.begin(), packet.end());
        }
    }
    // Read in pieces of one packet up to seven.
    TSRandomAccessScanner scanner;
    std::vector<uint64_t> found;
    for (size_t at = 0, piece = 1; at < stream.size(); piece = piece % 7 + 1) {
        const size_t length = std::min(piece * 188, stream.size() - at);
        for (const uint64_t point : scanner.scan(stream.data() + at, length, at)) {
            found.push_back(point);
        }
        at += length;
    }
    EXPECT_EQ(found, expected);
}

// In a session the encoder's thread queues each frame while the thread that pulls the stream
// keeps pumping the packer. A key frame that lands while a pump is deciding what comes next
// still gets its PAT and PMT right in front of it.
TEST_F(MPEG2TSEncoderTest, AKeyFrameQueuedWhileThePumpRunsStillComesRightAfterItsTables)
{
    auto encoder = started(false);
    encoder->frameManager().pushVideoFrame(accessUnit(true, 400), kStart, 0, false);
    encoder->generatePackets();
    std::atomic<bool> done{false};
    std::thread pump([&] {
        while (!done.load()) {
            encoder->generatePackets();
        }
    });
    constexpr size_t kFrames = 300;
    for (size_t i = 1; i <= kFrames; ++i) {
        const uint64_t offset = i * 33 * kMs;
        encoder->frameManager().pushVideoFrame(accessUnit(true, 400), kStart + offset, offset, false);
        while (encoder->frameManager().videoFrameCount() > 0) {
            std::this_thread::yield();
        }
    }
    done.store(true);
    pump.join();

    const auto packets = parsePackets(drain(*encoder));
    size_t frames = 0;
    size_t withoutTables = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].pid == MPEG2TSEncoder::kVideoPid && packets[i].payloadUnitStart) {
            ++frames;
            withoutTables += i >= 2 && packets[i - 2].pid == MPEG2TSEncoder::kPATPid &&
                                     packets[i - 1].pid == MPEG2TSEncoder::kPMTPid
                                 ? 0
                                 : 1;
        }
    }
    EXPECT_EQ(frames, kFrames + 1);
    EXPECT_EQ(withoutTables, 0u) << "key frames a reader cannot start at";
}

TEST_F(MPEG2TSEncoderTest, SegmentsRunFromOneKeyFrameToTheNext)
{
    auto encoder = started(false);
    // Frames already queued before the segment begin belong to it.
    const std::vector<bool> keys = {true, false, false, true, false, true};
    for (size_t i = 0; i < keys.size(); ++i) {
        pushVideo(*encoder, 2000, i * 33 * kMs, keys[i], static_cast<uint8_t>(i));
    }
    std::vector<size_t> frameCounts;
    for (int segment = 0; segment < 2; ++segment) {
        encoder->generateSegment();
        const auto packets = parsePackets(drain(*encoder));
        ASSERT_GE(packets.size(), 4u);
        EXPECT_EQ(packets[0].pid, 0x11);
        EXPECT_EQ(packets[0].continuityCounter, 0);
        EXPECT_EQ(packets[1].pid, 0x00);
        EXPECT_EQ(packets[2].pid, 0x1000);
        EXPECT_EQ(packets[3].pid, 0x100);
        EXPECT_EQ(packets[3].continuityCounter, 0);
        EXPECT_EQ(packets[3].adaptationFlags, 0x50);
        const auto pes = reassemble(packets, 0x100);
        frameCounts.push_back(pes.size());
        ASSERT_FALSE(pes.empty());
        EXPECT_EQ(pes.front().data, patternBytes(2000, segment == 0 ? 0 : 3));
    }
    EXPECT_EQ(frameCounts, (std::vector<size_t>{3, 2}));
    EXPECT_EQ(encoder->frameManager().videoFrameCount(), 1u); // the third key frame waits
}

namespace {

// The session's clock, failing at its next reading once armed (as any step of a pump may
// fail: an output buffer that cannot be allocated, say).
class ClockFailingOnce final : public platform::Clock {
public:
    explicit ClockFailingOnce(const platform::Clock& clock) : clock_(clock) {}
    uint64_t nowNanos() const override
    {
        if (armed_.exchange(false)) {
            throw std::runtime_error("the clock failed");
        }
        return clock_.nowNanos();
    }
    void arm() { armed_ = true; }

private:
    const platform::Clock& clock_;
    mutable std::atomic<bool> armed_{false};
};

// Stops the packer on a thread of its own; whether the stop ended within the bound. A stop
// that never ends keeps the packer (the test has failed by then).
bool stopsWithin(std::unique_ptr<MPEG2TSEncoder>& encoder, std::chrono::seconds bound)
{
    auto ended = std::make_shared<std::promise<void>>();
    auto stopped = ended->get_future();
    std::thread([packer = encoder.get(), ended] {
        packer->shutdown();
        ended->set_value();
    }).detach();
    if (stopped.wait_for(bound) == std::future_status::ready) {
        return true;
    }
    (void)encoder.release();
    return false;
}

} // namespace

// A pump or a segment that an exception ends leaves the packer as usable as before: the
// frame it was writing goes out with the next run, and the stop ends.
TEST_F(MPEG2TSEncoderTest, AnExceptionInAPumpOrASegmentLeavesThePackerUsable)
{
    struct Case {
        const char* name;
        void (MPEG2TSEncoder::*run)();
    };
    ClockFailingOnce failing(clock);
    platform::Clock::setHost(&failing);
    for (const Case& c : {Case{"pump", &MPEG2TSEncoder::generatePackets},
                          Case{"pump of the pacing", &MPEG2TSEncoder::generatePacketsWithoutWaiting},
                          Case{"segment", &MPEG2TSEncoder::generateSegment}}) {
        SCOPED_TRACE(c.name);
        auto encoder = started(false);
        pushVideo(*encoder, 3000, 0, true, 1);
        pushVideo(*encoder, 3000, 33 * kMs, true, 2); // ends the segment
        failing.arm();
        EXPECT_THROW(((*encoder).*c.run)(), std::runtime_error);
        if (encoder->busy()) {
            ADD_FAILURE() << "the busy mark outlived the run: every pump returns at once, the stop waits for ever";
            (void)encoder.release();
            continue;
        }
        ((*encoder).*c.run)();
        const auto frames = reassemble(parsePackets(drain(*encoder)), MPEG2TSEncoder::kVideoPid);
        ASSERT_FALSE(frames.empty()) << "nothing written after the exception";
        EXPECT_EQ(frames.front().data, patternBytes(3000, 1));
        EXPECT_TRUE(stopsWithin(encoder, 30s)) << "the stop waits for a run that has ended";
    }
    platform::Clock::setHost(&clock);
}

TEST(MPEG2TSEncoderDeathTest, AssertionsEndTheProcessInEveryBuild)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MPEG2TSEncoder encoder(true);
    EXPECT_DEATH(encoder.requestDelivery(MPEG2TSEncoder::MAX_TS_OUTPUT_BUFFER_BYTES + 1),
                 "Assertion failed: \\(minRequiredBytes <= MAX_TS_OUTPUT_BUFFER_BYTES\\), function requestDelivery, "
                 "file MPEG2TSEncoder");
}
