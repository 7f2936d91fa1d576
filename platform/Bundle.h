#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

// The application's bundle: its information keys and its read-only resources (the
// install's data folder, share/tavrimo).
class Bundle {
public:
    // The information dictionary ("CFBundleName", "CFBundleIdentifier", "SettingsGroupID",
    // "CFBundleShortVersionString", "CFBundleVersion" (the build number), "VUZBuildID").
    static nlohmann::json infoDictionary();
    static std::optional<std::string> infoString(const std::string& key);
    // Replaces one information value (null removes it); for tests and packaging.
    static void setInfoValue(const std::string& key, nlohmann::json value);

    // The resources folder: $TAVRIMO_DATA_DIR when set, else the installed data folder,
    // else the source tree's resources (when running from a build tree).
    static std::filesystem::path resourcesDirectory();
    // A resource file "name.type" (type may be empty), or none when it does not exist.
    static std::optional<std::filesystem::path> pathForResource(const std::string& name, const std::string& type);
};

} // namespace platform
