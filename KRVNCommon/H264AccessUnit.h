#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// What the start of an H.264 access unit in Annex B form (start codes of three or four
// bytes) tells about it, for the stream's packer and for the server's readers.
class H264AccessUnit {
public:
    static constexpr uint8_t kNonIDRSlice = 1;
    static constexpr uint8_t kIDRSlice = 5;
    static constexpr uint8_t kSequenceParameterSet = 7;
    static constexpr uint8_t kPictureParameterSet = 8;

    // The types of its NAL units in order, up to and including the first slice, as far as
    // the `size` bytes reach (the start of a larger unit is enough).
    static std::vector<uint8_t> leadingNALTypes(const uint8_t* data, size_t size);
    // Whether a decoder can start with it: a sequence and a picture parameter set come
    // before its first slice, and that slice is an IDR slice.
    static bool startsDecoding(const uint8_t* data, size_t size);
    // What the bytes seen so far of its start tell about startsDecoding(): the answer once
    // its first slice is in sight, nothing before (a reader of a transport stream may have
    // to look past the first packet: a large SEI can come before the slice).
    static std::optional<bool> startsDecodingAsFarAsSeen(const uint8_t* data, size_t size);
};
