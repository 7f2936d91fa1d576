#pragma once

// What a television's player received of the mirror stream (StreamReader): the longest its
// reads waited for bytes within a stretch of time, the last program clock reference it got,
// when its pictures came, the most null packets it got in a second, and whether a decoder
// takes all of it from its start.

#include "KRVNCommon/H264AccessUnit.h"
#include "engine/MPEG2TSEncoder.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/StreamReader.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace enginetest {

// The longest a read of the player waited for bytes between `from` and `to`: the gaps
// between the reads that brought bytes, cut to that stretch.
inline std::chrono::nanoseconds longestWaitFor(const std::vector<StreamReader::Arrival>& arrivals,
                                               std::chrono::steady_clock::time_point from,
                                               std::chrono::steady_clock::time_point to)
{
    std::chrono::nanoseconds longest{0};
    std::chrono::steady_clock::time_point last = from;
    for (const auto& arrival : arrivals) {
        if (arrival.at <= from) continue;
        const auto until = std::min(arrival.at, to);
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(until - last));
        last = until;
        if (arrival.at >= to) break;
    }
    return std::max(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(to - last));
}

// The last PCR (90 kHz) in the last buffer's worth of the body's first `size` bytes (all of
// them by default).
inline std::optional<uint64_t> lastPCRReceived(const std::vector<uint8_t>& body, size_t size = SIZE_MAX)
{
    const size_t whole = std::min(size, body.size()) / 188 * 188;
    const size_t from = whole > 376'000 ? whole - 376'000 : 0;
    std::optional<uint64_t> last;
    for (const auto& packet : parsePackets(body.data() + from, whole - from)) {
        if (packet.pcr27MHz) last = *packet.pcr27MHz / 300;
    }
    return last;
}

// When each picture the player got came: the read that brought the first packet of its PES,
// with the picture's place in the body and whether a decoder can start at it (an IDR picture
// with its parameter sets). The pictures from the first whose start the body holds (a player
// that joined a running stream may get the rest of one first); their continuity counters
// are checked.
struct PictureArrival {
    std::chrono::steady_clock::time_point at;
    size_t offset = 0;
    bool startsDecoding = false;
};

inline std::vector<PictureArrival> picturesReceived(const std::vector<uint8_t>& body,
                                                    const std::vector<StreamReader::Arrival>& arrivals)
{
    const auto packets = parsePackets(body.data(), body.size() / 188 * 188);
    std::vector<size_t> starts; // the packets that begin a picture
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].pid == MPEG2TSEncoder::kVideoPid && packets[i].payloadUnitStart) starts.push_back(i);
    }
    if (starts.empty()) return {};
    const std::vector<TSPacket> fromFirst(packets.begin() + static_cast<std::ptrdiff_t>(starts.front()), packets.end());
    const auto frames = reassemble(fromFirst, MPEG2TSEncoder::kVideoPid);
    std::vector<PictureArrival> pictures;
    auto arrival = arrivals.begin();
    for (size_t k = 0; k < frames.size() && k < starts.size(); ++k) {
        const size_t offset = starts[k] * 188;
        while (arrival != arrivals.end() && arrival->bodySize <= offset) ++arrival;
        if (arrival == arrivals.end()) break;
        pictures.push_back(
            {arrival->at, offset, H264AccessUnit::startsDecoding(frames[k].data.data(), frames[k].data.size())});
    }
    return pictures;
}

// The most null packets' bytes (PID 0x1FFF) the player's reads brought within any one second.
inline size_t mostNullBytesInASecond(const std::vector<uint8_t>& body, const std::vector<StreamReader::Arrival>& arrivals)
{
    struct Read {
        std::chrono::steady_clock::time_point at;
        size_t nullBytes = 0;
    };
    std::vector<Read> reads;
    size_t packet = 0; // the next packet's place in the body
    for (const auto& arrival : arrivals) {
        Read read{arrival.at, 0};
        for (; packet + 188 <= std::min(arrival.bodySize, body.size()); packet += 188) {
            const uint16_t pid = static_cast<uint16_t>(((body[packet + 1] & 0x1F) << 8) | body[packet + 2]);
            if (pid == MPEG2TSEncoder::kNullPid) read.nullBytes += 188;
        }
        reads.push_back(read);
    }
    size_t most = 0, within = 0;
    auto first = reads.begin();
    for (auto last = reads.begin(); last != reads.end(); ++last) {
        within += last->nullBytes;
        while (last->at - first->at >= std::chrono::seconds(1)) within -= (first++)->nullBytes;
        most = std::max(most, within);
    }
    return most;
}

// What the television got starts with an IDR picture and its parameter sets (not with a
// recovery point of the encoder's gradual refresh, whose pictures refer to ones the
// television never got), and every picture of it decodes without an error line, a missing
// reference among them. (ffprobe decodes: FFmpeg's null muxer would keep the 10 fps the
// stream tells Samsung televisions and complain of the times of 30.)
inline void expectDecodesFromItsStart(std::vector<uint8_t> body)
{
    body.resize(body.size() / 188 * 188);
    const auto packets = parsePackets(body.data(), body.size());
    const auto frames = reassemble(packets, MPEG2TSEncoder::kVideoPid);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_TRUE(H264AccessUnit::startsDecoding(frames[0].data.data(), frames[0].data.size()))
        << "the first picture is no IDR picture with its parameter sets";
    // Up to the last picture's start: the body was cut in its middle.
    size_t end = packets.size();
    while (end > 0 && !(packets[end - 1].pid == MPEG2TSEncoder::kVideoPid && packets[end - 1].payloadUnitStart)) {
        --end;
    }
    body.resize((end - 1) * 188);
    tavtest::TempDir dir;
    const auto file = dir / "received.ts";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    }
    const auto counted = runChild({"/bin/sh", "-c",
                                   "ffprobe -v error -select_streams v:0 -count_frames -count_packets "
                                   "-show_entries stream=nb_read_frames,nb_read_packets -of csv=p=0 " +
                                       file.string() + " 2>&1"});
    const size_t comma = counted.output.find(',');
    ASSERT_TRUE(comma != std::string::npos && counted.output.find_first_not_of("0123456789,\n") == std::string::npos)
        << counted.output;
    EXPECT_EQ(std::stol(counted.output.substr(0, comma)), std::stol(counted.output.substr(comma + 1)))
        << "pictures decoded, pictures received";
}

} // namespace enginetest
