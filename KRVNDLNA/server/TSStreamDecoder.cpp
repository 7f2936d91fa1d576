#include "KRVNDLNA/server/TSStreamDecoder.h"

#include "KRVNCommon/KRVNLog.h"

namespace {

constexpr uint32_t kSyncByte = 0x47;
constexpr unsigned int kPATPid = 0x0000;
constexpr unsigned int kNullPid = 0x1FFF;
constexpr uint8_t kPATTableId = 0x00;
constexpr uint8_t kPMTTableId = 0x02;
constexpr size_t kMaximumPrograms = 10;

bool isAudioStreamId(uint32_t id)
{
    return id >= 0xC0 && id <= 0xDF;
}

} // namespace

bool TSStreamDecoder::decodePacket(uint8_t* packet)
{
    if (!packet) {
        return false;
    }
    BitStreamReader reader(packet, kPacketSize, true);
    uint32_t header = reader.read32();
    if (header == 0) {
        packetSize_ = 192;
        header = reader.read32();
    }
    if ((header >> 24) != kSyncByte) {
        if (!reportedLostSync_) {
            reportedLostSync_ = true;
            KRVNLog(this, "WARNING: transport stream packet without sync byte; passing it on unchanged");
        }
        return false;
    }
    const bool payloadUnitStart = (header >> 22) & 1;
    const unsigned int pid = (header >> 8) & 0x1FFF;
    const unsigned int adaptationFieldControl = (header >> 4) & 3;

    if (pid == kNullPid) {
        return true;
    }
    // '10' is an adaptation field without payload, '11' one followed by payload; a length
    // beyond the packet leaves no payload.
    if (adaptationFieldControl & 2) {
        reader.seek(reader.read8());
    }
    const bool hasPayload = (adaptationFieldControl & 1) && !reader.isAtEnd();

    if (pid == kPATPid) {
        if (!programs_ && hasPayload && payloadUnitStart) {
            decodePATPacket(reader);
        }
        return true;
    }
    if (_ts_program_t* program = findProgram(pid); program && program->streamCount == 0) {
        if (hasPayload && payloadUnitStart) {
            decodePMTPacket(reader, program);
        }
        return true;
    }
    _ts_stream_t* stream = findStream(pid);
    if (!stream) {
        return false;
    }
    if (!hasPayload) {
        return true;
    }
    if (payloadUnitStart) {
        decodePESPacketHeader(reader, stream);
    }
    if (audioPID_ && stream->pid == *audioPID_) {
        parseADTSPayload(reader, stream);
    }
    return true;
}

bool TSStreamDecoder::decodePATPacket(BitStreamReader& reader)
{
    bool failed = false;
    reader.seek(reader.read8(&failed));  // pointer_field: the section starts after it
    const uint8_t tableId = reader.read8(&failed);
    if (failed || tableId != kPATTableId) {
        return false;
    }
    const int sectionLength = reader.read16() & 0x0FFF;
    reader.read16();  // transport_stream_id
    reader.read8();   // version_number, current_next_indicator
    reader.read8();   // section_number
    reader.read8();   // last_section_number

    // The entries lie between the section header (5 bytes after section_length) and the
    // CRC (4 bytes).
    const int count = sectionLength >= 9 ? (sectionLength - 9) / 4 : 0;
    if (count == 0 || count > static_cast<int>(kMaximumPrograms)) {
        if (!reportedBadPAT_) {
            reportedBadPAT_ = true;
            KRVNLog(this, "WARNING: ignoring a PAT with {} programs; waiting for one with 1 to {}", count,
                    kMaximumPrograms);
        }
        return false;
    }
    std::vector<_ts_program_t> programs;
    programs.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        _ts_program_t program;
        program.programNumber = reader.read16(&failed);
        if (failed) {
            break;
        }
        program.pmtPid = reader.read16(&failed) & 0x1FFF;
        if (failed) {
            break;
        }
        programs.push_back(std::move(program));
    }
    if (failed) {
        KRVNLog(this, "WARNING: ignoring a PAT whose section runs past its packet");
        return false;
    }
    // The CRC is not checked. The first acceptable table stays for the decoder's life.
    programs_ = std::move(programs);
    return true;
}

bool TSStreamDecoder::decodePMTPacket(BitStreamReader& reader, _ts_program_t* program)
{
    if (!program) {
        return false;
    }
    bool failed = false;
    reader.seek(reader.read8(&failed));  // pointer_field
    const uint8_t tableId = reader.read8(&failed);
    if (failed || tableId != kPMTTableId) {
        return false;
    }
    const unsigned int sectionLength = reader.read16() & 0x0FFF;
    const unsigned int sectionStart = reader.getOffset();
    reader.read16();  // program_number
    reader.read8();   // version_number, current_next_indicator
    reader.read8();   // section_number
    reader.read8();   // last_section_number
    reader.read16();  // PCR_PID
    const unsigned int programInfoLength = reader.read16() & 0x0FFF;
    reader.seek(static_cast<int>(programInfoLength));

    // The stream entries end where the CRC begins, or at the packet's end.
    const unsigned int entriesEnd = sectionStart + sectionLength >= 4 ? sectionStart + sectionLength - 4 : 0;
    std::vector<_ts_stream_t> streams;
    while (reader.getOffset() < entriesEnd && !reader.isAtEnd()) {
        _ts_stream_t stream;
        stream.type = reader.read8(&failed);
        const uint16_t pid = reader.read16(&failed);
        if (failed) {
            break;
        }
        const uint16_t esInfoLength = reader.read16(&failed);
        if (failed) {
            break;
        }
        reader.seek(esInfoLength & 0x0FFF);
        stream.pid = pid & 0x1FFF;
        stream.program = program;
        streams.push_back(stream);
    }
    program->streams = std::move(streams);
    program->streamCount = static_cast<uint32_t>(program->streams.size());
    return true;
}

bool TSStreamDecoder::decodePESPacketHeader(BitStreamReader& reader, _ts_stream_t* stream)
{
    if (!stream) {
        return false;
    }
    bool failed = false;
    const uint32_t startCode = reader.read32(&failed);
    if (failed || (startCode & 0xFFFFFF00) != 0x00000100) {
        return false;
    }
    const uint32_t streamId = startCode & 0xFF;
    reader.read16();  // PES_packet_length
    reader.read8();   // '10', scrambling, priority, alignment, copyright, original
    const uint64_t flagsOffset = reader.getOffset();
    const uint8_t flags = reader.read8(&failed);  // PTS_DTS_flags, ESCR, ES_rate, …
    const uint8_t headerDataLength = reader.read8(&failed);
    if (failed || !isAudioStreamId(streamId)) {
        return !failed;
    }

    // PTS and DTS: keep the PTS only. The five DTS bytes become stuffing (0xFF) and the
    // header length stays, so the payload does not move. The whole range, flags byte to
    // the last DTS byte, must lie in this packet and inside the header.
    constexpr unsigned int kFlagsToDTSEnd = 12;
    if ((flags & 0xC0) == 0xC0 && headerDataLength >= 10) {
        if (uint8_t* bytes = reader.pointerAt(flagsOffset, kFlagsToDTSEnd)) {
            bytes[0] = static_cast<uint8_t>(0x80 | (flags & 0x0F));
            bytes[2] = static_cast<uint8_t>(bytes[2] & ~0x10);  // PTS prefix '0011' becomes '0010'
            for (unsigned int i = 7; i < kFlagsToDTSEnd; ++i) {
                bytes[i] = 0xFF;
            }
        }
    }
    reader.seek(headerDataLength);

    // Only AAC in ADTS frames has the headers the next step rewrites; other audio (MPEG
    // layer 2 or 3, LATM) would be damaged by it.
    if (stream->type == kStreamTypeADTS) {
        adtsHeaderCount_ = 0;
        adtsBytesToSkip_ = 0;
        audioPID_ = stream->pid;
    }
    return true;
}

void TSStreamDecoder::parseADTSPayload(BitStreamReader& reader, _ts_stream_t* /*stream*/)
{
    // Frames are followed by their lengths; a negative count (a frame length below 7)
    // compares as a huge unsigned one and stops the scan until the next PES header.
    while (static_cast<uint32_t>(adtsBytesToSkip_) < reader.getBytesLeft()) {
        reader.seek(adtsBytesToSkip_);
        adtsBytesToSkip_ = 0;
        while (!reader.isAtEnd() && adtsHeaderCount_ < 7) {
            uint8_t* byte = reader.pointerAt(reader.getOffset(), 1);
            if (!byte) {
                return;
            }
            adtsHeader_[adtsHeaderCount_] = *byte;
            if (adtsHeaderCount_ == 1) {
                *byte = static_cast<uint8_t>(*byte | 0x08);  // ID: MPEG-2 AAC
            }
            ++adtsHeaderCount_;
            reader.seek(1);
        }
        if (adtsHeaderCount_ == 7) {
            adtsHeaderCount_ = 0;
            const uint32_t bits = uint32_t{adtsHeader_[3]} << 24 | uint32_t{adtsHeader_[4]} << 16 |
                uint32_t{adtsHeader_[5]} << 8 | adtsHeader_[6];
            const auto frameLength = static_cast<int32_t>((bits >> 13) & 0x1FFF);
            adtsBytesToSkip_ = frameLength - 7;
        }
    }
    if (adtsBytesToSkip_ > 0) {
        // The frame goes on in the next packets of the audio stream.
        adtsBytesToSkip_ -= static_cast<int32_t>(reader.getBytesLeft());
    }
}

_ts_stream_t* TSStreamDecoder::findStream(unsigned int pid)
{
    if (!programs_) {
        return nullptr;
    }
    for (auto& program : *programs_) {
        for (auto& stream : program.streams) {
            if (stream.pid == pid) {
                return &stream;
            }
        }
    }
    return nullptr;
}

_ts_program_t* TSStreamDecoder::findProgram(unsigned int pid)
{
    if (!programs_) {
        return nullptr;
    }
    for (auto& program : *programs_) {
        if (program.pmtPid == pid) {
            return &program;
        }
    }
    return nullptr;
}
