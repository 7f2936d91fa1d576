#pragma once

#include <optional>
#include <string>

// gzip compression (zlib, gzip wrapper, default level) of upload bodies.
class KRVNGzipUtility {
public:
    // The data in gzip form; none for empty data or when zlib fails (the reason is logged).
    static std::optional<std::string> gzipData(const std::string& data);
};
