#include "platform/DisplayStream.h"

#include "platform/Clock.h"
#include "platform/DisplayConfiguration.h"
#include "platform/PlatformLog.h"
#include "platform/X11Connection.h"
#include "platform/X11ShmImage.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace platform {

// What the stream's thread uses; shared so that an abandoned thread can finish safely.
struct DisplayStream::Shared {
    std::shared_ptr<X11Connection> connection;
    std::unique_ptr<X11ShmImage> image;
    PixelRect area;
    int32_t originX = 0;
    int32_t originY = 0;
    bool cursorAvailable = false;
    std::string threadName;
    Properties properties;

    std::mutex mutex;                 // guards the fields below and every handler call
    std::condition_variable changed;
    Handler handler;                  // cleared when the stream is abandoned
    bool stopRequested = false;
    bool stopped = false;
    bool pictureRequested = false;

    bool readFrame();
    void drawCursor(BGRAImageView& frame);
};

namespace {

uint8_t blend(uint32_t under, uint32_t over, uint32_t overAlpha)
{
    // The cursor's pixels are premultiplied by their alpha.
    return static_cast<uint8_t>(std::min<uint32_t>(255, over + under * (255 - overAlpha) / 255));
}

} // namespace

bool DisplayStream::Shared::readFrame()
{
    return image->read(connection->root(), static_cast<int16_t>(originX), static_cast<int16_t>(originY),
                       static_cast<uint16_t>(area.width), static_cast<uint16_t>(area.height));
}

void DisplayStream::Shared::drawCursor(BGRAImageView& frame)
{
    xcb_connection_t* c = connection->get();
    xcb_xfixes_get_cursor_image_reply_t* cursor =
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
    if (!cursor) {
        return;
    }
    const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(cursor);
    const int32_t left = cursor->x - cursor->xhot - originX;
    const int32_t top = cursor->y - cursor->yhot - originY;
    for (int32_t row = 0; row < cursor->height; ++row) {
        const int32_t y = top + row;
        if (y < 0 || y >= static_cast<int32_t>(frame.height)) {
            continue;
        }
        uint8_t* line = frame.data + static_cast<size_t>(y) * frame.bytesPerRow;
        for (int32_t column = 0; column < cursor->width; ++column) {
            const int32_t x = left + column;
            if (x < 0 || x >= static_cast<int32_t>(frame.width)) {
                continue;
            }
            const uint32_t argb = pixels[static_cast<size_t>(row) * cursor->width + column];
            const uint32_t alpha = argb >> 24;
            if (alpha == 0) {
                continue;
            }
            uint8_t* p = line + static_cast<size_t>(x) * 4;
            p[0] = blend(p[0], argb & 0xFF, alpha);
            p[1] = blend(p[1], (argb >> 8) & 0xFF, alpha);
            p[2] = blend(p[2], (argb >> 16) & 0xFF, alpha);
        }
    }
    std::free(cursor);
}

std::unique_ptr<DisplayStream> DisplayStream::create(uint32_t displayID, std::string threadName, Properties properties,
                                                     Handler handler, const std::string& displayName)
{
    auto connection = X11Connection::open(displayName);
    if (!connection) {
        return nullptr;
    }
    std::optional<DisplayInfo> display;
    for (const auto& info : DisplayConfiguration::displays(displayName)) {
        if (info.displayID == displayID) {
            display = info;
        }
    }
    if (!display || display->width == 0 || display->height == 0) {
        PlatformLog::write("ERROR: No display with ID " + std::to_string(displayID));
        return nullptr;
    }
    auto shared = std::make_shared<Shared>();
    // Only the part of the display inside the X screen can be read.
    const int32_t screenWidth = connection->screen()->width_in_pixels;
    const int32_t screenHeight = connection->screen()->height_in_pixels;
    const int32_t left = std::max(display->x, 0);
    const int32_t top = std::max(display->y, 0);
    const int32_t right = std::min(display->x + static_cast<int32_t>(display->width), screenWidth);
    const int32_t bottom = std::min(display->y + static_cast<int32_t>(display->height), screenHeight);
    if (right <= left || bottom <= top) {
        PlatformLog::write("ERROR: Display " + std::to_string(displayID) + " lies outside the X screen");
        return nullptr;
    }
    shared->originX = left;
    shared->originY = top;
    shared->area = PixelRect{0, 0, static_cast<uint32_t>(right - left), static_cast<uint32_t>(bottom - top)};
    xcb_connection_t* c = connection->get();
    xcb_xfixes_query_version_reply_t* fixes =
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr);
    shared->cursorAvailable = fixes != nullptr;
    std::free(fixes);
    shared->image = std::make_unique<X11ShmImage>(connection);
    shared->connection = std::move(connection);
    shared->threadName = std::move(threadName);
    shared->properties = properties;
    shared->handler = std::move(handler);
    return std::unique_ptr<DisplayStream>(new DisplayStream(std::move(shared)));
}

DisplayStream::DisplayStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)), area_(shared_->area) {}

DisplayStream::~DisplayStream()
{
    stop();
}

bool DisplayStream::start()
{
    if (started_) {
        return false;
    }
    if (!shared_->readFrame()) {
        PlatformLog::write("ERROR: Cannot read the pictures of the display");
        return false;
    }
    started_ = true;
    thread_ = std::thread(&DisplayStream::run, shared_);
    return true;
}

bool DisplayStream::stop(std::chrono::nanoseconds bound)
{
    if (!started_) {
        return true;
    }
    std::unique_lock lock(shared_->mutex);
    shared_->stopRequested = true;
    shared_->changed.notify_all();
    const bool inTime = shared_->changed.wait_for(lock, bound, [this] { return shared_->stopped; });
    if (!inTime) {
        // The handler is only ever called under this mutex, so once it is cleared here the
        // thread can no longer reach the caller's objects.
        shared_->handler = nullptr;
    }
    lock.unlock();
    if (thread_.joinable()) {
        if (inTime) {
            thread_.join();
        } else {
            PlatformLog::write("WARNING: The display stream did not stop in time; it is abandoned");
            thread_.detach();
        }
    }
    started_ = false;
    return inTime;
}

void DisplayStream::requestPicture()
{
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopRequested) {
        return;
    }
    shared_->pictureRequested = true;
    shared_->changed.notify_all();
}

void DisplayStream::run(std::shared_ptr<Shared> shared)
{
    pthread_setname_np(pthread_self(), shared->threadName.substr(0, 15).c_str());
    // Pictures are due at fixed times: the thread asks for a higher priority than the
    // process's other work, where the system allows it (else it runs as it is).
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (errno == 0) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::max(nice - 10, -20));
    }
    const auto interval = std::max(shared->properties.minimumFrameTime, std::chrono::nanoseconds(1'000'000));
    auto due = std::chrono::steady_clock::now();
    // While a consumer asks for its pictures, they are read only when asked.
    std::optional<std::chrono::steady_clock::time_point> lastRequest;
    while (true) {
        {
            std::unique_lock lock(shared->mutex);
            shared->changed.wait_until(lock, due, [&] { return shared->stopRequested || shared->pictureRequested; });
            if (shared->stopRequested) {
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (shared->pictureRequested) {
                shared->pictureRequested = false;
                lastRequest = now;
            } else if (lastRequest) {
                if (now < *lastRequest + kRequestSilence) {
                    due = *lastRequest + kRequestSilence;
                    continue;
                }
                lastRequest.reset(); // the consumer has gone quiet: back to the timer
                due = now;
            } else if (now < due) {
                continue;
            }
        }
        const uint64_t captureTime = Clock::monotonicNanos();
        if (!shared->readFrame()) {
            if (!shared->connection->isHealthy()) {
                PlatformLog::write("ERROR: The X server closed the display stream's connection");
                break;
            }
        } else {
            BGRAImageView frame = shared->image->view();
            if (shared->properties.showCursor && shared->cursorAvailable) {
                shared->drawCursor(frame);
            }
            std::lock_guard lock(shared->mutex);
            if (shared->stopRequested) {
                break;
            }
            if (shared->handler) {
                shared->handler(Status::FrameComplete, &frame, captureTime);
            }
        }
        if (lastRequest) {
            due = *lastRequest + kRequestSilence;
            continue;
        }
        // The next picture one interval after this one was due; after a stall, one
        // interval from now (pictures are never sent in a burst to catch up).
        due += interval;
        const auto now = std::chrono::steady_clock::now();
        if (due < now) {
            due = now + interval;
        }
    }
    std::lock_guard lock(shared->mutex);
    if (shared->handler) {
        shared->handler(Status::Stopped, nullptr, 0);
    }
    shared->stopped = true;
    shared->changed.notify_all();
}

} // namespace platform
