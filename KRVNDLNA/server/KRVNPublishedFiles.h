#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Single files the HTTP server answers outside its document root: a file the user plays
// from any folder is published on its own, under "/published/<token>/<file name>", so
// that its folder (the home folder, say) is never served. The token is random and made
// once per file; only the exact file name behind it is answered.
class KRVNPublishedFiles {
public:
    static constexpr std::string_view kPrefix = "/published/";

    // The URI path (not escaped) under which the file is answered; none when the path
    // names no regular file.
    std::optional<std::string> publish(const std::string& path);
    // The published file a request URI names, when it still is a regular file.
    std::optional<std::filesystem::path> fileForURI(std::string_view uri) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::filesystem::path> filesByToken_;
    std::map<std::filesystem::path, std::string> tokensByFile_;
};
