#include "platform/DisplayReconfigurationObserver.h"

#include "platform/PlatformLog.h"
#include "platform/X11Connection.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <poll.h>
#include <pthread.h>

#include <cstdlib>

namespace platform {

std::unique_ptr<DisplayReconfigurationObserver> DisplayReconfigurationObserver::create(Callback callback,
                                                                                       const std::string& displayName)
{
    auto connection = X11Connection::open(displayName);
    if (!connection) {
        return nullptr;
    }
    xcb_connection_t* c = connection->get();
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_randr_id);
    if (!extension || !extension->present) {
        PlatformLog::write("WARNING: The X server has no RandR; display changes are not followed");
        return nullptr;
    }
    std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    xcb_randr_select_input(c, connection->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    // Monitors a user defines (xrandr --setmonitor) come with no RandR notification, only
    // with the screen size set again: the root window's configure notification.
    const uint32_t rootEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, connection->root(), XCB_CW_EVENT_MASK, &rootEvents);
    xcb_flush(c);
    return std::unique_ptr<DisplayReconfigurationObserver>(
        new DisplayReconfigurationObserver(std::move(connection), extension->first_event, std::move(callback)));
}

DisplayReconfigurationObserver::DisplayReconfigurationObserver(std::shared_ptr<X11Connection> connection,
                                                               uint8_t randrEventBase, Callback callback)
    : connection_(std::move(connection)), randrEventBase_(randrEventBase), callback_(std::move(callback))
{
    thread_ = std::thread([this] { run(); });
}

DisplayReconfigurationObserver::~DisplayReconfigurationObserver()
{
    stop_.store(true);
    thread_.join();
}

void DisplayReconfigurationObserver::run()
{
    pthread_setname_np(pthread_self(), "DisplayChanges");
    xcb_connection_t* c = connection_->get();
    pollfd fd{connection_->fileDescriptor(), POLLIN, 0};
    while (!stop_.load() && connection_->isHealthy()) {
        bool changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            const uint8_t type = event->response_type & 0x7F;
            if (type == randrEventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEventBase_ + XCB_RANDR_NOTIFY) {
                changed = true;
            } else if (type == XCB_CONFIGURE_NOTIFY &&
                       reinterpret_cast<xcb_configure_notify_event_t*>(event)->window == connection_->root()) {
                changed = true;
            }
            std::free(event);
        }
        if (changed) {
            // One change arrives as several notifications; wait briefly for the rest.
            pollfd more{fd.fd, POLLIN, 0};
            while (::poll(&more, 1, 20) > 0) {
                while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                    std::free(event);
                }
                if (!connection_->isHealthy()) {
                    break;
                }
            }
            callback_();
        }
        ::poll(&fd, 1, 100);
    }
}

} // namespace platform
