/*
 * Looks a key up in its language's strings table, fills in the placeholders and, when a limit asks
 * for it, shortens one value. The table is read and parsed again on each lookup; nothing is
 * cached. Every failed lookup falls back to the key itself, so callers get a text in any case.
 */
#include "KRVNCommon/KRVNLocale.h"

#include "KRVNCommon/KRVNJSON.h"
#include "KRVNCommon/NSStringUtilities.h"
#include "platform/Bundle.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a code point.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t codePoints(const std::string& text)
{
    size_t count = 0;
    for (char c : text) {
        count += isContinuationByte(c) ? 0 : 1;
    }
    return count;
}

// The first `count` code points of the text.
std::string firstCodePoints(const std::string& text, size_t count)
{
    size_t end = 0;
    for (size_t seen = 0; end < text.size(); ++end) {
        // Stops at the first byte of the code point after the last one wanted, so a multi-byte
        // character is never split. A shorter text is returned whole.
        if (!isContinuationByte(text[end]) && seen++ == count) {
            break;
        }
    }
    return text.substr(0, end);
}

} // namespace

std::string KRVNLocale::GetStringForLanguage(const std::string& key, const std::string& language)
{
    const auto path = platform::Bundle::pathForResource(language, "strings");
    if (!path) {
        return key;
    }
    std::ifstream file(*path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const nlohmann::json table = KRVNJSON::parse(text);
    // A file that could not be read gives empty text, which parses to a discarded value and also
    // ends here.
    if (!table.is_object()) {
        return key;
    }
    const auto entry = table.find(key);
    return entry != table.end() && entry->is_string() ? entry->get<std::string>() : key;
}

std::string KRVNLocale::GetString(const std::string& key) { return GetStringForLanguage(key, GetCurrentLanguage()); }

std::string KRVNLocale::GetFormattedString(const std::string& key, const std::map<std::string, std::string>& formatDictionary)
{
    return GetFormattedString(key, formatDictionary, 0, std::nullopt);
}

std::string KRVNLocale::GetFormattedString(const std::string& key, const std::map<std::string, std::string>& formatDictionary,
                                           size_t withCharacterLimit, const std::optional<std::string>& limitPhrase)
{
    std::string text = GetString(key);
    if (!formatDictionary.empty()) {
        std::vector<std::string> placeholders;
        std::vector<std::string> values;
        for (const auto& [placeholder, value] : formatDictionary) {
            placeholders.push_back(placeholder);
            values.push_back(value);
        }
        text = NSStringUtilities::stringByReplacingOccurrencesOfStrings(text, placeholders, values);
    }
    const size_t length = codePoints(text);
    // With a limit of 20, a text of 17 code points is returned as it is and one of 18 goes on to
    // be shortened.
    if (withCharacterLimit == 0 || !limitPhrase || length + 3 <= withCharacterLimit) {
        return text;
    }
    const auto phrase = formatDictionary.find(*limitPhrase);
    if (phrase == formatDictionary.end() || phrase->second.empty()) {
        return text;
    }
    const std::string& value = phrase->second;
    // Room for the value: its length less what the text is over the limit, and 4 more.
    const auto keep = static_cast<long long>(codePoints(value)) + static_cast<long long>(withCharacterLimit) -
                      static_cast<long long>(length) - 4;
    // For a limit of 20, a text of 25 and a value of 10, keep is 10 + 20 - 25 - 4 = 1; with the
    // dots the value takes 4, and a text that holds it once comes to 19.
    const std::string shortened = firstCodePoints(value, keep > 0 ? static_cast<size_t>(keep) : 0) + "...";
    return NSStringUtilities::stringByReplacingOccurrencesOfStrings(text, {value}, {shortened});
}
