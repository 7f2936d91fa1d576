#pragma once

#include "platform/ImageViews.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class X11Connection;
class X11ShmImage;

// Pictures of one top-level window, whole and unobscured: the window is redirected
// off-screen with Composite (the server keeps drawing it and shows it as before), and
// each picture is read from the window's pixmap.
class WindowCapture {
public:
    // nullptr when the server cannot be reached or has no Composite.
    static std::unique_ptr<WindowCapture> create(const std::string& displayName = {});
    ~WindowCapture();
    WindowCapture(const WindowCapture&) = delete;
    WindowCapture& operator=(const WindowCapture&) = delete;

    // One picture of the window, its border included; valid until the next call. None
    // when the window does not exist (closed), is not shown, or cannot be read.
    std::optional<BGRAImageView> imageOfWindow(uint32_t windowID);

private:
    WindowCapture(std::shared_ptr<X11Connection> connection);

    std::shared_ptr<X11Connection> connection_;
    std::unique_ptr<X11ShmImage> image_;
    uint32_t redirectedWindow_ = 0;
};

} // namespace platform
