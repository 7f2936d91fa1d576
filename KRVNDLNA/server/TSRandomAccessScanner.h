#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Finds, in a live transport stream read piece by piece, the places where a reader can
// start: a PAT, the PMT it names and the first packet of an H.264 PES, back to back, where
// that PES holds an IDR picture with its parameter sets. The stream's packer writes exactly
// that in front of every IDR picture. A picture that only begins a gradual refresh (a
// recovery point, which an encoder may also mark as a key frame and send with its parameter
// sets) is no such place, even when tables happen to come right before it: its slices refer
// to pictures the reader never got. The access unit is followed into the PES's later
// packets until its first slice shows. Pieces hold whole 188-byte packets, or whole
// 192-byte units (four bytes, then the packet).
class TSRandomAccessScanner {
public:
    // Reads the piece, whose first byte lies at `offset` of the whole stream; the offsets of
    // the starting points it completes (where their PAT's unit begins), oldest first.
    std::vector<uint64_t> scan(const uint8_t* data, size_t size, uint64_t offset);

private:
    // An access unit read this far without a slice in sight is no place to start.
    static constexpr size_t kMaximumLeadingBytes = 64 * 1024;

    void onPacket(const uint8_t* packet, uint64_t offset, std::vector<uint64_t>& found);
    // Follows the access unit of a candidate place; true when it is decided.
    bool followCandidate(const uint8_t* payload, const uint8_t* end, std::vector<uint64_t>& found);

    int pmtPid_ = -1;
    int videoPid_ = -1;
    std::optional<uint64_t> patAt_; // a PAT, and whether its PMT followed it
    bool pmtFollowed_ = false;
    // A PAT, PMT and video PES start whose access unit is still undecided, and its bytes so far.
    std::optional<uint64_t> candidateAt_;
    std::vector<uint8_t> candidateBytes_;
};
