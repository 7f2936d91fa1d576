#pragma once

#include "KRVNCommon/StreamRect.h"
#include "platform/ImageViews.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Plain helpers of the stream pipeline.

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, most significant bit first, no reflection, no
// final exclusive-or) over `length` bytes, starting from `initialValue`. The transport
// stream's table sections pass 0xFFFFFFFF and store the result big-endian after the section.
uint32_t mpeg2CRC32(const uint8_t* bytes, int32_t length, uint32_t initialValue);

// The rectangle fitting (fitAndCenterRect) comes with StreamRect.h.

// --- RGBA bitmaps ---

// A bitmap of device RGB pixels, 8 bits per component, 4 bytes per pixel, rows without
// padding. Each pixel is stored as alpha (or an unused byte), red, green, blue: with
// premultipliedAlphaFirst the first byte is the alpha and the colours are premultiplied
// by it; without, the first byte is skipped (written as 0xFF) and the colours are opaque.
struct RGBABitmapContext {
    uint32_t width = 0;
    uint32_t height = 0;
    bool premultipliedAlphaFirst = false;
    std::vector<uint8_t> pixels; // width × height × 4 bytes

    size_t bytesPerRow() const { return static_cast<size_t>(width) * 4; }
};

// A cleared bitmap (every byte 0) of that size; none for an empty size or one whose bytes
// would not fit in memory's address range.
std::optional<RGBABitmapContext> createRGBABitmapContext(uint32_t width, uint32_t height, bool premultipliedAlphaFirst);

// Draws the image (BGRA, as the capture hands pictures over) scaled to the whole bitmap and
// so yields its pixels in the bitmap's layout. False, leaving the bitmap as it was, for an
// empty image or bitmap, and (logged) for an image whose rows hold fewer bytes than its
// width needs.
bool drawImageInRGBABitmapContext(RGBABitmapContext& context, const platform::BGRAImageView& image);

// --- Base64 ---

// Base64 of the bytes (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64EncodedText(const uint8_t* bytes, size_t length);
// Base64 of a whole file's bytes; none when the file cannot be read.
std::optional<std::string> base64EncodedTextOfFile(const std::filesystem::path& path);

// --- Host-clock ticks and second-and-microsecond times ---

// The ratio of host-clock ticks to nanoseconds: nanoseconds = ticks × numer / denom. The
// host clock of this system (platform::Clock) counts nanoseconds: 1 / 1.
struct HostTimebase {
    uint32_t numer = 1;
    uint32_t denom = 1;
};

struct HostNanoseconds {
    uint64_t nanoseconds = 0;
    // What the division by denom left, in units of 1 / denom nanoseconds.
    uint64_t remainder = 0;
};
// Ticks to whole nanoseconds without overflowing in between; none for a zero denominator or
// a result beyond 64 bits.
std::optional<HostNanoseconds> hostTicksToNanoseconds(uint64_t ticks, HostTimebase timebase = {});

// A time as whole seconds and microseconds (0 to 999,999), as struct timeval holds it.
struct SecondsAndMicroseconds {
    int64_t seconds = 0;
    int32_t microseconds = 0;

    bool operator==(const SecondsAndMicroseconds&) const = default;
};
// Ticks to seconds and microseconds (the nanoseconds below a microsecond are dropped).
std::optional<SecondsAndMicroseconds> hostTicksToSecondsAndMicroseconds(uint64_t ticks, HostTimebase timebase = {});
// The time moved by that many microseconds (either sign), microseconds kept within 0 to
// 999,999.
SecondsAndMicroseconds addMicroseconds(SecondsAndMicroseconds time, int64_t microseconds);
// later − earlier in microseconds (negative when `later` is the earlier one).
int64_t differenceInMicroseconds(SecondsAndMicroseconds later, SecondsAndMicroseconds earlier);
