#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Files that ship with the program but may be replaced by newer copies at run time. A
// resource "name.extension" is read from the Library folder ($XDG_DATA_HOME/KorvaneTV)
// when a file is there, else from the bundle; writing always goes to the Library folder,
// atomically (a reader sees the old or the new file, never a part).
class KRVNResourceManager {
public:
    static KRVNResourceManager& sharedResourceManager();
    // A manager over another Library folder (tests).
    explicit KRVNResourceManager(std::filesystem::path libraryDirectory);

    std::string pathForResourceInDocuments(const std::string& name, const std::string& extension) const;
    std::string pathForResourceInLibrary(const std::string& name, const std::string& extension) const;

    // The Library copy when a file exists there (even when it cannot be read: then none),
    // else the bundle copy; none when neither can be read.
    std::optional<std::vector<uint8_t>> dataFromResource(const std::string& name, const std::string& extension) const;
    // Writes the Library copy atomically; false (and a log line) when it could not be written.
    bool updateResource(const std::string& name, const std::string& extension, const std::vector<uint8_t>& data) const;

    // The property list "name.plist" (XML or binary) as a JSON value the caller may change;
    // none when there is no data or it does not parse. A damaged Library copy gives none:
    // the bundle copy is not tried then.
    std::optional<nlohmann::json> propertyListWithContentsOfResource(const std::string& name) const;
    // Stores the value as a binary property list; nothing is written when it cannot be one.
    bool updateResource(const std::string& name, const nlohmann::json& withPropertyList) const;

    const std::filesystem::path& libraryDirectory() const { return libraryDirectory_; }

private:
    std::filesystem::path libraryDirectory_;
};
