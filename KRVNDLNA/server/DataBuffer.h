#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

// A growable byte store; every operation takes the store's own lock.
//
// The bytes live in blocks of kBlockSize, each mapped from the system on its own. Bytes
// dropped from the front (clearUntil) free the blocks they filled, and clear() frees them
// all, straight back to the system: a store that grows to a hundred megabytes and is cut
// back again, session after session, leaves no freed memory behind in the allocator's
// lists, and cutting copies nothing.
class DataBuffer {
public:
    using Bytes = std::vector<uint8_t>;

    static constexpr size_t kBlockSize = size_t{1} << 20;

    DataBuffer();
    ~DataBuffer();
    DataBuffer(const DataBuffer&) = delete;
    DataBuffer& operator=(const DataBuffer&) = delete;

    void appendData(const Bytes& bytes);
    void appendData(const uint8_t* bytes, size_t count);
    void clear();
    // Drops the bytes before the position.
    void clearUntil(uint64_t position);
    // A copy of the bytes in the range, cut to what is held.
    Bytes subdataWithRange(uint64_t location, uint64_t length) const;
    uint64_t length() const;
    // The memory the store holds: its blocks, used or not.
    uint64_t reservedBytes() const;

private:
    class Block;

    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<Block>> blocks_;
    size_t head_ = 0;     // where the first byte sits in the first block
    uint64_t length_ = 0; // bytes held, from head_ on
};
