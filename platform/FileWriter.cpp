#include "platform/FileWriter.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace platform {

bool FileWriter::writeAllAndSync(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, bytes + written, size - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return ::fsync(fd) == 0;
}

} // namespace platform
