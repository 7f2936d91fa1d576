#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace tavtest {

// A private Wayland desktop for one test, as a user's session has one: the sway compositor
// on its headless backend (software rendering), a private session bus, PipeWire with
// WirePlumber, and the desktop's screen-cast portal (xdg-desktop-portal with its wlroots
// backend and the permission store that keeps restore tokens). The portal's dialog is a
// chooser of the test's: it chooses the one screen, or is cancelled, as the test says, and
// counts how often it was shown. A terminal (foot) fills the screen with four colour bars
// (red, green, blue, white) and a counter that changes ten times a second. The destructor
// ends everything, also after a failed assertion.
//
// sway refuses to run as root: it runs as user 1000 of a user namespace of its own (root
// outside). Without a GPU wlroots offers no DMA-BUF buffers, and the portal backend of
// Debian 12 then refuses every screen cast, although its copies go through shared memory:
// the backend reaches the compositor through a small relay that adds the DMA-BUF format
// announcement the backend waits for to each screen copy (the copies stay in shared memory).
class WaylandSession {
public:
    // Empty when the desktop can run here, else the reason it cannot.
    static std::string unavailableReason();

    explicit WaylandSession(uint32_t width = 1280, uint32_t height = 720);
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // What a program of this desktop has in its environment: WAYLAND_DISPLAY and the
    // session bus's address.
    std::vector<std::pair<std::string, std::string>> environment() const;
    const std::string& busAddress() const { return busAddress_; }
    const std::string& waylandDisplay() const { return waylandDisplay_; }

    // What the portal's dialog answers from now on: the screen, or a cancel.
    void setChooserAnswer(bool chooseScreen);
    // How often the portal's dialog was shown.
    int chooserCalls() const;

    // Starts the colour bars; true once the terminal is on screen.
    bool startPattern();
    // The desktop stops sharing every screen (its portal backend goes away, and with it
    // the PipeWire streams it shared).
    void stopSharing();
    // The log of one of the desktop's programs ("sway", "xdpw", "portal", ...), for a
    // failure's message.
    std::string logOf(const std::string& name) const;

private:
    class Relay;

    pid_t startService(const std::string& name, const std::vector<std::string>& command,
                       const std::vector<std::pair<std::string, std::string>>& environment = {});
    bool waitForPortal();

    std::string error_;
    std::string dir_;
    std::string runtimeDir_;
    std::string busAddress_;
    std::string waylandDisplay_;
    std::vector<std::pair<std::string, pid_t>> services_; // in start order
    pid_t portalBackend_ = -1;
    std::unique_ptr<Relay> relay_;
};

} // namespace tavtest
