#pragma once

#include <cstddef>

namespace platform {

// Writing whole buffers to files that must survive a crash.
class FileWriter {
public:
    // Writes all `size` bytes to the descriptor (retrying interrupted and short writes) and
    // flushes them to the disk. False, with errno set, when either fails; the descriptor
    // stays open.
    static bool writeAllAndSync(int fd, const void* data, size_t size);
};

} // namespace platform
