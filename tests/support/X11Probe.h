#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace tavtest {

// What a test asks an X server about its windows, over a connection of its own: windows
// by class, their geometry on the screen, map state and window-manager states, ancestors,
// and selection owners (the system tray's).
class X11Probe {
public:
    struct Rect {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool operator==(const Rect&) const = default;
    };

    explicit X11Probe(const std::string& displayName);
    ~X11Probe();
    X11Probe(const X11Probe&) = delete;
    X11Probe& operator=(const X11Probe&) = delete;

    bool ok() const { return connection_ != nullptr; }
    uint32_t root() const { return root_; }

    // Every window of the tree (below the root, depth first) whose WM_CLASS class or
    // instance is `windowClass`.
    std::vector<uint32_t> windowsOfClass(const std::string& windowClass) const;
    // The window's rectangle in root coordinates; none when it is gone.
    std::optional<Rect> geometry(uint32_t window) const;
    bool isViewable(uint32_t window) const;
    bool isOverrideRedirect(uint32_t window) const;
    // The window's title: _NET_WM_NAME, else WM_NAME; empty when it has none.
    std::string windowName(uint32_t window) const;
    // The names of the atoms of an ATOM-list property (_NET_WM_STATE, _NET_WM_WINDOW_TYPE).
    std::vector<std::string> atomNames(uint32_t window, const std::string& property) const;
    // The window's parent, its parent's parent, … up to the root (excluded).
    std::vector<uint32_t> ancestors(uint32_t window) const;
    // A window of the class inside a system tray's window (trayer's): a program's tray icon.
    std::optional<uint32_t> trayIconOf(const std::string& windowClass) const;
    // The owner of a selection (_NET_SYSTEM_TRAY_S0), 0 when none.
    uint32_t selectionOwner(const std::string& selection) const;
    // The window named by a WINDOW property of the root (_NET_SUPPORTING_WM_CHECK), 0 when none.
    uint32_t rootWindowProperty(const std::string& property) const;

private:
    uint32_t atom(const std::string& name) const;
    void collect(uint32_t window, const std::string& windowClass, std::vector<uint32_t>& out) const;

    xcb_connection_t* connection_ = nullptr;
    uint32_t root_ = 0;
};

} // namespace tavtest
