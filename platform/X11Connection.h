#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct xcb_connection_t;
struct xcb_screen_t;

namespace platform {

// One connection to an X server, closed with the object. The capture classes of this
// folder each keep their own, so that a thread blocked on one never holds up another.
class X11Connection {
public:
    // Connects to the named display ("" takes $DISPLAY); nullptr (with a log line) when
    // the server cannot be reached.
    static std::shared_ptr<X11Connection> open(const std::string& displayName = {});

    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    uint32_t root() const;
    // The file descriptor to wait on for events.
    int fileDescriptor() const;
    // False once the server closed the connection or it broke.
    bool isHealthy() const;
    // The atom of a name the server already knows; 0 (XCB_ATOM_NONE) when it knows none.
    uint32_t existingAtom(const char* name) const;
    // The name of an atom; "" when the server knows no such atom.
    std::string atomName(uint32_t atom) const;

private:
    X11Connection(xcb_connection_t* connection, xcb_screen_t* screen);

    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
};

} // namespace platform
