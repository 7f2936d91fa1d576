#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// An application's icon as the window carries it (_NET_WM_ICON): rows of 32-bit pixels,
// alpha in the high byte, then red, green and blue (non-premultiplied).
struct WindowIcon {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> argb; // width × height pixels, top row first

    bool operator==(const WindowIcon&) const = default;
};

// One application window on the X screen.
struct WindowInfo {
    uint32_t windowID = 0;  // the X window id (the client's own window, not its frame)
    std::string name;       // _NET_WM_NAME (UTF-8), else WM_NAME
    uint32_t processID = 0; // _NET_WM_PID; 0 when not given
    // The application owning the window: the class part of WM_CLASS, else the name the
    // process goes by (/proc/<pid>/comm); "" when neither is known.
    std::string ownerName;
    // The first entry of _NET_WM_WINDOW_TYPE ("_NET_WM_WINDOW_TYPE_NORMAL", …); "" when the
    // window gives none.
    std::string windowType;
    // 0 for ordinary application windows (type normal, or none given), 1 for every other
    // kind (dialogs, tool palettes, docks, menus, splash screens, the desktop).
    int32_t layer = 0;
    int32_t x = 0;          // position of the window in the screen, pixels
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    // The largest of the window's icons up to kMaximumIconSide pixels a side (the
    // smallest when all are larger); none when it carries none.
    std::optional<WindowIcon> icon;
};

// The application windows shown on the X screen, front-most first: the window manager's
// _NET_CLIENT_LIST_STACKING (or _NET_CLIENT_LIST); without a window manager, the shown
// top-level windows that carry a name.
class WindowList {
public:
    static constexpr uint32_t kMaximumIconSide = 256;

    static std::vector<WindowInfo> windows(const std::string& displayName = {});

    // Picks the icon from a _NET_WM_ICON value (width, height, then width × height pixels,
    // repeated); none when it holds no whole icon. Entries that claim more pixels than
    // remain end the reading.
    static std::optional<WindowIcon> iconFromProperty(const uint32_t* values, size_t count);
    // The name a process goes by (/proc/<pid>/comm without its line feed); "" when unknown.
    static std::string processName(uint32_t processID);
};

} // namespace platform
