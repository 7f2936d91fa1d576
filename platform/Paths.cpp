/*
 * Finds the user's base folders from environment variables, with defaults below the home folder.
 * Data, config, cache and documents share fromEnvironment and its fallback, while runtimeDir gives
 * nothing when its checks fail. No result is cached, so a changed variable counts at the next
 * call.
 */
#include "platform/Paths.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::filesystem::path fromEnvironment(const char* name, const std::filesystem::path& fallback)
{
    const char* value = std::getenv(name);
    // Relative values are invalid under the base-directory rules and are ignored.
    if (value && value[0] == '/') {
        return value;
    }
    return fallback;
}

} // namespace

std::filesystem::path Paths::home()
{
    if (const char* value = std::getenv("HOME"); value && value[0] == '/') {
        return value;
    }
    // Without an absolute HOME the account database supplies the folder, and the root is the last
    // resort.
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) {
        return entry->pw_dir;
    }
    return "/";
}

std::filesystem::path Paths::dataHome() { return fromEnvironment("XDG_DATA_HOME", home() / ".local/share"); }

std::filesystem::path Paths::configHome() { return fromEnvironment("XDG_CONFIG_HOME", home() / ".config"); }

std::filesystem::path Paths::cacheHome() { return fromEnvironment("XDG_CACHE_HOME", home() / ".cache"); }

std::optional<std::filesystem::path> Paths::runtimeDir()
{
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (!value || value[0] != '/') {
        return std::nullopt;
    }
    struct stat info{};
    // 077 masks the group and other bits: mode 0750 leaves 050 and is refused.
    if (stat(value, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

std::filesystem::path Paths::documentsDir() { return fromEnvironment("XDG_DOCUMENTS_DIR", home() / "Documents"); }

} // namespace platform
