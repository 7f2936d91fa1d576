#pragma once

#include <string_view>

namespace platform {

// Checks on UTF-8 text.
class UTF8 {
public:
    // Whether the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing
    // beyond U+10FFFF.
    static bool isValid(std::string_view text);
};

} // namespace platform
