#include "KRVNModel/MediaItems/PLT_Didl.h"

#include <charconv>
#include <string_view>

namespace {

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A whole decimal number, blanks around it allowed, an optional sign in front.
bool parseNumber(std::string_view text, int64_t& value)
{
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

bool PLT_Didl::ParseTimeStamp(const std::string& input, int64_t& seconds)
{
    std::string_view text(input);
    if (const size_t point = text.rfind('.'); point != std::string_view::npos) text = text.substr(0, point);
    const size_t second = text.rfind(':');
    if (second == std::string_view::npos) return false;
    const size_t first = text.rfind(':', second == 0 ? 0 : second - 1);
    if (first == std::string_view::npos || first == second) return false;
    int64_t hours = 0;
    int64_t minutes = 0;
    int64_t secs = 0;
    if (!parseNumber(text.substr(0, first), hours) || !parseNumber(text.substr(first + 1, second - first - 1), minutes) ||
        !parseNumber(text.substr(second + 1), secs))
        return false;
    seconds = hours * 3600 + minutes * 60 + secs;
    return true;
}
