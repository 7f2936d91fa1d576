#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Standard Base64 (alphabet A–Z a–z 0–9 + /, "=" padding, no line breaks).
class KRVNBase64 {
public:
    static std::string encode(const uint8_t* bytes, size_t length);
    static std::string encode(const std::vector<uint8_t>& data);
    // None when the text's length is not a multiple of 4 or it is not ASCII. Trailing "="
    // are dropped; characters outside the alphabet count as 0; the result has
    // (remaining length × 3 / 4) bytes.
    static std::optional<std::vector<uint8_t>> decode(const char* characters, size_t length);
    static std::optional<std::vector<uint8_t>> decode(const std::string& text);
};
