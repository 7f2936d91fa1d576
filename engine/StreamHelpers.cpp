#include "engine/StreamHelpers.h"

#include <array>

namespace {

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
        crc = (crc << 8) ^ crcTable[((crc >> 24) ^ bytes[i]) & 0xFFu];
    }
    return crc;
}

StreamRect fitAndCenterRect(bool allowUpscale, const StreamRect& picture, const StreamRect& box)
{
    StreamRect result = picture;
    const double aspect = picture.width / picture.height;
    if (aspect >= box.width / box.height) {
        if (allowUpscale || picture.width > box.width) {
            result.width = box.width;
            result.height = box.width / aspect;
        }
        result.x = box.x;
        result.y = box.y + (box.height - result.height) / 2;
    } else {
        if (allowUpscale || picture.height > box.height) {
            result.height = box.height;
            result.width = aspect * box.height;
        }
        result.x = box.x + (box.width - result.width) / 2;
        result.y = box.y;
    }
    return result;
}
