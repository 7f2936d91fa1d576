#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// An allocator whose value-less construction leaves bytes uninitialised: output buffers are
// written in place, so zero-filling each 376,000-byte block first would be wasted work.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* pointer) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(pointer)) U;
    }
    template <class U, class... Args>
    void construct(U* pointer, Args&&... args)
    {
        ::new (static_cast<void*>(pointer)) U(std::forward<Args>(args)...);
    }
};

// Transport-stream bytes as the packer and the provider hand them out.
using TSBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// One output buffer of the transport stream packer: whole 188-byte packets, written in
// place into a block of MPEG2TSEncoder::MAX_TS_OUTPUT_BUFFER_BYTES bytes. When handed out,
// `data` is cut to `length`.
struct TSOutputBuffer {
    TSBytes data;
    // Bytes written so far; always a multiple of 188.
    uint64_t length = 0;
    // Capture time of the frame or chunk of the first media packet; 0 while only tables.
    uint64_t earliestCaptureTime = 0;
    // Capture time of the frame of the latest video packet; 0 while none.
    uint64_t latestVideoCaptureTime = 0;
};
