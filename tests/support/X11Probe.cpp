/*
 * Asks an X server about its windows over one xcb connection, opened in the constructor and closed
 * in the destructor. Each query sends a request and blocks for its reply, so the answer describes
 * the moment of the call and a window may be gone by the next one. The error argument of the reply
 * calls is null, so a failed request shows up as a missing reply, which becomes an empty, false or
 * zero result. Searches walk the window tree down from root_, and the tray lookup combines them
 * with a walk back up through the parents.
 */
#include "tests/support/X11Probe.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tavtest {

namespace {

// xcb allocates replies with malloc and leaves them to the caller, so they need free rather than
// delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

} // namespace

X11Probe::X11Probe(const std::string& displayName)
{
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(displayName.c_str(), &screenNumber);
    // xcb_connect reports failure through an error state on the object it returns, and that object
    // must still be disconnected to release it. The early return leaves connection_ and root_
    // unassigned.
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) {
            xcb_disconnect(connection);
        }
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The display name may select a screen: ":0.1" gives screenNumber 1, so the iterator moves one
    // step before its root is taken.
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    connection_ = connection;
    root_ = it.data->root;
}

X11Probe::~X11Probe()
{
    if (connection_) {
        xcb_disconnect(connection_);
    }
}

// Creates the atom if the server lacks it, because only_if_exists is 0. It does not check
// connection_, so callers do that first.
uint32_t X11Probe::atom(const std::string& name) const
{
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
    return reply ? reply->atom : 0;
}

// Depth first, with a parent added before its descendants. The starting window itself is not
// tested, and the search goes on below a match, so nested windows of the same class are all
// listed.
void X11Probe::collect(uint32_t window, const std::string& windowClass, std::vector<uint32_t>& out) const
{
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
    if (!tree) {
        return;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
        Reply<xcb_get_property_reply_t> names(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
            nullptr));
        if (names && names->value_len > 0) {
            // "instance\0class\0"
            const char* text = static_cast<const char*>(xcb_get_property_value(names.get()));
            const std::string value(text, static_cast<size_t>(xcb_get_property_value_length(names.get())));
            const std::string instance = value.substr(0, value.find('\0'));
            const size_t second = value.find('\0');
            // For "foot\0Foot\0" the first null is at 4 and the next at 9, so this takes 4
            // characters from position 5: "Foot". Without a closing null, substr clamps the
            // oversized count to the rest of the value.
            const std::string className =
                second == std::string::npos ? "" : value.substr(second + 1, value.find('\0', second + 1) - second - 1);
            if (instance == windowClass || className == windowClass) {
                out.push_back(children[i]);
            }
        }
        collect(children[i], windowClass, out);
    }
}

std::vector<uint32_t> X11Probe::windowsOfClass(const std::string& windowClass) const
{
    std::vector<uint32_t> out;
    if (connection_) {
        collect(root_, windowClass, out);
    }
    return out;
}

std::optional<X11Probe::Rect> X11Probe::geometry(uint32_t window) const
{
    if (!connection_) {
        return std::nullopt;
    }
    Reply<xcb_get_geometry_reply_t> size(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
    // xcb_get_geometry gives a position relative to the parent, so the window's own origin (0, 0)
    // is translated to root coordinates instead.
    Reply<xcb_translate_coordinates_reply_t> place(xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
    if (!size || !place) {
        return std::nullopt;
    }
    return Rect{place->dst_x, place->dst_y, size->width, size->height};
}

bool X11Probe::isViewable(uint32_t window) const
{
    if (!connection_) {
        return false;
    }
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr));
    // A mapped window with an unmapped ancestor is reported as unviewable, so it gives false here.
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

bool X11Probe::isOverrideRedirect(uint32_t window) const
{
    if (!connection_) {
        return false;
    }
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr));
    return attributes && attributes->override_redirect;
}

std::string X11Probe::windowName(uint32_t window) const
{
    if (!connection_) {
        return {};
    }
    // The order matters: the first property with non-empty 8-bit text wins, and WM_NAME is only
    // the fallback. Any property type is accepted because the two are usually stored under
    // different text types.
    for (const uint32_t property : {atom("_NET_WM_NAME"), static_cast<uint32_t>(XCB_ATOM_WM_NAME)}) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
        if (reply && reply->format == 8 && xcb_get_property_value_length(reply.get()) > 0) {
            return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                               static_cast<size_t>(xcb_get_property_value_length(reply.get())));
        }
    }
    return {};
}

std::vector<std::string> X11Probe::atomNames(uint32_t window, const std::string& property) const
{
    std::vector<std::string> names;
    if (!connection_) {
        return names;
    }
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, atom(property), XCB_ATOM_ATOM, 0, 256), nullptr));
    if (!reply || reply->format != 32) {
        return names;
    }
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes and each atom takes 4, so 12 bytes are 3 atoms. The request reads at
    // most 256 atoms.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i) {
        Reply<xcb_get_atom_name_reply_t> name(
            xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atoms[i]), nullptr));
        if (name) {
            names.emplace_back(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
        }
    }
    return names;
}

// A window counts as a tray icon when a "trayer" window is among its ancestors, at any depth. The
// first such window in tree order is returned.
std::optional<uint32_t> X11Probe::trayIconOf(const std::string& windowClass) const
{
    const auto trays = windowsOfClass("trayer");
    for (uint32_t window : windowsOfClass(windowClass)) {
        const auto chain = ancestors(window);
        for (uint32_t tray : trays) {
            if (std::find(chain.begin(), chain.end(), tray) != chain.end()) {
                return window;
            }
        }
    }
    return std::nullopt;
}

// Nearest parent first, without the window itself or the root: for root > A > B > window the chain
// is B, A. A top-level window has an empty chain, and a failed query ends the walk with what was
// gathered so far.
std::vector<uint32_t> X11Probe::ancestors(uint32_t window) const
{
    std::vector<uint32_t> chain;
    while (connection_ && window != 0 && window != root_) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
        if (!tree || tree->parent == root_ || tree->parent == 0) {
            break;
        }
        window = tree->parent;
        chain.push_back(window);
    }
    return chain;
}

// Zero means that nobody owns the selection, and also that the query failed.
uint32_t X11Probe::selectionOwner(const std::string& selection) const
{
    if (!connection_) {
        return 0;
    }
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, atom(selection)), nullptr));
    return reply ? reply->owner : 0;
}

uint32_t X11Probe::rootWindowProperty(const std::string& property) const
{
    if (!connection_) {
        return 0;
    }
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, root_, atom(property), XCB_ATOM_WINDOW, 0, 1), nullptr));
    // If the property has another type, the server still reports its format but sends no value, so
    // the length is checked before the read.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) {
        return 0;
    }
    return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
}

} // namespace tavtest
