#pragma once

#include <optional>
#include <string>

// Resolves URI references against a base URL (RFC 3986, section 5), as playlists need
// for their relative segment and variant URIs. Works on text: the result is the
// absolute string of the resolved URL.
class KRVNURLResolver {
public:
    // The absolute string of `reference` resolved against `base`. An absolute reference
    // is taken as it stands (only normalised). Characters a URL may not hold (spaces,
    // for instance) are percent-escaped. No answer when no URL can be made of the two.
    static std::optional<std::string> resolve(const std::string& base, const std::string& reference);

    // The normalised absolute string of an absolute URL; no answer when `url` is not one.
    static std::optional<std::string> absoluteString(const std::string& url);

    // Whether `reference` starts with a scheme ("http:", "file:" …), i.e. is absolute.
    static bool hasScheme(const std::string& reference);
};
