#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An absolute URL as the UPnP runtime uses it: scheme, host, port and the path with its
// query. Descriptions name their services' URLs relative to the description; resolve()
// makes them absolute.
class UPnPUrl {
public:
    UPnPUrl() = default;
    // Reads "scheme://host[:port][/path][?query]". Schemes without "//" (such as "urn:")
    // keep only their scheme and the rest as path. None when there is no scheme.
    static std::optional<UPnPUrl> parse(std::string_view text);
    // The reference made absolute against the base (a path, a "//" reference or a whole URL).
    static std::optional<UPnPUrl> resolve(const UPnPUrl& base, std::string_view reference);

    const std::string& scheme() const { return scheme_; } // lower case
    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    const std::string& path() const { return path_; } // with the query; "/" at least
    void setHost(std::string host) { host_ = std::move(host); }

    // An http or https URL needs a host and a port; any other URL needs a scheme.
    bool isValid() const;
    bool isHttp() const { return scheme_ == "http"; }

    // "scheme://host[:port]/path"; the port is written when it is not the scheme's own.
    std::string toString() const;

private:
    std::string scheme_;
    std::string host_;
    uint16_t port_ = 0;
    std::string path_;
    bool hierarchical_ = false;
};
