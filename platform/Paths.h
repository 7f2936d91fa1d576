#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The user's folders on the XDG base-directory rules.
class Paths {
public:
    static std::filesystem::path home();
    static std::filesystem::path dataHome();   // $XDG_DATA_HOME or ~/.local/share
    static std::filesystem::path configHome(); // $XDG_CONFIG_HOME or ~/.config
    static std::filesystem::path cacheHome();  // $XDG_CACHE_HOME or ~/.cache
    // $XDG_RUNTIME_DIR when it is set, absolute, and a directory owned by this user
    // with mode 0700; otherwise none.
    static std::optional<std::filesystem::path> runtimeDir();
    // The user's documents folder: $XDG_DOCUMENTS_DIR, else ~/Documents.
    static std::filesystem::path documentsDir();
};

} // namespace platform
