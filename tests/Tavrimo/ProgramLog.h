#pragma once

// Running the program in a test and reading its log: starting it mirroring on an X display,
// the lines one process wrote, waiting for a line, the time of a line, and waiting for the
// process to end.
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavtest {

// The lines of the log written by that process.
inline std::vector<std::string> linesOf(const std::filesystem::path& file, pid_t pid)
{
    const std::string writer = "tavrimo[" + std::to_string(pid) + ":";
    std::vector<std::string> out;
    std::istringstream lines(readFile(file));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(writer) != std::string::npos) out.push_back(line);
    }
    return out;
}

// The first line of that process matching the pattern, waiting up to the limit.
inline std::optional<std::string> waitForLine(const std::filesystem::path& file, pid_t pid,
                                              const std::regex& pattern, std::chrono::seconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        for (const auto& line : linesOf(file, pid)) {
            if (std::regex_search(line, pattern)) return line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

// Whether a line of that process holds the text, waiting up to the limit.
inline bool waitForText(const std::filesystem::path& file, pid_t pid, const std::string& text,
                        std::chrono::seconds limit = std::chrono::seconds(5))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        for (const auto& line : linesOf(file, pid)) {
            if (line.find(text) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

inline size_t countLines(const std::filesystem::path& file, pid_t pid, const std::regex& pattern)
{
    size_t count = 0;
    for (const auto& line : linesOf(file, pid)) count += std::regex_search(line, pattern) ? 1 : 0;
    return count;
}

// "2026-12-13 22:59:45.975 …": the time of day in seconds.
inline double timeOf(const std::string& line)
{
    const int h = std::stoi(line.substr(11, 2)), m = std::stoi(line.substr(14, 2));
    return h * 3600 + m * 60 + std::stod(line.substr(17, 6));
}

// The exit status of the process (128 + signal when a signal ended it), or -1 when it was
// still running at the limit (it is then killed).
inline int waitForExit(pid_t pid, std::chrono::seconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// Kills the process, if it still runs, when the test leaves; a test that has waited for it
// sets pid to -1.
struct ProgramReaper {
    pid_t pid;
    ~ProgramReaper()
    {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The program runs in a network namespace of its own with nothing but a loopback
// interface: its device layer searches and serves, but reaches no outside address.
inline bool enterPrivateNetwork()
{
    return ::unshare(CLONE_NEWNET) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
}

// The program enters its namespace between fork and exec, which posix_spawn cannot do, so
// it is forked; the child makes only system calls (unshare, execve, _exit) on arrays made
// before the fork: a child that allocated could wait for good on an allocator lock another
// thread of this process held at the fork.
inline bool privateNetworkAvailable()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(enterPrivateNetwork() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts the program (arguments[0]) in a private network with the variables set over this
// process's environment; the child's pid, or -1. It exits 126 when it cannot enter the
// namespace.
inline pid_t startInPrivateNetwork(const std::vector<std::string>& arguments,
                                   const std::vector<std::pair<std::string, std::string>>& environment = {})
{
    const ChildCommand command(arguments, environment);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!enterPrivateNetwork()) {
            ::_exit(126);
        }
        ::execve(command.path(), command.argv(), command.envp());
        ::_exit(127);
    }
    return pid;
}

// A session of the program with the rig's TV (tests/rig/NetnsRig): the port of the program's
// HTTP server and the context of the stream, once the TV plays it.
struct RigSession {
    std::string port;
    std::string context;
};

inline std::optional<RigSession> waitUntilPlaying(const std::filesystem::path& log, pid_t program)
{
    const auto setURI = waitForLine(log, program,
                                    std::regex("SetAVTransportURI:http://10\\.99\\.0\\.1:[0-9]+/mirror/[0-9a-f]{40} "),
                                    std::chrono::seconds(45));
    if (!setURI) return std::nullopt;
    std::smatch match;
    if (!std::regex_search(*setURI, match, std::regex("10\\.99\\.0\\.1:([0-9]+)/mirror/([0-9a-f]{40})"))) {
        return std::nullopt;
    }
    if (!waitForLine(log, program, std::regex("Transport state has changed to KRVNDeviceTransportStatePlaying"),
                     std::chrono::seconds(30)))
        return std::nullopt;
    return RigSession{match[1], match[2]};
}

// Starts `program --mirror=<tv>` on the X display, with any further variables in its
// environment; the child's pid, or -1.
inline pid_t startMirroring(const std::string& program, const std::string& display, const std::string& tv,
                            std::vector<std::pair<std::string, std::string>> environment = {})
{
    ChildOptions options;
    options.environment = std::move(environment);
    options.environment.emplace_back("DISPLAY", display);
    return spawnChild({program, "--mirror=" + tv}, options);
}

} // namespace tavtest
