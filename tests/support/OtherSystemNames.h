#pragma once

#include <optional>
#include <regex>
#include <string>

namespace tavtest {

// The program runs on Linux: no text a person sees may call the computer by another desktop
// system's name or send them to that system's settings. The first such name in a text, if
// any. (Phones named for the companion apps, and values sent to TVs, are not such texts.)
inline std::optional<std::string> otherSystemNameIn(const std::string& text)
{
    static const std::regex names(
        R"(\b(Macs?|MacBook|iMac|macOS|MacOS|Mac OS|OS X|Windows|Microsoft|System Preferences|Finder)\b)");
    std::smatch match;
    if (std::regex_search(text, match, names)) {
        return match.str(1);
    }
    return std::nullopt;
}

} // namespace tavtest
