#include "KRVNCommon/KRVNTools.h"

#include "KRVNCommon/KRVNJSON.h"
#include "KRVNCommon/KRVNObjCTools.h"
#include "KRVNCommon/NSStringUtilities.h"
#include "platform/ConsoleEcho.h"
#include "platform/UTF8.h"
#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// A console line; never waits for standard output.
void printLine(const std::string& line)
{
    platform::ConsoleEcho::standardOutput().write(line + "\n");
}

// The URL's scheme in lower case; empty when the text is no absolute URL.
std::string schemeOf(const std::string& url)
{
    if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return "";
    }
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7F) {
            return ""; // blanks, controls and raw non-ASCII make no URL
        }
    }
    const size_t colon = url.find(':');
    if (colon == std::string::npos) {
        return "";
    }
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') {
            return "";
        }
        c = static_cast<char>(std::tolower(u));
    }
    return scheme;
}

// Starts the program with these arguments (argv[0] included), no shell in between; the
// program gets the default action for SIGPIPE, which this process ignores. With
// ownProcessGroup it leads a process group of its own (its id is the program's), in which
// whatever it starts stays. -1 when it cannot be started.
pid_t spawnProgram(const char* program, const std::vector<std::string>& arguments, bool searchPath,
                   const posix_spawn_file_actions_t* fileActions, bool ownProcessGroup = false)
{
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (auto& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (ownProcessGroup) {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    pid_t pid = -1;
    const int status = searchPath ? ::posix_spawnp(&pid, program, fileActions, &attributes, argv.data(), environ)
                                  : ::posix_spawn(&pid, program, fileActions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return status == 0 ? pid : -1;
}

// Waits for the child and answers its wait status; -1 when it cannot be waited for.
int reap(pid_t pid)
{
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == pid ? status : -1;
}

// Waits for the child to end until the deadline; false (the child still running) after it.
bool reapBefore(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    int status = 0;
    for (;;) {
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid || (waited < 0 && errno != EINTR)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string settingOrDefault(const char* key, const char* fallback)
{
    const std::string value = platform::UserDefaults::standardUserDefaults().stringForKey(key);
    return value.empty() ? fallback : value;
}

} // namespace

bool KRVNTools::isValidEmail(const std::string& email)
{
    return NSStringUtilities::regexMatchesWhole(R"(^.+@([A-Za-z0-9-]+\.)+[A-Za-z]{2}[A-Za-z]*$)", email).value_or(false);
}

void KRVNTools::openURL(const std::string& url) { openURL(url, nullptr); }

void KRVNTools::openURL(const std::string& url, std::function<void(bool opened)> done)
{
    const std::string scheme = schemeOf(url);
    if (scheme.empty()) {
        printLine("ERROR: Failed to convert string to URL: " + url);
        if (done) {
            done(false);
        }
        return;
    }
    const bool allowed = scheme == "http" || scheme == "https" || scheme == "mailto";
    // The opener and the browser it starts get the default action for SIGPIPE.
    const pid_t pid = allowed ? spawnProgram("xdg-open", {"xdg-open", url}, true, nullptr) : -1;
    if (pid < 0) {
        printLine("ERROR: Failed to open the URL: " + url);
        if (done) {
            done(false);
        }
        return;
    }
    // The opener hands the URL to the browser and ends; its status tells whether it could.
    std::thread([pid, url, done = std::move(done)] {
        const int status = reap(pid);
        const bool opened = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!opened) {
            printLine("ERROR: Failed to open the URL: " + url);
        }
        if (done) {
            done(opened);
        }
    }).detach();
}

std::string KRVNTools::applicationName() { return KRVNObjCTools::applicationName(); }

std::optional<std::vector<std::string>> KRVNTools::decodeJSONArray(const std::string& text)
{
    std::string reason;
    const nlohmann::json value = KRVNJSON::parse(text, &reason);
    if (!value.is_discarded() && !value.is_array()) {
        reason = std::string("the text is a JSON ") + value.type_name() + ", not an array";
    }
    std::vector<std::string> strings;
    if (value.is_array()) {
        for (const auto& element : value) {
            if (!element.is_string()) {
                reason = std::string("an element is a JSON ") + element.type_name() + ", not a string";
                break;
            }
            strings.push_back(element.get<std::string>());
        }
        if (strings.size() == value.size()) {
            return strings;
        }
    }
    printLine("Failed to decode the JSON array string: \"" + text + "\" " + reason);
    return std::nullopt;
}

std::string KRVNTools::termsOfUseURL() { return settingOrDefault(kTermsOfUseKey, kDefaultTermsOfUseURL); }

std::string KRVNTools::privacyPolicyURL() { return settingOrDefault(kPrivacyPolicyKey, kDefaultPrivacyPolicyURL); }

void KRVNTools::openTermsOfUse() { openURL(termsOfUseURL()); }

void KRVNTools::openPrivacyPolicy() { openURL(privacyPolicyURL()); }

std::optional<std::string> KRVNTools::runShell(const std::vector<std::string>& arguments,
                                               std::chrono::milliseconds timeLimit)
{
    int output[2] = {-1, -1};
    if (::pipe2(output, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<std::string> argv = {"sh"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = spawnProgram("/bin/sh", argv, false, &actions, true);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (pid < 0) {
        ::close(output[0]);
        return std::nullopt;
    }
    // Reads until the shell (and whatever it started that kept standard output) closes it.
    std::string text;
    bool timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd readable{output[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        const size_t room = kShellOutputLimit - std::min(text.size(), kShellOutputLimit);
        text.append(buffer, std::min(static_cast<size_t>(got), room));
    }
    ::close(output[0]);
    // A shell that closed its output may still run: it too has until the deadline. Then the
    // shell goes with everything it started (its process group, which lives on while any of
    // them runs, even after the shell has ended).
    if (timedOut || !reapBefore(pid, deadline)) {
        ::kill(-pid, SIGKILL);
        reap(pid);
        return std::nullopt;
    }
    return platform::UTF8::replacingInvalid(text);
}
