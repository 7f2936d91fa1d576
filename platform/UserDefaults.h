#pragma once

#include "platform/SerialQueue.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

// Persistent settings of one suite: values in memory, stored as one JSON object in a
// file of mode 0600. A change is written out one debounce period after the first unsaved
// change (so a key written 30 times a second costs one write per period), by
// synchronize(), and at exit. Registered defaults answer for keys without a value and
// are never stored. A corrupt file is logged, kept beside as "<file>.corrupt", and
// replaced at the next write. Text that is not UTF-8 (peers' names and identifiers) is
// stored with its ill-formed bytes replaced by U+FFFD, a key as soon as it is set or looked
// up, a value when the file is written. All members may be called from any thread.
class UserDefaults {
public:
    using Json = nlohmann::json;

    explicit UserDefaults(std::filesystem::path file,
                          std::chrono::milliseconds debounce = std::chrono::milliseconds(1000));
    ~UserDefaults(); // writes unsaved changes
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // $XDG_CONFIG_HOME/KorvaneTV/<bundle identifier>.json
    static UserDefaults& standardUserDefaults();
    // A named suite (the app-group suite is named by the bundle's "SettingsGroupID"):
    // $XDG_CONFIG_HOME/KorvaneTV/<name>.json. The same object for the same name.
    static UserDefaults& suite(const std::string& name);
    // Writes every shared suite's unsaved changes (also run at exit).
    static void synchronizeAll();

    void registerDefaults(const Json& defaults);

    // The stored value, else the registered one, else null.
    Json objectForKey(const std::string& key) const;
    // Stores the value; null removes it.
    void setObject(const std::string& key, Json value);
    void removeObjectForKey(const std::string& key);

    // Typed reads convert as the platform's settings do: numbers, booleans and numeric
    // strings ("12", "YES"/"true") are read as the asked type; anything else gives 0/false/"".
    int64_t integerForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    std::string stringForKey(const std::string& key) const; // "" when absent or not a string
    void setInteger(const std::string& key, int64_t value) { setObject(key, value); }
    void setDouble(const std::string& key, double value) { setObject(key, value); }
    void setBool(const std::string& key, bool value) { setObject(key, value); }
    void setString(const std::string& key, const std::string& value) { setObject(key, value); }

    // Writes unsaved changes now; false when the file could not be written.
    bool synchronize();

    const std::filesystem::path& filePath() const { return file_; }
    // How many times the file was written (for checks of the debounce).
    uint64_t fileWriteCount() const { return writes_.load(); }

private:
    void load();
    void scheduleFlush();
    bool writeFile(const Json& values);

    const std::filesystem::path file_;
    const std::chrono::milliseconds debounce_;
    mutable std::mutex mutex_;
    Json values_ = Json::object();
    Json registered_ = Json::object();
    bool dirty_ = false;
    bool flushScheduled_ = false;
    std::mutex writeMutex_;
    std::atomic<uint64_t> writes_{0};
    std::unique_ptr<SerialQueue> queue_; // last member: stopped first on destruction
};

} // namespace platform
