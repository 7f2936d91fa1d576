/*
 * Keeps a byte queue in separately mapped blocks: bytes are appended at the back, dropped from the
 * front and copied out by range. Positions given by callers count from the first byte still held,
 * and adding head_ turns them into offsets from the start of the first block. The last block is
 * the one that holds the newest byte, which is what lets appending write to blocks_.back().
 */
#include "KRVNDLNA/server/DataBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>

// One block of the store, mapped on its own: unmapping it gives its pages back to the
// system at once, which a block from the allocator's heap would not always do.
class DataBuffer::Block {
public:
    Block()
    {
        void* mapped = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            throw std::bad_alloc();
        }
        data_ = static_cast<uint8_t*>(mapped);
    }
    ~Block() { ::munmap(data_, kBlockSize); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    uint8_t* data() const { return data_; }

private:
    uint8_t* data_ = nullptr;
};

DataBuffer::DataBuffer() = default;
DataBuffer::~DataBuffer() = default;

void DataBuffer::appendData(const Bytes& bytes)
{
    appendData(bytes.data(), bytes.size());
}

void DataBuffer::appendData(const uint8_t* bytes, size_t count)
{
    std::lock_guard lock(mutex_);
    while (count > 0) {
        const uint64_t end = head_ + length_; // offset of the next byte from the first block's start
        const size_t inBlock = static_cast<size_t>(end % kBlockSize);
        // Block space is used up exactly when the end meets the blocks' total size. With head_ 10,
        // length_ 1048566 and one block, end is 1048576: a second block is added and writing
        // starts at its byte 0.
        if (end == static_cast<uint64_t>(blocks_.size()) * kBlockSize) {
            blocks_.push_back(std::make_unique<Block>());
        }
        const size_t piece = std::min(count, kBlockSize - inBlock);
        std::memcpy(blocks_.back()->data() + inBlock, bytes, piece);
        bytes += piece;
        count -= piece;
        // Counted piece by piece, so if mapping a further block throws, the pieces already copied
        // are held and the store stays consistent.
        length_ += piece;
    }
}

void DataBuffer::clear()
{
    std::lock_guard lock(mutex_);
    blocks_.clear();
    head_ = 0;
    length_ = 0;
}

void DataBuffer::clearUntil(uint64_t position)
{
    std::lock_guard lock(mutex_);
    const uint64_t dropped = std::min(position, length_);
    // Dropping everything also frees the partly filled last block, which the loop below would
    // keep.
    if (dropped == length_) {
        blocks_.clear();
        head_ = 0;
        length_ = 0;
        return;
    }
    // With head_ 1000000 and 1200000 bytes dropped, newHead is 2200000: two whole blocks go and
    // head_ becomes 102848 in the third.
    const uint64_t newHead = head_ + dropped;
    for (uint64_t full = newHead / kBlockSize; full > 0; --full) {
        blocks_.pop_front();
    }
    head_ = static_cast<size_t>(newHead % kBlockSize);
    length_ -= dropped;
}

DataBuffer::Bytes DataBuffer::subdataWithRange(uint64_t location, uint64_t length) const
{
    std::lock_guard lock(mutex_);
    if (location >= length_) {
        return {};
    }
    // Compared with what is left after location, since location + length could overflow for a very
    // large length.
    const uint64_t count = std::min(length, length_ - location);
    Bytes out(static_cast<size_t>(count));
    uint64_t from = head_ + location;
    size_t written = 0;
    while (written < out.size()) {
        const size_t block = static_cast<size_t>(from / kBlockSize);
        const size_t inBlock = static_cast<size_t>(from % kBlockSize);
        const size_t piece = std::min(out.size() - written, kBlockSize - inBlock);
        std::memcpy(out.data() + written, blocks_[block]->data() + inBlock, piece);
        written += piece;
        from += piece;
    }
    return out;
}

uint64_t DataBuffer::length() const
{
    std::lock_guard lock(mutex_);
    return length_;
}

uint64_t DataBuffer::reservedBytes() const
{
    std::lock_guard lock(mutex_);
    return static_cast<uint64_t>(blocks_.size()) * kBlockSize;
}
