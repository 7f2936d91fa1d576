#pragma once

#include <string>
#include <string_view>

namespace platform {

// Byte-wise helpers for protocol text (header names and values, schemes, MIME types,
// tokens): only the letters A-Z change case; every other byte stays as it is, whatever
// the process's locale.
class AsciiText {
public:
    static char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
    static std::string lowered(std::string_view text);
    static std::string uppercased(std::string_view text);
    static bool equalsIgnoringCase(std::string_view a, std::string_view b);
    // The text without leading and trailing characters of `whitespace`.
    static std::string trimmed(std::string_view text, std::string_view whitespace = " \t\r\n");
    // Every occurrence of `target` replaced, left to right, replacements never searched
    // again; an empty target changes nothing.
    static std::string replacingAll(std::string text, std::string_view target, std::string_view replacement);
};

} // namespace platform
