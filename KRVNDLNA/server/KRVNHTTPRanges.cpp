/*
 * Turns a Range header value into byte ranges that lie inside a body of the given length. The text
 * is split at commas, and each item is resolved to a first byte and a count. One bad item rejects
 * the whole header, so a caller gets either the full list or nothing. A final check refuses ranges
 * that overlap.
 */
#include "KRVNDLNA/server/KRVNHTTPRanges.h"

#include <algorithm>

namespace {

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<uint64_t> number(std::string_view text)
{
    // Nineteen digits always fit in 64 bits, so the loop below cannot overflow; longer numbers are
    // refused, leading zeros included.
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

} // namespace

std::optional<std::vector<KRVNHTTPRanges::Range>> KRVNHTTPRanges::parse(std::string_view header, uint64_t length)
{
    header = trim(header);
    const size_t equals = header.find('=');
    if (equals == std::string_view::npos || trim(header.substr(0, equals)) != "bytes" || length == 0) {
        return std::nullopt;
    }
    std::string_view rest = header.substr(equals + 1);
    std::vector<Range> ranges;
    while (true) {
        const size_t comma = rest.find(',');
        const std::string_view item = trim(rest.substr(0, comma));
        const size_t dash = item.find('-');
        // An empty item, as after a trailing comma, has no dash and ends here too.
        if (dash == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view firstText = trim(item.substr(0, dash));
        const std::string_view lastText = trim(item.substr(dash + 1));
        Range range;
        if (firstText.empty()) {
            const auto suffix = number(lastText);
            if (!suffix || *suffix == 0) {
                return std::nullopt;
            }
            // A suffix counts from the end: for length 1000, "-200" gives first 800 and count 200,
            // while "-5000" gives the whole body.
            const uint64_t count = std::min(*suffix, length);
            range = {length - count, count};
        } else {
            const auto first = number(firstText);
            if (!first || *first >= length) {
                return std::nullopt;
            }
            uint64_t last = length - 1;
            if (!lastText.empty()) {
                const auto parsed = number(lastText);
                if (!parsed || *parsed < *first) {
                    return std::nullopt;
                }
                // An end past the body is cut, so "500-2000" of 1000 bytes becomes first 500,
                // count 500.
                last = std::min(*parsed, length - 1);
            }
            range = {*first, last - *first + 1};
        }
        ranges.push_back(range);
        if (ranges.size() > kMaxRanges) {
            return std::nullopt;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest = rest.substr(comma + 1);
    }
    // Sorting a copy makes comparing neighbours enough to find any overlap, such as "0-99,50-149",
    // while the result keeps the order of the request.
    std::vector<Range> sorted = ranges;
    std::sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i].first <= sorted[i - 1].last()) {
            return std::nullopt;
        }
    }
    return ranges;
}
