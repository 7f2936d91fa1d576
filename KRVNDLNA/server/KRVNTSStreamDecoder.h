#pragma once

#include "KRVNDLNA/server/TSStreamDecoder.h"

#include <cstdint>
#include <memory>

// Owns one transport-stream packet fixer; the handler's way to it.
class KRVNTSStreamDecoder {
public:
    KRVNTSStreamDecoder();

    // Repairs one 188-byte packet in place.
    void decodePacket(uint8_t* packet);

    TSStreamDecoder& decoder() { return *decoder_; }

private:
    std::unique_ptr<TSStreamDecoder> decoder_;
};
