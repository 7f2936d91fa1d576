/*
 * Finds the executable's folder through /proc/self/exe and resolves relative paths against it or
 * against the build tree above it. The search for the build tree starts from folder(); both keep
 * their first answer, a failure included, for the life of the process.
 */
#include "platform/ProgramLocation.h"

#include <system_error>

namespace platform {
namespace {

std::string resolved(const std::filesystem::path& base, const std::filesystem::path& relative)
{
    if (relative.is_absolute()) {
        return relative.string();
    }
    // Normalising works on the text alone, so the path need not exist.
    return (base / relative).lexically_normal().string();
}

} // namespace

std::filesystem::path ProgramLocation::folder()
{
    // The executable does not move while it runs: read once.
    static const std::filesystem::path cached = [] {
        std::error_code error;
        const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::filesystem::path{} : executable.parent_path();
    }();
    return cached;
}

std::string ProgramLocation::besideExecutable(const std::filesystem::path& relative)
{
    return resolved(folder(), relative);
}

std::optional<std::filesystem::path> ProgramLocation::buildTreeRoot()
{
    static const std::optional<std::filesystem::path> cached = []() -> std::optional<std::filesystem::path> {
        const auto start = folder();
        if (start.empty()) {
            return std::nullopt;
        }
        std::error_code error;
        for (auto at = start;; at = at.parent_path()) {
            // The overload with an error code makes an unreadable folder count as no match instead
            // of throwing.
            if (std::filesystem::is_regular_file(at / "CMakeCache.txt", error)) {
                return at;
            }
            // Tested after the file check, so the root folder is searched too; its parent is
            // itself, so without this the loop would not end.
            if (at == at.root_path()) {
                return std::nullopt;
            }
        }
    }();
    return cached;
}

std::optional<std::string> ProgramLocation::inBuildTree(const std::filesystem::path& relative)
{
    if (relative.is_absolute()) {
        return relative.string();
    }
    const auto root = buildTreeRoot();
    if (!root) {
        return std::nullopt;
    }
    return resolved(*root, relative);
}

} // namespace platform
