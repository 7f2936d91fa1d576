/*
 * Follows a file that is still being written and hands out its data in whole packets.
 * readAvailable() moves whatever the file has gained into buffer_, and nextTsPackets() cuts
 * packets from the front of it, leaving an incomplete one for the next call. A failed open still
 * returns an object, so isOpen() has to be asked.
 */
#include "KRVNDLNA/server/FileStreamSource.h"

#include "KRVNCommon/KRVNLog.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

std::unique_ptr<FileStreamSource> FileStreamSource::initwithFile(const std::string& path)
{
    const int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) {
        KRVNLog(KRVNLogClass<FileStreamSource>(), "ERROR: cannot open {}: {}", path, std::strerror(errno));
    }
    return std::unique_ptr<FileStreamSource>(new FileStreamSource(handle));
}

FileStreamSource::~FileStreamSource()
{
    if (handle_ >= 0) {
        ::close(handle_);
    }
}

void FileStreamSource::readAvailable()
{
    if (handle_ < 0) {
        return;
    }
    uint8_t chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(handle_, chunk, sizeof chunk);
        // A signal interrupted the read before any data came; this is no end of file.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file and read errors both just end this round. The descriptor keeps its position,
        // so the next call carries on with the bytes written since.
        if (n <= 0) {
            return;
        }
        buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
}

std::vector<uint8_t> FileStreamSource::nextTsPackets(size_t count)
{
    // Held through the waiting too, so calls are served one after another. cancel() takes no lock
    // and can therefore reach a call that is waiting.
    std::lock_guard lock(mutex_);
    if (firstTime_) {
        // Start at the file's current end, on a packet boundary: only a trailing partial
        // packet is kept, to be completed by what the file gains.
        readAvailable();
        // If the file holds ten packets and 50 bytes, partial is 50 and the ten packets are thrown
        // away.
        const size_t partial = buffer_.size() % kPacketSize;
        buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<std::ptrdiff_t>(partial));
        firstTime_ = false;
    }
    std::vector<uint8_t> out;
    out.reserve(count * kPacketSize);
    // Bytes at the front of buffer_ already handed out. They are erased once on leaving, not after
    // each packet, which would move the rest of the buffer every time.
    size_t consumed = 0;
    for (size_t packet = 0; packet < count; ++packet) {
        while (buffer_.size() - consumed < kPacketSize) {
            readAvailable();
            if (buffer_.size() - consumed >= kPacketSize) {
                break;
            }
            // Looked at only when data is short, so packets the file already holds are still
            // delivered after cancel().
            if (cancelled_.load()) {
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
                return out;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed),
                   buffer_.begin() + static_cast<std::ptrdiff_t>(consumed + kPacketSize));
        consumed += kPacketSize;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return out;
}
