#include "tests/support/XvfbServer.h"

#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <thread>

namespace tavtest {

namespace {

bool inPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        if (end > start && ::access((folders.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Waits for the process to end, up to the bound; true when it ended (and was reaped).
bool waitFor(pid_t pid, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        const pid_t result = ::waitpid(pid, nullptr, WNOHANG);
        if (result == pid || (result < 0 && errno == ECHILD)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void terminate(pid_t pid)
{
    ::kill(pid, SIGTERM);
    if (!waitFor(pid, std::chrono::seconds(3))) {
        ::kill(pid, SIGKILL);
        waitFor(pid, std::chrono::seconds(3));
    }
}

// Whether something accepts connections on the Unix socket at `path` (a leading '@' names
// an abstract socket).
bool socketAnswers(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    socklen_t length = sizeof address;
    if (path.front() == '@') {
        address.sun_path[0] = '\0';
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    }
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return answers;
}

// Whether an X server answers on display `number`: on its socket file, or on its abstract
// socket in this network namespace (a server whose socket files live in another /tmp, a
// container's, still holds the number here).
bool displayAnswers(int number)
{
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    return socketAnswers(path) || socketAnswers("@" + path);
}

// A display number no other test holds, and a lock on it that lasts as long as the returned
// descriptor is open; -1 when none is free. Xvfb's own choice (-displayfd) is not enough
// when tests run in several network namespaces at once: each namespace has its own
// abstract X sockets, but all share the socket files in /tmp/.X11-unix, so a server in one
// namespace can take a number that a server in another holds, replace its socket file, and
// remove it when it ends. The other server's clients that connect through the file (a
// program in a private network) then reach the wrong server or none.
int reserveDisplay(int& number)
{
    for (int candidate = 100; candidate < 1000; ++candidate) {
        const std::string lockPath = "/tmp/tavrimo-test-display-" + std::to_string(candidate) + ".lock";
        const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && !displayAnswers(candidate)) {
            number = candidate;
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

} // namespace

std::string XvfbServer::unavailableReason()
{
    return inPath("Xvfb") ? std::string() : std::string("needs Xvfb");
}

XvfbServer::XvfbServer(uint32_t width, uint32_t height) : width_(width), height_(height)
{
    int reserved = 0;
    displayLock_ = reserveDisplay(reserved);
    if (displayLock_ < 0) {
        error_ = "no free display number";
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    // Xvfb writes the display number to the pipe once it accepts connections.
    server_ = spawn({"Xvfb", ":" + std::to_string(reserved), "-displayfd", std::to_string(fds[1]), "-screen", "0",
                     std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"},
                    fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd readable{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&readable, 1, 100) <= 0) {
            continue;
        }
        char buffer[32];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        number.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (server_ < 0 || number.find('\n') == std::string::npos) {
        error_ = "Xvfb did not start";
        return;
    }
    number.erase(number.find('\n'));
    displayName_ = ":" + number;
}

XvfbServer::~XvfbServer()
{
    if (paused_) {
        resume();
    }
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
        terminate(*it);
    }
    if (server_ > 0) {
        terminate(server_);
    }
    if (displayLock_ >= 0) {
        ::close(displayLock_);
    }
}

pid_t XvfbServer::spawn(const std::vector<std::string>& command, int keepFd)
{
    ChildOptions options;
    options.searchPath = true;
    options.input = ChildStream::null();
    options.output = ChildStream::null();
    options.errors = ChildStream::null();
    if (!displayName_.empty()) {
        options.environment = {{"DISPLAY", displayName_}};
    }
    if (keepFd >= 0) {
        options.keepOpen = {keepFd};
    }
    return spawnChild(command, options);
}

int XvfbServer::run(const std::vector<std::string>& command)
{
    const pid_t pid = spawn(command, -1);
    if (pid < 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            terminate(pid);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t XvfbServer::start(const std::vector<std::string>& command)
{
    const pid_t pid = spawn(command, -1);
    if (pid > 0) {
        clients_.push_back(pid);
    }
    return pid;
}

pid_t XvfbServer::startMovingPictures()
{
    const std::string width = std::to_string(width_), height = std::to_string(height_);
    return start({"ffplay", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top", "0", "-x", width, "-y", height,
                  "-f", "lavfi", "-i", "testsrc2=size=" + width + "x" + height + ":rate=30"});
}

void XvfbServer::stop(pid_t pid)
{
    const auto it = std::find(clients_.begin(), clients_.end(), pid);
    if (it == clients_.end()) {
        return;
    }
    clients_.erase(it);
    terminate(pid);
}

void XvfbServer::pause()
{
    if (server_ > 0 && ::kill(server_, SIGSTOP) == 0) {
        paused_ = true;
    }
}

void XvfbServer::resume()
{
    if (server_ > 0 && ::kill(server_, SIGCONT) == 0) {
        paused_ = false;
    }
}

} // namespace tavtest
