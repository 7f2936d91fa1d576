/*
 * Searches string lists by exact text, by folded case and by regular expression, and prints a list
 * on one line. Folding and matching are left to NSStringUtilities; an expression it cannot use is
 * logged here and does not end the search.
 */
#include "KRVNCommon/NSArrayBlocks.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/NSStringUtilities.h"

#include <algorithm>

bool NSArrayBlocks::containsStringFromArray(const std::vector<std::string>& array, const std::vector<std::string>& strings)
{
    // Compares pair by pair, so the cost grows with the product of both lengths. If either list is
    // empty the answer is false.
    return std::any_of(strings.begin(), strings.end(), [&](const std::string& string) {
        return std::find(array.begin(), array.end(), string) != array.end();
    });
}

bool NSArrayBlocks::containsNSString(const std::vector<std::string>& array, const std::string& string, bool caseSensitive)
{
    return std::any_of(array.begin(), array.end(), [&](const std::string& element) {
        return caseSensitive ? element == string : NSStringUtilities::equalsIgnoringCase(element, string);
    });
}

std::optional<std::string> NSArrayBlocks::firstRegexMatchingString(const std::vector<std::string>& array,
                                                                   const std::string& string)
{
    for (const std::string& pattern : array) {
        // The result has two layers: an empty optional means the expression could not be used,
        // while false inside it means only that nothing matched.
        const auto found = NSStringUtilities::regexFind(pattern, string);
        if (!found) {
            KRVNLog(KRVNLogClass<NSArrayBlocks>(), "ERROR: Invalid regular expression \"{}\"", pattern);
            continue;
        }
        if (*found) {
            return pattern;
        }
    }
    return std::nullopt;
}

std::string NSArrayBlocks::descriptionsOfItemsInOneLine(const std::vector<std::string>& array)
{
    std::string result = "(";
    for (size_t i = 0; i < array.size(); ++i) {
        if (i > 0) {
            result += ", ";
        }
        result += "\"" + array[i] + "\"";
    }
    return result + ")";
}
