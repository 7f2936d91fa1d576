/*
 * Turns a request URI into a regular file below the root folder, or into nothing. The path is
 * decoded first, then split into segments and checked, and only then resolved on disk, where the
 * result is compared with the resolved root.
 */
#include "KRVNDLNA/server/KRVNDocumentRoot.h"

#include <system_error>

namespace fs = std::filesystem;

KRVNDocumentRoot::KRVNDocumentRoot(fs::path root) : root_(std::move(root)) {}

std::optional<std::string> KRVNDocumentRoot::decodedPath(std::string_view uri)
{
    // The cut comes before decoding, so an escaped "%3F" stays part of the file name. Without a
    // query or fragment the whole URI is taken.
    const size_t end = uri.find_first_of("?#");
    const std::string_view raw = uri.substr(0, end);
    std::string out;
    out.reserve(raw.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size()) {
                return std::nullopt;
            }
            const int high = hex(raw[i + 1]);
            const int low = hex(raw[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            // "%41" gives 4 * 16 + 1 = 65, "A". Decoding happens once: "%252e" becomes "%2e", not
            // a dot.
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // Tested after decoding, so that "%00" is caught as well.
        if (c == '\0') {
            return std::nullopt;
        }
        out.push_back(c);
    }
    return out;
}

bool KRVNDocumentRoot::isInside(const fs::path& path, const fs::path& folder)
{
    // Compares whole components, so "/srv/media2" does not count as inside "/srv/media".
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end()) {
            break; // a trailing separator of the folder
        }
        if (p == path.end() || *p != *f) {
            return false;
        }
    }
    return p != path.end() && !p->empty();
}

std::optional<fs::path> KRVNDocumentRoot::resolve(std::string_view uri) const
{
    const auto decoded = decodedPath(uri);
    if (!decoded || decoded->empty() || decoded->front() != '/') {
        return std::nullopt;
    }
    fs::path relative;
    size_t start = 1;
    // Splitting the decoded path means "%2e%2e" and "%2f" act like their plain forms. "/a//b/./c"
    // yields "a/b/c".
    while (start <= decoded->size()) {
        const size_t slash = decoded->find('/', start);
        const std::string segment =
            decoded->substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment == "..") {
            return std::nullopt;
        }
        if (!segment.empty() && segment != ".") {
            relative /= segment;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    if (relative.empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    // The root is resolved too, because a root reached through a symbolic link would otherwise
    // never match the resolved file.
    const fs::path root = fs::canonical(root_, ec);
    if (ec) {
        return std::nullopt;
    }
    const fs::path file = fs::canonical(root / relative, ec);
    if (ec || !isInside(file, root) || !fs::is_regular_file(file, ec)) {
        return std::nullopt;
    }
    return file;
}
