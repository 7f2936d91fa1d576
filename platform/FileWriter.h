#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Writing whole buffers to files that must survive a crash.
class FileWriter {
public:
    // Writes all `size` bytes to the descriptor (retrying interrupted and short writes) and
    // flushes them to the disk. False, with errno set, when either fails; the descriptor
    // stays open.
    static bool writeAllAndSync(int fd, const void* data, size_t size);
    // Replaces the file with these bytes in one step: they are written to a new file beside
    // it (with this mode), flushed, and renamed over it, so that a reader sees the old file or
    // the new one, never a part. False, with errno set, when any step fails; the file is then
    // as it was.
    static bool writeFileAtomically(const std::string& path, const void* data, size_t size, unsigned mode = 0644);
};

} // namespace platform
