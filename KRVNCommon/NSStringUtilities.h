#pragma once

#include <optional>
#include <string>
#include <vector>

// String operations used across the device layer. Texts are UTF-8; "none" stands for a
// result that cannot be made (a malformed escape, a bad expression).
class NSStringUtilities {
public:
    static bool isValidUTF8(const std::string& text);

    // Whether the receiver contains the string, literally or under Unicode case folding.
    static bool containsString(const std::string& receiver, const std::string& string, bool caseSensitive);
    // Whether the two texts are equal under Unicode case folding.
    static bool equalsIgnoringCase(const std::string& a, const std::string& b);
    // Replaces each target by the replacement at the same index, pair after pair.
    // Throws std::logic_error when either list is empty or their lengths differ.
    static std::string stringByReplacingOccurrencesOfStrings(const std::string& receiver,
                                                             const std::vector<std::string>& targets,
                                                             const std::vector<std::string>& withStrings);
    // Removes existing percent escapes, then escapes what may not stand in a URL at all
    // (controls, blanks, non-ASCII, and " % < > \ ^ ` { | }); URL delimiters stay.
    static std::optional<std::string> stringByURLEncoding(const std::string& receiver);
    // Removes percent escapes; none for a malformed escape or bytes that are not UTF-8.
    static std::optional<std::string> stringByURLDecoding(const std::string& receiver);
    static std::string stringByXMLBracketsEncoding(const std::string& receiver);
    static std::string stringByXMLBracketsDecoding(const std::string& receiver);
    // One query value escaped on its own: everything but ASCII letters, digits and - . _ ~
    // is percent-encoded, so "&", "=", "?" and "#" inside the value cannot split the query.
    static std::string stringByEscapingQueryValue(const std::string& value);
    // Escapes everything but Unicode letters, marks and digits and - . _ ~ / ?.
    static std::string stringByAddingPercentEncodingForRFC3986(const std::string& receiver);
    // Every tag replaced by one blank, then trimmed.
    static std::optional<std::string> stringByRemovingHTMLTags(const std::optional<std::string>& text);
    // The text pieces between tags, each followed by one blank, then trimmed.
    static std::optional<std::string> stringByRemovingHTMLTags2(const std::optional<std::string>& text);

    // ICU regular expressions: whether the pattern matches somewhere in the text, or the
    // whole text; none when the pattern is not a valid expression.
    static std::optional<bool> regexFind(const std::string& pattern, const std::string& text);
    static std::optional<bool> regexMatchesWhole(const std::string& pattern, const std::string& text);
};
