#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavtest {

// An X client of a test's own: makes top-level windows carrying the properties an
// application sets (name, class, process id, window type, icon), and sets RandR output
// properties such as a monitor's EDID, so that tests see what real displays and programs
// show without needing them.
class X11TestClient {
public:
    struct Window {
        uint16_t width = 200;
        uint16_t height = 200;
        std::string name;     // _NET_WM_NAME and WM_NAME; none when empty
        std::string wmClass;  // the class part of WM_CLASS; none when empty
        // _NET_WM_PID; this process's when unset, none when 0.
        std::optional<uint32_t> processID;
        // The first _NET_WM_WINDOW_TYPE entry ("_NET_WM_WINDOW_TYPE_UTILITY"); none when empty.
        std::string windowType;
        // The _NET_WM_ICON value (width, height, pixels…); none when empty.
        std::vector<uint32_t> icon;
    };

    explicit X11TestClient(const std::string& displayName);
    ~X11TestClient();
    X11TestClient(const X11TestClient&) = delete;
    X11TestClient& operator=(const X11TestClient&) = delete;

    bool ok() const;
    // Makes and maps a window; its id, 0 on failure.
    uint32_t createWindow(const Window& window);
    void destroyWindow(uint32_t window);
    // Waits (up to 10 s) until a window manager manages new windows. It announces itself on
    // the root before it does, and a window mapped in between stays unmanaged.
    bool waitUntilWindowsAreManaged();
    // Waits (up to 10 s) until the window manager lists the window among its clients.
    bool waitUntilManaged(uint32_t window);
    // Creates or replaces the output's "EDID" property; false when the output is unknown
    // or the server refuses.
    bool setOutputEDID(const std::string& outputName, const std::vector<uint8_t>& edid);

    // A 128-byte EDID base block whose display descriptor names the product.
    static std::vector<uint8_t> edidWithProductName(const std::string& name);

private:
    bool isManaged(uint32_t window) const;

    struct Connection;
    std::unique_ptr<Connection> connection_;
};

} // namespace tavtest
