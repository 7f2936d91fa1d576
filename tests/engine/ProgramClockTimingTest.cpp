// The clock check that the session and rig tests share, on small streams made by hand: it
// passes a clock that holds across an acceleration and runs on from its last value, and
// fails one that jumps across it, one that goes back, and a PES that presents before the
// clock reference sent before it.
#include "tests/engine/ProgramClockTiming.h"

#include "engine/MPEG2TSEncoder.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kFrameTicks = 3'000; // 90 kHz
constexpr uint64_t kPCRStepTicks = 3'600; // 40 ms

using Packet = std::array<uint8_t, 188>;

void append(std::vector<uint8_t>& stream, const Packet& packet)
{
    stream.insert(stream.end(), packet.begin(), packet.end());
}

// A packet of the video PID with only an adaptation field carrying the PCR (90 kHz).
Packet pcrPacket(uint64_t clock)
{
    Packet p;
    p.fill(0xFF);
    p[0] = 0x47;
    p[1] = MPEG2TSEncoder::kVideoPid >> 8;
    p[2] = MPEG2TSEncoder::kVideoPid & 0xFF;
    p[3] = 0x20;
    p[4] = 183;
    p[5] = 0x10;
    p[6] = static_cast<uint8_t>(clock >> 25);
    p[7] = static_cast<uint8_t>(clock >> 17);
    p[8] = static_cast<uint8_t>(clock >> 9);
    p[9] = static_cast<uint8_t>(clock >> 1);
    p[10] = static_cast<uint8_t>(((clock & 1) << 7) | 0x7E);
    p[11] = 0;
    return p;
}

// The first (and only) packet of a PES on `pid` presenting at `pts` (90 kHz).
Packet pesPacket(uint16_t pid, uint64_t pts)
{
    Packet p;
    p.fill(0x00);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(0x40 | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid & 0xFF);
    p[3] = 0x10;
    const uint8_t header[] = {0x00, 0x00, 0x01, pid == MPEG2TSEncoder::kVideoPid ? uint8_t{0xE0} : uint8_t{0xC0},
                              0x00, 0x00, 0x80, 0x80, 0x05,
                              static_cast<uint8_t>(0x21 | ((pts >> 30) & 0x07) << 1), static_cast<uint8_t>(pts >> 22),
                              static_cast<uint8_t>((((pts >> 15) & 0x7F) << 1) | 1), static_cast<uint8_t>(pts >> 7),
                              static_cast<uint8_t>(((pts & 0x7F) << 1) | 1)};
    std::copy(std::begin(header), std::end(header), p.begin() + 4);
    return p;
}

// The failures expectStrictTiming reports, joined.
std::string failuresOf(const enginetest::ProgramClockTiming& timing)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        enginetest::expectStrictTiming(timing);
    }
    std::string text;
    for (int i = 0; i < results.size(); ++i) {
        text += results.GetTestPartResult(i).message();
        text += "\n";
    }
    return text;
}

} // namespace

TEST(ProgramClockTiming, FailsAClockThatJumpsOrGoesBackAcrossAnAccelerationAndAPESBehindTheClock)
{
    constexpr uint64_t kFirst = 90'000;
    constexpr uint64_t kAcceleration = kFirst + 30 * kPCRStepTicks; // the clock when it began
    struct Case {
        const char* name;
        int64_t stepAcross;    // from the last PCR before the acceleration to the first after it
        int64_t audioBehindBy; // an audio PES after the acceleration presents this long before its PCR
        const char* failure;   // a part of the report; none: the check passes
    };
    const std::vector<Case> cases = {
        {"holds and runs on from its last value", static_cast<int64_t>(kPCRStepTicks), 0, nullptr},
        {"jumps by the dropped time", 360'000, 0, "jumped by 4000 ms across an acceleration"},
        {"jumps by a little more than the bound", 9'090, 0, "jumped by 101 ms across an acceleration"},
        {"goes back", -9'000, 0, "the program clock went back, by up to 100 ms"},
        {"a PES behind the clock", static_cast<int64_t>(kPCRStepTicks), 900, "PES presenting before the last PCR, by up to 10 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> stream;
        uint64_t clock = kFirst;
        // Each PCR is followed by a picture that presents the packer's lead (less 10 ms) later.
        const auto pcrAndPicture = [&] {
            append(stream, pcrPacket(clock));
            append(stream, pesPacket(MPEG2TSEncoder::kVideoPid, clock + MPEG2TSEncoder::kPTSOffsetTicks - 900));
        };
        for (int i = 0; i < 30; ++i, clock += kPCRStepTicks) {
            pcrAndPicture();
        }
        // The clock held at the acceleration's start; then the stream goes on.
        ASSERT_EQ(clock, kAcceleration);
        pcrAndPicture();
        clock = static_cast<uint64_t>(static_cast<int64_t>(clock) + c.stepAcross);
        for (int i = 0; i < 30; ++i, clock += kPCRStepTicks) {
            pcrAndPicture();
            if (i == 10 && c.audioBehindBy > 0) {
                append(stream, pesPacket(MPEG2TSEncoder::kAudioPid, clock - static_cast<uint64_t>(c.audioBehindBy)));
            } else {
                append(stream, pesPacket(MPEG2TSEncoder::kAudioPid, clock + MPEG2TSEncoder::kPTSOffsetTicks - kFrameTicks));
            }
        }

        const auto timing = enginetest::measureProgramClock(stream, {kAcceleration});
        const std::string failures = failuresOf(timing);
        if (c.failure) {
            EXPECT_NE(failures.find(c.failure), std::string::npos) << (failures.empty() ? "the check passed" : failures);
        } else {
            EXPECT_EQ(failures, "");
        }
    }
}
