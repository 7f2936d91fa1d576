/*
 * Copies what a Boost.Beast parser found in the raw bytes into plain strings, so the object
 * outlives the parser and its buffers. parse and the constructor only record what was sent; check
 * is a separate step that decides whether the request may be routed, so a request that parsed may
 * still have to be refused.
 */
#include "KRVNDLNA/server/KRVNHTTPRequestHead.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>

#include <strings.h>

namespace http = boost::beast::http;

void KRVNHTTPRequestHead::configure(Parser& parser)
{
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(kBodyLimit);
}

std::optional<KRVNHTTPRequestHead> KRVNHTTPRequestHead::parse(std::string_view bytes, int* errorStatus)
{
    Parser parser;
    configure(parser);
    parser.eager(true);
    boost::beast::error_code ec;
    size_t used = 0;
    while (!parser.is_done() && used < bytes.size()) {
        const size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        // need_more leaves ec set, which skips put_eof below and lets a cut-off head end as a 400.
        if (ec == http::error::need_more) {
            break;
        }
        if (ec) {
            break;
        }
        if (n == 0) {
            break;
        }
        used += n;
    }
    // The bytes ran out without an error, for example inside a body; put_eof tells the parser that
    // nothing follows.
    if (!ec && !parser.is_done() && parser.got_some()) {
        parser.put_eof(ec);
    }
    if (ec || !parser.is_done()) {
        if (errorStatus) {
            *errorStatus = ec == http::error::bad_version ? 505 : 400;
        }
        return std::nullopt;
    }
    return KRVNHTTPRequestHead(parser.get());
}

KRVNHTTPRequestHead::KRVNHTTPRequestHead(const Parser::value_type& message)
    : method_(message.method_string()), uri_(message.target()), version_(static_cast<int>(message.version())),
      keepAlive_(message.keep_alive())
{
    for (const auto& field : message) {
        fields_.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
}

std::optional<std::string> KRVNHTTPRequestHead::header(std::string_view name) const
{
    for (const auto& [key, value] : fields_) {
        // The lengths are compared first because strncasecmp would also accept a longer key that
        // merely begins with the name. Of repeated fields the first wins.
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

std::string KRVNHTTPRequestHead::rawHead() const
{
    // Version 11 splits into 11 / 10 = 1 and 11 % 10 = 1, giving "HTTP/1.1".
    std::string out = method_ + " " + uri_ + " HTTP/" + std::to_string(version_ / 10) + "." +
                      std::to_string(version_ % 10) + "\r\n";
    for (const auto& [name, value] : fields_) {
        out += name + ": " + value + "\r\n";
    }
    out += "\r\n";
    return out;
}

int KRVNHTTPRequestHead::check() const
{
    if (version_ != 10 && version_ != 11) {
        return 505;
    }
    if (method_ != "GET" && method_ != "HEAD") {
        return 405;
    }
    return 0;
}
