#include "platform/WindowList.h"

#include "platform/X11Connection.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {

namespace {

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

xcb_atom_t internAtom(xcb_connection_t* c, const char* name)
{
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

Reply<xcb_get_property_reply_t> property(xcb_connection_t* c, uint32_t window, xcb_atom_t atom, xcb_atom_t type)
{
    if (atom == XCB_ATOM_NONE) {
        return nullptr;
    }
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom, type, 0, 1 << 16), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) {
        return nullptr;
    }
    return reply;
}

std::vector<uint32_t> windowListProperty(xcb_connection_t* c, uint32_t root, xcb_atom_t atom)
{
    auto reply = property(c, root, atom, XCB_ATOM_WINDOW);
    if (!reply || reply->format != 32) {
        return {};
    }
    const auto* ids = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<uint32_t>(ids, ids + xcb_get_property_value_length(reply.get()) / 4);
}

std::string textProperty(xcb_connection_t* c, uint32_t window, xcb_atom_t atom, xcb_atom_t type)
{
    auto reply = property(c, window, atom, type);
    if (!reply || reply->format != 8) {
        return {};
    }
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<size_t>(xcb_get_property_value_length(reply.get())));
}

} // namespace

std::vector<WindowInfo> WindowList::windows(const std::string& displayName)
{
    auto connection = X11Connection::open(displayName);
    if (!connection) {
        return {};
    }
    xcb_connection_t* c = connection->get();
    const uint32_t root = connection->root();
    const xcb_atom_t utf8 = internAtom(c, "UTF8_STRING");
    const xcb_atom_t netName = internAtom(c, "_NET_WM_NAME");
    const xcb_atom_t netPid = internAtom(c, "_NET_WM_PID");

    // Stacking lists run bottom to top; front-most first here.
    std::vector<uint32_t> ids = windowListProperty(c, root, internAtom(c, "_NET_CLIENT_LIST_STACKING"));
    const bool managed = !ids.empty() || !windowListProperty(c, root, internAtom(c, "_NET_CLIENT_LIST")).empty();
    if (ids.empty()) {
        ids = windowListProperty(c, root, internAtom(c, "_NET_CLIENT_LIST"));
    }
    if (!managed) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
        if (tree) {
            const uint32_t* children = xcb_query_tree_children(tree.get());
            ids.assign(children, children + xcb_query_tree_children_length(tree.get()));
        }
    }
    std::reverse(ids.begin(), ids.end());

    std::vector<WindowInfo> result;
    for (const uint32_t id : ids) {
        WindowInfo info;
        info.windowID = id;
        info.name = textProperty(c, id, netName, utf8);
        if (info.name.empty()) {
            info.name = textProperty(c, id, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
        }
        if (!managed) {
            Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr));
            const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                               !attributes->override_redirect;
            if (!shown || info.name.empty()) {
                continue;
            }
        }
        if (auto pid = property(c, id, netPid, XCB_ATOM_CARDINAL); pid && pid->format == 32 &&
                                                                  xcb_get_property_value_length(pid.get()) >= 4) {
            info.processID = *static_cast<const uint32_t*>(xcb_get_property_value(pid.get()));
        }
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
        if (!geometry) {
            continue; // gone while listing
        }
        // The window's outer rectangle, its border included (as its pictures are).
        const uint32_t border = geometry->border_width;
        info.width = geometry->width + 2 * border;
        info.height = geometry->height + 2 * border;
        Reply<xcb_translate_coordinates_reply_t> position(
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, root, 0, 0), nullptr));
        if (position) {
            info.x = position->dst_x - static_cast<int32_t>(border);
            info.y = position->dst_y - static_cast<int32_t>(border);
        }
        result.push_back(std::move(info));
    }
    return result;
}

} // namespace platform
