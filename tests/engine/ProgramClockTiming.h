#pragma once

// The timing that strict televisions check in the transport stream they receive: the
// program clock never goes back, successive PCRs come at most 100 ms apart (across an
// acceleration too: the clock holds while stream time is dropped and runs on from its last
// value after it), no video packet comes more than 100 ms after the last PCR (a packet's
// time: its picture's on the program clock, the presentation time less the packer's lead),
// no PES presents more than 400 ms after the last PCR, and none presents before it (its
// data would come after the time it was due: the decoder's buffer runs dry).

#include "engine/MPEG2TSEncoder.h"
#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace enginetest {

// 90 kHz ticks throughout.
struct ProgramClockTiming {
    double seconds = 0; // from the first PCR to the last
    size_t pcrs = 0;
    size_t stepsBack = 0; // PCRs below the one before them
    int64_t largestStepBack = 0;
    int64_t largestGap = 0; // between successive PCRs, those across an acceleration left out
    int64_t largestGapAcross = 0; // across an acceleration
    size_t videoPackets = 0;
    size_t late = 0; // video packets more than 100 ms after the last PCR
    int64_t latest = INT64_MIN;
    size_t overLead = 0; // PES presenting more than 400 ms after the last PCR
    int64_t largestLead = INT64_MIN;
    size_t behind = 0; // PES presenting before the last PCR
    int64_t smallestLead = INT64_MAX;
};

// `accelerations`: where the program clock stood (90 kHz) when each acceleration began. An
// acceleration drops stream time, so the first PCR after it may jump forward: the one gap
// that spans such a value (or begins within 100 ms after it) is not counted; a step back is.
inline ProgramClockTiming measureProgramClock(const std::vector<uint8_t>& received,
                                              const std::vector<uint64_t>& accelerations = {})
{
    constexpr int64_t kBound = 9'000;     // 100 ms
    constexpr int64_t kLeadBound = 36'000; // 400 ms
    const auto packets = parsePackets(received.data(), received.size() / 188 * 188);
    ProgramClockTiming timing;
    std::optional<uint64_t> firstPCR;
    std::optional<uint64_t> lastPCR;
    std::optional<uint64_t> picture; // the presentation time of the video PES under way
    for (const auto& packet : packets) {
        if (packet.pcr27MHz) {
            const uint64_t pcr = *packet.pcr27MHz / 300;
            ++timing.pcrs;
            if (lastPCR) {
                const int64_t step = static_cast<int64_t>(pcr) - static_cast<int64_t>(*lastPCR);
                const bool acrossAcceleration = std::any_of(accelerations.begin(), accelerations.end(), [&](uint64_t at) {
                    return *lastPCR <= at + static_cast<uint64_t>(kBound) && pcr >= at;
                });
                if (step < 0) {
                    ++timing.stepsBack;
                    timing.largestStepBack = std::max(timing.largestStepBack, -step);
                } else if (acrossAcceleration) {
                    timing.largestGapAcross = std::max(timing.largestGapAcross, step);
                } else {
                    timing.largestGap = std::max(timing.largestGap, step);
                }
            }
            lastPCR = pcr;
            if (!firstPCR) firstPCR = pcr;
        }
        const bool media = packet.pid == MPEG2TSEncoder::kVideoPid || packet.pid == MPEG2TSEncoder::kAudioPid;
        if (!media || packet.payload.empty() || !lastPCR) continue;
        if (packet.payloadUnitStart) {
            const auto pts = static_cast<int64_t>(readPTS(packet.payload.data() + 9));
            const int64_t lead = pts - static_cast<int64_t>(*lastPCR);
            timing.largestLead = std::max(timing.largestLead, lead);
            timing.overLead += lead > kLeadBound;
            timing.smallestLead = std::min(timing.smallestLead, lead);
            timing.behind += lead < 0;
            if (packet.pid == MPEG2TSEncoder::kVideoPid) picture = static_cast<uint64_t>(pts);
        }
        if (packet.pid == MPEG2TSEncoder::kVideoPid && picture) {
            ++timing.videoPackets;
            const int64_t after = static_cast<int64_t>(*picture - MPEG2TSEncoder::kPTSOffsetTicks) -
                                  static_cast<int64_t>(*lastPCR);
            timing.latest = std::max(timing.latest, after);
            timing.late += after > kBound;
        }
    }
    if (firstPCR) {
        timing.seconds = (static_cast<double>(*lastPCR) - static_cast<double>(*firstPCR)) / 90'000;
    }
    std::printf("%zu video packets over %.1f s: the latest %.1f ms after its PCR, PTS leads from %.1f to %.1f ms, the "
                "largest gap between PCRs %.1f ms (%.1f ms across an acceleration), %zu steps back (the largest %.1f "
                "ms)\n",
                timing.videoPackets, timing.seconds, static_cast<double>(timing.latest) / 90,
                static_cast<double>(timing.smallestLead) / 90, static_cast<double>(timing.largestLead) / 90,
                static_cast<double>(timing.largestGap) / 90, static_cast<double>(timing.largestGapAcross) / 90,
                timing.stepsBack, static_cast<double>(timing.largestStepBack) / 90);
    return timing;
}

inline void expectStrictTiming(const ProgramClockTiming& timing)
{
    EXPECT_GT(timing.pcrs, 0u) << "no PCR";
    EXPECT_EQ(timing.stepsBack, 0u) << "the program clock went back, by up to " << timing.largestStepBack / 90.0
                                    << " ms";
    EXPECT_LE(timing.largestGap, 9'000) << "successive PCRs " << timing.largestGap / 90.0 << " ms apart";
    EXPECT_LE(timing.largestGapAcross, 9'000) << "the program clock jumped by " << timing.largestGapAcross / 90.0
                                              << " ms across an acceleration";
    EXPECT_EQ(timing.late, 0u) << "video packets more than 100 ms after the last PCR, the latest "
                               << timing.latest / 90.0 << " ms";
    EXPECT_EQ(timing.overLead, 0u) << "PES presenting more than 400 ms after the last PCR, up to "
                                   << timing.largestLead / 90.0 << " ms";
    EXPECT_EQ(timing.behind, 0u) << "PES presenting before the last PCR, by up to " << -timing.smallestLead / 90.0
                                 << " ms";
}

} // namespace enginetest
