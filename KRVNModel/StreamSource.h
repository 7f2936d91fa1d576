#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// A pull source of MPEG transport-stream packets (188 bytes each). The mirroring engine
// adopts it; FileStreamSource reads packets from a growing file.
class StreamSource {
public:
    static constexpr size_t kPacketSize = 188;

    virtual ~StreamSource() = default;

    // The next `count` packets, whole; may block until they exist (implementations bound
    // the wait or offer a way to stop it).
    virtual std::vector<uint8_t> nextTsPackets(size_t count) = 0;

    // Optional: hands transport-stream bytes with their start time to a receiver object.
    // False when the source does not answer it.
    virtual bool deliverTSDataTo(void* receiver, const std::vector<uint8_t>& bytes, uint64_t startPTS)
    {
        (void)receiver;
        (void)bytes;
        (void)startPTS;
        return false;
    }
    // Optional: clears what the source keeps for HLS. False when not answered.
    virtual bool HLSInitialClear() { return false; }
};
