#pragma once

#include <cstddef>

namespace platform {

// Keeps the memory that the program frees from staying with the process. The tray program
// runs for weeks and every mirroring session starts and ends threads by the hundred (the
// session's queues, the renderer's UPnP actions, the encoder's helpers). The C library's
// allocator (glibc) gives each thread a heap of its own, up to eight per processor, and
// freed memory stays in the heap it came from:
// - the free space at the top of a thread's heap goes back to the system only when a free
//   leaves more of it than the trim threshold, a bound the allocator raises to twice the
//   largest block it ever mapped on its own (a 1080p picture: 16 MB and more, up to 64 MB);
//   and such large blocks themselves come from the heaps once the bound has been raised;
// - malloc_trim walks every heap, but returns only whole free pages in the middle of them
//   and the top of the main heap, never the top of a thread's heap;
// - x264 asks for huge pages on its large blocks: once freed they stay huge pages of the
//   heap, which the kernel fills in again even after they were returned.
// So the heaps grew with every session by what the session's threads had freed last.
class FreedMemory {
public:
    // Blocks of this size and larger are mapped on their own and unmapped when freed
    // (pictures, the encoder's frames and tables): below x264's huge-page blocks (1.75 MB),
    // above the stream's pieces that come and go many times a second (up to 512 KB).
    static constexpr size_t kOwnMappingThreshold = size_t{1} << 20;
    // Free space at the top of a heap beyond this goes back to the system at once.
    static constexpr size_t kTrimThreshold = size_t{1} << 20;

    // Sets the allocator up for a long life; call at the start of main, before any other
    // thread: no more heaps than processors (threads share them, and what one session's
    // threads freed serves the next session's), large blocks mapped on their own, and
    // fixed thresholds instead of ones that grow with the largest block. A setting the
    // user gave the C library (MALLOC_ARENA_MAX, GLIBC_TUNABLES, ...) is kept.
    static void boundHeaps();

    // After work that used much and ends at once (a mirroring session's threads and
    // buffers): hands the free pages of every heap back to the system. It takes the heaps'
    // locks while it runs (a few milliseconds). True when some memory went back.
    static bool giveBack();

    // The program's resident memory now (from /proc/self/statm); 0 when it cannot be read.
    static size_t residentBytes();

    // How many heaps the allocator keeps at most after boundHeaps: one per processor
    // (the main heap counts), at least two.
    static int heapLimit();
};

} // namespace platform
