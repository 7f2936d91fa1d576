#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr char kChildMark[] = "TAVTEST_CHILD";

// Whether the environment entry sets that variable.
bool sets(const char* entry, const std::string& name)
{
    return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

// Adds the file actions that give the child's descriptor `target` its stream; false when
// one could not be added.
bool redirect(posix_spawn_file_actions_t& actions, int target, const ChildStream& stream)
{
    if (stream.fd >= 0) {
        return posix_spawn_file_actions_adddup2(&actions, stream.fd, target) == 0;
    }
    if (stream.path.empty()) {
        return true;
    }
    const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_CREAT | (stream.append ? O_APPEND : O_TRUNC);
    return posix_spawn_file_actions_addopen(&actions, target, stream.path.c_str(), flags, 0600) == 0;
}

} // namespace

ChildCommand::ChildCommand(const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& environment)
    : arguments_(arguments)
{
    // This process's environment is copied: another thread's setenv may replace the
    // strings environ points to before the child starts.
    for (char** entry = environ; entry && *entry; ++entry) {
        bool replaced = sets(*entry, kChildMark);
        for (const auto& [name, value] : environment) {
            replaced = replaced || sets(*entry, name);
        }
        if (!replaced) {
            environment_.emplace_back(*entry);
        }
    }
    for (const auto& [name, value] : environment) {
        if (name != kChildMark) {
            environment_.push_back(name + "=" + value);
        }
    }
    environment_.push_back(std::string(kChildMark) + "=1");
    for (auto& argument : arguments_) {
        argv_.push_back(argument.data());
    }
    argv_.push_back(nullptr);
    for (auto& entry : environment_) {
        envp_.push_back(entry.data());
    }
    envp_.push_back(nullptr);
}

pid_t spawnChild(const std::vector<std::string>& arguments, const ChildOptions& options)
{
    if (arguments.empty()) {
        return -1;
    }
    const ChildCommand command(arguments, options.environment);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    bool ready = true;
    if (!options.workingDirectory.empty()) {
        ready = posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str()) == 0;
    }
    ready = ready && redirect(actions, STDIN_FILENO, options.input) && redirect(actions, STDOUT_FILENO, options.output);
    if (ready && options.errors.fd < 0 && !options.errors.path.empty() && options.errors.path == options.output.path) {
        ready = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO) == 0;
    } else {
        ready = ready && redirect(actions, STDERR_FILENO, options.errors);
    }
    // dup2 of a descriptor onto itself clears its close-on-exec flag in the child only.
    for (const int fd : options.keepOpen) {
        ready = ready && posix_spawn_file_actions_adddup2(&actions, fd, fd) == 0;
    }
    if (ready && options.newProcessGroup) {
        ready = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP) == 0 &&
                posix_spawnattr_setpgroup(&attributes, 0) == 0;
    }
    pid_t pid = -1;
    if (ready) {
        const int spawned =
            options.searchPath
                ? ::posix_spawnp(&pid, command.path(), &actions, &attributes, command.argv(), command.envp())
                : ::posix_spawn(&pid, command.path(), &actions, &attributes, command.argv(), command.envp());
        if (spawned != 0) {
            pid = -1;
        }
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

ChildResult runChild(const std::vector<std::string>& arguments)
{
    ChildResult result;
    if (arguments.empty()) {
        return result;
    }
    // Close-on-exec: a program another thread starts meanwhile must not keep the write
    // end open, or the read below would wait for that program to end.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return result;
    }
    ChildOptions options;
    options.output = ChildStream::descriptor(pipeFds[1]);
    const pid_t pid = spawnChild(arguments, options);
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        result.status = 127; // as a shell reports a program it could not run
        return result;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
