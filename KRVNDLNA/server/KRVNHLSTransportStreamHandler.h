#pragma once

#include "KRVNDLNA/server/KRVNTSStreamDecoder.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Turns the bytes of downloaded transport-stream segments into repaired 192-byte units
// (four zero bytes, then the 188-byte packet) and keeps them for the segment reader.
// Input is taken to start on a packet boundary; a partial packet waits for the next
// write. Read units stay in the buffer up to kKeptHistory bytes, so a reconnecting
// player can be served them again after resetConnection().
//
// writeData() runs on the network thread, the reads on the HTTP server's thread. The
// input lock guards the input buffer and the fixer, the output lock the output buffer
// and the read position; when both are needed they are taken in that order.
class KRVNHLSTransportStreamHandler {
public:
    static constexpr size_t kPacketSize = 188;
    static constexpr size_t kUnitSize = 192;
    static constexpr int64_t kKeptHistory = 2'621'440;  // 2.5 MiB already read

    KRVNHLSTransportStreamHandler();

    // Cuts the bytes into packets, repairs each and appends its unit to the output.
    void writeData(const uint8_t* bytes, size_t length);
    void writeData(const std::vector<uint8_t>& bytes) { writeData(bytes.data(), bytes.size()); }
    // Exactly `length` bytes from the read position, or nothing when fewer are waiting.
    std::vector<uint8_t> readDataWithLength(size_t length);
    // Bytes waiting after the read position.
    size_t dataAvailable();
    // Reading starts again at the oldest unit still kept.
    void resetConnection();
    // Forgets everything, the fixer's knowledge of the stream included.
    void clearData();

    // One packet as a repaired unit.
    std::vector<uint8_t> processTSFrame(const uint8_t* packet);

    std::vector<uint8_t> inputBuffer();
    std::vector<uint8_t> outputBuffer();

private:
    std::mutex myInputDispatchQ;
    std::mutex myOutputDispatchQ;
    int64_t offset_ = 0;
    std::unique_ptr<KRVNTSStreamDecoder> decoder_;
    std::vector<uint8_t> inputBuffer_;
    std::vector<uint8_t> outputBuffer_;
};
