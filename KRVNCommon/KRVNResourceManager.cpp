/*
 * Reads resources from the Library folder or else the bundle, and writes only to the Library
 * folder, so a written resource hides the bundled one from then on. Property lists take the same
 * route: they are parsed from what dataFromResource returns and stored through the byte version of
 * updateResource. Nothing is cached; each read opens the file again.
 */
#include "KRVNCommon/KRVNResourceManager.h"

#include "platform/FileWriter.h"

#include "KRVNCommon/KRVNLog.h"
#include "platform/Bundle.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace {

std::optional<std::vector<uint8_t>> readWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // An empty file gives an empty vector, which callers can tell from none.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

KRVNResourceManager& KRVNResourceManager::sharedResourceManager()
{
    // Never deleted, so it stays usable while other static objects are destroyed at exit. The
    // folder is fixed at the first call.
    static KRVNResourceManager* manager = new KRVNResourceManager(platform::Paths::dataHome() / "KorvaneTV");
    return *manager;
}

KRVNResourceManager::KRVNResourceManager(fs::path libraryDirectory) : libraryDirectory_(std::move(libraryDirectory)) {}

std::string KRVNResourceManager::pathForResourceInDocuments(const std::string& name, const std::string& extension) const
{
    return (platform::Paths::documentsDir() / (name + "." + extension)).string();
}

std::string KRVNResourceManager::pathForResourceInLibrary(const std::string& name, const std::string& extension) const
{
    return (libraryDirectory_ / (name + "." + extension)).string();
}

std::optional<std::vector<uint8_t>> KRVNResourceManager::dataFromResource(const std::string& name,
                                                                         const std::string& extension) const
{
    const fs::path library = pathForResourceInLibrary(name, extension);
    std::error_code error;
    // With an error code, exists does not throw; a check that fails gives false, and the bundle
    // copy is read.
    if (fs::exists(library, error)) {
        return readWhole(library);
    }
    const auto bundled = platform::Bundle::pathForResource(name, extension);
    if (!bundled) {
        return std::nullopt;
    }
    return readWhole(*bundled);
}

bool KRVNResourceManager::updateResource(const std::string& name, const std::string& extension,
                                         const std::vector<uint8_t>& data) const
{
    const fs::path target = pathForResourceInLibrary(name, extension);
    std::error_code error;
    // An existing folder is no error. The error is not looked at, as a folder that cannot be made
    // shows in the failed write below.
    fs::create_directories(libraryDirectory_, error);
    if (!platform::FileWriter::writeFileAtomically(target.string(), data.data(), data.size())) {
        KRVNLog(this, "ERROR: Cannot write resource {}: {}", target.string(), std::strerror(errno));
        return false;
    }
    return true;
}

std::optional<nlohmann::json> KRVNResourceManager::propertyListWithContentsOfResource(const std::string& name) const
{
    const auto data = dataFromResource(name, "plist");
    if (!data) {
        return std::nullopt;
    }
    return platform::PropertyList::parse(*data);
}

bool KRVNResourceManager::updateResource(const std::string& name, const nlohmann::json& withPropertyList) const
{
    // Converted in full before any file is touched, so a value that cannot be a property list
    // leaves the present Library copy as it was.
    const auto data = platform::PropertyList::binaryData(withPropertyList);
    if (!data) {
        KRVNLog(this, "ERROR: Resource {} is no property list; nothing written", name);
        return false;
    }
    return updateResource(name, "plist", *data);
}
