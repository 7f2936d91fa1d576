#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One application window on the X screen.
struct WindowInfo {
    uint32_t windowID = 0;  // the X window id
    std::string name;       // _NET_WM_NAME (UTF-8), else WM_NAME
    uint32_t processID = 0; // _NET_WM_PID; 0 when not given
    int32_t x = 0;          // position of the window in the screen, pixels
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The application windows shown on the X screen, front-most first: the window manager's
// _NET_CLIENT_LIST_STACKING (or _NET_CLIENT_LIST); without a window manager, the shown
// top-level windows that carry a name.
class WindowList {
public:
    static std::vector<WindowInfo> windows(const std::string& displayName = {});
};

} // namespace platform
