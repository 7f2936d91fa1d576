#pragma once

#include <string>

namespace tavtest {

class XvfbServer;

// A desktop on a test's X server: the openbox window manager and a trayer system tray
// (a strip at the top or the bottom right of the screen that takes the room it needs, kept
// out of the work area). The programs are the server's clients and end with it.
class DesktopSession {
public:
    enum class TrayEdge { Top, Bottom };
    static constexpr int kTrayHeight = 24;

    // Empty when openbox and trayer can run here, else the reason they cannot.
    static std::string unavailableReason();

    // Starts the window manager and, unless `withTray` is false, the tray; returns once
    // both serve (the window manager manages new windows, the tray owns the system-tray
    // selection).
    explicit DesktopSession(XvfbServer& server, TrayEdge edge = TrayEdge::Top, bool withTray = true);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    std::string error_;
};

} // namespace tavtest
