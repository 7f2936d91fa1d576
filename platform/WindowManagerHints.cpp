/*
 * Adds two atoms to a window's state list by reading the property, appending those it lacks and
 * writing the whole list back. It works over a connection of its own that lasts for one call, and
 * waits for the server's verdict on the write before that connection closes.
 */
#include "platform/WindowManagerHints.h"
#include "platform/XcbReply.h"

#include "platform/X11Connection.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace platform {

namespace {

// The 0 lets the server create a name it does not know yet, so the hints can be set before any
// window manager has started.
xcb_atom_t atomNamed(xcb_connection_t* c, const char* name)
{
    XcbReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

} // namespace

bool WindowManagerHints::skipTaskbarAndPager(uint32_t window, const std::string& displayName)
{
    auto connection = X11Connection::open(displayName);
    if (!connection || window == 0) {
        return false;
    }
    xcb_connection_t* c = connection->get();
    const xcb_atom_t state = atomNamed(c, "_NET_WM_STATE");
    const xcb_atom_t wanted[] = {atomNamed(c, "_NET_WM_STATE_SKIP_TASKBAR"), atomNamed(c, "_NET_WM_STATE_SKIP_PAGER")};
    if (state == XCB_ATOM_NONE || wanted[0] == XCB_ATOM_NONE || wanted[1] == XCB_ATOM_NONE) {
        return false;
    }
    std::vector<xcb_atom_t> states;
    XcbReply<xcb_get_property_reply_t> current(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, state, XCB_ATOM_ATOM, 0, 1024), nullptr));
    // A window without the property leaves the list empty, and the two hints become its whole
    // state.
    if (current && current->type == XCB_ATOM_ATOM && current->format == 32) {
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
        states.assign(values, values + xcb_get_property_value_length(current.get()) / 4);
    }
    // States already present are kept and none is doubled: one other state becomes three entries,
    // and a second call writes the same three.
    for (xcb_atom_t atom : wanted) {
        if (std::find(states.begin(), states.end(), atom) == states.end()) {
            states.push_back(atom);
        }
    }
    const xcb_void_cookie_t cookie = xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM,
                                                                 32, static_cast<uint32_t>(states.size()), states.data());
    // Waits for the server to process the write; an error, for example for a window that no longer
    // exists, gives false.
    XcbReply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
    return !error;
}

} // namespace platform
