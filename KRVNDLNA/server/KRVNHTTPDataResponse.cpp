/*
 * Serves a memory block piece by piece: each read copies bytes from the current offset and moves
 * it on until the end. The mutex guards only the offset, since the bytes never change.
 */
#include "KRVNDLNA/server/KRVNHTTPDataResponse.h"

#include <algorithm>

KRVNHTTPDataResponse::KRVNHTTPDataResponse(Bytes data) : data_(std::move(data)) {}

uint64_t KRVNHTTPDataResponse::contentLength() const
{
    return data_.size();
}

uint64_t KRVNHTTPDataResponse::offset() const
{
    std::lock_guard lock(mutex_);
    return offset_;
}

void KRVNHTTPDataResponse::setOffset(uint64_t offset)
{
    std::lock_guard lock(mutex_);
    offset_ = std::min<uint64_t>(offset, data_.size());
}

KRVNHTTPResponse::Bytes KRVNHTTPDataResponse::readDataOfLength(size_t length)
{
    std::lock_guard lock(mutex_);
    // The offset never passes the size, so this subtraction cannot wrap; at the end the piece is
    // empty.
    const size_t count = std::min<uint64_t>(length, data_.size() - offset_);
    Bytes piece(data_.begin() + static_cast<std::ptrdiff_t>(offset_),
                data_.begin() + static_cast<std::ptrdiff_t>(offset_ + count));
    offset_ += count;
    return piece;
}

bool KRVNHTTPDataResponse::isDone() const
{
    std::lock_guard lock(mutex_);
    return offset_ >= data_.size();
}
