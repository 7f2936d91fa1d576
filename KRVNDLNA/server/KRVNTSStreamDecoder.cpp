/*
 * Forwards each packet pointer unchanged to the TSStreamDecoder created at construction.
 */
#include "KRVNDLNA/server/KRVNTSStreamDecoder.h"

KRVNTSStreamDecoder::KRVNTSStreamDecoder() : decoder_(std::make_unique<TSStreamDecoder>())
{
}

void KRVNTSStreamDecoder::decodePacket(uint8_t* packet)
{
    decoder_->decodePacket(packet);
}
