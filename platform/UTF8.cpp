#include "platform/UTF8.h"

#include <cstddef>

namespace platform {

namespace {

struct Sequence {
    size_t length;  // bytes the sequence takes
    bool wellFormed; // else `length` bytes are the maximal ill-formed part (at least one)
};

// The sequence that starts at `at`, by the table of well-formed UTF-8 byte sequences: the
// lead byte fixes the length and the range of the second byte; later bytes are 80..BF.
Sequence sequenceAt(std::string_view text, size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return {1, true};
    }
    size_t length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;  // no overlong forms
        if (lead == 0xED) secondHigh = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;  // no overlong forms
        if (lead == 0xF4) secondHigh = 0x8F; // nothing beyond U+10FFFF
    } else {
        return {1, false}; // a continuation byte, C0, C1 or F5..FF
    }
    size_t matched = 1;
    while (matched < length && at + matched < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + matched]);
        const unsigned char low = matched == 1 ? secondLow : 0x80;
        const unsigned char high = matched == 1 ? secondHigh : 0xBF;
        if (next < low || next > high) {
            break;
        }
        ++matched;
    }
    return {matched, matched == length};
}

} // namespace

bool UTF8::isValid(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        const Sequence sequence = sequenceAt(text, at);
        if (!sequence.wellFormed) {
            return false;
        }
        at += sequence.length;
    }
    return true;
}

std::string UTF8::replacingInvalid(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t copiedUpTo = 0;
    for (size_t at = 0; at < text.size();) {
        const Sequence sequence = sequenceAt(text, at);
        if (!sequence.wellFormed) {
            out.append(text, copiedUpTo, at - copiedUpTo);
            out.append(kReplacementCharacter);
            copiedUpTo = at + sequence.length;
        }
        at += sequence.length;
    }
    out.append(text, copiedUpTo, text.size() - copiedUpTo);
    return out;
}

} // namespace platform
