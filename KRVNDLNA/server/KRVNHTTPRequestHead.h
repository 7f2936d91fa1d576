#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One parsed HTTP request as the connection sees it: method, raw URI, version and fields.
// Parsing is Boost.Beast's, with the limits set here: heads over 16 KiB and bodies over
// 64 KiB are refused (the server answers GET and HEAD only, which carry no body worth
// reading).
class KRVNHTTPRequestHead {
public:
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
    static constexpr size_t kHeaderLimit = 16 * 1024;
    static constexpr size_t kBodyLimit = 64 * 1024;

    // Sets the limits on a parser before it reads.
    static void configure(Parser& parser);
    // Parses one whole request from the bytes. On failure answers none and sets the
    // status the server answers with (505 for a version other than 1.x, else 400); a request still incomplete at the end of the
    // bytes is a failure too.
    static std::optional<KRVNHTTPRequestHead> parse(std::string_view bytes, int* errorStatus);

    explicit KRVNHTTPRequestHead(const Parser::value_type& message);

    const std::string& method() const { return method_; }
    const std::string& uri() const { return uri_; }
    int version() const { return version_; } // 10 for HTTP/1.0, 11 for HTTP/1.1
    bool keepAlive() const { return keepAlive_; }
    std::optional<std::string> header(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    // The head as text, for the log.
    std::string rawHead() const;

    // 0 when the request may be routed; else the status to answer it with: 505 for a
    // version other than 1.0 and 1.1, 405 for a method other than GET and HEAD.
    int check() const;
    bool isHead() const { return method_ == "HEAD"; }

private:
    std::string method_;
    std::string uri_;
    int version_ = 11;
    bool keepAlive_ = true;
    std::vector<std::pair<std::string, std::string>> fields_;
};
