/*
 * Scans the text for its nesting depth before the parser sees it, so text that is too deep never
 * becomes a value. Both refusals end in a discarded value, not an exception.
 */
#include "KRVNCommon/KRVNJSON.h"

#include <algorithm>

nlohmann::json KRVNJSON::parse(std::string_view text, std::string* error)
{
    if (const size_t depth = nestingDepth(text); depth > kMaxDepth) {
        if (error) {
            *error = "arrays and objects nested " + std::to_string(depth) + " deep (at most " +
                     std::to_string(kMaxDepth) + ")";
        }
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& failure) {
        if (error) {
            *error = failure.what();
        }
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

size_t KRVNJSON::nestingDepth(std::string_view text)
{
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        // Brackets inside a string do not count, and an escaped quote does not end it: ["\"[["]
        // has depth 1.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{': deepest = std::max(deepest, ++depth); break;
        case ']':
        case '}':
            // A stray closing bracket must not take the unsigned count below zero; "]][" still
            // gives 1.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return deepest;
}
