#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Hints to the window manager about one of our own windows, by its X window id.
class WindowManagerHints {
public:
    // Keeps a window that is not mapped yet out of task bars and pagers
    // (_NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER, added to the states it
    // has). The window manager reads them when the window is mapped; it may drop them
    // when the window is withdrawn, so they are given before every mapping. False when
    // the display cannot be reached. "" takes $DISPLAY.
    static bool skipTaskbarAndPager(uint32_t window, const std::string& displayName = {});
};

} // namespace platform
