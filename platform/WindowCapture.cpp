/*
 * Takes a window's picture by redirecting it, naming its off-screen pixmap, reading that through
 * image_ and freeing the name again. At most one window is remembered as redirected; it stays so
 * between calls and is released when another window is asked for or the object is destroyed. The
 * server is asked about the window anew on each call, since it may have been closed, hidden or
 * resized in between.
 */
#include "platform/WindowCapture.h"

#include "platform/PlatformLog.h"
#include "platform/X11Connection.h"
#include "platform/X11ShmImage.h"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace platform {

std::unique_ptr<WindowCapture> WindowCapture::create(const std::string& displayName)
{
    auto connection = X11Connection::open(displayName);
    if (!connection) {
        return nullptr;
    }
    xcb_connection_t* c = connection->get();
    xcb_composite_query_version_reply_t* version =
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr);
    // Naming a window's pixmap needs Composite 0.2.
    const bool usable = version && (version->major_version > 0 || version->minor_version >= 2);
    std::free(version);
    // A missing reply counts as unusable too. Version 0.1 is refused, while 0.2 and 1.0 pass.
    if (!usable) {
        PlatformLog::write("ERROR: The X server has no Composite extension; windows cannot be captured");
        return nullptr;
    }
    return std::unique_ptr<WindowCapture>(new WindowCapture(std::move(connection)));
}

WindowCapture::WindowCapture(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)), image_(std::make_unique<X11ShmImage>(connection_))
{
}

WindowCapture::~WindowCapture()
{
    // redirectedWindow_ is set only when our own request succeeded, so nothing is undone that this
    // object did not do.
    if (redirectedWindow_ != 0 && connection_->isHealthy()) {
        xcb_composite_unredirect_window(connection_->get(), redirectedWindow_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_flush(connection_->get());
    }
}

std::optional<BGRAImageView> WindowCapture::imageOfWindow(uint32_t windowID)
{
    xcb_connection_t* c = connection_->get();
    if (windowID == 0 || !connection_->isHealthy()) {
        return std::nullopt;
    }
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, windowID), nullptr);
    // The server can name a pixmap only for a viewable window. A destroyed window gives no reply
    // and ends here as well.
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    if (!viewable) {
        return std::nullopt;
    }
    if (redirectedWindow_ != windowID) {
        if (redirectedWindow_ != 0) {
            xcb_composite_unredirect_window(c, redirectedWindow_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        }
        // Cleared before the new attempt, so that a failed redirection does not leave the old
        // window's id behind; the next call then tries again.
        redirectedWindow_ = 0;
        // Automatic redirection: another client (a compositing window manager) may already
        // have redirected it; the pixmap can be named all the same.
        xcb_generic_error_t* error =
            xcb_request_check(c, xcb_composite_redirect_window_checked(c, windowID, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
        if (!error) {
            redirectedWindow_ = windowID;
        }
        std::free(error);
    }
    // A fresh name is taken for each picture because the server gives a resized or remapped window
    // a new pixmap, and an older name would stay with the old contents.
    const uint32_t pixmap = xcb_generate_id(c);
    xcb_generic_error_t* error = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, windowID, pixmap));
    if (error) {
        std::free(error);
        return std::nullopt;
    }
    std::optional<BGRAImageView> result;
    // The size is asked of the pixmap, not of the window, so it matches what is read even if the
    // window is resized meanwhile.
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, pixmap), nullptr);
    if (geometry && geometry->width > 0 && geometry->height > 0 &&
        image_->read(pixmap, 0, 0, geometry->width, geometry->height)) {
        result = image_->view();
    }
    std::free(geometry);
    // This gives up only our name; the server keeps the pixmap as long as the window uses it.
    xcb_free_pixmap(c, pixmap);
    xcb_flush(c);
    return result;
}

} // namespace platform
