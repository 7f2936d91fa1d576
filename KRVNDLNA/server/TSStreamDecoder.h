#pragma once

#include "KRVNDLNA/server/BitStreamReader.h"

#include <cstdint>
#include <optional>
#include <vector>

struct _ts_program_t;

// One elementary stream of a program, as its PMT lists it.
struct _ts_stream_t {
    uint32_t pid = 0;
    uint32_t type = 0;  // stream_type of the PMT (0x0F: AAC in ADTS frames)
    _ts_program_t* program = nullptr;
};

// One program of the PAT with the streams of its PMT (none until the PMT was read).
struct _ts_program_t {
    uint32_t programNumber = 0;
    uint32_t pmtPid = 0;
    uint32_t streamCount = 0;
    std::vector<_ts_stream_t> streams;
};

// Repairs the audio of an MPEG-2 transport stream one 188-byte packet at a time, in
// place, for televisions that reject what some HLS sources send:
//  - an audio PES header carrying PTS and DTS is rewritten to carry the PTS only (the DTS
//    bytes become stuffing, the header length stays);
//  - every ADTS frame header of the AAC stream gets its ID bit set (MPEG-2 AAC).
// Everything else passes unchanged. The programs come from the first acceptable PAT and
// each program's first PMT; the audio stream is the AAC stream whose PES header came last.
// Every write stays inside the packet, whatever its fields claim.
class TSStreamDecoder {
public:
    static constexpr unsigned int kPacketSize = 188;
    static constexpr uint32_t kStreamTypeADTS = 0x0F;

    TSStreamDecoder() = default;
    virtual ~TSStreamDecoder() = default;

    // Repairs one 188-byte packet in place; whether it was recognised (sync byte present
    // and its PID a table, null packet or a stream of a known program).
    bool decodePacket(uint8_t* packet);

    // The steps of one packet, each reading where the previous one left the reader.
    bool decodePATPacket(BitStreamReader& reader);
    bool decodePMTPacket(BitStreamReader& reader, _ts_program_t* program);
    bool decodePESPacketHeader(BitStreamReader& reader, _ts_stream_t* stream);
    void parseADTSPayload(BitStreamReader& reader, _ts_stream_t* stream);

    // The first stream with that elementary PID over the programs in table order.
    _ts_stream_t* findStream(unsigned int pid);
    // The first program whose PMT is carried on that PID.
    _ts_program_t* findProgram(unsigned int pid);

    std::optional<uint32_t> audioPID() const { return audioPID_; }
    // 192 once a packet began with four zero bytes (recorded, not acted on).
    uint32_t packetSize() const { return packetSize_; }
    const std::optional<std::vector<_ts_program_t>>& programs() const { return programs_; }

private:
    uint8_t adtsHeader_[7] = {};
    uint32_t adtsHeaderCount_ = 0;
    int32_t adtsBytesToSkip_ = 0;
    std::optional<uint32_t> audioPID_;
    std::optional<std::vector<_ts_program_t>> programs_;
    uint32_t packetSize_ = kPacketSize;
    bool reportedLostSync_ = false;
    bool reportedBadPAT_ = false;
};
