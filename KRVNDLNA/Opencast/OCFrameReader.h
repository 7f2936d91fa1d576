#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Splits the byte stream of a Cast connection into frames: a 4-byte big-endian body
// length followed by that many bytes (one serialised CastMessage). Bytes arrive in pieces
// of any size; a frame split over several pieces, even inside its header, is joined, and
// every frame completed by one piece is handed on, in order.
//
// Bodies of up to kMaxBodyLength bytes are taken. A header announcing more makes the
// stream unusable: append() answers false and the reader refuses everything until reset().
class OCFrameReader {
public:
    static constexpr uint32_t kHeaderLength = 4;
    static constexpr uint32_t kMaxBodyLength = 64 * 1024;

    using FrameHandler = std::function<void(std::string_view body)>;

    // Takes the bytes and calls onFrame with each body completed by them (a body of length
    // 0 included). False when a header announced too long a body (see failedLength()).
    bool append(const uint8_t* data, size_t size, const FrameHandler& onFrame);

    // Forgets the frame being assembled and any failure.
    void reset();
    bool failed() const { return failed_; }
    // The body length announced by the header that failed the reader.
    uint64_t failedLength() const { return failedLength_; }
    // Bytes of the unfinished frame held so far (header included).
    size_t bytesHeld() const { return header_.size() + body_.size(); }

    // The frame carrying that body: its header, then the body.
    static std::string frameWithBody(std::string_view body);

private:
    std::string header_;
    std::string body_;
    uint32_t bodyLength_ = 0;
    bool headerComplete_ = false;
    bool failed_ = false;
    uint64_t failedLength_ = 0;
};
