/*
 * Provides stateless operations on UTF-8 strings: comparison without case, replacement, percent
 * escapes, tag removal and regular expressions. Work that depends on Unicode properties goes
 * through ICU strings and back to UTF-8, while the percent decoder and tag removal work on bytes.
 * The operations that can fail return an empty optional instead of throwing, except
 * stringByReplacingOccurrencesOfStrings, which throws on mismatched lists.
 */
#include "KRVNCommon/NSStringUtilities.h"

#include "platform/UTF8.h"

#include <fmt/format.h>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cctype>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>

namespace {

// Gives 0 to 15 for a hexadecimal digit of either case, and -1 for anything else, so callers test
// the sign before they use the value.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string trimWhitespaceAndNewlines(const std::string& text)
{
    const std::string_view blanks = " \t\n\r\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

void replaceAll(std::string& text, const std::string& target, const std::string& replacement)
{
    // An empty target would be found at each position without moving forward, so the loop below
    // would not end.
    if (target.empty()) {
        return;
    }
    size_t position = 0;
    while ((position = text.find(target, position)) != std::string::npos) {
        text.replace(position, target.size(), replacement);
        // Moving past the inserted text keeps it from being searched again. Without this,
        // replacing "&" by "&amp;" would find the new ampersand and never finish.
        position += replacement.size();
    }
}

// Uses full case folding, which can change the length: a German sharp s becomes "ss", so "Straße"
// and "STRASSE" fold to the same text. Offsets in the folded text therefore do not fit the
// original.
std::string folded(const std::string& text)
{
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    unicode.foldCase();
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

// Shared by regexFind and regexMatchesWhole. The result is empty when ICU reports an error at any
// stage, compiling, creating the matcher or matching, so that false means a usable expression that
// did not match.
std::optional<bool> regex(const std::string& pattern, const std::string& text, bool whole)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status));
    if (U_FAILURE(status) || !compiled) {
        return std::nullopt;
    }
    // The matcher refers to this string without copying it, so it must be a named variable that
    // outlives the matcher.
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
    if (U_FAILURE(status) || !matcher) {
        return std::nullopt;
    }
    const bool result = whole ? matcher->matches(status) : matcher->find(status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return result;
}

} // namespace

bool NSStringUtilities::isValidUTF8(const std::string& text) { return platform::UTF8::isValid(text); }

bool NSStringUtilities::containsString(const std::string& receiver, const std::string& string, bool caseSensitive)
{
    // Searching for an empty string would succeed at position 0; here it counts as not contained.
    if (string.empty()) {
        return false;
    }
    if (caseSensitive) {
        return receiver.find(string) != std::string::npos;
    }
    return folded(receiver).find(folded(string)) != std::string::npos;
}

bool NSStringUtilities::equalsIgnoringCase(const std::string& a, const std::string& b) { return folded(a) == folded(b); }

std::string NSStringUtilities::stringByReplacingOccurrencesOfStrings(const std::string& receiver,
                                                                     const std::vector<std::string>& targets,
                                                                     const std::vector<std::string>& withStrings)
{
    if (targets.empty() || withStrings.empty() || targets.size() != withStrings.size()) {
        throw std::logic_error("The targets and replacements arrays lengths don't match");
    }
    // Each pair works on the outcome of the pairs before it, so their order matters: targets "a",
    // "b" with replacements "b", "c" turn "a" into "c".
    std::string result = receiver;
    for (size_t i = 0; i < targets.size(); ++i) {
        replaceAll(result, targets[i], withStrings[i]);
    }
    return result;
}

std::optional<std::string> NSStringUtilities::stringByURLDecoding(const std::string& receiver)
{
    std::string result;
    result.reserve(receiver.size());
    for (size_t i = 0; i < receiver.size(); ++i) {
        if (receiver[i] != '%') {
            result.push_back(receiver[i]);
            continue;
        }
        // Two characters must follow the percent sign. In "%4" the index is 0 and the size 2, so 0
        // + 2 >= 2 refuses it; "%41" has size 3 and passes.
        if (i + 2 >= receiver.size()) {
            return std::nullopt;
        }
        const int high = hexValue(receiver[i + 1]);
        const int low = hexValue(receiver[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // The first digit counts sixteen times: "%41" gives 4 * 16 + 1 = 65, the letter A. A plus
        // sign is copied as it is, not read as a blank.
        result.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Checked on the whole result, since one character may be spread over several escapes and its
    // single bytes are not valid alone.
    if (!isValidUTF8(result)) {
        return std::nullopt;
    }
    return result;
}

std::optional<std::string> NSStringUtilities::stringByURLEncoding(const std::string& receiver)
{
    // Decoding first keeps existing escapes from being escaped twice: "a%20b" becomes "a b" and
    // then "a%20b" again. It also means that a percent sign without two hexadecimal digits after
    // it makes the whole call return none.
    const auto decoded = stringByURLDecoding(receiver);
    if (!decoded) {
        return std::nullopt;
    }
    static constexpr std::string_view illegal = "\"%<>\\^`{|}";
    std::string result;
    result.reserve(decoded->size());
    // The byte is read as unsigned because plain char may be signed; bytes from 0x80 up would then
    // be negative and meet the wrong bound.
    for (unsigned char c : *decoded) {
        if (c <= 0x20 || c >= 0x7F || illegal.find(static_cast<char>(c)) != std::string_view::npos) {
            result += fmt::format("%{:02X}", c);
        } else {
            result.push_back(static_cast<char>(c));
        }
    }
    return result;
}

std::string NSStringUtilities::stringByXMLBracketsEncoding(const std::string& receiver)
{
    std::string result = receiver;
    // Only ampersands are replaced, and angle brackets stay as they are. An ampersand that already
    // begins an entity is escaped again.
    replaceAll(result, "&", "&amp;");
    return result;
}

std::string NSStringUtilities::stringByXMLBracketsDecoding(const std::string& receiver)
{
    std::string result = receiver;
    replaceAll(result, "&amp;", "&");
    return result;
}

// Works by code point rather than byte, because the decision rests on the Unicode category. A
// letter such as "é" stays in the result as raw UTF-8, while a blank becomes "%20" and a symbol
// becomes one escape per UTF-8 byte.
std::string NSStringUtilities::stringByAddingPercentEncodingForRFC3986(const std::string& receiver)
{
    static constexpr std::string_view kept = "-._~/?";
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(receiver);
    std::string result;
    for (int32_t i = 0; i < unicode.length();) {
        const UChar32 c = unicode.char32At(i);
        // One or two UTF-16 units. The index must advance by this width, or the second half of a
        // surrogate pair would be read as a character of its own.
        const int32_t width = U16_LENGTH(c);
        const bool letterOrDigit = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
        std::string utf8;
        icu::UnicodeString(unicode, i, width).toUTF8String(utf8);
        // The ASCII check must come before the cast, which cuts off the upper bits: U+222D, an
        // integral sign, would turn into 0x2D, a hyphen, and be kept.
        if (letterOrDigit || (c < 0x80 && kept.find(static_cast<char>(c)) != std::string_view::npos)) {
            result += utf8;
        } else {
            for (unsigned char byte : utf8) {
                result += fmt::format("%{:02X}", byte);
            }
        }
        i += width;
    }
    return result;
}

std::optional<std::string> NSStringUtilities::stringByRemovingHTMLTags(const std::optional<std::string>& text)
{
    if (!text) {
        return std::nullopt;
    }
    // The set drops repeated tags while the vector keeps the order in which they were first seen;
    // replaceAll then handles the repeats of each tag in one go.
    std::set<std::string> tags;
    std::vector<std::string> ordered;
    size_t position = 0;
    while ((position = text->find('<', position)) != std::string::npos) {
        const size_t close = text->find('>', position);
        // An opening bracket that is never closed is no tag, so it stays in the text with what
        // follows it.
        if (close == std::string::npos) {
            break;
        }
        std::string tag = text->substr(position, close - position + 1);
        if (tags.insert(tag).second) {
            ordered.push_back(std::move(tag));
        }
        position = close + 1;
    }
    std::string result = *text;
    for (const auto& tag : ordered) {
        replaceAll(result, tag, " ");
    }
    return trimWhitespaceAndNewlines(result);
}

// Differs from stringByRemovingHTMLTags in two ways. Neighbouring tags leave a single blank,
// because empty pieces are skipped: "x" and "y" with two tags between them give "x y" here and two
// blanks there. Text after an opening bracket that is never closed is dropped instead of kept.
std::optional<std::string> NSStringUtilities::stringByRemovingHTMLTags2(const std::optional<std::string>& text)
{
    if (!text) {
        return std::nullopt;
    }
    std::string result;
    size_t position = 0;
    while (position < text->size()) {
        const size_t open = text->find('<', position);
        const std::string piece = text->substr(position, open == std::string::npos ? std::string::npos : open - position);
        if (!piece.empty()) {
            result += piece + " ";
        }
        if (open == std::string::npos) {
            break;
        }
        const size_t close = text->find('>', open);
        if (close == std::string::npos) {
            break;
        }
        position = close + 1;
    }
    return trimWhitespaceAndNewlines(result);
}

std::optional<bool> NSStringUtilities::regexFind(const std::string& pattern, const std::string& text)
{
    return regex(pattern, text, false);
}

std::optional<bool> NSStringUtilities::regexMatchesWhole(const std::string& pattern, const std::string& text)
{
    return regex(pattern, text, true);
}

std::string NSStringUtilities::stringByEscapingQueryValue(const std::string& value)
{
    static const char* hex = "0123456789ABCDEF";
    std::string escaped;
    // Unsigned bytes are needed twice: std::isalnum is undefined for negative values other than
    // EOF, and c >> 4 must stay within 0 to 15 as an index into hex. An ampersand, 0x26, gives the
    // digits 2 and 6.
    for (const unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            escaped.push_back(static_cast<char>(c));
        } else {
            escaped.push_back('%');
            escaped.push_back(hex[c >> 4]);
            escaped.push_back(hex[c & 15]);
        }
    }
    return escaped;
}
