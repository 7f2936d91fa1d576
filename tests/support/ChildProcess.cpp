#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

ChildResult runChild(const std::vector<std::string>& arguments)
{
    ChildResult result;
    if (arguments.empty()) {
        return result;
    }
    // Everything the child needs is made before it exists, and posix_spawn runs nothing
    // but the exec in it: a child forked from a threaded test that allocates before its
    // exec can hang for good on an allocator lock another thread held at the fork.
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    static const char kChildMark[] = "TAVTEST_CHILD=";
    std::string mark = std::string(kChildMark) + "1";
    std::vector<char*> envp;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, kChildMark, sizeof kChildMark - 1) != 0) {
            envp.push_back(*entry);
        }
    }
    envp.push_back(mark.data());
    envp.push_back(nullptr);

    // Close-on-exec: a program another thread starts meanwhile must not keep the write
    // end open, or the read below would wait for that program to end.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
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
