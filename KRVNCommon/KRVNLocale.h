#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

// The device layer's texts by language. Only English is spoken: the current locale and
// language are "en". A language's strings table is the bundle resource
// "<language>.strings", a JSON object of keys to texts; a key without a text in it (or
// without a table) stands for itself.
class KRVNLocale {
public:
    static std::string GetCurrentLocale() { return "en"; }
    static std::string GetCurrentLanguage() { return "en"; }

    static std::string GetStringForLanguage(const std::string& key, const std::string& language);
    static std::string GetString(const std::string& key);

    // The key's text with each placeholder of the dictionary replaced by its value.
    static std::string GetFormattedString(const std::string& key, const std::map<std::string, std::string>& formatDictionary);
    // The same; then, when withCharacterLimit is above 0 and the text is longer than the limit
    // minus 3 characters, the value of the placeholder limitPhrase is cut so that the text
    // fits, "..." appended (a value that would have to be cut below nothing becomes "...").
    // Characters are counted as Unicode code points.
    static std::string GetFormattedString(const std::string& key, const std::map<std::string, std::string>& formatDictionary,
                                          size_t withCharacterLimit, const std::optional<std::string>& limitPhrase);
};
