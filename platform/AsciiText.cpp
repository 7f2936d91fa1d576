/*
 * Byte-wise text helpers that hold no state and return new strings. The case helpers use plain
 * range arithmetic instead of the C library's locale-dependent functions, so bytes of multi-byte
 * characters pass through unchanged.
 */
#include "platform/AsciiText.h"

#include <algorithm>

namespace platform {

std::string AsciiText::uppercased(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

std::string AsciiText::lowered(std::string_view text)
{
    std::string lower(text);
    // The lambda picks the char overload; the bare name of an overloaded function could not be
    // deduced here.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return lowered(c); });
    return lower;
}

bool AsciiText::equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Sizes are compared first because std::equal would read past the end of a shorter b.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowered(x) == lowered(y); });
}

std::string AsciiText::trimmed(std::string_view text, std::string_view whitespace)
{
    const size_t first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(whitespace);
    // For "  ab " first is 2 and last is 3, giving length 2.
    return std::string(text.substr(first, last - first + 1));
}

std::string AsciiText::replacingAll(std::string text, std::string_view target, std::string_view replacement)
{
    if (target.empty()) {
        return text;
    }
    size_t at = text.find(target);
    if (at == std::string::npos) {
        return text;
    }
    // Built anew in one pass: replacing in place moves the rest of the text for every
    // occurrence, which is quadratic in a long text with many of them.
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    // Matches don't overlap: "aaa" with "aa" replaced by "b" gives "ba".
    for (; at != std::string::npos; at = text.find(target, copied)) {
        out.append(text, copied, at - copied);
        out.append(replacement);
        copied = at + target.size();
    }
    out.append(text, copied);
    return out;
}

} // namespace platform
