#include "KRVNCommon/KRVNTools.h"

#include "KRVNCommon/NSStringUtilities.h"
#include "platform/ConsoleEcho.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
    pid_t pid = -1;
    if (allowed) {
        std::string program = "xdg-open";
        std::vector<char*> argv = {program.data(), const_cast<char*>(url.c_str()), nullptr};
        // The program ignores SIGPIPE; the opener and the browser it starts get the default.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        if (::posix_spawnp(&pid, "xdg-open", nullptr, &attributes, argv.data(), environ) != 0) {
            pid = -1;
        }
        posix_spawnattr_destroy(&attributes);
    }
    if (pid < 0) {
        printLine("ERROR: Failed to open the URL: " + url);
        if (done) {
            done(false);
        }
        return;
    }
    // The opener hands the URL to the browser and ends; its status tells whether it could.
    std::thread([pid, url, done = std::move(done)] {
        int status = 0;
        pid_t waited = -1;
        do {
            waited = ::waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        const bool opened = waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!opened) {
            printLine("ERROR: Failed to open the URL: " + url);
        }
        if (done) {
            done(opened);
        }
    }).detach();
}
