#include "platform/AppDelegate.h"

#include "platform/Bundle.h"
#include "platform/Paths.h"
#include "platform/PlatformLog.h"
#include "platform/SystemProfile.h"
#include "platform/UserDefaults.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

std::string AppDelegate::applicationName()
{
    auto name = Bundle::infoString("CFBundleName");
    if (name && !name->empty()) {
        return *name;
    }
    return "KorvaneTV";
}

std::optional<std::string> AppDelegate::applicationSupportDirectory()
{
    const fs::path path = Paths::dataHome() / "KorvaneTV" / applicationName();
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (fs::exists(status)) {
        if (fs::is_directory(fs::status(path, error))) {
            return path.string();
        }
        PlatformLog::write("ERROR: the application support directory exists, but is not a directory:  " + path.string());
        return std::nullopt;
    }
    fs::create_directories(path, error);
    if (error || !fs::is_directory(path, error)) {
        PlatformLog::write("ERROR: failed to create the application support directory:  " + path.string());
        return std::nullopt;
    }
    return path.string();
}

bool AppDelegate::ensureDirectoryExistsAtPath(const std::string& path)
{
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(path, error))) {
        if (fs::exists(fs::symlink_status(path, error))) {
            fs::remove(path, error);
        }
        ::mkdir(path.c_str(), 0700);
    }
    return fs::is_directory(fs::symlink_status(path, error));
}

namespace {

// The per-user base of temporary folders: the runtime directory, else a folder of the
// user's cache home (never a folder shared with other users).
fs::path temporaryBase()
{
    if (auto runtime = Paths::runtimeDir()) {
        return *runtime;
    }
    const fs::path fallback = Paths::cacheHome() / "KorvaneTV" / "tmp";
    std::error_code error;
    fs::create_directories(fallback, error);
    ::chmod(fallback.c_str(), 0700);
    return fallback;
}

// <temporary base>/<bundle id>; none without a usable bundle identifier.
std::optional<fs::path> perBundleFolder()
{
    auto identifier = Bundle::infoString("CFBundleIdentifier");
    if (!identifier || identifier->empty() || identifier->find('/') != std::string::npos || *identifier == "." ||
        *identifier == "..") {
        return std::nullopt;
    }
    return temporaryBase() / *identifier;
}

std::optional<std::string> makeTemporaryDirectory()
{
    const auto perBundle = perBundleFolder();
    if (!perBundle) {
        return std::nullopt;
    }
    AppDelegate::ensureDirectoryExistsAtPath(perBundle->string());
    std::string pattern = (*perBundle / "temp.XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data())) {
        return std::string(buffer.data());
    }
    return perBundle->string();
}

} // namespace

std::optional<std::string> AppDelegate::applicationRuntimeDirectory()
{
    const auto perBundle = perBundleFolder();
    if (!perBundle || !ensureDirectoryExistsAtPath(perBundle->string())) {
        return std::nullopt;
    }
    return perBundle->string();
}

std::optional<std::string> AppDelegate::temporaryDirectory()
{
    static std::once_flag once;
    static std::optional<std::string> directory;
    std::call_once(once, [] { directory = makeTemporaryDirectory(); });
    return directory;
}

std::optional<std::string> AppDelegate::httpServerRootDirectory()
{
    auto temporary = temporaryDirectory();
    if (!temporary) {
        return std::nullopt;
    }
    const std::string path = (fs::path(*temporary) / "MediaFiles").string();
    if (!ensureDirectoryExistsAtPath(path)) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> AppDelegate::macOSVersion()
{
    return SystemProfile::systemVersionText(SystemProfile::sources());
}

std::optional<std::string> AppDelegate::systemProfileInfo() { return SystemProfile::text(SystemProfile::sources()); }

std::optional<std::string> AppDelegate::applicationFacebookPageLink()
{
    const std::string page = UserDefaults::standardUserDefaults().stringForKey(kFacebookPageKey);
    return page.empty() ? std::string(kDefaultFacebookPage) : page;
}

} // namespace platform
