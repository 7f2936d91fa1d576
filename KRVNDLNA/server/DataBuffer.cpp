#include "KRVNDLNA/server/DataBuffer.h"

#include <algorithm>

void DataBuffer::appendData(const Bytes& bytes)
{
    std::lock_guard lock(mutex_);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void DataBuffer::clear()
{
    std::lock_guard lock(mutex_);
    Bytes().swap(buffer_);
}

void DataBuffer::clearUntil(uint64_t position)
{
    std::lock_guard lock(mutex_);
    const auto count = static_cast<std::ptrdiff_t>(std::min<uint64_t>(position, buffer_.size()));
    // One copy of what is kept, into a store of its own size, so the memory is given back.
    Bytes kept(buffer_.begin() + count, buffer_.end());
    buffer_.swap(kept);
}

DataBuffer::Bytes DataBuffer::subdataWithRange(uint64_t location, uint64_t length) const
{
    std::lock_guard lock(mutex_);
    if (location >= buffer_.size()) {
        return {};
    }
    const uint64_t count = std::min<uint64_t>(length, buffer_.size() - location);
    return Bytes(buffer_.begin() + static_cast<std::ptrdiff_t>(location),
                 buffer_.begin() + static_cast<std::ptrdiff_t>(location + count));
}

uint64_t DataBuffer::length() const
{
    std::lock_guard lock(mutex_);
    return buffer_.size();
}
