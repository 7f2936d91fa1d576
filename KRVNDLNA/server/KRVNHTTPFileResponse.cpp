/*
 * Streams a regular file from a chosen start byte through one descriptor, opened by the factory
 * and closed by the destructor. Callers count offsets from that start byte, while the position
 * kept here counts from the file's beginning, so the accessors convert between the two. Reads
 * advance the position until the length taken at opening is reached or a read fails. The mutex
 * guards the position, the failure flag and the connection reference.
 */
#include "KRVNDLNA/server/KRVNHTTPFileResponse.h"

#include "KRVNCommon/KRVNLog.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::shared_ptr<KRVNHTTPFileResponse> KRVNHTTPFileResponse::initWithFilePath(
    const std::string& path, uint64_t withInitailOffset, const std::shared_ptr<KRVNHTTPConnection>& forConnection)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        KRVNLog(KRVNLogClass<KRVNHTTPFileResponse>(), "ERROR: cannot open {}: {}", path, std::strerror(errno));
        return nullptr;
    }
    struct stat info {};
    // Opening a directory for reading succeeds, hence the file type check. An offset equal to the
    // size passes and gives an empty body that is done at once.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        withInitailOffset > static_cast<uint64_t>(info.st_size)) {
        ::close(fd);
        return nullptr;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::shared_ptr<KRVNHTTPFileResponse>(new KRVNHTTPFileResponse(
        path, fd, static_cast<uint64_t>(info.st_size), withInitailOffset, forConnection));
}

KRVNHTTPFileResponse::KRVNHTTPFileResponse(std::string path, int fd, uint64_t fileLength, uint64_t initialOffset,
                                           std::weak_ptr<KRVNHTTPConnection> connection)
    : filePath_(std::move(path)), fd_(fd), fileLength_(fileLength), initialFileOffset_(initialOffset),
      fileOffset_(initialOffset), connection_(std::move(connection))
{
}

KRVNHTTPFileResponse::~KRVNHTTPFileResponse()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

uint64_t KRVNHTTPFileResponse::contentLength() const
{
    return fileLength_ - initialFileOffset_;
}

uint64_t KRVNHTTPFileResponse::offset() const
{
    std::lock_guard lock(mutex_);
    return fileOffset_ - initialFileOffset_;
}

void KRVNHTTPFileResponse::setOffset(uint64_t offset)
{
    std::lock_guard lock(mutex_);
    // With a 1000-byte file started at 200, offset 300 becomes position 500 and offset 5000 ends
    // at 1000. The inner limit keeps the sum from wrapping for huge offsets.
    fileOffset_ = std::min(fileLength_, initialFileOffset_ + std::min(offset, fileLength_));
}

KRVNHTTPResponse::Bytes KRVNHTTPFileResponse::readDataOfLength(size_t length)
{
    std::lock_guard lock(mutex_);
    if (failed_ || fileOffset_ >= fileLength_) {
        return {};
    }
    const size_t count = static_cast<size_t>(std::min<uint64_t>(length, fileLength_ - fileOffset_));
    Bytes piece(count);
    size_t got = 0;
    // pread may return fewer bytes than asked or be interrupted by a signal, so it is repeated
    // until the piece is full.
    while (got < count) {
        const ssize_t n = ::pread(fd_, piece.data() + got, count - got, static_cast<off_t>(fileOffset_ + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            KRVNLog(this, "ERROR: reading {} at {} failed: {}", filePath_, fileOffset_ + got,
                    n < 0 ? std::strerror(errno) : "the file ended early");
            // The flag makes isDone true, so a sender does not wait for bytes that never come.
            // Those already read are still returned, and the body ends short of contentLength.
            failed_ = true;
            break;
        }
        got += static_cast<size_t>(n);
    }
    piece.resize(got);
    fileOffset_ += got;
    return piece;
}

bool KRVNHTTPFileResponse::isDone() const
{
    std::lock_guard lock(mutex_);
    return failed_ || fileOffset_ >= fileLength_;
}

void KRVNHTTPFileResponse::connectionDidClose()
{
    std::lock_guard lock(mutex_);
    connection_.reset();
}
