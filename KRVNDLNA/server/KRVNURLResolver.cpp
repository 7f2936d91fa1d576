/*
 * Turns URL text into a normalised absolute string by loading it into a libcurl URL handle and
 * reading the whole URL back. A reference with its own scheme goes through absoluteString and the
 * base plays no part; otherwise the base is set first and the reference second on the same handle.
 * A failed step ends as an empty optional.
 */
#include "KRVNDLNA/server/KRVNURLResolver.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace {

struct CurlURLDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

// Schemes libcurl cannot fetch are still URLs; escaping makes spaces and other
// characters outside the URL alphabet acceptable.
constexpr unsigned int kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

std::optional<std::string> fullString(CURLU* url)
{
    // libcurl allocates the text, so it is copied into a std::string and then given back with
    // curl_free.
    char* text = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &text, 0) != CURLUE_OK || !text) {
        return std::nullopt;
    }
    std::string result(text);
    curl_free(text);
    return result;
}

} // namespace

bool KRVNURLResolver::hasScheme(const std::string& reference)
{
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    if (reference.empty() || !std::isalpha(static_cast<unsigned char>(reference[0]))) {
        return false;
    }
    // The first character outside the scheme alphabet decides: "a/b:c" stops at '/' and is
    // relative, while "seg:1.ts" reaches ':' and counts as absolute.
    for (size_t i = 1; i < reference.size(); ++i) {
        const auto c = static_cast<unsigned char>(reference[i]);
        if (c == ':') {
            return true;
        }
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return false;
}

std::optional<std::string> KRVNURLResolver::absoluteString(const std::string& url)
{
    if (!hasScheme(url)) {
        return std::nullopt;
    }
    CurlURL handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), kParseFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    return fullString(handle.get());
}

std::optional<std::string> KRVNURLResolver::resolve(const std::string& base, const std::string& reference)
{
    // c_str() would end at an embedded null and resolve a shortened URL, so such input is refused.
    if (reference.find('\0') != std::string::npos || base.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    if (hasScheme(reference)) {
        return absoluteString(reference);
    }
    CurlURL handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), kParseFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    // Setting a relative URL on a handle that holds a full one resolves it against it.
    if (curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), kParseFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    return fullString(handle.get());
}
