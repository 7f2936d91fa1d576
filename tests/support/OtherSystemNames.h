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

// Nothing is installed on this computer by hand: the program makes its own sound device and
// its updates are downloaded from their page. A text may speak of installing only where it
// says where that happens: on a TV (a Fire TV, a Roku) or in the browser (a Roku channel,
// through the user's Roku account). The installing word of a text that does not, if any.
inline std::optional<std::string> installOnTheComputerIn(const std::string& text)
{
    static const std::regex installing(R"(\b([Ii]nstall(s|ed|ing|ation)?)\b)");
    static const std::regex where(R"(\b(TVs?|FireTV|Roku|Browser|browser)\b)");
    std::smatch match;
    if (std::regex_search(text, match, installing) && !std::regex_search(text, where)) {
        return match.str(1);
    }
    return std::nullopt;
}

// What is wrong with a text a person sees, if anything: another system's name, or an
// installation on this computer.
inline std::optional<std::string> unfitScreenTextIn(const std::string& text)
{
    if (auto name = otherSystemNameIn(text)) {
        return name;
    }
    return installOnTheComputerIn(text);
}

} // namespace tavtest
