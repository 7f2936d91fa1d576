/*
 * Keeps a response head as a list of name and value pairs and turns it into the text for the wire.
 * Every change or lookup by name goes through a linear find, whose end iterator means the field is
 * absent. Because both setters look first, a name appears at most once.
 */
#include "KRVNDLNA/server/KRVNHTTPMessageHead.h"

#include <strings.h>

namespace {
bool sameName(const std::string& a, const std::string& b)
{
    // Comparing sizes first keeps a name from matching a longer one that merely starts with it.
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}
} // namespace

KRVNHTTPMessageHead::Fields::iterator KRVNHTTPMessageHead::find(const std::string& name)
{
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
        if (sameName(it->first, name)) {
            return it;
        }
    }
    return fields_.end();
}

KRVNHTTPMessageHead::Fields::const_iterator KRVNHTTPMessageHead::find(const std::string& name) const
{
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
        if (sameName(it->first, name)) {
            return it;
        }
    }
    return fields_.end();
}

void KRVNHTTPMessageHead::set(const std::string& name, const std::string& value)
{
    auto it = find(name);
    if (it != fields_.end()) {
        it->second = value;
    } else {
        fields_.emplace_back(name, value);
    }
}

void KRVNHTTPMessageHead::setBefore(const std::string& name, const std::string& value, const std::string& before)
{
    auto it = find(name);
    if (it != fields_.end()) {
        it->second = value;
        // An existing field keeps its place, even when that is behind the anchor.
        return;
    }
    auto anchor = find(before);
    // With fields A and C, adding B before C gives A, B, C. If the anchor is absent, find returns
    // the end and B is appended.
    fields_.insert(anchor, {name, value});
}

void KRVNHTTPMessageHead::remove(const std::string& name)
{
    auto it = find(name);
    if (it != fields_.end()) {
        fields_.erase(it);
    }
}

std::optional<std::string> KRVNHTTPMessageHead::get(const std::string& name) const
{
    auto it = find(name);
    if (it == fields_.end()) {
        return std::nullopt;
    }
    return it->second;
}

const char* KRVNHTTPMessageHead::reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // A status outside the table still gets a complete status line, such as "HTTP/1.1 204 Status".
    default: return "Status";
    }
}

std::string KRVNHTTPMessageHead::encode() const
{
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + reasonPhrase(status_) + "\r\n";
    for (const auto& [name, value] : fields_) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    // The empty line ends the head and is needed even when there are no fields.
    out += "\r\n";
    return out;
}
