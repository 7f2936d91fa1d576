#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

// Small text helpers of the UPnP runtime (ASCII case rules, as the protocols use).
struct UPnPText {
    static bool iequals(std::string_view a, std::string_view b)
    {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    }
    static bool istartsWith(std::string_view text, std::string_view prefix)
    {
        return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
    }
    static std::string lower(std::string_view text)
    {
        std::string out(text);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    static std::string upper(std::string_view text)
    {
        std::string out(text);
        for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return out;
    }
    static std::string_view trim(std::string_view text)
    {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
            text.remove_suffix(1);
        return text;
    }
    // Reads an integer leniently, as UPnP answers are read: leading blanks are skipped, a
    // sign is taken when allowed, and reading stops at the first character that is not a
    // digit. False when no digit comes first or the value does not fit 64 bits.
    static bool parseLeadingInteger(std::string_view text, int64_t& value, bool allowSign)
    {
        size_t at = 0;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        bool negative = false;
        if (allowSign && at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
        if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return false;
        uint64_t magnitude = 0;
        constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
            magnitude = magnitude * 10 + static_cast<uint64_t>(text[at] - '0');
            if (magnitude > kLimit) return false;
        }
        value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        return true;
    }
};
