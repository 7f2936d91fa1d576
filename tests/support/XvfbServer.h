#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavtest {

// A private X server for one test: Xvfb on a display number from 100 up that no other
// test holds (a lock in /tmp, seen from every network namespace), with X clients (xterm, xsetroot, xdotool…) started against it. The
// destructor ends the clients and the server, also after a failed assertion.
class XvfbServer {
public:
    // Empty when Xvfb can run here, else the reason it cannot.
    static std::string unavailableReason();

    explicit XvfbServer(uint32_t width = 1920, uint32_t height = 1080);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // ":N", for DISPLAY and for the classes that take a display name.
    const std::string& displayName() const { return displayName_; }
    pid_t serverPid() const { return server_; }

    // Runs an X client (looked up in PATH) to its end; its exit status, -1 when it could
    // not run or ran longer than 20 s.
    int run(const std::vector<std::string>& command);
    // Starts an X client in the background.
    pid_t start(const std::vector<std::string>& command);
    // Starts a player of moving test pictures (FFmpeg's testsrc2, 30 frames a second) over
    // the whole screen, which then changes every frame; its pid, or -1.
    pid_t startMovingPictures();
    // Ends a client started here: SIGTERM, then SIGKILL after 3 s.
    void stop(pid_t pid);

    // Freezes and thaws the server (SIGSTOP / SIGCONT): a server that no longer answers.
    void pause();
    void resume();

private:
    pid_t spawn(const std::vector<std::string>& command, int keepFd);

    std::string error_;
    std::string displayName_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    pid_t server_ = -1;
    int displayLock_ = -1;
    bool paused_ = false;
    std::vector<pid_t> clients_;
};

} // namespace tavtest
