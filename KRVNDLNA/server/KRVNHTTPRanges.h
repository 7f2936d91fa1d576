#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The byte ranges of a "Range" request header, resolved against a body length.
class KRVNHTTPRanges {
public:
    struct Range {
        uint64_t first = 0;
        uint64_t length = 0;
        uint64_t last() const { return first + length - 1; }
        bool operator==(const Range&) const = default;
    };
    // More ranges than this in one header make it ignored.
    static constexpr size_t kMaxRanges = 64;

    // "bytes=" then comma-separated "first-last", "first-" or "-suffix". None (the header
    // is ignored) when it does not parse, when a range starts at or beyond the length,
    // or when two ranges overlap. A last position past the end stops at the end.
    static std::optional<std::vector<Range>> parse(std::string_view header, uint64_t length);
};
