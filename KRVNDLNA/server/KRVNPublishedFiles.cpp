/*
 * Two maps under one mutex link files and tokens both ways. publish looks up the canonical file,
 * so symbolic links to it share its token. fileForURI looks up the token, then compares the name.
 */
#include "KRVNDLNA/server/KRVNPublishedFiles.h"

#include "KRVNDLNA/server/KRVNDocumentRoot.h"

#include <array>
#include <cstdio>
#include <random>

namespace fs = std::filesystem;

namespace {

// 128 random bits as hexadecimal text.
std::string newToken()
{
    std::random_device random;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        // Eight digits and the terminating null; four zero-padded parts give 32 characters.
        std::array<char, 9> part{};
        std::snprintf(part.data(), part.size(), "%08x", static_cast<unsigned>(random()));
        token += part.data();
    }
    return token;
}

} // namespace

std::optional<std::string> KRVNPublishedFiles::publish(const std::string& path)
{
    std::error_code error;
    const fs::path file = fs::canonical(path, error);
    if (error || !fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    auto found = tokensByFile_.find(file);
    if (found == tokensByFile_.end()) {
        const std::string token = newToken();
        filesByToken_[token] = file;
        found = tokensByFile_.emplace(file, token).first;
    }
    return std::string(kPrefix) + found->second + "/" + file.filename().string();
}

std::optional<fs::path> KRVNPublishedFiles::fileForURI(std::string_view uri) const
{
    const auto path = KRVNDocumentRoot::decodedPath(uri);
    if (!path || !path->starts_with(kPrefix)) {
        return std::nullopt;
    }
    // For "/published/ab12/film.mkv" this leaves "ab12/film.mkv": the slash at index 4 ends the
    // token.
    const std::string rest = path->substr(kPrefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    fs::path file;
    {
        std::lock_guard lock(mutex_);
        const auto found = filesByToken_.find(rest.substr(0, slash));
        if (found == filesByToken_.end()) {
            return std::nullopt;
        }
        file = found->second;
    }
    std::error_code error;
    // A further slash in the request ends up in the name and fails the comparison; the file is
    // checked again because it may have gone since publishing.
    if (rest.substr(slash + 1) != file.filename().string() || !fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    return file;
}
