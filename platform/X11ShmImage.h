#pragma once

#include "platform/ImageViews.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

class X11Connection;

// Reads rectangles of X drawables (the root window, window pixmaps) into memory shared
// with the server (MIT-SHM), so a 1080p picture arrives without passing through the
// socket. Without the extension (a remote display) it falls back to plain GetImage.
// Only 32-bit pixel layouts (depth 24 and 32) are read; pixels are B, G, R, X/A.
class X11ShmImage {
public:
    explicit X11ShmImage(std::shared_ptr<X11Connection> connection);
    ~X11ShmImage();
    X11ShmImage(const X11ShmImage&) = delete;
    X11ShmImage& operator=(const X11ShmImage&) = delete;

    // Reads the rectangle of the drawable. False when the drawable is gone, the
    // rectangle lies outside it, or the connection broke; the previous picture is then
    // no longer valid.
    bool read(uint32_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height);

    // The picture of the last successful read (writable: the cursor is drawn into it).
    BGRAImageView view() const { return view_; }
    bool usesSharedMemory() const { return shmSegment_ != 0; }

private:
    bool ensureSharedMemory(size_t bytes);
    void releaseSharedMemory();
    bool readWithoutSharedMemory(uint32_t drawable, int16_t x, int16_t y, uint16_t width, uint16_t height);

    std::shared_ptr<X11Connection> connection_;
    bool shmAvailable_ = false;
    uint32_t shmSegment_ = 0; // the server's name of the attached segment; 0 for none
    int shmId_ = -1;
    uint8_t* shmAddress_ = nullptr;
    size_t shmSize_ = 0;
    std::vector<uint8_t> fallback_;
    BGRAImageView view_;
};

} // namespace platform
