/*
 * Copies a rectangle of an X drawable into memory as rows of 32-bit pixels and publishes it
 * through view_. read() first tries a System V segment attached both here and in the X server,
 * which is kept between reads and replaced when a larger one is needed. If the segment cannot be
 * had, the picture comes over the socket and is copied into fallback_. Either way view_ just
 * points at storage owned by the object, so a view must not be used after the next read() or the
 * object's destruction.
 */
#include "platform/X11ShmImage.h"

#include "platform/PlatformLog.h"
#include "platform/X11Connection.h"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Bits per pixel of the server's image format for a depth; 0 when it has none.
uint8_t bitsPerPixelForDepth(xcb_connection_t* connection, uint8_t depth)
{
    const xcb_setup_t* setup = xcb_get_setup(connection);
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == depth) {
            return it.data->bits_per_pixel;
        }
    }
    return 0;
}

} // namespace

// Whether the extension exists is learned by asking for its version: no reply means no shared
// memory for the life of the object.
X11ShmImage::X11ShmImage(std::shared_ptr<X11Connection> connection) : connection_(std::move(connection))
{
    xcb_connection_t* c = connection_->get();
    xcb_shm_query_version_reply_t* reply = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
    shmAvailable_ = reply != nullptr;
    std::free(reply);
}

X11ShmImage::~X11ShmImage()
{
    releaseSharedMemory();
}

bool X11ShmImage::ensureSharedMemory(size_t bytes)
{
    // A larger segment is reused. After a 1920x1080 read (8294400 bytes), one of 1280x720 (3686400
    // bytes) keeps it.
    if (shmSegment_ != 0 && shmSize_ >= bytes) {
        return true;
    }
    releaseSharedMemory();
    xcb_connection_t* c = connection_->get();
    shmId_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmId_ < 0) {
        return false;
    }
    void* address = shmat(shmId_, nullptr, 0);
    // shmat reports failure as -1, not as null. Nothing is attached then, so the id is removed
    // here or the segment would outlive the process.
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(shmId_, IPC_RMID, nullptr);
        shmId_ = -1;
        return false;
    }
    shmAddress_ = static_cast<uint8_t*>(address);
    const uint32_t segment = xcb_generate_id(c);
    // Waits for the server's answer, so its attach has succeeded or failed before the id is marked
    // for removal.
    xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, segment, static_cast<uint32_t>(shmId_), 0));
    // Marked for removal at once: the segment goes away with the last detach, even when
    // this process dies.
    shmctl(shmId_, IPC_RMID, nullptr);
    if (error) {
        std::free(error);
        shmdt(shmAddress_);
        shmAddress_ = nullptr;
        shmId_ = -1;
        return false;
    }
    shmSegment_ = segment;
    shmSize_ = bytes;
    return true;
}

void X11ShmImage::releaseSharedMemory()
{
    if (shmSegment_ != 0) {
        // The server holds an attachment of its own, which shmdt here does not end. The flush
        // sends the request now instead of with some later one.
        xcb_shm_detach(connection_->get(), shmSegment_);
        xcb_flush(connection_->get());
        shmSegment_ = 0;
    }
    if (shmAddress_) {
        shmdt(shmAddress_);
        shmAddress_ = nullptr;
    }
    shmId_ = -1;
    shmSize_ = 0;
}

bool X11ShmImage::read(uint32_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height)
{
    view_ = {};
    if (width == 0 || height == 0 || !connection_->isHealthy()) {
        return false;
    }
    xcb_connection_t* c = connection_->get();
    const size_t bytesPerRow = static_cast<size_t>(width) * 4;
    const size_t bytes = bytesPerRow * height;
    if (!shmAvailable_ || !ensureSharedMemory(bytes)) {
        return readWithoutSharedMemory(drawable, x, y, width, height);
    }
    xcb_generic_error_t* error = nullptr;
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, drawable, x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSegment_, 0), &error);
    std::free(error);
    // A refused request ends the read; the socket path is for a missing segment, not for a bad
    // drawable or rectangle.
    if (!reply) {
        return false;
    }
    const uint8_t depth = reply->depth;
    std::free(reply);
    // The row size assumed four bytes per pixel, which holds for this picture just when its format
    // has 32 bits.
    if (bitsPerPixelForDepth(c, depth) != 32) {
        PlatformLog::write("ERROR: Cannot read X pictures of depth " + std::to_string(depth));
        return false;
    }
    view_ = BGRAImageView{shmAddress_, bytesPerRow, width, height};
    return true;
}

bool X11ShmImage::readWithoutSharedMemory(uint32_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height)
{
    xcb_connection_t* c = connection_->get();
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u), &error);
    std::free(error);
    if (!reply) {
        return false;
    }
    const size_t bytesPerRow = static_cast<size_t>(width) * 4;
    const size_t bytes = bytesPerRow * height;
    // The length check keeps the memcpy below inside the reply. The copy is needed because the
    // pixels are part of the reply and go with it.
    const bool usable = bitsPerPixelForDepth(c, reply->depth) == 32 &&
                        static_cast<size_t>(xcb_get_image_data_length(reply)) >= bytes;
    if (usable) {
        fallback_.resize(bytes);
        std::memcpy(fallback_.data(), xcb_get_image_data(reply), bytes);
        view_ = BGRAImageView{fallback_.data(), bytesPerRow, width, height};
    }
    std::free(reply);
    return usable;
}

} // namespace platform
