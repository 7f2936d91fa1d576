/*
 * Writes buffers so that success means the data has been synced. writeFileAtomically() fills a
 * temporary file through writeAllAndSync() and renames it only after a clean close.
 */
#include "platform/FileWriter.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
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
            // A write of nothing sets no errno, so one is supplied.
            errno = EIO;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return ::fsync(fd) == 0;
}

bool FileWriter::writeFileAtomically(const std::string& path, const void* data, size_t size, unsigned mode)
{
    // The same directory keeps rename() within one filesystem.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // mkostemp() creates the file with mode 0600.
    bool written = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAllAndSync(fd, data, size);
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) == 0) {
        return true;
    }
    // Saved because unlink() may overwrite errno.
    error = written ? errno : error;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
}

} // namespace platform
