/*
 * Finds the AAC audio in a transport stream, measures how its PES and ADTS headers are written,
 * and rewrites those headers in place. The work goes through layers: the bytes are cut into
 * packets, the packets of one PID are gathered into PES units, and the frame headers are found
 * inside each unit. Both readers and rewriters start from adtsPid, and each unit remembers where
 * its bytes came from so that edits can be carried back to the stream. No rewrite adds or removes
 * a packet, so offsets stay valid. The remaining helpers strip four-byte unit prefixes, read and
 * write whole files, and run shell commands.
 */
#include "TransportStreamSamples.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/wait.h>

namespace tavtest {

namespace {

constexpr size_t kPacket = 188;

// The payloadStart value doubles as a marker: kPacket means that the packet has no usable payload,
// so loops from it to kPacket run zero times.
struct PacketInfo {
    size_t offset = 0;  // of the packet in the stream
    unsigned int pid = 0;
    bool unitStart = false;
    unsigned int adaptationControl = 0;
    size_t payloadStart = 4;  // inside the packet
};

// Steps in fixed strides from the first byte and does not search for a sync byte. A slot that does
// not begin with 0x47 is skipped, and a partial packet at the end is ignored.
std::vector<PacketInfo> packetsOf(const std::vector<uint8_t>& ts)
{
    std::vector<PacketInfo> packets;
    for (size_t at = 0; at + kPacket <= ts.size(); at += kPacket) {
        const uint8_t* p = ts.data() + at;
        if (p[0] != 0x47) {
            continue;
        }
        PacketInfo info;
        info.offset = at;
        info.pid = (p[1] & 0x1F) << 8 | p[2];
        info.unitStart = p[1] & 0x40;
        info.adaptationControl = (p[3] >> 4) & 3;
        // Bit 2 announces an adaptation field, which takes one length byte plus p[4] bytes after
        // the four-byte header. With p[4] = 7 the payload starts at 12.
        info.payloadStart = (info.adaptationControl & 2) ? 5 + p[4] : 4;
        if (!(info.adaptationControl & 1) || info.payloadStart > kPacket) {
            info.payloadStart = kPacket;
        }
        packets.push_back(info);
    }
    return packets;
}

// The section of a table packet, after its pointer field.
const uint8_t* sectionOf(const std::vector<uint8_t>& ts, const PacketInfo& packet, size_t* length)
{
    const size_t start = packet.offset + packet.payloadStart;
    if (packet.payloadStart >= kPacket) {
        return nullptr;
    }
    // The pointer field counts the bytes to skip before the section, so 0 means that it starts
    // right behind the pointer. The check below keeps the table id and the two length bytes inside
    // this packet.
    const size_t section = start + 1 + ts[start];
    if (section + 3 > packet.offset + kPacket) {
        return nullptr;
    }
    *length = packet.offset + kPacket - section;
    return ts.data() + section;
}

// One PES packet of a stream: its bytes and where each of them lies in the stream.
struct PesUnit {
    std::vector<size_t> packetIndexes;
    std::vector<uint8_t> bytes;
    std::vector<size_t> positions;
};

// Packets that come before the first unit start are dropped, because the beginning of their PES is
// unknown. The last unit simply ends where the stream does.
std::vector<PesUnit> pesUnitsOf(const std::vector<uint8_t>& ts, const std::vector<PacketInfo>& packets, unsigned int pid)
{
    std::vector<PesUnit> units;
    for (size_t i = 0; i < packets.size(); ++i) {
        const PacketInfo& packet = packets[i];
        if (packet.pid != pid) {
            continue;
        }
        if (packet.unitStart) {
            units.emplace_back();
        }
        if (units.empty()) {
            continue;
        }
        // Recorded even when the packet adds no bytes, so addDtsToAudio sees every packet between
        // two unit starts. The index refers to the packets vector, not to the stream.
        units.back().packetIndexes.push_back(i);
        for (size_t k = packet.payloadStart; k < kPacket; ++k) {
            units.back().bytes.push_back(ts[packet.offset + k]);
            units.back().positions.push_back(packet.offset + k);
        }
    }
    return units;
}

// The minimum of nine bytes lets callers read the flags at 7 and the header length at 8 without
// another check. Stream ids 0xC0 to 0xDF are audio.
bool isAudioPes(const PesUnit& unit)
{
    const auto& b = unit.bytes;
    return b.size() >= 9 && b[0] == 0 && b[1] == 0 && b[2] == 1 && (b[3] & 0xE0) == 0xC0;
}

// Offsets of the ADTS headers of one audio PES packet's payload, by syncword and length.
std::vector<size_t> adtsHeadersOf(const PesUnit& unit, bool* inSync)
{
    std::vector<size_t> headers;
    const auto& b = unit.bytes;
    // Nine fixed bytes, then the optional header fields. A header length of 5 puts the first frame
    // at 14, a length of 10 puts it at 19.
    size_t at = 9 + size_t{b[8]};
    while (at + 7 <= b.size()) {
        if (b[at] != 0xFF || (b[at + 1] & 0xF0) != 0xF0) {
            *inSync = false;
            break;
        }
        // The 13-bit length is spread over three bytes and includes the header itself. For example
        // 0, 0x2E and 0x60 give 46 * 8 + 3 = 371.
        const size_t length = size_t{b[at + 3] & 3u} << 11 | size_t{b[at + 4]} << 3 | b[at + 5] >> 5;
        headers.push_back(at);
        // A length shorter than the header cannot lead to a next frame, and zero would keep the
        // loop in place forever. The header itself is already recorded and still counts.
        if (length < 7) {
            *inSync = false;
            break;
        }
        at += length;
    }
    return headers;
}

} // namespace

// Follows the tables as a receiver would: the first PAT packet names the PMT's PID, and PMT
// packets are then tried until one lists a stream of type 0x0F. Only the part of a section that
// lies in its first packet is read.
std::optional<unsigned int> adtsPid(const std::vector<uint8_t>& ts)
{
    const auto packets = packetsOf(ts);
    std::optional<unsigned int> pmtPid;
    for (const auto& packet : packets) {
        size_t length = 0;
        const uint8_t* s = packet.pid == 0 && packet.unitStart ? sectionOf(ts, packet, &length) : nullptr;
        if (s && length >= 12 && s[0] == 0x00) {
            pmtPid = (s[10] & 0x1F) << 8 | s[11];  // first program
            break;
        }
    }
    if (!pmtPid) {
        return std::nullopt;
    }
    for (const auto& packet : packets) {
        size_t length = 0;
        const uint8_t* s = packet.pid == *pmtPid && packet.unitStart ? sectionOf(ts, packet, &length) : nullptr;
        if (!s || length < 12 || s[0] != 0x02) {
            continue;
        }
        // The section length counts what follows the first three bytes, and the last four are the
        // CRC. A length of 23 gives 26 - 4 = 22, room for two bare entries at 12 and 17. A section
        // running past its packet is cut at the packet's end.
        const size_t sectionEnd = std::min(length, 3 + size_t{(s[1] & 0x0Fu) << 8 | s[2]}) - 4;
        size_t at = 12 + size_t{(s[10] & 0x0Fu) << 8 | s[11]};
        while (at + 5 <= sectionEnd) {
            const unsigned int pid = (s[at + 1] & 0x1F) << 8 | s[at + 2];
            if (s[at] == 0x0F) {
                return pid;
            }
            // Five fixed bytes per entry, then descriptors of the length given in the last two of
            // them.
            at += 5 + size_t{(s[at + 3] & 0x0Fu) << 8 | s[at + 4]};
        }
    }
    return std::nullopt;
}

// Without an ADTS stream the defaults come back, with adtsInSync still true, so a caller should
// check the frame count as well. Once one unit loses sync the flag stays false.
AudioSummary summarizeAudio(const std::vector<uint8_t>& ts)
{
    AudioSummary summary;
    const auto pid = adtsPid(ts);
    if (!pid) {
        return summary;
    }
    for (const PesUnit& unit : pesUnitsOf(ts, packetsOf(ts), *pid)) {
        if (!isAudioPes(unit)) {
            continue;
        }
        ++summary.pesHeaders;
        const uint8_t flags = unit.bytes[7];
        const uint8_t headerLength = unit.bytes[8];
        if ((flags & 0xC0) == 0xC0) {
            ++summary.ptsDtsHeaders;
        } else if ((flags & 0xC0) == 0x80) {
            ++summary.ptsOnlyHeaders;
            // The PTS fills bytes 9 to 13, so a header length of 10 leaves 14 to 18 where a DTS
            // would sit. Only five 0xFF bytes there count as stuffing.
            bool stuffed = headerLength == 10 && unit.bytes.size() >= 19;
            for (size_t k = 14; stuffed && k < 19; ++k) {
                stuffed = unit.bytes[k] == 0xFF;
            }
            summary.stuffedDtsHeaders += stuffed ? 1 : 0;
        }
        for (const size_t header : adtsHeadersOf(unit, &summary.adtsInSync)) {
            ++summary.adtsFrames;
            summary.adtsWithIdSet += (unit.bytes[header + 1] & 0x08) ? 1 : 0;
        }
    }
    return summary;
}

void clearAdtsIdBits(std::vector<uint8_t>& ts)
{
    const auto pid = adtsPid(ts);
    if (!pid) {
        return;
    }
    bool inSync = true;
    for (const PesUnit& unit : pesUnitsOf(ts, packetsOf(ts), *pid)) {
        if (isAudioPes(unit)) {
            for (const size_t header : adtsHeadersOf(unit, &inSync)) {
                // The unit holds a copy of the bytes, so its positions lead back to the stream.
                // For example 0xF9 becomes 0xF1, and the syncword bits stay intact.
                ts[unit.positions[header + 1]] &= static_cast<uint8_t>(~0x08);
            }
        }
    }
}

// Reads from ts and writes to a copy, one PES at a time and all or nothing: a unit that fails any
// check keeps its original packets.
std::vector<uint8_t> addDtsToAudio(const std::vector<uint8_t>& ts, int* converted)
{
    std::vector<uint8_t> out = ts;
    int count = 0;
    const auto pid = adtsPid(ts);
    const auto packets = packetsOf(ts);
    for (const PesUnit& unit : pid ? pesUnitsOf(ts, packets, *pid) : std::vector<PesUnit>()) {
        // A header length of 5 means that the PTS is the only optional field, so the header is
        // exactly 14 bytes and the DTS can go right behind it.
        if (!isAudioPes(unit) || (unit.bytes[7] & 0xC0) != 0x80 || unit.bytes[8] != 5 || unit.bytes.size() < 14) {
            continue;
        }
        // The header with a DTS equal to the PTS: prefixes '0011' (PTS) and '0001' (DTS).
        std::vector<uint8_t> pes(unit.bytes.begin(), unit.bytes.begin() + 14);
        pes[7] = static_cast<uint8_t>(0xC0 | (pes[7] & 0x3F));
        pes[8] = 10;
        pes[9] = static_cast<uint8_t>((pes[9] & 0x0F) | 0x30);
        pes.push_back(static_cast<uint8_t>((unit.bytes[9] & 0x0F) | 0x10));
        pes.insert(pes.end(), unit.bytes.begin() + 10, unit.bytes.begin() + 14);
        pes.insert(pes.end(), unit.bytes.begin() + 14, unit.bytes.end());
        const unsigned int pesLength = pes[4] << 8 | pes[5];
        // Zero means that the length is left open, so it stays zero. Otherwise the five new bytes
        // are added across both bytes: 0x00FE becomes 0x0103.
        if (pesLength != 0) {
            pes[4] = static_cast<uint8_t>((pesLength + 5) >> 8);
            pes[5] = static_cast<uint8_t>(pesLength + 5);
        }

        // Each packet keeps its adaptation-field flags (random access and such) but loses
        // its stuffing; packets with PCR or other fields are left alone.
        std::vector<uint8_t> keptFlags;
        bool movable = true;
        for (const size_t index : unit.packetIndexes) {
            const uint8_t* p = ts.data() + packets[index].offset;
            uint8_t flags = 0;
            if ((packets[index].adaptationControl & 2) && p[4] > 0) {
                flags = p[5];
            }
            // The low five flag bits announce extra fields that would have to be moved along. The
            // upper three are plain markers and survive in the one flags byte.
            movable = movable && (flags & 0x1F) == 0 && (packets[index].adaptationControl & 1);
            keptFlags.push_back(flags);
        }
        if (!movable) {
            continue;
        }
        std::vector<std::vector<uint8_t>> rebuilt;
        size_t at = 0;
        for (size_t i = 0; i < unit.packetIndexes.size() && movable; ++i) {
            const uint8_t* old = ts.data() + packets[unit.packetIndexes[i]].offset;
            // Keeping flags costs a length byte and a flags byte, hence 182 instead of 184 bytes
            // of payload.
            const size_t room = keptFlags[i] ? 182 : 184;
            const size_t take = std::min(room, pes.size() - at);
            // Nothing left to take means that earlier packets absorbed the whole PES, which would
            // leave this one without payload, so the unit is given up.
            movable = take > 0;
            std::vector<uint8_t> packet(old, old + 4);
            // The field fills whatever the payload leaves. For take = 170 it is 14 bytes: the
            // length byte 13, the flags and 12 stuffing bytes, and 4 + 14 + 170 = 188. A field of
            // one byte is just a zero length.
            const size_t adaptation = 184 - take;  // bytes of adaptation field, length byte included
            if (adaptation > 0) {
                packet[3] = static_cast<uint8_t>((packet[3] & 0xCF) | 0x30);
                packet.push_back(static_cast<uint8_t>(adaptation - 1));
                if (adaptation > 1) {
                    packet.push_back(keptFlags[i]);
                    packet.insert(packet.end(), adaptation - 2, 0xFF);
                }
            } else {
                packet[3] = static_cast<uint8_t>((packet[3] & 0xCF) | 0x10);
            }
            packet.insert(packet.end(), pes.begin() + static_cast<std::ptrdiff_t>(at),
                          pes.begin() + static_cast<std::ptrdiff_t>(at + take));
            at += take;
            rebuilt.push_back(std::move(packet));
        }
        // Bytes left over mean that the packets had too little stuffing for the five extra bytes.
        // Nothing has been written to out at this point.
        if (!movable || at != pes.size()) {
            continue;
        }
        for (size_t i = 0; i < rebuilt.size(); ++i) {
            std::copy(rebuilt[i].begin(), rebuilt[i].end(),
                      out.begin() + static_cast<std::ptrdiff_t>(packets[unit.packetIndexes[i]].offset));
        }
        ++count;
    }
    if (converted) {
        *converted = count;
    }
    return out;
}

// An empty input also gives an empty result, so a caller cannot tell it from a refusal by the
// result alone.
std::vector<uint8_t> stripUnitPrefixes(const std::vector<uint8_t>& units)
{
    if (units.size() % 192 != 0) {
        return {};
    }
    std::vector<uint8_t> packets;
    packets.reserve(units.size() / 192 * 188);
    for (size_t at = 0; at < units.size(); at += 192) {
        if (units[at] || units[at + 1] || units[at + 2] || units[at + 3]) {
            return {};
        }
        packets.insert(packets.end(), units.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       units.begin() + static_cast<std::ptrdiff_t>(at + 192));
    }
    return packets;
}

// A file that cannot be opened reads as an empty vector.
std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

CommandResult runCommand(const std::string& commandLine)
{
    CommandResult result;
    FILE* pipe = ::popen((commandLine + " 2>&1").c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[4096];
    size_t n = 0;
    // The output is drained to its end before pclose waits, so a child with much to print cannot
    // block on a full pipe.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    // A shell that did not exit normally gives -1, the same value as a pipe that could not be
    // opened.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace tavtest
