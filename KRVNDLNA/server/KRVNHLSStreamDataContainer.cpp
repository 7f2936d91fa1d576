/*
 * Wraps the bytes of one segment and gives it a random key and a creation time as it is made; the
 * members are const, so nothing changes afterwards.
 */
#include "KRVNDLNA/server/KRVNHLSStreamDataContainer.h"

#include <array>
#include <random>

KRVNHLSStreamDataContainer::KRVNHLSStreamDataContainer(Bytes data, double duration, bool initial)
    : initial_(initial), theData_(std::move(data)), duration_(duration), key_(newKey()),
      createDate_(std::chrono::system_clock::now())
{
}

std::string KRVNHLSStreamDataContainer::newKey()
{
    std::random_device random;
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const uint32_t value = random();
        for (size_t j = 0; j < 4; ++j) {
            bytes[i + j] = static_cast<uint8_t>(value >> (8 * j));
        }
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    // 0xFF becomes 0xBF, so the first digit of this byte is 8, 9, A or B.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    static const char kDigits[] = "0123456789ABCDEF";
    std::string key;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A dash goes in before these bytes, giving groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            key += '-';
        }
        key += kDigits[bytes[i] >> 4];
        key += kDigits[bytes[i] & 0x0F];
    }
    return key;
}
