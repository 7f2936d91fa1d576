#include "KRVNDLNA/server/TSRandomAccessScanner.h"

#include "KRVNCommon/H264AccessUnit.h"

namespace {

constexpr size_t kPacket = 188;
constexpr uint8_t kSync = 0x47;
constexpr int kStreamTypeH264 = 0x1B;

// The section of a table packet from table_id on and its length with the CRC; null when it
// does not fit the packet.
const uint8_t* section(const uint8_t* payload, const uint8_t* end, size_t& length)
{
    if (payload >= end) {
        return nullptr;
    }
    const uint8_t* table = payload + 1 + payload[0];
    if (table + 3 > end) {
        return nullptr;
    }
    length = static_cast<size_t>(((table[1] & 0x0F) << 8) | table[2]) + 3;
    return length >= 12 && table + length <= end ? table : nullptr;
}

} // namespace

std::vector<uint64_t> TSRandomAccessScanner::scan(const uint8_t* data, size_t size, uint64_t offset)
{
    std::vector<uint64_t> found;
    if (!data || size < kPacket) {
        return found;
    }
    // 192-byte units put four bytes in front of each packet.
    const size_t unit = data[0] == kSync ? kPacket : kPacket + 4;
    const size_t lead = unit - kPacket;
    for (size_t at = 0; at + unit <= size; at += unit) {
        if (data[at + lead] != kSync) {
            patAt_.reset();
            continue;
        }
        onPacket(data + at + lead, offset + at, found);
    }
    return found;
}

void TSRandomAccessScanner::onPacket(const uint8_t* packet, uint64_t offset, std::vector<uint64_t>& found)
{
    const int pid = ((packet[1] & 0x1F) << 8) | packet[2];
    const bool start = (packet[1] & 0x40) != 0;
    const int control = (packet[3] >> 4) & 3;
    const uint8_t* end = packet + kPacket;
    const uint8_t* payload = packet + 4;
    if (control == 3) {
        payload += 1 + packet[4];
    }
    const bool hasPayload = (control == 1 || control == 3) && payload < end;

    if (pid == 0 && start && hasPayload) {
        size_t length = 0;
        if (const uint8_t* table = section(payload, end, length); table && table[0] == 0x00) {
            for (size_t at = 8; at + 4 <= length - 4; at += 4) {
                if (((table[at] << 8) | table[at + 1]) != 0) { // program 0 names the network PID
                    pmtPid_ = ((table[at + 2] & 0x1F) << 8) | table[at + 3];
                    break;
                }
            }
            patAt_ = offset;
            pmtFollowed_ = false;
            return;
        }
    } else if (pid == pmtPid_ && start && hasPayload && patAt_ && !pmtFollowed_) {
        size_t length = 0;
        if (const uint8_t* table = section(payload, end, length); table && table[0] == 0x02) {
            size_t at = 12 + static_cast<size_t>(((table[10] & 0x0F) << 8) | table[11]);
            while (at + 5 <= length - 4) {
                if (table[at] == kStreamTypeH264) {
                    videoPid_ = ((table[at + 1] & 0x1F) << 8) | table[at + 2];
                    break;
                }
                at += 5 + static_cast<size_t>(((table[at + 3] & 0x0F) << 8) | table[at + 4]);
            }
            pmtFollowed_ = true;
            return;
        }
    } else if (pid == videoPid_ && candidateAt_ && hasPayload && !start) {
        // The rest of the candidate's access unit; other streams' packets in between leave it be.
        followCandidate(payload, end, found);
        return;
    } else if (pid == videoPid_ && start && hasPayload && patAt_ && pmtFollowed_) {
        // The PES header, then the start of the access unit.
        candidateAt_.reset();
        if (end - payload >= 9 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1) {
            const uint8_t* unit = payload + 9 + payload[8];
            if (unit < end) {
                candidateAt_ = *patAt_;
                candidateBytes_.clear();
                followCandidate(unit, end, found);
            }
        }
        patAt_.reset();
        return;
    }
    if (pid == videoPid_ && start) {
        candidateAt_.reset(); // a new picture began before the candidate's slice showed
    }
    patAt_.reset(); // anything else in between: not a place to start
}

bool TSRandomAccessScanner::followCandidate(const uint8_t* payload, const uint8_t* end, std::vector<uint64_t>& found)
{
    candidateBytes_.insert(candidateBytes_.end(), payload, end);
    const auto decodable = H264AccessUnit::startsDecodingAsFarAsSeen(candidateBytes_.data(), candidateBytes_.size());
    if (!decodable && candidateBytes_.size() < kMaximumLeadingBytes) {
        return false;
    }
    if (decodable.value_or(false)) {
        found.push_back(*candidateAt_);
    }
    candidateAt_.reset();
    candidateBytes_.clear();
    return true;
}
