/*
 * Checksum, bitmap, base64 and clock arithmetic for the stream, as free functions that keep no
 * state between calls; the one thing shared is a constant CRC table. The groups do not depend on
 * each other. Within them, a bitmap is created first and then drawn into, file encoding ends in
 * the byte encoder, and ticks become seconds by way of nanoseconds. Functions that can refuse
 * their input answer with an empty optional or false, while the CRC and the second-and-microsecond
 * arithmetic take their arguments unchecked.
 */
#include "engine/StreamHelpers.h"

#include "KRVNCommon/KRVNBase64.h"
#include "KRVNCommon/KRVNLog.h"
#include "platform/PixelTransfer.h"

#include <array>
#include <fstream>
#include <iterator>
#include <limits>

namespace {

// Entry i is the register left after byte i alone has passed through eight shift steps. For i = 1
// the bit starts at 0x01000000, reaches the top after seven shifts, and the eighth turns it into
// the polynomial, so table[1] is 0x04C11DB7.
constexpr std::array<uint32_t, 256> makeCRCTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : (crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crcTable = makeCRCTable();

} // namespace

uint32_t mpeg2CRC32(const uint8_t* bytes, int32_t length, uint32_t initialValue)
{
    uint32_t crc = initialValue;
    for (int32_t i = 0; i < length; ++i) {
        // The register's top byte combined with the next input byte selects the entry, which
        // replaces eight single-bit steps. With no final exclusive-or, a result can be passed back
        // as initialValue to continue over the following bytes; a length of 0 returns initialValue
        // itself.
        crc = (crc << 8) ^ crcTable[((crc >> 24) ^ bytes[i]) & 0xFFu];
    }
    return crc;
}

// ---- RGBA bitmaps ------------------------------------------------------------------------

std::optional<RGBABitmapContext> createRGBABitmapContext(uint32_t width, uint32_t height, bool premultipliedAlphaFirst)
{
    // The product of two 32-bit sizes fits 64 bits, and dividing the limit by 4 keeps the bytes
    // per pixel from overflowing the test.
    if (width == 0 || height == 0 || static_cast<uint64_t>(width) * height > std::numeric_limits<size_t>::max() / 4) {
        return std::nullopt;
    }
    RGBABitmapContext context;
    context.width = width;
    context.height = height;
    context.premultipliedAlphaFirst = premultipliedAlphaFirst;
    context.pixels.assign(static_cast<size_t>(width) * height * 4, 0);
    return context;
}

bool drawImageInRGBABitmapContext(RGBABitmapContext& context, const platform::BGRAImageView& image)
{
    // The fields are public, so the pixel count is checked against the size: the loop below
    // indexes context.pixels by the size of the scaled copy.
    if (!image.data || image.width == 0 || image.height == 0 || context.width == 0 || context.height == 0 ||
        context.pixels.size() != context.bytesPerRow() * context.height) {
        return false;
    }
    // Rows shorter than the width would have the scaler read past the picture.
    const size_t rowBytes = static_cast<size_t>(image.width) * 4;
    if (image.bytesPerRow < rowBytes) {
        KRVNLog(nullptr, "ERROR: Cannot draw a picture {} pixels wide from rows of {} bytes: a row needs {}", image.width,
                image.bytesPerRow, rowBytes);
        return false;
    }
    // The image scaled to the bitmap's size, still in its own byte order.
    std::vector<uint8_t> scaled(context.pixels.size());
    const platform::BGRAImageView destination{scaled.data(), context.bytesPerRow(), context.width, context.height};
    platform::PixelTransfer transfer;
    if (!transfer.transfer(image, destination, {0, 0, context.width, context.height})) {
        return false;
    }
    // Adding 127 rounds to the nearest value: colour 3 at alpha 128 gives (384 + 127) / 255 = 2,
    // where plain division gives 1. Alpha 255 leaves the colour as it is.
    const auto premultiplied = [](uint8_t colour, uint8_t alpha) {
        return static_cast<uint8_t>((static_cast<uint32_t>(colour) * alpha + 127) / 255);
    };
    for (size_t i = 0; i < scaled.size(); i += 4) {
        const uint8_t blue = scaled[i];
        const uint8_t green = scaled[i + 1];
        const uint8_t red = scaled[i + 2];
        const uint8_t alpha = scaled[i + 3];
        uint8_t* out = &context.pixels[i];
        if (context.premultipliedAlphaFirst) {
            out[0] = alpha;
            out[1] = premultiplied(red, alpha);
            out[2] = premultiplied(green, alpha);
            out[3] = premultiplied(blue, alpha);
        } else {
            out[0] = 0xFF;
            out[1] = red;
            out[2] = green;
            out[3] = blue;
        }
    }
    return true;
}

// ---- Base64 ------------------------------------------------------------------------------

std::string base64EncodedText(const uint8_t* bytes, size_t length) { return KRVNBase64::encode(bytes, length); }

std::optional<std::string> base64EncodedTextOfFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        return std::nullopt;
    }
    return base64EncodedText(bytes.data(), bytes.size());
}

// ---- Host-clock ticks and second-and-microsecond times -------------------------------------

std::optional<HostNanoseconds> hostTicksToNanoseconds(uint64_t ticks, HostTimebase timebase)
{
    if (timebase.denom == 0) {
        return std::nullopt;
    }
    // ticks = whole × denom + part: whole × numer + part × numer / denom, where part × numer
    // (both below 2^32) cannot overflow.
    const uint64_t whole = ticks / timebase.denom;
    // With 10 ticks at 125 / 3, whole is 3 and the part 1: 3 × 125 + 125 / 3 = 416, remainder 2.
    const uint64_t partProduct = (ticks % timebase.denom) * timebase.numer;
    uint64_t nanoseconds = 0;
    if (__builtin_mul_overflow(whole, static_cast<uint64_t>(timebase.numer), &nanoseconds) ||
        __builtin_add_overflow(nanoseconds, partProduct / timebase.denom, &nanoseconds)) {
        return std::nullopt;
    }
    return HostNanoseconds{nanoseconds, partProduct % timebase.denom};
}

std::optional<SecondsAndMicroseconds> hostTicksToSecondsAndMicroseconds(uint64_t ticks, HostTimebase timebase)
{
    const auto nanos = hostTicksToNanoseconds(ticks, timebase);
    if (!nanos) {
        return std::nullopt;
    }
    return SecondsAndMicroseconds{static_cast<int64_t>(nanos->nanoseconds / 1'000'000'000),
                                  static_cast<int32_t>(nanos->nanoseconds % 1'000'000'000 / 1'000)};
}

SecondsAndMicroseconds addMicroseconds(SecondsAndMicroseconds time, int64_t microseconds)
{
    // Whole seconds are split off first, so the sum stays small for any shift. Moving 5 s 200,000
    // µs by −1,500,000 gives a total of −300,000 and 4 s, which the borrow below turns into 3 s
    // 700,000 µs.
    const int64_t total = time.microseconds + microseconds % 1'000'000;
    int64_t seconds = time.seconds + microseconds / 1'000'000 + total / 1'000'000;
    int64_t rest = total % 1'000'000;
    // The remainder of a negative total is negative in C++, so one second is borrowed to bring it
    // back into range.
    if (rest < 0) {
        rest += 1'000'000;
        --seconds;
    }
    return {seconds, static_cast<int32_t>(rest)};
}

int64_t differenceInMicroseconds(SecondsAndMicroseconds later, SecondsAndMicroseconds earlier)
{
    // The microsecond part may be negative on its own: from 2 s 900,000 µs to 3 s 100,000 µs is
    // 1,000,000 − 800,000 = 200,000.
    return (later.seconds - earlier.seconds) * 1'000'000 + (later.microseconds - earlier.microseconds);
}
