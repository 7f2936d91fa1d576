/*
 * Turns transport-stream bytes back into packets and then into timestamped PES data, and stands in
 * for the engine objects around the code under test. A test passes its output to parsePackets,
 * then hands the packets to reassemble once per PID; both report faults through gtest expectations
 * and carry on, so one run can show several. The fakes go the other way: the test sets fields that
 * the engine reads through its interfaces, or reads back the chunks the engine delivered. Their
 * state is guarded by atomics or a mutex, so test and engine may use them from different threads.
 */
#pragma once

// Shared helpers of the engine tests: a transport-stream reader that checks every packet's
// structure and reassembles the elementary streams, a log reader, and small pipeline fakes.

#include "KRVNCommon/KRVNLogger.h"
#include "engine/AudioDataChunkReceiver.h"
#include "engine/MPEG2TSDataProvider.h"
#include "engine/MirroringPipeline.h"
#include "engine/PlaybackTimeSource.h"
#include "tests/support/LogReader.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace enginetest {

struct TSPacket {
    uint16_t pid = 0;
    bool payloadUnitStart = false;
    uint8_t adaptationFieldControl = 0; // 1 payload only, 2 adaptation field only, 3 both
    uint8_t continuityCounter = 0;
    // Empty when the packet has no adaptation field, which differs from a length of 0: that is a
    // field made of the length byte alone.
    std::optional<uint8_t> adaptationLength;
    uint8_t adaptationFlags = 0;
    std::optional<uint64_t> pcr27MHz; // base × 300 + extension
    std::vector<uint8_t> stuffing;    // bytes of the adaptation field after flags and PCR
    std::vector<uint8_t> payload;
    // Points into the buffer given to parsePackets, not into a copy, so it is valid only while
    // that buffer lives unchanged.
    const uint8_t* raw = nullptr;
};

// Splits whole 188-byte packets; fails the test on any structural fault.
inline std::vector<TSPacket> parsePackets(const uint8_t* data, size_t size)
{
    std::vector<TSPacket> packets;
    // The function returns a value, so gtest's fatal ASSERT macros can't be used here. A trailing
    // part is reported and left out: 400 bytes give packets at 0 and 188, and the last 24 are
    // ignored.
    EXPECT_EQ(size % 188, 0u) << "not whole packets";
    for (size_t offset = 0; offset + 188 <= size; offset += 188) {
        const uint8_t* p = data + offset;
        TSPacket packet;
        packet.raw = p;
        EXPECT_EQ(p[0], 0x47) << "sync byte at " << offset;
        packet.payloadUnitStart = (p[1] & 0x40) != 0;
        // The PID has 13 bits, five of them in the second byte. Bytes 0x41 0x00 give PID 0x100
        // with the payload start flag set.
        packet.pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        EXPECT_EQ(p[1] & 0xA0, 0) << "error/priority bits at " << offset;
        EXPECT_EQ(p[3] & 0xC0, 0) << "scrambling bits at " << offset;
        packet.adaptationFieldControl = (p[3] >> 4) & 0x03;
        EXPECT_NE(packet.adaptationFieldControl, 0) << "at " << offset;
        packet.continuityCounter = p[3] & 0x0F;
        size_t position = 4;
        if (packet.adaptationFieldControl >= 2) {
            const uint8_t length = p[4];
            packet.adaptationLength = length;
            EXPECT_LE(length, 183) << "at " << offset;
            if (packet.adaptationFieldControl == 2) {
                EXPECT_EQ(length, 183) << "an adaptation field alone fills its packet, at " << offset;
                EXPECT_FALSE(packet.payloadUnitStart) << "at " << offset;
            }
            // The length doesn't count its own byte. Length 0 ends the field at 5, and 183 ends it
            // at 188, leaving no payload.
            size_t fieldEnd = 5 + length;
            // With length 0 there is no flags byte; byte 5 already belongs to the payload.
            if (length > 0) {
                packet.adaptationFlags = p[5];
                size_t q = 6;
                // The PCR takes bytes 6 to 11: a 33-bit base at 90 kHz, six reserved bits and a
                // 9-bit extension. A base of 90000 with extension 0 becomes 27,000,000, one
                // second.
                if (packet.adaptationFlags & 0x10) {
                    const uint64_t base = (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) |
                                          (uint64_t{p[9]} << 1) | (p[10] >> 7);
                    EXPECT_EQ(p[10] & 0x7E, 0x7E) << "PCR reserved bits at " << offset;
                    const uint64_t extension = (static_cast<uint64_t>(p[10] & 1) << 8) | p[11];
                    packet.pcr27MHz = base * 300 + extension;
                    q = 12;
                }
                // No other optional field is decoded, so if further flags are set, their bytes
                // land here as well.
                packet.stuffing.assign(p + q, p + fieldEnd);
            }
            position = fieldEnd;
        }
        packet.payload.assign(p + position, p + 188);
        packets.push_back(std::move(packet));
    }
    return packets;
}

// Accepts any container of bytes with data() and size(). Pass a named one if raw will be used,
// since a temporary is gone after the call.
template <class Bytes>
std::vector<TSPacket> parsePackets(const Bytes& data)
{
    return parsePackets(data.data(), data.size());
}

// One reassembled PES.
struct PES {
    uint8_t streamId = 0;
    uint16_t declaredLength = 0;
    uint64_t pts90kHz = 0;
    std::vector<uint8_t> data;
};

inline uint64_t readPTS(const uint8_t* b)
{
    // The 33 bits are split 3, 8, 7, 8 and 7 over five bytes, and the shifts drop the marker bits.
    // Bytes 21 00 05 BF 21 (hex) give 65536 + 24448 + 16 = 90000, one second.
    return (static_cast<uint64_t>((b[0] >> 1) & 0x07) << 30) | (uint64_t{b[1]} << 22) | (static_cast<uint64_t>((b[2] >> 1) & 0x7F) << 15) |
           (uint64_t{b[3]} << 7) | (b[4] >> 1);
}

// Reassembles the PES of one PID (a trailing incomplete PES included), checking the header
// form and the continuity counters.
inline std::vector<PES> reassemble(const std::vector<TSPacket>& packets, uint16_t pid)
{
    std::vector<PES> result;
    // Empty until the PID's first packet, so a stream may begin at any counter value.
    std::optional<uint8_t> lastCounter;
    for (const auto& packet : packets) {
        if (packet.pid != pid) {
            continue;
        }
        if (packet.adaptationFieldControl == 2) {
            // No payload (a PCR of its own): the counter stays that of the packet before.
            if (lastCounter) {
                EXPECT_EQ(packet.continuityCounter, *lastCounter) << "continuity on PID " << pid;
            }
            continue;
        }
        if (lastCounter) {
            // The counter has four bits, so 15 is followed by 0.
            EXPECT_EQ(packet.continuityCounter, (*lastCounter + 1) & 0x0F) << "continuity on PID " << pid;
        }
        lastCounter = packet.continuityCounter;
        const auto& payload = packet.payload;
        if (packet.payloadUnitStart) {
            // Nine header bytes and five of PTS must sit together in the first packet; a shorter
            // payload starts no PES.
            EXPECT_GE(payload.size(), 14u);
            if (payload.size() < 14) {
                continue;
            }
            EXPECT_EQ(payload[0], 0x00);
            EXPECT_EQ(payload[1], 0x00);
            EXPECT_EQ(payload[2], 0x01);
            // These checks pin one header form: no scrambling or optional flags, a PTS without a
            // DTS, five bytes of header data, and the PTS prefix with its marker bit.
            EXPECT_EQ(payload[6], 0x80);
            EXPECT_EQ(payload[7], 0x80);
            EXPECT_EQ(payload[8], 0x05);
            EXPECT_EQ(payload[9] & 0xF1, 0x21);
            PES pes;
            pes.streamId = payload[3];
            // Stored as written and not compared with the bytes collected, so a test that cares
            // must check it itself.
            pes.declaredLength = static_cast<uint16_t>((payload[4] << 8) | payload[5]);
            pes.pts90kHz = readPTS(payload.data() + 9);
            pes.data.assign(payload.begin() + 14, payload.end());
            result.push_back(std::move(pes));
        } else {
            EXPECT_FALSE(result.empty()) << "continuation without a PES start on PID " << pid;
            if (!result.empty()) {
                result.back().data.insert(result.back().data.end(), payload.begin(), payload.end());
            }
        }
    }
    return result;
}

using tavtest::LogReader;

// The sample processor's time base, set by the test.
class FakeSampleProcessor final : public PlaybackTimeSource {
public:
    // Each value is loaded on its own, so a reader may see one field updated before another; set
    // them in an order that suits the case.
    uint64_t startPlaybackTime() const override { return start.load(); }
    uint64_t playbackAccelerationAccumulatedTime() const override { return acceleration.load(); }
    uint64_t currentPlaybackAccelerationStartTime() const override { return accelerating.load(); }
    uint64_t lastPlaybackAccelerationEndTime() const override { return lastEnd.load(); }
    std::atomic<uint64_t> start{0};
    std::atomic<uint64_t> acceleration{0};
    std::atomic<uint64_t> accelerating{0}; // the start of the acceleration in progress
    std::atomic<uint64_t> lastEnd{0};      // the first picture past the last acceleration
};

// Records what the fragmented-MP4 road would be handed.
class RecordingMuxer final : public AudioDataChunkReceiver {
public:
    struct Chunk {
        std::vector<uint8_t> data;
        uint64_t captureTime;
        uint64_t pts;
        AudioFormatDescription format;
    };
    void pushAudioDataChunk(std::vector<uint8_t> data, uint64_t captureTime, uint64_t pts,
                            const AudioFormatDescription& formatDescription) override
    {
        std::lock_guard lock(mutex);
        chunks.push_back({std::move(data), captureTime, pts, formatDescription});
    }
    // Returns a copy and leaves the list as it is, so a later call repeats the earlier chunks.
    std::vector<Chunk> taken()
    {
        std::lock_guard lock(mutex);
        return chunks;
    }
    std::mutex mutex;
    std::vector<Chunk> chunks;
};

// The engine's lookups, answered by fields the test sets.
class FakePipeline final : public MirroringPipeline {
public:
    // The pointer is copied under the lock, so the caller's object stays alive even if the test
    // replaces the field afterwards. It is null until the test sets it.
    std::shared_ptr<MPEG2TSDataProvider> tsDataProvider() const override
    {
        std::lock_guard lock(mutex);
        return provider;
    }
    std::shared_ptr<AudioDataChunkReceiver> ffmpegMuxer() const override
    {
        std::lock_guard lock(mutex);
        return muxer;
    }
    std::shared_ptr<PlaybackTimeSource> sampleProcessor() const override
    {
        std::lock_guard lock(mutex);
        if (timeSource) {
            return timeSource;
        }
        return processor;
    }
    // Mutable because the const lookups lock it. A test that swaps a field while the engine is
    // running must hold it too.
    mutable std::mutex mutex;
    std::shared_ptr<MPEG2TSDataProvider> provider;
    std::shared_ptr<AudioDataChunkReceiver> muxer;
    std::shared_ptr<FakeSampleProcessor> processor = std::make_shared<FakeSampleProcessor>();
    // A real sample processor, answered instead of `processor` when set.
    std::shared_ptr<PlaybackTimeSource> timeSource;
};

// Bytes 0, 1, 2, … (mod 251) so that misplaced bytes show.
inline std::vector<uint8_t> patternBytes(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // The seed shifts the start: seed 250 gives 250, 0, 1, 2. As 251 shares no factor with
        // 188, the pattern doesn't repeat in step with the packets, and a lost or swapped one
        // changes the values.
        bytes[i] = static_cast<uint8_t>((i + seed) % 251);
    }
    return bytes;
}

} // namespace enginetest
