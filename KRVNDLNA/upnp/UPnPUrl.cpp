/*
 * Splits URL text into scheme, host, port and path, joins relative references to a base, and
 * writes the result back as text. Parsing decides whether a URL is hierarchical (has "//" after
 * the scheme), and both joining and writing depend on that flag. A parsed URL may still be
 * unusable, so isValid() is a separate question.
 */
#include "KRVNDLNA/upnp/UPnPUrl.h"

#include "KRVNDLNA/upnp/UPnPText.h"

#include <cctype>
#include <charconv>

namespace {

// Zero stands for "no known port"; toString() then leaves out the port of such a scheme unless one
// was given.
uint16_t defaultPort(const std::string& scheme)
{
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return 0;
}

} // namespace

std::optional<UPnPUrl> UPnPUrl::parse(std::string_view text)
{
    text = UPnPText::trim(text);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.') || (i == 0 && !std::isalpha(c)))
            return std::nullopt;
    }
    UPnPUrl url;
    url.scheme_ = UPnPText::lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) {
        url.path_ = std::string(rest);
        return url;
    }
    url.hierarchical_ = true;
    rest.remove_prefix(2);
    const size_t pathStart = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, pathStart);
    std::string_view path = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view portText;
    // A bracketed IPv6 host contains colons itself, so the port is sought only after the "]". The
    // brackets stay in the host, which lets toString() write it unchanged.
    if (authority.starts_with("[")) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        url.host_ = std::string(authority.substr(0, close + 1));
        std::string_view after = authority.substr(close + 1);
        if (after.starts_with(":")) portText = after.substr(1);
        else if (!after.empty()) return std::nullopt;
    } else {
        const size_t portColon = authority.find(':');
        url.host_ = std::string(authority.substr(0, portColon));
        if (portColon != std::string_view::npos) portText = authority.substr(portColon + 1);
    }
    url.port_ = defaultPort(url.scheme_);
    if (!portText.empty()) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        if (error != std::errc() || end != portText.data() + portText.size() || value > 65535) return std::nullopt;
        url.port_ = static_cast<uint16_t>(value);
    }
    if (const size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    url.path_ = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    return url;
}

std::optional<UPnPUrl> UPnPUrl::resolve(const UPnPUrl& base, std::string_view reference)
{
    reference = UPnPText::trim(reference);
    // A reference such as "a:b" also parses, as a scheme without "//", so only a hierarchical
    // result counts as absolute.
    if (auto absolute = parse(reference); absolute && absolute->hierarchical_) return absolute;
    if (!base.hierarchical_) return std::nullopt;
    if (reference.starts_with("//")) return parse(base.scheme_ + ":" + std::string(reference));
    UPnPUrl url = base;
    if (reference.empty()) return url;
    if (reference.front() == '/') {
        url.path_ = std::string(reference);
    } else if (reference.front() == '?') {
        url.path_ = base.path_.substr(0, base.path_.find('?')) + std::string(reference);
    } else {
        // The query goes first, so a slash inside it cannot be taken for the last directory: base
        // "/dev/desc.xml?p=a/b" with "ctl" gives "/dev/ctl".
        std::string directory = base.path_.substr(0, base.path_.find('?'));
        directory = directory.substr(0, directory.rfind('/') + 1);
        url.path_ = directory + std::string(reference);
    }
    return url;
}

bool UPnPUrl::isValid() const
{
    if (scheme_.empty()) return false;
    if (scheme_ == "http" || scheme_ == "https") return !host_.empty() && port_ != 0;
    return true;
}

std::string UPnPUrl::toString() const
{
    if (!hierarchical_) return scheme_ + ":" + path_;
    std::string out = scheme_ + "://" + host_;
    if (port_ != defaultPort(scheme_)) out += ":" + std::to_string(port_);
    return out + path_;
}
