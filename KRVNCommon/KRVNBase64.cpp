/*
 * Encodes through OpenSSL and decodes with a table of its own, collecting 6 bits per character and
 * giving out a byte whenever 8 are ready. Trailing padding is cut off first, so it never reaches
 * the table.
 */
#include "KRVNCommon/KRVNBase64.h"

#include <openssl/evp.h>

#include <array>
#include <limits>

namespace {

const std::array<uint8_t, 256>& decodingTable()
{
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> values{};
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (size_t i = 0; i < alphabet.size(); ++i) {
            values[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
        }
        return values;
    }();
    return table;
}

} // namespace

std::string KRVNBase64::encode(const uint8_t* bytes, size_t length)
{
    // The limit keeps the encoded length within an int: at most 1610612730 bytes become 2147483640
    // characters.
    if (!bytes || length == 0 || length > static_cast<size_t>(std::numeric_limits<int>::max() / 4 * 3 - 3)) {
        return "";
    }
    // EVP_EncodeBlock also writes a terminating zero, hence the extra byte, which resize() drops
    // again.
    std::string result(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(result.data()), bytes, static_cast<int>(length));
    result.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return result;
}

std::string KRVNBase64::encode(const std::vector<uint8_t>& data) { return encode(data.data(), data.size()); }

std::optional<std::vector<uint8_t>> KRVNBase64::decode(const char* characters, size_t length)
{
    if (!characters || length % 4 != 0) {
        return std::nullopt;
    }
    size_t remaining = length;
    while (remaining > 0 && characters[remaining - 1] == '=') {
        --remaining;
    }
    const auto& table = decodingTable();
    // For "TWE=" 3 characters remain, and 3 * 3 / 4 gives 2 bytes. T and W (19 and 22) make 1238
    // in 12 bits; shifted right by 4 that is 77, "M", and the 4 bits left over join the 6 of E to
    // give "a".
    std::vector<uint8_t> output(remaining * 3 / 4);
    size_t out = 0;
    uint32_t accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < remaining && out < output.size(); ++i) {
        accumulator = (accumulator << 6) | table[static_cast<unsigned char>(characters[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            output[out++] = static_cast<uint8_t>((accumulator >> bits) & 0xFF);
        }
    }
    return output;
}

std::optional<std::vector<uint8_t>> KRVNBase64::decode(const std::string& text)
{
    for (unsigned char c : text) {
        if (c >= 0x80) {
            return std::nullopt;
        }
    }
    return decode(text.data(), text.size());
}
