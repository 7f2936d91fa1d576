#pragma once

namespace platform {

// The C library's allocator keeps memory that the program has freed in its heaps, one per
// group of threads, for later requests; pages in the middle of a heap stay with the process
// until the heap's top is freed. After work that used much and ends at once (a mirroring
// session's threads and buffers), this hands the free pages of every heap back to the
// system. It takes the heaps' locks while it runs (a few milliseconds).
class FreedMemory {
public:
    // True when some memory went back to the system.
    static bool giveBack();
};

} // namespace platform
