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

// Starts `program --mirror=<tv>` on the X display; the child's pid, or -1.
inline pid_t startMirroring(const char* program, const std::string& display, const std::string& tv)
{
    ChildOptions options;
    options.environment = {{"DISPLAY", display}};
    return spawnChild({program, "--mirror=" + tv}, options);
}

} // namespace tavtest
