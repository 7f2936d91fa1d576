#include "KRVNDLNA/server/BitStreamReader.h"
#include "KRVNDLNA/server/KRVNHLSTransportStreamHandler.h"
#include "KRVNDLNA/server/TSStreamDecoder.h"
#include "TransportStreamSamples.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

namespace {

using Bytes = std::vector<uint8_t>;
using Packet = std::array<uint8_t, 188>;

constexpr unsigned int kPMTPid = 0x1000;
constexpr unsigned int kVideoPid = 0x100;
constexpr unsigned int kAudioPid = 0x101;

// A packet whose payload sits at its end, the room in front of it filled by an
// adaptation field of stuffing (as muxers do for the last packet of a PES packet).
Packet makePacket(unsigned int pid, bool unitStart, const Bytes& payload, uint8_t counter = 0)
{
    Packet packet;
    packet.fill(0xFF);
    packet[0] = 0x47;
    packet[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8));
    packet[2] = static_cast<uint8_t>(pid);
    const size_t size = std::min<size_t>(payload.size(), 184);
    if (size == 184) {
        packet[3] = static_cast<uint8_t>(0x10 | (counter & 0x0F));
    } else {
        packet[3] = static_cast<uint8_t>(0x30 | (counter & 0x0F));
        packet[4] = static_cast<uint8_t>(183 - size);
        if (size < 183) {
            packet[5] = 0x00;
        }
    }
    std::copy(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(size), packet.end() - static_cast<std::ptrdiff_t>(size));
    return packet;
}

// A table section after a zero pointer field; the CRC is left as zeros.
Bytes section(uint8_t tableId, unsigned int idField, const Bytes& body)
{
    const size_t sectionLength = 5 + body.size() + 4;
    Bytes bytes = {0x00, tableId, static_cast<uint8_t>(0xB0 | (sectionLength >> 8)), static_cast<uint8_t>(sectionLength),
                   static_cast<uint8_t>(idField >> 8), static_cast<uint8_t>(idField), 0xC1, 0x00, 0x00};
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.insert(bytes.end(), 4, 0x00);
    return bytes;
}

Packet makePAT(unsigned int programCount = 1)
{
    Bytes body;
    for (unsigned int i = 0; i < programCount; ++i) {
        const unsigned int pmt = kPMTPid + i;
        body.insert(body.end(), {0x00, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(0xE0 | (pmt >> 8)), static_cast<uint8_t>(pmt)});
    }
    return makePacket(0, true, section(0x00, 1, body));
}

Packet makePMT(uint8_t audioType = 0x0F)
{
    const Bytes body = {0xE1, 0x00, 0xF0, 0x00,                   // PCR PID 0x100, no program info
                        0x1B, 0xE1, 0x00, 0xF0, 0x00,             // H.264 on 0x100
                        audioType, 0xE1, 0x01, 0xF0, 0x00};       // audio on 0x101
    return makePacket(kPMTPid, true, section(0x02, 1, body));
}

// A PES header with a PTS (prefix '0011' when a DTS follows) and optionally a DTS.
Bytes pesHeader(uint8_t streamId, uint8_t flags, uint8_t headerLength)
{
    Bytes header = {0x00, 0x00, 0x01, streamId, 0x00, 0x00, 0x80, flags, headerLength};
    const bool dts = (flags & 0xC0) == 0xC0;
    header.insert(header.end(), {static_cast<uint8_t>(dts ? 0x31 : 0x21), 0x00, 0x01, 0x00, 0x01});
    if (dts) {
        header.insert(header.end(), {0x11, 0x00, 0x01, 0x00, 0x01});
    }
    header.resize(9 + headerLength, 0xFF);
    return header;
}

// An ADTS frame of `length` bytes (header included), AAC LC 44.1 kHz stereo, ID 0.
Bytes adtsFrame(unsigned int length, uint8_t secondByte = 0xF1)
{
    Bytes frame = {0xFF, secondByte, 0x50, static_cast<uint8_t>(0x80 | ((length >> 11) & 3)),
                   static_cast<uint8_t>(length >> 3), static_cast<uint8_t>(((length & 7) << 5) | 0x1F), 0xFC};
    frame.resize(length, 0x21);
    return frame;
}

// Cuts a PES packet into packets of one PID, 184 payload bytes each.
std::vector<Packet> packetize(unsigned int pid, const Bytes& pes)
{
    std::vector<Packet> packets;
    for (size_t at = 0; at < pes.size(); at += 184) {
        const Bytes chunk(pes.begin() + static_cast<std::ptrdiff_t>(at),
                          pes.begin() + static_cast<std::ptrdiff_t>(std::min(pes.size(), at + 184)));
        packets.push_back(makePacket(pid, at == 0, chunk, static_cast<uint8_t>(packets.size())));
    }
    return packets;
}

// The payload bytes of a packet as the test built it.
Bytes payloadOf(const Packet& packet)
{
    const size_t start = (packet[3] & 0x20) ? 5 + packet[4] : 4;
    return Bytes(packet.begin() + static_cast<std::ptrdiff_t>(start), packet.end());
}

std::vector<Packet> decodeAll(TSStreamDecoder& decoder, std::vector<Packet> packets)
{
    for (auto& packet : packets) {
        decoder.decodePacket(packet.data());
    }
    return packets;
}

TEST(BitStreamReader, ReadsBigEndianAndNeverPastTheEnd)
{
    uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    BitStreamReader reader(data, sizeof data, true);
    EXPECT_EQ(reader.read16(), 0x1234);
    reader.pushPosition();
    bool failed = true;
    EXPECT_EQ(reader.read8(&failed), 0x56);
    EXPECT_FALSE(failed);
    EXPECT_EQ(reader.read32(&failed), 0u);  // two bytes left
    EXPECT_TRUE(failed);
    EXPECT_EQ(reader.getBytesLeft(), 2u);
    reader.popPosition();
    EXPECT_EQ(reader.getOffset(), 2u);

    reader.seek(-10);
    EXPECT_EQ(reader.getOffset(), 0u);
    EXPECT_EQ(reader.read32(), 0x12345678u);
    reader.seek(100);
    EXPECT_TRUE(reader.isAtEnd());
    EXPECT_EQ(reader.getPointer(), data + sizeof data);
    EXPECT_EQ(reader.read8(&failed), 0);
    EXPECT_TRUE(failed);

    EXPECT_EQ(reader.pointerAt(3, 2), data + 3);
    EXPECT_EQ(reader.pointerAt(4, 2), nullptr);
    BitStreamReader little(data, sizeof data, false);
    EXPECT_EQ(little.read16(), 0x3412);
}

TEST(TSStreamDecoder, RewritesAudioPesHeadersToPtsOnly)
{
    struct Case {
        uint8_t streamId;
        uint8_t flags;
        uint8_t expectedFlags;
        uint8_t expectedPtsByte;
        bool dtsStuffed;
    };
    const Case cases[] = {
        {0xC0, 0xC0, 0x80, 0x21, true},   // audio with PTS and DTS
        {0xC0, 0xC1, 0x81, 0x21, true},   // extension flag kept
        {0xC0, 0xF0, 0x80, 0x21, true},   // ESCR and ES_rate flags go with the DTS
        {0xE0, 0xC0, 0xC0, 0x31, false},  // video keeps its DTS
        {0xC0, 0x80, 0x80, 0x21, false},  // PTS only already
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "stream id " << int{c.streamId} << " flags " << int{c.flags});
        TSStreamDecoder decoder;
        Bytes pes = pesHeader(c.streamId, c.flags, 10);
        const Bytes frame = adtsFrame(20);
        pes.insert(pes.end(), frame.begin(), frame.end());
        const unsigned int pid = c.streamId == 0xE0 ? kVideoPid : kAudioPid;
        const auto out = decodeAll(decoder, {makePAT(), makePMT(), makePacket(pid, true, pes)});
        const Bytes payload = payloadOf(out[2]);
        EXPECT_EQ(payload[7], c.expectedFlags);
        EXPECT_EQ(payload[8], 10);  // the header keeps its length
        EXPECT_EQ(payload[9], c.expectedPtsByte);
        EXPECT_EQ(Bytes(payload.begin() + 14, payload.begin() + 19) == Bytes(5, 0xFF), c.dtsStuffed || (c.flags & 0xC0) == 0x80);
        if (c.streamId == 0xE0) {
            EXPECT_EQ(payloadOf(out[2]), pes);  // video passes unchanged
        }
    }
}

TEST(TSStreamDecoder, SetsTheIdBitOfEveryAdtsHeaderAcrossPackets)
{
    // Frames chosen so that one header starts in the next packet and one is split after
    // its first byte at a packet end; a video packet sits between the audio packets.
    const Bytes header = pesHeader(0xC0, 0x80, 5);  // 14 bytes
    const std::vector<unsigned int> lengths = {100, 69, 150, 183, 40};
    Bytes pes = header;
    std::vector<size_t> headerAt;
    for (size_t i = 0; i < lengths.size(); ++i) {
        headerAt.push_back(pes.size());
        const Bytes frame = adtsFrame(lengths[i], i == 1 ? 0xF9 : 0xF1);
        pes.insert(pes.end(), frame.begin(), frame.end());
    }
    ASSERT_EQ(headerAt[2], 183u);  // first byte last in packet 1, second byte first in packet 2

    std::vector<Packet> audio = packetize(kAudioPid, pes);
    std::vector<Packet> stream = {makePAT(), makePMT(), audio[0], makePacket(kVideoPid, false, Bytes(184, 0xF1))};
    stream.insert(stream.end(), audio.begin() + 1, audio.end());
    TSStreamDecoder decoder;
    const auto out = decodeAll(decoder, stream);
    EXPECT_EQ(decoder.audioPID(), kAudioPid);
    EXPECT_EQ(out[3], stream[3]) << "video payload is not touched";

    Bytes repaired;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i != 3 && i >= 2) {
            const Bytes payload = payloadOf(out[i]);
            repaired.insert(repaired.end(), payload.begin(), payload.end());
        }
    }
    ASSERT_EQ(repaired.size(), pes.size());
    for (size_t i = 0; i < headerAt.size(); ++i) {
        EXPECT_EQ(repaired[headerAt[i] + 1], 0xF9) << "frame " << i;
        pes[headerAt[i] + 1] = 0xF9;
    }
    EXPECT_EQ(repaired, pes) << "nothing but the ID bits changes";
}

TEST(TSStreamDecoder, LeavesUnknownAndUnsyncedPacketsAlone)
{
    Bytes pes = pesHeader(0xC0, 0xC0, 10);
    const Bytes frame = adtsFrame(30);
    pes.insert(pes.end(), frame.begin(), frame.end());
    const Packet audio = makePacket(kAudioPid, true, pes);

    {   // no sync byte
        TSStreamDecoder decoder;
        Packet unsynced = audio;
        unsynced[0] = 0x46;
        const auto out = decodeAll(decoder, {makePAT(), makePMT(), unsynced});
        EXPECT_EQ(out[2], unsynced);
    }
    {   // a PAT with 11 programs is ignored until an acceptable one comes
        TSStreamDecoder decoder;
        const auto before = decodeAll(decoder, {makePAT(11), makePMT(), audio});
        EXPECT_EQ(before[2], audio);
        EXPECT_FALSE(decoder.programs().has_value());
        const auto after = decodeAll(decoder, {makePAT(1), makePMT(), audio});
        EXPECT_NE(after[2], audio);
    }
    {   // MPEG layer 3 audio carries no ADTS headers to rewrite
        TSStreamDecoder decoder;
        Bytes mp3 = pesHeader(0xC0, 0x80, 5);
        mp3.insert(mp3.end(), {0xFF, 0xF3, 0x90, 0x64});
        const Packet packet = makePacket(kAudioPid, true, mp3);
        const auto out = decodeAll(decoder, {makePAT(), makePMT(0x03), packet});
        EXPECT_EQ(out[2], packet);
        EXPECT_FALSE(decoder.audioPID().has_value());
    }
}

TEST(TSStreamDecoder, AdaptationOnlyPacketsDoNotShiftTheFrameScan)
{
    // A PCR-only packet (adaptation field, no payload) on the audio PID in the middle of a
    // frame: its bytes are not frame data.
    const Bytes header = pesHeader(0xC0, 0x80, 5);
    Bytes pes = header;
    for (const unsigned int length : {250u, 60u}) {
        const Bytes frame = adtsFrame(length);
        pes.insert(pes.end(), frame.begin(), frame.end());
    }
    std::vector<Packet> audio = packetize(kAudioPid, pes);
    Packet pcrOnly;
    pcrOnly.fill(0xFF);
    pcrOnly[0] = 0x47, pcrOnly[1] = 0x01, pcrOnly[2] = 0x01, pcrOnly[3] = 0x20, pcrOnly[4] = 183, pcrOnly[5] = 0x10;
    TSStreamDecoder decoder;
    const auto out = decodeAll(decoder, {makePAT(), makePMT(), audio[0], pcrOnly, audio[1]});
    EXPECT_EQ(out[3], pcrOnly);
    const size_t secondHeader = header.size() + 250 - 184;  // in the second audio packet's payload
    EXPECT_EQ(payloadOf(out[4])[secondHeader + 1], 0xF9);
}

TEST(TSStreamDecoder, HostileHeadersNeverWriteOutsideThePacket)
{
    // Each packet sits inside a larger buffer whose guard bytes must survive.
    struct Case {
        const char* name;
        Bytes payload;  // placed at the very end of the packet
    };
    const Case cases[] = {
        {"PES header cut after its flags byte", {0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x80, 0xC0, 0x0A}},
        {"PES header cut inside the DTS", {0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x80, 0xC0, 0x0A, 0x31, 0, 1, 0, 1, 0x11, 0}},
        {"ADTS header at the packet end", {0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x80, 0x80, 0x00, 0xFF}},
        {"header length past the packet", {0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x80, 0xC0, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSStreamDecoder decoder;
        decodeAll(decoder, {makePAT(), makePMT()});
        std::array<uint8_t, 188 + 64> buffer;
        buffer.fill(0xA5);
        const Packet packet = makePacket(kAudioPid, true, c.payload);
        std::copy(packet.begin(), packet.end(), buffer.begin() + 32);
        decoder.decodePacket(buffer.data() + 32);
        for (size_t i = 0; i < 32; ++i) {
            ASSERT_EQ(buffer[i], 0xA5);
            ASSERT_EQ(buffer[32 + 188 + i], 0xA5);
        }
        // A PES header that does not fit in the packet is left as it is.
        EXPECT_TRUE(std::equal(packet.begin(), packet.begin() + 187, buffer.begin() + 32));
    }
    // An adaptation field claiming more than the packet holds leaves no payload.
    TSStreamDecoder decoder;
    decodeAll(decoder, {makePAT(), makePMT()});
    Packet longField = makePacket(kAudioPid, true, pesHeader(0xC0, 0xC0, 10));
    longField[4] = 0xFF;
    const Packet before = longField;
    decoder.decodePacket(longField.data());
    EXPECT_EQ(longField, before);
}

TEST(KRVNHLSTransportStreamHandler, CutsInputIntoPrefixedUnits)
{
    KRVNHLSTransportStreamHandler handler;
    Packet odd = makePacket(0x200, false, Bytes(184, 0x42));
    odd[0] = 0x00;  // not a packet start: passes unchanged
    Bytes input(odd.begin(), odd.end());
    const Packet second = makePacket(0x201, false, Bytes(184, 0x43));
    input.insert(input.end(), second.begin(), second.end());

    handler.writeData(input.data(), 200);
    EXPECT_EQ(handler.dataAvailable(), 192u);
    EXPECT_EQ(handler.inputBuffer().size(), 12u);
    EXPECT_TRUE(handler.readDataWithLength(193).empty()) << "a read for more than is waiting answers nothing";
    handler.writeData(input.data() + 200, input.size() - 200);
    ASSERT_EQ(handler.dataAvailable(), 384u);

    const Bytes units = handler.readDataWithLength(384);
    Bytes expected(384, 0);
    std::copy(odd.begin(), odd.end(), expected.begin() + 4);
    std::copy(second.begin(), second.end(), expected.begin() + 192 + 4);
    EXPECT_EQ(units, expected);
    EXPECT_EQ(handler.dataAvailable(), 0u);

    handler.clearData();
    EXPECT_TRUE(handler.outputBuffer().empty());
    EXPECT_EQ(handler.dataAvailable(), 0u);
}

TEST(KRVNHLSTransportStreamHandler, KeepsBoundedHistoryForReplay)
{
    KRVNHLSTransportStreamHandler handler;
    // 3,200,064 bytes of units, each unit's packet numbered in its payload.
    const size_t units = 16667;
    Bytes input;
    input.reserve(units * 188);
    for (size_t i = 0; i < units; ++i) {
        Bytes payload(184, 0);
        payload[0] = static_cast<uint8_t>(i >> 8), payload[1] = static_cast<uint8_t>(i);
        const Packet packet = makePacket(0x300, false, payload);
        input.insert(input.end(), packet.begin(), packet.end());
    }
    handler.writeData(input);

    size_t read = 0;
    while (read + 65536 <= 3'000'000) {
        ASSERT_EQ(handler.readDataWithLength(65536).size(), 65536u);
        read += 65536;
    }
    const size_t unread = handler.dataAvailable();
    EXPECT_EQ(unread, units * 192 - read);
    EXPECT_LE(handler.outputBuffer().size(), 2'621'440u + unread);

    handler.resetConnection();
    const size_t history = handler.dataAvailable() - unread;
    EXPECT_GE(history, 2'555'904u);
    EXPECT_LE(history, 2'621'440u);
    // The replay starts on a unit boundary with the oldest kept unit.
    ASSERT_EQ((read - history) % 192, 0u);
    const size_t firstKept = (read - history) / 192;
    const Bytes replay = handler.readDataWithLength(192);
    ASSERT_EQ(replay.size(), 192u);
    EXPECT_EQ(size_t{replay[4 + 4]} << 8 | replay[4 + 5], firstKept & 0xFFFF);
}

// ffmpeg makes a real stream; its audio PES headers are given a DTS (as some HLS origins
// send them) and its ADTS headers ID 0; the repair must undo exactly that, and ffmpeg
// must decode the result without a single error and to the same sound and picture.
TEST(TransportStreamRepairWithFFmpeg, RepairedStreamDecodesCleanly)
{
    tavtest::TempDir dir("tsrepair");
    const std::string original = (dir / "original.ts").string();
    const std::string broken = (dir / "broken.ts").string();
    const std::string repaired = (dir / "repaired.ts").string();
    auto made = tavtest::runCommand(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x90:rate=25 -f lavfi -i sine=frequency=440 -t 2 "
        "-c:v libx264 -preset ultrafast -g 25 -c:a aac -b:a 64k -f mpegts -pes_payload_size 400 '" + original + "'");
    ASSERT_EQ(made.status, 0) << made.output;

    int converted = 0;
    Bytes input = tavtest::addDtsToAudio(tavtest::readBytes(original), &converted);
    tavtest::clearAdtsIdBits(input);
    tavtest::writeBytes(broken, input);
    const auto before = tavtest::summarizeAudio(input);
    ASSERT_GT(before.pesHeaders, 10);
    EXPECT_GE(converted * 10, before.pesHeaders * 8) << "most audio PES headers carry a DTS";
    EXPECT_EQ(before.ptsDtsHeaders, converted);
    EXPECT_EQ(before.adtsWithIdSet, 0);
    EXPECT_TRUE(before.adtsInSync);

    // Through the handler in uneven pieces, as downloads arrive.
    KRVNHLSTransportStreamHandler handler;
    for (size_t at = 0; at < input.size(); at += 1000) {
        handler.writeData(input.data() + at, std::min<size_t>(1000, input.size() - at));
    }
    const Bytes units = handler.readDataWithLength(handler.dataAvailable());
    ASSERT_EQ(units.size(), input.size() / 188 * 192);
    const Bytes output = tavtest::stripUnitPrefixes(units);
    ASSERT_EQ(output.size(), input.size()) << "every unit is four zero bytes and a packet";
    tavtest::writeBytes(repaired, output);

    const auto after = tavtest::summarizeAudio(output);
    EXPECT_EQ(after.pesHeaders, before.pesHeaders);
    EXPECT_EQ(after.ptsDtsHeaders, 0);
    EXPECT_EQ(after.stuffedDtsHeaders, converted);
    EXPECT_EQ(after.adtsFrames, before.adtsFrames);
    EXPECT_EQ(after.adtsWithIdSet, after.adtsFrames);
    EXPECT_TRUE(after.adtsInSync);

    const auto decode = tavtest::runCommand("ffmpeg -nostdin -v error -i '" + repaired + "' -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "") << "ffmpeg reported errors";
    for (const char* stream : {"0:a", "0:v"}) {
        const auto ours = tavtest::runCommand("ffmpeg -nostdin -v error -i '" + repaired + "' -map " + stream + " -f md5 -");
        const auto theirs = tavtest::runCommand("ffmpeg -nostdin -v error -i '" + original + "' -map " + stream + " -f md5 -");
        EXPECT_EQ(ours.output, theirs.output) << stream;
        EXPECT_EQ(ours.output.rfind("MD5=", 0), 0u) << ours.output;
    }
}

} // namespace
