#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform {

class X11Connection;

// Calls back whenever the displays of the X screen change (a mode, position, rotation,
// monitor or output changes: RandR's screen and CRTC/output notifications, and the root
// window's configure notification, the only sign of a monitor defined by the user). The callback
// runs on the observer's own thread, once per burst of events from one change. Stops,
// within 100 ms, when destroyed.
class DisplayReconfigurationObserver {
public:
    using Callback = std::function<void()>;

    // nullptr when the server cannot be reached or has no RandR.
    static std::unique_ptr<DisplayReconfigurationObserver> create(Callback callback,
                                                                  const std::string& displayName = {});
    ~DisplayReconfigurationObserver();
    DisplayReconfigurationObserver(const DisplayReconfigurationObserver&) = delete;
    DisplayReconfigurationObserver& operator=(const DisplayReconfigurationObserver&) = delete;

private:
    DisplayReconfigurationObserver(std::shared_ptr<X11Connection> connection, uint8_t randrEventBase, Callback callback);
    void run();

    std::shared_ptr<X11Connection> connection_;
    uint8_t randrEventBase_;
    Callback callback_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace platform
