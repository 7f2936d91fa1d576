#pragma once

#include <string>

// Hex digests of texts (over all their bytes), in lower-case hexadecimal digits.
class KRVNSecurityUtils {
public:
    static std::string stringToSha1(const std::string& string); // 40 digits
    static std::string stringToMD5(const std::string& string);  // 32 digits
    static std::string stringToSha256(const std::string& string); // 64 digits
};
