#include "platform/AppDelegate.h"

#include "platform/Bundle.h"
#include "platform/Paths.h"
#include "platform/PlatformLog.h"
#include "platform/SystemProfile.h"
#include "platform/UserDefaults.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/file.h>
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
    return applicationSupportDirectoryNamed(applicationName());
}

std::optional<std::string> AppDelegate::applicationSupportDirectoryNamed(const std::string& lastFolder)
{
    const fs::path path = Paths::dataHome() / "KorvaneTV" / lastFolder;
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

// <cache home>/KorvaneTV/<bundle id>: the runs' temporary folders. On disk, not in the
// runtime directory: that is a small memory file system on most systems, and a converted
// film of a few gigabytes does not fit there. The cache home rather than the data home:
// what is kept there can be made again, and backups and cleaners treat it so.
std::optional<fs::path> temporaryParent()
{
    auto identifier = Bundle::infoString("CFBundleIdentifier");
    if (!identifier || identifier->empty() || identifier->find('/') != std::string::npos || *identifier == "." ||
        *identifier == "..") {
        return std::nullopt;
    }
    const fs::path ours = Paths::cacheHome() / "KorvaneTV";
    std::error_code error;
    fs::create_directories(ours, error);
    ::chmod(ours.c_str(), 0700);
    return ours / *identifier;
}

constexpr const char* kRunFolderPrefix = "temp.";
constexpr const char* kRunLockName = ".lock";
constexpr const char* kParentLockName = ".lock";

// An exclusive lock on the file (created when missing); -1 when `wait` is false and
// another process holds it, or when the file cannot be opened.
int lockFile(const fs::path& path, bool create, bool wait)
{
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        return -1;
    }
    int result = 0;
    while ((result = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// This run's temporary folder: made at first use, locked for the life of the process
// (the lock goes with the process however it ends), removed at the process's exit.
struct RunFolder {
    std::mutex mutex;
    std::optional<std::string> path;
    bool made = false; // ours to remove: a fresh folder, not the fallback
    int lock = -1;
    pid_t owner = 0;

    void remove()
    {
        std::lock_guard guard(mutex);
        // A child that forked without exec runs the exit handlers too: only the run that
        // made the folder removes it.
        if (!made || owner != ::getpid()) {
            return;
        }
        made = false;
        std::error_code error;
        fs::remove_all(*path, error);
        if (lock >= 0) {
            ::close(lock);
            lock = -1;
        }
    }
};

// Never destroyed: threads that outlive the exit handlers may still ask.
RunFolder& runFolder()
{
    static RunFolder* folder = [] {
        auto* made = new RunFolder;
        std::atexit([] { runFolder().remove(); });
        return made;
    }();
    return *folder;
}

// Removes the folders that runs which have ended left behind: each run holds the lock in
// its folder while it lives, so a folder whose lock is free (or that has none) belongs to a
// run that crashed or was killed.
void removeLeftOvers(const fs::path& parent, const std::string& ours)
{
    std::error_code error;
    for (fs::directory_iterator entry(parent, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.rfind(kRunFolderPrefix, 0) != 0 || entry->path() == fs::path(ours)) {
            continue;
        }
        std::error_code statusError;
        if (!fs::is_directory(fs::symlink_status(entry->path(), statusError))) {
            continue;
        }
        const int fd = lockFile(entry->path() / kRunLockName, false, false);
        if (fd < 0 && fs::exists(fs::symlink_status(entry->path() / kRunLockName, statusError))) {
            continue; // a live run's
        }
        std::error_code removal;
        fs::remove_all(entry->path(), removal);
        if (fd >= 0) {
            ::close(fd);
        }
        if (removal) {
            PlatformLog::write("WARNING: could not remove the temporary folder of an earlier run: " +
                               entry->path().string() + ": " + removal.message());
        } else {
            PlatformLog::write("Removed the temporary folder of an earlier run: " + entry->path().string());
        }
    }
}

std::optional<std::string> makeTemporaryDirectory()
{
    const auto parent = temporaryParent();
    if (!parent) {
        return std::nullopt;
    }
    AppDelegate::ensureDirectoryExistsAtPath(parent->string());
    // Making a folder and locking it is one step for every other run that sweeps.
    const int guard = lockFile(*parent / kParentLockName, true, true);
    RunFolder& folder = runFolder();
    std::lock_guard hold(folder.mutex);
    std::string pattern = (*parent / (std::string(kRunFolderPrefix) + "XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data())) {
        folder.path = std::string(buffer.data());
        folder.made = true;
        folder.owner = ::getpid();
        folder.lock = lockFile(fs::path(*folder.path) / kRunLockName, true, true);
    } else {
        folder.path = parent->string();
    }
    removeLeftOvers(*parent, *folder.path);
    if (guard >= 0) {
        ::close(guard);
    }
    return folder.path;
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

void AppDelegate::removeTemporaryDirectory() { runFolder().remove(); }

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
