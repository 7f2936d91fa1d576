/*
 * Keeps the program's information values in one in-memory JSON object and finds its resource files
 * on disk. Reads and changes of the values go through one mutex, and readers get copies, so a
 * later setInfoValue doesn't alter what they hold. The resource folder is worked out anew on each
 * call, so pathForResource follows a change of the environment or the disk.
 */
#include "platform/Bundle.h"

#include "platform/ProgramLocation.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#ifndef TAV_INSTALL_DATA_DIR
#define TAV_INSTALL_DATA_DIR "/usr/local/share/tavrimo"
#endif
#ifndef TAV_SOURCE_RESOURCES_DIR
#define TAV_SOURCE_RESOURCES_DIR ""
#endif
#ifndef TAV_VERSION
#define TAV_VERSION "0.0.0"
#endif
#ifndef TAV_BUILD_NUMBER
#define TAV_BUILD_NUMBER "1"
#endif

namespace platform {
namespace {

std::mutex infoMutex;

// Callers must hold infoMutex, since this hands out a reference to the shared object. It is
// allocated once and never destroyed, so code running during process exit can still read it.
nlohmann::json& info()
{
    static nlohmann::json* dictionary = new nlohmann::json{
        {"CFBundleName", "Tavrimo"},
        {"CFBundleIdentifier", "tv.korvane.tavrimo"},
        {"CFBundleShortVersionString", TAV_VERSION},
        {"CFBundleVersion", TAV_BUILD_NUMBER},
        {"SettingsGroupID", "group.tv.korvane.tavrimo"},
        {"VUZBuildID", TAV_VERSION},
    };
    return *dictionary;
}

} // namespace

nlohmann::json Bundle::infoDictionary()
{
    std::lock_guard lock(infoMutex);
    return info();
}

std::optional<std::string> Bundle::infoString(const std::string& key)
{
    std::lock_guard lock(infoMutex);
    auto found = info().find(key);
    // A value of another type, such as a number, answers none like a missing key, since
    // get<std::string>() would throw on it.
    if (found == info().end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

void Bundle::setInfoValue(const std::string& key, nlohmann::json value)
{
    std::lock_guard lock(infoMutex);
    if (value.is_null()) {
        info().erase(key);
    } else {
        info()[key] = std::move(value);
    }
}

std::filesystem::path Bundle::resourcesDirectory()
{
    // Only an absolute path counts: "/opt/data" is taken without checking that it exists, while
    // "data" is ignored and the search goes on.
    if (const char* override = std::getenv("TAVRIMO_DATA_DIR"); override && override[0] == '/') {
        return override;
    }
    std::error_code error;
    if (std::filesystem::is_directory(TAV_INSTALL_DATA_DIR, error)) {
        return TAV_INSTALL_DATA_DIR;
    }
    // Run from its build tree, the program reads the resources of the sources it was built
    // from (their path is given from the tree's root).
    if (std::string_view(TAV_SOURCE_RESOURCES_DIR).empty()) {
        return {};
    }
    return ProgramLocation::inBuildTree(TAV_SOURCE_RESOURCES_DIR).value_or(std::string{});
}

std::optional<std::filesystem::path> Bundle::pathForResource(const std::string& name, const std::string& type)
{
    // Refusing slashes keeps the lookup directly inside the folder, so "../x" or "sub/x" answers
    // none.
    if (name.empty() || name.find('/') != std::string::npos || name == "..") {
        return std::nullopt;
    }
    auto path = resourcesDirectory() / (type.empty() ? name : name + "." + type);
    std::error_code error;
    // Folders are refused too, and a file system error counts as not found instead of throwing.
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    return path;
}

} // namespace platform
