#pragma once

#include <string>
#include <string_view>

namespace platform {

// Checks and mends UTF-8 text. Text that peers send (names in descriptions, headers,
// messages) may be any bytes; whatever stores or serialises it as UTF-8 mends it here.
class UTF8 {
public:
    // Whether the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing
    // beyond U+10FFFF.
    static bool isValid(std::string_view text);

    // The text with every ill-formed sequence replaced by U+FFFD, one replacement for each
    // maximal ill-formed part (as Unicode recommends); well-formed text comes back unchanged.
    static std::string replacingInvalid(std::string_view text);

    static constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
};

} // namespace platform
