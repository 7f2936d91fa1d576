/*
 * Recycles pictures by reference count: a buffer is free while the pool's pointer is the only one
 * left, and handing out a copy of that pointer marks it as taken.
 */
#include "engine/PixelBufferPool.h"

#include <algorithm>

std::shared_ptr<PixelBuffer> PixelBufferPool::buffer(PixelBuffer::Format format, uint32_t width, uint32_t height)
{
    std::lock_guard lock(mutex_);
    const auto fits = [&](const std::shared_ptr<PixelBuffer>& buffer) {
        return buffer->format() == format && buffer->width() == width && buffer->height() == height;
    };
    // Only the pool holds it: no other thread can take it but through the pool.
    const auto free = [](const std::shared_ptr<PixelBuffer>& buffer) { return buffer.use_count() == 1; };
    // Dropping free misfits first makes room for buffers of the new size after a change.
    std::erase_if(buffers_, [&](const std::shared_ptr<PixelBuffer>& buffer) { return free(buffer) && !fits(buffer); });
    const auto found = std::find_if(buffers_.begin(), buffers_.end(),
                                    [&](const std::shared_ptr<PixelBuffer>& buffer) { return free(buffer) && fits(buffer); });
    if (found != buffers_.end()) {
        return *found;
    }
    auto made = PixelBuffer::create(format, width, height);
    // A full pool still answers, with a buffer it does not keep.
    if (made && buffers_.size() < capacity_) {
        buffers_.push_back(made);
    }
    return made;
}
