/*
 * Walks Annex B bytes from start code to start code and lists the NAL unit types up to the first
 * slice. Both questions about decoding read that one list: its last entry shows whether a slice
 * was reached, and the entries before it show which parameter sets came first.
 */
#include "KRVNCommon/H264AccessUnit.h"

#include <algorithm>

std::vector<uint8_t> H264AccessUnit::leadingNALTypes(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> types;
    if (!data) {
        return types;
    }
    for (size_t at = 0; at + 3 < size; ++at) {
        // A start code 00 00 01 (a four-byte one ends the same way); the header follows it.
        if (data[at] != 0 || data[at + 1] != 0 || data[at + 2] != 1) {
            continue;
        }
        const uint8_t type = data[at + 3] & 0x1F;
        types.push_back(type);
        if (type == kNonIDRSlice || type == kIDRSlice) {
            break;
        }
        // With the loop's ++at this moves four bytes on: a start code at 0 has its header at 3,
        // and the search resumes at 4.
        at += 3;
    }
    return types;
}

bool H264AccessUnit::startsDecoding(const uint8_t* data, size_t size)
{
    const auto types = leadingNALTypes(data, size);
    if (types.empty() || types.back() != kIDRSlice) {
        return false;
    }
    const auto has = [&types](uint8_t type) { return std::find(types.begin(), types.end(), type) != types.end(); };
    return has(kSequenceParameterSet) && has(kPictureParameterSet);
}

std::optional<bool> H264AccessUnit::startsDecodingAsFarAsSeen(const uint8_t* data, size_t size)
{
    const auto types = leadingNALTypes(data, size);
    if (types.empty() || (types.back() != kNonIDRSlice && types.back() != kIDRSlice)) {
        return std::nullopt;
    }
    return startsDecoding(data, size);
}
