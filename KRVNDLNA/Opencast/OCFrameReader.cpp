/*
 * Rebuilds frames with a two-state machine: header_ fills to four bytes, then body_ to the
 * announced length. append() switches state as each part completes, so one call may finish several
 * frames or none. Unfinished parts stay in the members between calls, so pieces must arrive in
 * stream order.
 */
#include "KRVNDLNA/Opencast/OCFrameReader.h"

#include <algorithm>

bool OCFrameReader::append(const uint8_t* data, size_t size, const FrameHandler& onFrame)
{
    if (failed_) {
        return false;
    }
    size_t offset = 0;
    while (offset < size) {
        if (!headerComplete_) {
            const size_t take = std::min<size_t>(kHeaderLength - header_.size(), size - offset);
            header_.append(reinterpret_cast<const char*>(data + offset), take);
            offset += take;
            if (header_.size() < kHeaderLength) {
                break;
            }
            // The inner cast to uint8_t stops bytes from 0x80 up being sign-extended. Header bytes
            // 00 00 01 02 give 256 + 2 = 258.
            const auto byte = [this](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(header_[i])); };
            const uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
            if (length > kMaxBodyLength) {
                failed_ = true;
                failedLength_ = length;
                header_.clear();
                return false;
            }
            bodyLength_ = length;
            headerComplete_ = true;
            body_.clear();
            body_.reserve(length);
        }
        // Reached in the same pass as the header, so a body of length 0 completes even when the
        // header used up the last byte.
        const size_t take = std::min<size_t>(bodyLength_ - body_.size(), size - offset);
        body_.append(reinterpret_cast<const char*>(data + offset), take);
        offset += take;
        if (body_.size() < bodyLength_) {
            break;
        }
        // The state is cleared before the handler runs, so the handler finds the reader ready for
        // a new header. The view it gets lasts only for the call.
        std::string body;
        body.swap(body_);
        header_.clear();
        headerComplete_ = false;
        bodyLength_ = 0;
        if (onFrame) {
            onFrame(body);
        }
    }
    return true;
}

void OCFrameReader::reset()
{
    header_.clear();
    body_.clear();
    bodyLength_ = 0;
    headerComplete_ = false;
    failed_ = false;
    failedLength_ = 0;
}

std::string OCFrameReader::frameWithBody(std::string_view body)
{
    const auto length = static_cast<uint32_t>(body.size());
    std::string frame;
    frame.reserve(kHeaderLength + body.size());
    frame.push_back(static_cast<char>(length >> 24 & 0xff));
    frame.push_back(static_cast<char>(length >> 16 & 0xff));
    frame.push_back(static_cast<char>(length >> 8 & 0xff));
    frame.push_back(static_cast<char>(length & 0xff));
    frame.append(body);
    return frame;
}
