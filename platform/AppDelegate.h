#pragma once

#include <optional>
#include <string>

namespace platform {

// The application's names and folders. Every function may be called from any thread;
// none means "not available", and callers treat it as having no such folder.
// The application shell's delegate derives from this class and adds its instance side.
class AppDelegate {
public:
    // The bundle's "CFBundleName" when it is a non-empty string, else "KorvaneTV".
    static std::string applicationName();
    // $XDG_DATA_HOME/KorvaneTV/<application name>, created when missing.
    static std::optional<std::string> applicationSupportDirectory();
    // The same folder rule and messages with another last folder.
    static std::optional<std::string> applicationSupportDirectoryNamed(const std::string& lastFolder);
    // The per-user folder of the program's run-time files (mode 0700), created when
    // missing: <runtime dir>/<bundle id>. Its sockets live here.
    static std::optional<std::string> applicationRuntimeDirectory();
    // This run's private temporary folder (mode 0700), fresh in every run and the same
    // for the life of the process: <cache home>/KorvaneTV/<bundle id>/temp.XXXXXX, on
    // disk (converted films live there). The run holds a lock in it while it lives and
    // removes it at its exit; the first call also removes the folders that runs which
    // crashed or were killed left behind.
    static std::optional<std::string> temporaryDirectory();
    // Removes this run's temporary folder with all it holds (at quit); afterwards the
    // folders below it answer none.
    static void removeTemporaryDirectory();
    // temporaryDirectory plus "MediaFiles", created when missing: the folder of the
    // converted copies of played files.
    static std::optional<std::string> httpServerRootDirectory();
    // Makes the path a directory (replacing a file there; parents are not created) and
    // answers whether it is one afterwards.
    static bool ensureDirectoryExistsAtPath(const std::string& path);

    // The running system: "<os-release PRETTY_NAME>, Linux x.y.z" (the kernel's version).
    static std::optional<std::string> macOSVersion();
    // A profile of the computer for support reports (SystemProfile: read from files and
    // the display and sound servers, no program runs, nothing that names the machine or
    // its owner). Blocks its caller for at most a few seconds.
    static std::optional<std::string> systemProfileInfo();
    // The maker's Facebook Messenger support page: the setting kFacebookPageKey when set,
    // else kDefaultFacebookPage.
    static constexpr const char* kFacebookPageKey = "supportFacebookPageURL";
    static constexpr const char* kDefaultFacebookPage = "https://m.me/korvanetv";
    static std::optional<std::string> applicationFacebookPageLink();
};

} // namespace platform
