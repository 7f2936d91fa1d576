/*
 * Opens an xcb connection, picks the screen the display name selects and holds both for the
 * object's lifetime. screen_ points into setup data owned by the connection, so neither it nor the
 * raw connection may be used after destruction. Atom lookups wait for the server's answer and give
 * 0 or "" when none comes.
 */
#include "platform/X11Connection.h"

#include "platform/PlatformLog.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {

std::shared_ptr<X11Connection> X11Connection::open(const std::string& displayName)
{
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    // xcb_connect reports failure through an error state on a non-null object, which still has to
    // be released with xcb_disconnect.
    if (!connection || xcb_connection_has_error(connection)) {
        PlatformLog::write("ERROR: Cannot connect to the X display \"" + displayName + "\"");
        if (connection) {
            xcb_disconnect(connection);
        }
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // A display ":0.1" sets screenNumber to 1, so one step is taken; a number beyond the last
    // screen ends with rem at 0.
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    if (it.rem == 0 || !it.data) {
        PlatformLog::write("ERROR: The X display \"" + displayName + "\" has no screen");
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::shared_ptr<X11Connection>(new X11Connection(connection, it.data));
}

X11Connection::X11Connection(xcb_connection_t* connection, xcb_screen_t* screen)
    : connection_(connection), screen_(screen)
{
}

X11Connection::~X11Connection()
{
    xcb_disconnect(connection_);
}

uint32_t X11Connection::root() const
{
    return screen_->root;
}

int X11Connection::fileDescriptor() const
{
    // The descriptor stays the connection's own and must not be closed by the caller. Events xcb
    // has already read into its queue do not make it readable, so drain those before waiting.
    return xcb_get_file_descriptor(connection_);
}

bool X11Connection::isHealthy() const
{
    return xcb_connection_has_error(connection_) == 0;
}

uint32_t X11Connection::existingAtom(const char* name) const
{
    // The 1 asks for existing names only, so a lookup never adds an atom to the server.
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection_,
                              xcb_intern_atom(connection_, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : static_cast<uint32_t>(XCB_ATOM_NONE);
}

std::string X11Connection::atomName(uint32_t atom) const
{
    std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&std::free)> reply(
        xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr), &std::free);
    if (!reply) {
        return {};
    }
    // The name in the reply is not zero-ended, so its length must be passed.
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<size_t>(xcb_get_atom_name_name_length(reply.get())));
}

} // namespace platform
