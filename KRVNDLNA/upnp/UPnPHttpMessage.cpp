/*
 * Builds, reads and writes one HTTP message, either a request or a response. parse() takes the
 * first line, then headers up to an empty line, and everything after that as the body, whatever a
 * Content-Length says. serialize() writes the parts back in that order and adds no header of its
 * own. headers_ keeps order and duplicates, and its names are compared without regard to case.
 */
#include "KRVNDLNA/upnp/UPnPHttpMessage.h"

#include "KRVNDLNA/upnp/UPnPText.h"

#include <charconv>

UPnPHttpMessage UPnPHttpMessage::request(std::string method, std::string target, std::string protocol)
{
    UPnPHttpMessage message;
    message.isRequest_ = true;
    message.method_ = std::move(method);
    message.target_ = std::move(target);
    message.protocol_ = std::move(protocol);
    return message;
}

UPnPHttpMessage UPnPHttpMessage::response(int status, std::string reason, std::string protocol)
{
    UPnPHttpMessage message;
    message.isRequest_ = false;
    message.status_ = status;
    message.reason_ = std::move(reason);
    message.protocol_ = std::move(protocol);
    return message;
}

namespace {

// Cuts the next line off the front of text, ended by "\n" or "\r\n"; without a line end the rest
// is the line. Both views point into the caller's text, so nothing is copied.
bool nextLine(std::string_view& text, std::string_view& line)
{
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
        line = text;
        text = {};
    } else {
        line = text.substr(0, end);
        text.remove_prefix(end + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

bool isToken(std::string_view text)
{
    if (text.empty()) return false;
    for (char c : text) {
        // Bytes beyond ASCII are refused whether char is signed or not: they are then either
        // negative or above 127.
        if (c <= 32 || c >= 127 || c == ':') return false;
    }
    return true;
}

} // namespace

std::optional<UPnPHttpMessage> UPnPHttpMessage::parse(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    std::string_view line;
    nextLine(text, line);
    UPnPHttpMessage message;
    const size_t firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos) return std::nullopt;
    const std::string_view first = line.substr(0, firstSpace);
    std::string_view rest = line.substr(firstSpace + 1);
    // The first word decides the kind. "HTTP/1.1 404 Not Found" gives the protocol "HTTP/1.1", the
    // code "404" and the reason "Not Found".
    if (first.starts_with("HTTP/")) {
        message.isRequest_ = false;
        message.protocol_ = std::string(first);
        const std::string_view code = rest.substr(0, rest.find(' '));
        int status = 0;
        auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), status);
        // from_chars() stops quietly at the first character it cannot use, so the end is compared
        // as well: "20x" fails there, and "0200" fails on its length.
        if (error != std::errc() || end != code.data() + code.size() || code.size() != 3) return std::nullopt;
        message.status_ = status;
        // The reason may be missing: for "HTTP/1.1 200" the code fills the rest and the reason is
        // empty.
        message.reason_ = code.size() < rest.size() ? std::string(rest.substr(code.size() + 1)) : std::string();
    } else {
        const size_t secondSpace = rest.find(' ');
        if (secondSpace == std::string_view::npos || !isToken(first)) return std::nullopt;
        message.isRequest_ = true;
        message.method_ = std::string(first);
        message.target_ = std::string(rest.substr(0, secondSpace));
        message.protocol_ = std::string(rest.substr(secondSpace + 1));
        if (message.target_.empty() || message.protocol_.empty()) return std::nullopt;
    }
    // Text that ends without an empty line is accepted and leaves the body empty.
    while (!text.empty()) {
        nextLine(text, line);
        if (line.empty()) break;
        const size_t colon = line.find(':');
        // One line without a colon refuses the whole message, so a more lenient caller filters
        // such lines out beforehand.
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = UPnPText::trim(line.substr(0, colon));
        if (!isToken(name)) return std::nullopt;
        // Only the first colon separates, so "HOST:tv:1900" gives the value "tv:1900". A repeated
        // name is added again, not merged.
        message.headers_.emplace_back(std::string(name), std::string(UPnPText::trim(line.substr(colon + 1))));
    }
    message.body_ = std::string(text);
    return message;
}

// Returns the first match, or null. The pointer leads into headers_, so adding a header can
// invalidate it.
const std::string* UPnPHttpMessage::header(std::string_view name) const
{
    for (const auto& [key, value] : headers_) {
        if (UPnPText::iequals(key, name)) return &value;
    }
    return nullptr;
}

// Replaces the value of the first match, which keeps its place and its spelling; later duplicates
// stay as they are.
void UPnPHttpMessage::setHeader(const std::string& name, std::string value)
{
    for (auto& [key, existing] : headers_) {
        if (UPnPText::iequals(key, name)) {
            existing = std::move(value);
            return;
        }
    }
    headers_.emplace_back(name, std::move(value));
}

void UPnPHttpMessage::addHeader(std::string name, std::string value)
{
    headers_.emplace_back(std::move(name), std::move(value));
}

// The caller must have set a Content-Length that fits the body if the receiver needs one.
std::string UPnPHttpMessage::serialize() const
{
    std::string out;
    if (isRequest_) {
        out = method_ + " " + target_ + " " + protocol_ + "\r\n";
    } else {
        out = protocol_ + " " + std::to_string(status_) + " " + reason_ + "\r\n";
    }
    for (const auto& [key, value] : headers_) out += key + ": " + value + "\r\n";
    out += "\r\n";
    out += body_;
    return out;
}
