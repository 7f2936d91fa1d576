// Fuzz target: transport-stream bytes from the network through the packet fixer and the
// handler. Each packet is also repaired in a heap block of exactly 188 bytes, so that a
// write past the packet is caught by the address sanitizer.

#include "KRVNCommon/KRVNLogger.h"
#include "KRVNDLNA/server/KRVNHLSTransportStreamHandler.h"
#include "KRVNDLNA/server/TSStreamDecoder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KRVNLogger::instance().setStderrLoggingEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t kPacket = 188;
    TSStreamDecoder decoder;
    for (size_t at = 0; at + kPacket <= size; at += kPacket) {
        const auto packet = std::make_unique<uint8_t[]>(kPacket);
        std::memcpy(packet.get(), data + at, kPacket);
        decoder.decodePacket(packet.get());
        require(packet[0] == data[at]);  // the sync byte is never touched
    }

    // The handler, fed in pieces whose sizes the input chooses, read in between.
    KRVNHLSTransportStreamHandler handler;
    size_t written = 0;
    size_t read = 0;
    while (written < size) {
        const size_t piece = std::min<size_t>(size - written, 1 + data[written] * 3u);
        handler.writeData(data + written, piece);
        written += piece;
        const size_t want = (data[written - 1] % 4) * 192;
        if (want && handler.dataAvailable() >= want) {
            const auto bytes = handler.readDataWithLength(want);
            require(bytes.size() == want);
            read += want;
        }
    }
    require(read + handler.dataAvailable() == size / kPacket * 192);
    require(handler.inputBuffer().size() == size % kPacket);
    const auto units = handler.outputBuffer();
    for (size_t at = 0; at + 192 <= units.size(); at += 192) {
        require(units[at] == 0 && units[at + 1] == 0 && units[at + 2] == 0 && units[at + 3] == 0);
    }
    handler.resetConnection();
    (void)handler.readDataWithLength(handler.dataAvailable());
    handler.clearData();
    require(handler.dataAvailable() == 0);
    return 0;
}
