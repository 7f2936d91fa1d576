/*
 * Keeps settings as a JSON object in memory, backed by a file. Reads look at the stored values
 * first and then at the registered defaults, which don't go into the file. A change marks the
 * object dirty and schedules a delayed synchronize() on its serial queue, so a burst of changes
 * can share one write. mutex_ guards the values and flags, and writeMutex_ lets one write run at a
 * time; where both are needed, writeMutex_ is taken first.
 */
#include "platform/UserDefaults.h"

#include "platform/FileWriter.h"

#include "platform/Bundle.h"
#include "platform/JsonText.h"
#include "platform/Paths.h"
#include "platform/PlatformLog.h"
#include "platform/UTF8.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace fs = std::filesystem;

namespace {

std::mutex suitesMutex;

// Allocated and not freed, so the registry still exists when the exit handler walks it, whatever
// the order in which statics are destroyed. Callers hold suitesMutex.
std::map<std::string, UserDefaults*>& suites()
{
    static auto* registry = new std::map<std::string, UserDefaults*>();
    return *registry;
}

fs::path settingsFolder() { return Paths::configHome() / "KorvaneTV"; }

// Suite names become file names: keep them to a safe character set.
std::string fileNameFor(const std::string& name)
{
    std::string safe;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        safe.push_back(ok ? c : '_');
    }
    // The underscore in front keeps the name from being empty or hidden: ".." becomes "_...json".
    if (safe.empty() || safe.front() == '.') {
        safe.insert(safe.begin(), '_');
    }
    return safe + ".json";
}

// Keys may be text from peers (a device's identifier): one that is not UTF-8 is stored,
// and looked up, with its ill-formed bytes replaced, as the settings file holds it.
std::string storedKey(const std::string& key)
{
    return UTF8::isValid(key) ? key : UTF8::replacingInvalid(key);
}

// Returns the one instance for a name, creating it on first use. The lock spans lookup and
// creation, so two threads asking for the same new name get the same object.
UserDefaults& sharedSuite(const std::string& name)
{
    std::lock_guard lock(suitesMutex);
    auto& registry = suites();
    auto found = registry.find(name);
    if (found != registry.end()) {
        return *found->second;
    }
    // Guarded by suitesMutex, so the handler is installed once however many suites follow. It
    // saves changes whose delayed flush hasn't run by a normal exit.
    static bool atExitInstalled = false;
    if (!atExitInstalled) {
        atExitInstalled = true;
        std::atexit([] { UserDefaults::synchronizeAll(); });
    }
    // Shared suites live for the whole process.
    auto* defaults = new UserDefaults(settingsFolder() / fileNameFor(name));
    registry.emplace(name, defaults);
    return *defaults;
}

} // namespace

UserDefaults::UserDefaults(fs::path file, std::chrono::milliseconds debounce)
    : file_(std::move(file)), debounce_(debounce), queue_(std::make_unique<SerialQueue>("UserDefaults"))
{
    load();
}

UserDefaults::~UserDefaults()
{
    // Stopping first drops a waiting flush and lets a running one finish, as its task uses this
    // object. synchronize() then writes whatever is still unsaved.
    queue_->stop();
    synchronize();
}

UserDefaults& UserDefaults::standardUserDefaults()
{
    auto identifier = Bundle::infoString("CFBundleIdentifier");
    return sharedSuite(identifier && !identifier->empty() ? *identifier : "KorvaneTV");
}

UserDefaults& UserDefaults::suite(const std::string& name) { return sharedSuite(name); }

void UserDefaults::synchronizeAll()
{
    std::lock_guard lock(suitesMutex);
    for (auto& [name, defaults] : suites()) {
        defaults->synchronize();
    }
}

void UserDefaults::load()
{
    std::error_code error;
    if (!fs::exists(file_, error)) {
        return;
    }
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns exceptions off: malformed text gives a discarded value, which is
    // tested next.
    Json parsed = Json::parse(text.str(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        values_ = std::move(parsed);
        return;
    }
    const fs::path kept = file_.string() + ".corrupt";
    fs::rename(file_, kept, error);
    PlatformLog::write("ERROR: the settings file " + file_.string() +
                       " is not a JSON object; it was kept as " + kept.string() + " and starts empty");
    // Replace the unreadable file at once so that the next start reads a valid one.
    std::lock_guard lock(mutex_);
    dirty_ = true;
}

void UserDefaults::registerDefaults(const Json& defaults)
{
    if (!defaults.is_object()) {
        return;
    }
    std::lock_guard lock(mutex_);
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        // Adds to earlier registrations: a key given again takes the new value, and the others
        // stay.
        registered_[storedKey(it.key())] = it.value();
    }
}

UserDefaults::Json UserDefaults::objectForKey(const std::string& key) const
{
    const std::string stored = storedKey(key);
    std::lock_guard lock(mutex_);
    if (auto found = values_.find(stored); found != values_.end()) {
        return *found;
    }
    if (auto found = registered_.find(stored); found != registered_.end()) {
        return *found;
    }
    // Null stands for a missing key; the typed getters turn it into 0, false or an empty string.
    return nullptr;
}

void UserDefaults::setObject(const std::string& key, Json value)
{
    const std::string stored = storedKey(key);
    {
        std::lock_guard lock(mutex_);
        // Null means removal, after which a registered default shows through again. Removing an
        // absent key or storing an equal value returns early, so neither causes a write.
        if (value.is_null()) {
            if (values_.erase(stored) == 0) {
                return;
            }
        } else {
            auto found = values_.find(stored);
            if (found != values_.end() && *found == value) {
                return;
            }
            values_[stored] = std::move(value);
        }
        dirty_ = true;
    }
    // Called after the block has released mutex_, because scheduleFlush() locks it again and
    // std::mutex isn't recursive.
    scheduleFlush();
}

void UserDefaults::removeObjectForKey(const std::string& key) { setObject(key, nullptr); }

int64_t UserDefaults::integerForKey(const std::string& key) const
{
    const Json value = objectForKey(key);
    if (value.is_number_integer()) {
        return value.get<int64_t>();
    }
    if (value.is_number()) {
        // The fraction is cut toward zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<int64_t>(value.get<double>());
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        if (text == "YES" || text == "true") {
            return 1;
        }
        // Takes the leading number: "42px" gives 42, and text that starts with no number gives 0.
        return std::strtoll(text.c_str(), nullptr, 10);
    }
    return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const
{
    const Json value = objectForKey(key);
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    if (value.is_string()) {
        return std::strtod(value.get<std::string>().c_str(), nullptr);
    }
    return 0.0;
}

bool UserDefaults::boolForKey(const std::string& key) const
{
    const Json value = objectForKey(key);
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() != 0.0;
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        // More spellings count here than in integerForKey(): "yes" is true here but 0 there. Other
        // text is true when its leading integer isn't 0, so the string "0.5" is false although the
        // number 0.5 is true.
        if (text == "YES" || text == "yes" || text == "true" || text == "TRUE") {
            return true;
        }
        return std::strtoll(text.c_str(), nullptr, 10) != 0;
    }
    return false;
}

std::string UserDefaults::stringForKey(const std::string& key) const
{
    const Json value = objectForKey(key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

void UserDefaults::scheduleFlush()
{
    {
        std::lock_guard lock(mutex_);
        // A waiting flush covers later changes too, since synchronize() copies the values when it
        // runs. The delay therefore counts from the first change and isn't extended by the next
        // ones.
        if (flushScheduled_) {
            return;
        }
        flushScheduled_ = true;
    }
    // The task can use a plain this because the destructor stops the queue before the members go
    // away.
    queue_->after(debounce_, [this] { synchronize(); });
}

bool UserDefaults::synchronize()
{
    // Held during the file write as well: two writers would otherwise share one temporary path,
    // and an older snapshot could replace a newer one.
    std::lock_guard writing(writeMutex_);
    Json snapshot;
    {
        std::lock_guard lock(mutex_);
        // Cleared under the same lock that takes the snapshot, so a change made during the write
        // sets dirty_ again and schedules its own flush.
        flushScheduled_ = false;
        if (!dirty_) {
            return true;
        }
        // Writing from a copy lets other threads read and change settings while the disk is busy.
        snapshot = values_;
        dirty_ = false;
    }
    if (writeFile(snapshot)) {
        return true;
    }
    std::lock_guard lock(mutex_);
    // The values are still unsaved, so the next synchronize() tries again; no retry is scheduled
    // here.
    dirty_ = true;
    return false;
}

bool UserDefaults::writeFile(const Json& values)
{
    std::error_code error;
    fs::create_directories(file_.parent_path(), error);
    ::chmod(file_.parent_path().c_str(), 0700);
    // Text in the values that is not UTF-8 is written with its ill-formed bytes replaced.
    const std::string text = JsonText::dump(values, 2) + "\n";
    const std::string temporary = file_.string() + ".tmp";
    ::unlink(temporary.c_str());
    // The text goes to a new file beside the target, readable by its owner only, and rename() then
    // swaps it in as one step. A failed write thus leaves the previous settings file in place.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        PlatformLog::write("ERROR: cannot write the settings file " + temporary + ": " + std::strerror(errno));
        return false;
    }
    const bool complete = FileWriter::writeAllAndSync(fd, text.data(), text.size());
    ::close(fd);
    if (!complete || ::rename(temporary.c_str(), file_.c_str()) != 0) {
        PlatformLog::write("ERROR: cannot write the settings file " + file_.string() + ": " + std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    ++writes_;
    return true;
}

} // namespace platform
