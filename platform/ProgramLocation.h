#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Where the running executable lies, and the paths the build compiles in relative to it.
// A path compiled in relative to the executable's folder (or to the build tree holding it)
// is the same in every checkout of the sources, so one compiled object serves them all; these
// make it absolute again at run time.
class ProgramLocation {
public:
    // The folder of the running executable (/proc/self/exe); empty when it cannot be read.
    static std::filesystem::path folder();
    // `relative` resolved against folder(), normalised ("a/../b" becomes "b"); an absolute
    // path comes back unchanged.
    static std::string besideExecutable(const std::filesystem::path& relative);
    // The root of the build tree the executable was built in: the nearest folder above it
    // that holds CMakeCache.txt. None for an installed program.
    static std::optional<std::filesystem::path> buildTreeRoot();
    // `relative` resolved against buildTreeRoot(), normalised; none outside a build tree. An
    // absolute path comes back unchanged.
    static std::optional<std::string> inBuildTree(const std::filesystem::path& relative);
};

} // namespace platform
