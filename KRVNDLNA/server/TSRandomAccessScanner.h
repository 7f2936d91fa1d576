#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Finds, in a live transport stream read piece by piece, the places where a reader can
// start: a PAT, the PMT it names and the first packet of an H.264 PES whose access unit
// opens with its parameter sets (a key frame), back to back. The stream's packer writes
// exactly that in front of every key frame. Pieces hold whole 188-byte packets, or whole
// 192-byte units (four bytes, then the packet).
class TSRandomAccessScanner {
public:
    // Reads the piece, whose first byte lies at `offset` of the whole stream; the offsets of
    // the starting points it completes (where their PAT's unit begins), oldest first.
    std::vector<uint64_t> scan(const uint8_t* data, size_t size, uint64_t offset);

private:
    void onPacket(const uint8_t* packet, uint64_t offset, std::vector<uint64_t>& found);

    int pmtPid_ = -1;
    int videoPid_ = -1;
    std::optional<uint64_t> patAt_; // a PAT, and whether its PMT followed it
    bool pmtFollowed_ = false;
};
