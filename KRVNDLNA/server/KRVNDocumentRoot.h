#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Maps request URIs to files inside one folder. A URI's path is percent-decoded and then
// canonicalised (symbolic links resolved); only a regular file that is still inside the
// folder afterwards is served. Paths with ".." segments (plain or encoded), NUL bytes or
// broken escapes are refused before the file system is asked.
class KRVNDocumentRoot {
public:
    explicit KRVNDocumentRoot(std::filesystem::path root);

    const std::filesystem::path& path() const { return root_; }
    // The file a URI ("/clips/a.mp4?x=1") names, or none.
    std::optional<std::filesystem::path> resolve(std::string_view uri) const;

    // The URI's path, percent-decoded, without query and fragment; none when the escapes
    // are broken or it holds a NUL byte.
    static std::optional<std::string> decodedPath(std::string_view uri);
    // Whether `path` (canonical) lies inside `folder` (canonical), the folder itself excluded.
    static bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder);

private:
    std::filesystem::path root_;
};
