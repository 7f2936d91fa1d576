/*
 * Acts as an X client over XCB: it makes windows, watches a window manager take them over, and
 * writes an EDID onto a RandR output. The constructor opens the connection and picks the screen
 * whose root the other methods work on, and the destructor closes it. Window management is judged
 * from the root's _NET_CLIENT_LIST, which the waiting methods poll until a window appears there or
 * leaves it. Public methods test ok() before sending requests, while isManaged() relies on its
 * callers having done so.
 */
#include "tests/support/X11TestClient.h"
#include "tests/support/RealTimeWait.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tavtest {

namespace {

// XCB hands out replies as malloc'ed blocks that the caller must release with free(), not delete.
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Passing 0 for only-if-exists makes the server create an unknown name, so XCB_ATOM_NONE comes
// back only when the request itself gets no reply. Each call waits for a server round trip.
xcb_atom_t atom(xcb_connection_t* c, const std::string& name)
{
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Reads at most 4096 32-bit units, hence up to 4096 window ids.
std::vector<uint32_t> rootWindowList(xcb_connection_t* c, xcb_window_t root, xcb_atom_t property)
{
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, property, XCB_ATOM_WINDOW, 0, 4096), nullptr));
    // A property that isn't set still gets a reply, with format 0, so this test also covers a root
    // without the property.
    if (!reply || reply->format != 32) {
        return {};
    }
    const auto* ids = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    // The value length is in bytes: three windows give 12, and 12 / 4 = 3 ids. The ids are copied
    // because the reply is freed on return.
    return std::vector<uint32_t>(ids, ids + xcb_get_property_value_length(reply.get()) / 4);
}

// Polls every 20 ms. The deadline is tested before each check, so a condition that turns true
// during the last sleep still counts as a timeout.
template <typename Check>
bool waitFor(Check check)
{
    const auto deadline = std::chrono::steady_clock::now() + kRealTimeWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

struct X11TestClient::Connection {
    xcb_connection_t* c = nullptr;
    // Points into the setup data owned by the connection, so it is valid only until the
    // disconnect.
    xcb_screen_t* screen = nullptr;
};

X11TestClient::X11TestClient(const std::string& displayName) : connection_(std::make_unique<Connection>())
{
    int screenNumber = 0;
    connection_->c = xcb_connect(displayName.c_str(), &screenNumber);
    // xcb_connect() returns an object even on failure, which must still be disconnected; the
    // destructor does that. Leaving the screen null here keeps ok() false.
    if (xcb_connection_has_error(connection_->c)) {
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_->c));
    // Advances to the screen named in the display string: ":5.1" gives screenNumber 1 and one
    // step. Running out of screens leaves the pointer null.
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    connection_->screen = it.rem > 0 ? it.data : nullptr;
}

X11TestClient::~X11TestClient()
{
    if (connection_->c) {
        xcb_disconnect(connection_->c);
    }
}

bool X11TestClient::ok() const
{
    return connection_->c && !xcb_connection_has_error(connection_->c) && connection_->screen;
}

uint32_t X11TestClient::createWindow(const Window& spec)
{
    if (!ok()) {
        return 0;
    }
    xcb_connection_t* c = connection_->c;
    const xcb_window_t id = xcb_generate_id(c);
    const uint32_t values[] = {connection_->screen->white_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, connection_->screen->root, 50, 50, spec.width, spec.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, connection_->screen->root_visual, XCB_CW_BACK_PIXEL, values);
    // Format 8 means the length counts bytes, and no terminator is added.
    const auto setText = [&](xcb_atom_t property, xcb_atom_t type, const std::string& text) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, property, type, 8, static_cast<uint32_t>(text.size()),
                            text.data());
    };
    if (!spec.name.empty()) {
        setText(atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), spec.name);
        setText(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, spec.name);
    }
    if (!spec.wmClass.empty()) {
        const std::string instance = "tavtest";
        // WM_CLASS holds two null-terminated strings, instance then class. For class "Foo" that is
        // "tavtest\0Foo\0", 12 bytes, the embedded nulls being counted by size().
        setText(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, instance + '\0' + spec.wmClass + '\0');
    }
    const uint32_t pid = spec.processID.value_or(static_cast<uint32_t>(::getpid()));
    if (pid != 0) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    if (!spec.windowType.empty()) {
        const xcb_atom_t type = atom(c, spec.windowType);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    }
    if (!spec.icon.empty()) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom(c, "_NET_WM_ICON"), XCB_ATOM_CARDINAL, 32,
                            static_cast<uint32_t>(spec.icon.size()), spec.icon.data());
    }
    // Mapping comes after the properties so that a window manager handling the map request can
    // already read them. The flush pushes out requests XCB would otherwise keep buffered.
    xcb_map_window(c, id);
    xcb_flush(c);
    return id;
}

void X11TestClient::destroyWindow(uint32_t window)
{
    if (ok()) {
        xcb_destroy_window(connection_->c, window);
        xcb_flush(connection_->c);
    }
}

// Needs a connection with a screen, as it dereferences both unchecked. The list is fetched anew on
// each call.
bool X11TestClient::isManaged(uint32_t window) const
{
    for (const uint32_t id :
         rootWindowList(connection_->c, connection_->screen->root, atom(connection_->c, "_NET_CLIENT_LIST"))) {
        if (id == window) {
            return true;
        }
    }
    return false;
}

bool X11TestClient::waitUntilWindowsAreManaged()
{
    if (!ok()) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kRealTimeWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each round maps a fresh probe, since one mapped too early would never be listed. A probe
        // gets 15 polls of 20 ms, about 300 ms, before it is destroyed and replaced.
        const uint32_t probe = createWindow({.width = 10, .height = 10, .name = "tavtest-probe"});
        bool managed = false;
        for (int i = 0; i < 15 && !managed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            managed = isManaged(probe);
        }
        destroyWindow(probe);
        if (managed) {
            // Waiting for the probe to leave the list keeps it from showing up among the windows a
            // test looks at next.
            return waitFor([this, probe] { return !isManaged(probe); });
        }
    }
    return false;
}

bool X11TestClient::waitUntilManaged(uint32_t window)
{
    return ok() && waitFor([this, window] { return isManaged(window); });
}

bool X11TestClient::setOutputEDID(const std::string& outputName, const std::vector<uint8_t>& edid)
{
    if (!ok()) {
        return false;
    }
    xcb_connection_t* c = connection_->c;
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, connection_->screen->root), nullptr));
    if (!version || !resources) {
        return false;
    }
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(resources.get()); ++i) {
        Reply<xcb_randr_get_output_info_reply_t> info(
            xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp),
                                            nullptr));
        if (!info) {
            continue;
        }
        // The name in the reply is not null-terminated, so its length has to be passed along.
        const std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                               static_cast<size_t>(xcb_randr_get_output_info_name_length(info.get())));
        if (name != outputName) {
            continue;
        }
        const xcb_atom_t edidAtom = atom(c, "EDID");
        // Declares the property as neither pending nor a range, with no list of valid values. The
        // checked variants let xcb_request_check() wait for the outcome and return an error, which
        // the caller must free.
        xcb_void_cookie_t configured =
            xcb_randr_configure_output_property_checked(c, outputs[i], edidAtom, 0, 0, 0, nullptr);
        if (xcb_generic_error_t* error = xcb_request_check(c, configured)) {
            std::free(error);
            return false;
        }
        xcb_void_cookie_t changed = xcb_randr_change_output_property_checked(
            c, outputs[i], edidAtom, XCB_ATOM_INTEGER, 8, XCB_PROP_MODE_REPLACE, static_cast<uint32_t>(edid.size()),
            edid.data());
        if (xcb_generic_error_t* error = xcb_request_check(c, changed)) {
            std::free(error);
            return false;
        }
        return true;
    }
    return false;
}

std::vector<uint8_t> X11TestClient::edidWithProductName(const std::string& name)
{
    std::vector<uint8_t> edid(128, 0);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(edid.data(), header, sizeof header);
    // The first descriptor (byte 54) names the product: up to 13 characters, a line feed,
    // blanks after it.
    uint8_t* descriptor = edid.data() + 54;
    // Bytes 0 to 2 of the descriptor stay zero, marking it as a display descriptor rather than a
    // timing; tag 0xFC says it holds the product name.
    descriptor[3] = 0xFC;
    // "ABC" becomes "ABC", a line feed and nine blanks; a name of 13 or more characters fills the
    // field with no line feed.
    std::string text = name.substr(0, 13);
    if (text.size() < 13) {
        text += '\n';
    }
    text.resize(13, ' ');
    std::memcpy(descriptor + 5, text.data(), 13);
    uint8_t sum = 0;
    for (size_t i = 0; i < 127; ++i) {
        sum = static_cast<uint8_t>(sum + edid[i]);
    }
    // Makes all 128 bytes sum to 0 modulo 256. For "ABC" the first 127 sum to 230 modulo 256, so
    // this byte is 26; a sum of 0 gives 256, which the cast turns into 0.
    edid[127] = static_cast<uint8_t>(0x100 - sum);
    return edid;
}

} // namespace tavtest
