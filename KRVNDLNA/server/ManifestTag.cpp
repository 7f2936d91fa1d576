/*
 * Decides whether a playlist line stays in a filtered master playlist. A line must begin with one
 * of the kept prefixes, and a variant line must also pass a height test on its RESOLUTION
 * attribute. The tests work on a view of the stored line, so nothing is copied until stringValue
 * returns the text.
 */
#include "KRVNDLNA/server/ManifestTag.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

// Tags a filtered master playlist keeps (prefixes, case-sensitive).
constexpr std::array<std::string_view, 8> kKeptPrefixes = {
    "#EXTM3U",
    "#EXT-X-VERSION",
    "#EXT-X-MEDIA",
    "#EXT-X-STREAM-INF",
    "#EXT-X-SESSION-DATA",
    "#EXT-X-SESSION-KEY",
    "#EXT-X-INDEPENDENT-SEGMENTS",
    "#EXT-X-START",
};
constexpr std::string_view kVariantPrefix = "#EXT-X-STREAM-INF";
constexpr uint64_t kMinimumHeight = 640;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The height of the first "RESOLUTION=<digits>x<digits>" in the line; no answer when
// there is none. Very long heights saturate (they are far above any limit we test).
std::optional<uint64_t> resolutionHeight(std::string_view line)
{
    constexpr std::string_view key = "RESOLUTION=";
    // A malformed match only moves the search on, so a later well-formed RESOLUTION in the line
    // still counts.
    for (size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
        size_t pos = at + key.size();
        const size_t widthStart = pos;
        while (pos < line.size() && isDigit(line[pos])) {
            ++pos;
        }
        if (pos == widthStart || pos >= line.size() || line[pos] != 'x') {
            continue;
        }
        ++pos;
        const size_t heightStart = pos;
        uint64_t height = 0;
        while (pos < line.size() && isDigit(line[pos])) {
            // Past 1,000,000,000 further digits are read but ignored, so the value cannot wrap
            // round to a small height.
            height = height > 1'000'000'000 ? height : height * 10 + static_cast<uint64_t>(line[pos] - '0');
            ++pos;
        }
        if (pos == heightStart) {
            continue;
        }
        return height;
    }
    return std::nullopt;
}

} // namespace

bool ManifestTag::isValid() const
{
    const std::string_view line = tag_;
    bool kept = false;
    for (const auto prefix : kKeptPrefixes) {
        kept = kept || line.starts_with(prefix);
    }
    if (!kept) {
        return false;
    }
    if (!line.starts_with(kVariantPrefix)) {
        return true;
    }
    const auto height = resolutionHeight(line);
    // A missing or zero height counts as unknown and keeps the variant; 1136x640 stays, 640x360
    // goes.
    return !(height && *height > 0 && *height < kMinimumHeight);
}

std::string ManifestTag::stringValue() const
{
    return tag_;
}
