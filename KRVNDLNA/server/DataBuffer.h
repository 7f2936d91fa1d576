#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

// A growable byte store; every operation takes the store's own lock.
class DataBuffer {
public:
    using Bytes = std::vector<uint8_t>;

    void appendData(const Bytes& bytes);
    void clear();
    // Drops the bytes before the position.
    void clearUntil(uint64_t position);
    // A copy of the bytes in the range, cut to what is held.
    Bytes subdataWithRange(uint64_t location, uint64_t length) const;
    uint64_t length() const;

private:
    mutable std::mutex mutex_;
    Bytes buffer_;
};
