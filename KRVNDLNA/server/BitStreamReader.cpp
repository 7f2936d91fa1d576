/*
 * Reads bytes and fixed-width integers from a caller's memory through one moving offset. The
 * integer reads go through read(), which checks the bytes left before it copies, so a failed read
 * changes neither the offset nor the destination. seek() may leave the offset past the end, and
 * getBytesLeft() then answers zero. Saved positions form a stack.
 */
#include "KRVNDLNA/server/BitStreamReader.h"

#include <algorithm>
#include <cstring>

BitStreamReader::BitStreamReader(uint8_t* data, unsigned int length, bool swap)
    : start_(data), length_(data ? length : 0), swap_(swap)
{
}

unsigned int BitStreamReader::getBytesLeft() const
{
    return offset_ >= length_ ? 0 : static_cast<unsigned int>(length_ - offset_);
}

unsigned int BitStreamReader::getOffset() const
{
    // The offset is 64 bits wide and forward seeks can carry it past 32 bits, so it is capped here
    // instead of wrapping round to a small number.
    return static_cast<unsigned int>(std::min<uint64_t>(offset_, UINT32_MAX));
}

uint8_t* BitStreamReader::getPointer() const
{
    return start_ ? start_ + std::min<uint64_t>(offset_, length_) : nullptr;
}

bool BitStreamReader::read(uint8_t* destination, unsigned int length)
{
    if (getBytesLeft() < length) {
        return false;
    }
    if (length > 0) {
        std::memcpy(destination, start_ + offset_, length);
    }
    offset_ += length;
    return true;
}

uint8_t BitStreamReader::read8(bool* failed)
{
    uint8_t value = 0;
    const bool ok = read(&value, 1);
    if (failed) {
        *failed = !ok;
    }
    return value;
}

uint16_t BitStreamReader::read16(bool* failed)
{
    uint8_t bytes[2] = {};
    const bool ok = read(bytes, 2);
    if (failed) {
        *failed = !ok;
    }
    if (!ok) {
        return 0;
    }
    // The bytes 12 34 (hex) give 0x1234 with swap_ set and 0x3412 without.
    return swap_ ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1]) : static_cast<uint16_t>(bytes[1] << 8 | bytes[0]);
}

uint32_t BitStreamReader::read32(bool* failed)
{
    uint8_t b[4] = {};
    const bool ok = read(b, 4);
    if (failed) {
        *failed = !ok;
    }
    if (!ok) {
        return 0;
    }
    if (swap_) {
        return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    }
    return uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0];
}

void BitStreamReader::seek(int delta)
{
    if (delta < 0) {
        // Widened before it is negated: the lowest int, -2147483648, has no positive counterpart
        // in 32 bits.
        const auto back = static_cast<uint64_t>(-static_cast<int64_t>(delta));
        offset_ = back > offset_ ? 0 : offset_ - back;
    } else {
        offset_ += static_cast<uint64_t>(delta);
    }
}

void BitStreamReader::setLength(unsigned int length)
{
    // The length is taken as given, so the memory behind start_ must really hold that many bytes.
    length_ = start_ ? length : 0;
}

unsigned int BitStreamReader::getLength() const
{
    return length_;
}

void BitStreamReader::pushPosition()
{
    savedPositions_.push_back(offset_);
}

void BitStreamReader::popPosition()
{
    if (!savedPositions_.empty()) {
        offset_ = savedPositions_.back();
        savedPositions_.pop_back();
    }
}

uint8_t* BitStreamReader::pointerAt(uint64_t offset, unsigned int count) const
{
    // The offset is checked first, so the subtraction cannot wrap, as offset + count could. With a
    // length of 188 and offset 186, a count of 2 passes and 3 gives null.
    if (!start_ || offset > length_ || count > length_ - offset) {
        return nullptr;
    }
    return start_ + offset;
}
