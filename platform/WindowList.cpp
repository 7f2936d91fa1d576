/*
 * Lists windows by taking ids from the window manager's root properties, or from the root's
 * children when those are empty, and then querying each window in turn. The helpers turn property
 * replies into ids, text or an atom name, and give an empty result when the property is absent or
 * has an unexpected format. Windows may vanish between two requests, so every reply is tested by
 * itself: a missing title or icon leaves a field at its default, while missing geometry drops the
 * window.
 */
#include "platform/WindowList.h"
#include "platform/XcbReply.h"

#include "platform/X11Connection.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace platform {

namespace {

// Property values are read up to this many 32-bit units (icons up to kIconUnits).
constexpr uint32_t kPropertyUnits = 1 << 16;
// One 256 × 256 icon with its two size fields takes 65,538 units, two more than kPropertyUnits
// allows, and a window often carries several icons.
constexpr uint32_t kIconUnits = 1 << 20;

// A property of another type than asked still gives a reply, but one without value bytes, so
// callers must check the length before reading a fixed-size value.
XcbReply<xcb_get_property_reply_t> property(xcb_connection_t* c, uint32_t window, xcb_atom_t atom, xcb_atom_t type,
                                         uint32_t units = kPropertyUnits)
{
    // An atom the server does not know means that no window can carry the property, and asking for
    // it would be a protocol error.
    if (atom == XCB_ATOM_NONE) {
        return nullptr;
    }
    XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom, type, 0, units), nullptr));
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
    // The length is in bytes, so 12 bytes hold three ids.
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

// The class part of WM_CLASS: the second of its two zero-ended strings.
std::string windowClass(xcb_connection_t* c, uint32_t window)
{
    const std::string value = textProperty(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    // For "editor\0Editor\0" the first zero is at 6, the rest from 7 is "Editor\0", and cutting at
    // its zero leaves "Editor". A value without any zero has no class part.
    const size_t end = value.find('\0');
    if (end == std::string::npos) {
        return {};
    }
    std::string result = value.substr(end + 1);
    result.erase(std::find(result.begin(), result.end(), '\0'), result.end());
    return result;
}

std::string firstWindowType(const X11Connection& connection, uint32_t window, xcb_atom_t typeAtom)
{
    auto reply = property(connection.get(), window, typeAtom, XCB_ATOM_ATOM);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
        return {};
    }
    return connection.atomName(*static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get())));
}

} // namespace

std::optional<WindowIcon> WindowList::iconFromProperty(const uint32_t* values, size_t count)
{
    std::optional<WindowIcon> best;
    size_t position = 0;
    while (position + 2 <= count) {
        const uint64_t width = values[position];
        const uint64_t height = values[position + 1];
        // The product of two 32-bit sizes fits in 64 bits, so a huge claimed size cannot wrap to a
        // small one. The loop condition keeps the subtraction below from going under zero: with 6
        // values a 2 × 2 icon needs 4 and 4 remain, so it is taken; with 5 values only 3 remain
        // and reading ends.
        const uint64_t pixels = width * height;
        if (width == 0 || height == 0 || pixels > count - position - 2) {
            break;
        }
        const uint32_t* data = values + position + 2;
        position += 2 + pixels;
        const bool fits = width <= kMaximumIconSide && height <= kMaximumIconSide;
        bool better = !best;
        if (best) {
            const bool bestFits = best->width <= kMaximumIconSide && best->height <= kMaximumIconSide;
            const uint64_t bestPixels = uint64_t{best->width} * best->height;
            // An icon within the limit beats any that exceeds it; within the limit the larger
            // wins, beyond it the smaller. Square icons of 48, 128 and 512 give 128, while 512 and
            // 1024 alone give 512.
            better = fits ? (!bestFits || pixels > bestPixels) : (!bestFits && pixels < bestPixels);
        }
        if (better) {
            best = WindowIcon{static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                              std::vector<uint32_t>(data, data + pixels)};
        }
    }
    return best;
}

std::string WindowList::processName(uint32_t processID)
{
    if (processID == 0) {
        return {};
    }
    std::ifstream file("/proc/" + std::to_string(processID) + "/comm");
    std::string name;
    // When the process has ended the file does not open and the name stays empty. The kernel cuts
    // longer names to 15 characters.
    std::getline(file, name);
    return name;
}

std::vector<WindowInfo> WindowList::windows(const std::string& displayName)
{
    auto connection = X11Connection::open(displayName);
    if (!connection) {
        return {};
    }
    xcb_connection_t* c = connection->get();
    const uint32_t root = connection->root();
    const xcb_atom_t utf8 = connection->existingAtom("UTF8_STRING");
    const xcb_atom_t netName = connection->existingAtom("_NET_WM_NAME");
    const xcb_atom_t netPid = connection->existingAtom("_NET_WM_PID");
    const xcb_atom_t netType = connection->existingAtom("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t netIcon = connection->existingAtom("_NET_WM_ICON");

    // Stacking lists run bottom to top; front-most first here.
    std::vector<uint32_t> ids = windowListProperty(c, root, connection->existingAtom("_NET_CLIENT_LIST_STACKING"));
    // A list counts only when it has entries; when both are empty, the root's children are used
    // and filtered below.
    const bool managed = !ids.empty() || !windowListProperty(c, root, connection->existingAtom("_NET_CLIENT_LIST")).empty();
    if (ids.empty()) {
        ids = windowListProperty(c, root, connection->existingAtom("_NET_CLIENT_LIST"));
    }
    if (!managed) {
        XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
        if (tree) {
            const uint32_t* children = xcb_query_tree_children(tree.get());
            ids.assign(children, children + xcb_query_tree_children_length(tree.get()));
        }
    }
    // The server also returns a root's children bottom to top, so one reversal serves both
    // sources.
    std::reverse(ids.begin(), ids.end());

    std::vector<WindowInfo> result;
    for (const uint32_t id : ids) {
        WindowInfo info;
        info.windowID = id;
        info.name = textProperty(c, id, netName, utf8);
        if (info.name.empty()) {
            // Older titles may be of several text types, so any is accepted; the bytes are kept as
            // they are, without conversion.
            info.name = textProperty(c, id, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
        }
        // The root's children also include hidden helper windows and menus, which a window
        // manager's list would leave out. Override-redirect marks windows that ask not to be
        // managed, such as menus and tooltips.
        if (!managed) {
            XcbReply<xcb_get_window_attributes_reply_t> attributes(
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
        info.ownerName = windowClass(c, id);
        if (info.ownerName.empty()) {
            info.ownerName = processName(info.processID);
        }
        info.windowType = firstWindowType(*connection, id, netType);
        info.layer = (info.windowType.empty() || info.windowType == "_NET_WM_WINDOW_TYPE_NORMAL") ? 0 : 1;
        if (auto icon = property(c, id, netIcon, XCB_ATOM_CARDINAL, kIconUnits); icon && icon->format == 32) {
            info.icon = iconFromProperty(static_cast<const uint32_t*>(xcb_get_property_value(icon.get())),
                                         static_cast<size_t>(xcb_get_property_value_length(icon.get())) / 4);
        }
        XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
        if (!geometry) {
            continue; // gone while listing
        }
        // The window's outer rectangle, its border included (as its pictures are).
        const uint32_t border = geometry->border_width;
        info.width = geometry->width + 2 * border;
        info.height = geometry->height + 2 * border;
        // The window's own geometry is relative to its parent, which is often the window manager's
        // frame, so its inner corner is translated to the root. That corner lies inside the
        // border: at 102 with a border of 2 the outer edge is 100. Without a reply the position
        // stays 0, 0.
        XcbReply<xcb_translate_coordinates_reply_t> position(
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
