#pragma once

#include <cstdint>
#include <vector>

// A byte cursor over a range it does not own. Reads never go past the end: a read for
// more bytes than are left fails and leaves the position where it was. With `swap` set,
// 16- and 32-bit reads are big-endian (network order), as transport streams need.
class BitStreamReader {
public:
    BitStreamReader(uint8_t* data, unsigned int length, bool swap);
    virtual ~BitStreamReader() = default;

    // Copies `length` bytes and advances; false (nothing moved) when fewer are left.
    bool read(uint8_t* destination, unsigned int length);
    // The next 1, 2 or 4 bytes as an unsigned value; 0 without advancing when too few
    // bytes are left, and then `failed` (when given) becomes true.
    uint8_t read8(bool* failed = nullptr);
    uint16_t read16(bool* failed = nullptr);
    uint32_t read32(bool* failed = nullptr);

    // Moves by a signed amount: not before the start; forward past the end leaves no bytes.
    void seek(int delta);

    unsigned int getOffset() const;
    // The current position; the end when the cursor was moved past it.
    uint8_t* getPointer() const;
    unsigned int getBytesLeft() const;
    bool isAtEnd() const { return getBytesLeft() == 0; }
    void setLength(unsigned int length);
    unsigned int getLength() const;
    void pushPosition();
    void popPosition();

    // The address of `count` bytes at `offset` from the start, or null unless all of them
    // lie inside the range: every write into the data through this reader goes through it.
    uint8_t* pointerAt(uint64_t offset, unsigned int count) const;

private:
    uint8_t* start_;
    unsigned int length_;
    // Positions are kept as offsets (which may lie past the end) so that a move past the
    // end never forms a pointer outside the range.
    uint64_t offset_ = 0;
    std::vector<uint64_t> savedPositions_;
    bool swap_;
};
