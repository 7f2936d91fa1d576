#pragma once

#include "engine/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Pictures of a stream, used again: a buffer of the asked format and size that nobody else
// holds any more (the encoder and the pacing keep the pictures they use) is handed out
// again instead of a new one. A 1080p stream would otherwise allocate megabytes for every
// picture, which the allocator maps from the system and unmaps again each time (its pages
// faulted in anew each time), since blocks that large are mapped on their own.
// A buffer handed out again holds what it last held. Safe to use from any thread.
class PixelBufferPool {
public:
    static constexpr size_t kDefaultCapacity = 4;

    explicit PixelBufferPool(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

    // A free buffer of the pool, else a new one (every byte zero), which the pool keeps
    // while it holds fewer than its capacity; buffers of another format or size leave the
    // pool once nobody holds them. nullptr for an empty size.
    std::shared_ptr<PixelBuffer> buffer(PixelBuffer::Format format, uint32_t width, uint32_t height);

private:
    std::mutex mutex_;
    size_t capacity_;
    std::vector<std::shared_ptr<PixelBuffer>> buffers_;
};
