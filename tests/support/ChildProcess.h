#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// Starting programs from tests. Test processes are threaded, and their threads allocate
// all the time: a child forked from one that allocated before its exec (setenv, a
// string, fopen) could wait for good on an allocator lock another thread held at the
// fork. So everything a child needs is made before it exists, and it is started with
// posix_spawn, which runs nothing in the child but the redirections and the exec. Every
// child gets TAVTEST_CHILD=1 in its environment, exactly once (a test program started
// by a test leaves the test's private home to the test).

// Runs a program (no shell) and returns its exit status and standard output; the status
// is 127 when the program could not run, -1 when a signal ended it.
struct ChildResult {
    int status = -1;
    std::string output;
};
ChildResult runChild(const std::vector<std::string>& arguments);

// Where one standard stream of a child goes.
struct ChildStream {
    // Left as this process has it.
    static ChildStream inherited() { return {}; }
    // The file, opened for reading (standard input) or for writing: created, and emptied
    // unless `append`.
    static ChildStream file(std::string path, bool append = false) { return {-1, std::move(path), append}; }
    static ChildStream null() { return file("/dev/null"); }
    // A descriptor of this process (a pipe's end, say).
    static ChildStream descriptor(int fd) { return {fd, {}, false}; }

    int fd = -1;
    std::string path;
    bool append = false;
};

struct ChildOptions {
    // Variables set in the child's environment, over those of this process (which it
    // otherwise inherits).
    std::vector<std::pair<std::string, std::string>> environment;
    // Looks the program up in PATH when its name has no slash.
    bool searchPath = false;
    // The folder the program starts in (this process's when empty).
    std::string workingDirectory;
    // Standard input, output and error; an error stream naming the output's file shares
    // the output's descriptor (both write one log, in order).
    ChildStream input;
    ChildStream output;
    ChildStream errors;
    // Descriptors of this process the program keeps under the same numbers (tests open
    // theirs close-on-exec, so that programs other threads start do not hold them).
    std::vector<int> keepOpen;
    // The program leads a process group of its own, so that kill(-pid, …) reaches
    // whatever it starts too.
    bool newProcessGroup = false;
};

// Starts a program (no shell) and returns its pid, which the caller reaps, or -1 when it
// could not run (not found, not executable, a redirection failed).
pid_t spawnChild(const std::vector<std::string>& arguments, const ChildOptions& options = {});

// For the few children that must do something between fork and exec that posix_spawn
// cannot (entering a namespace): the argument and environment arrays (this process's
// environment with `environment` set over it and the child mark), made before the fork,
// so that the forked child only makes system calls and execve(path(), argv(), envp()).
class ChildCommand {
public:
    explicit ChildCommand(const std::vector<std::string>& arguments,
                          const std::vector<std::pair<std::string, std::string>>& environment = {});
    ChildCommand(const ChildCommand&) = delete;
    ChildCommand& operator=(const ChildCommand&) = delete;

    const char* path() const { return argv_.front(); }
    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

private:
    std::vector<std::string> arguments_;
    std::vector<std::string> environment_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};
