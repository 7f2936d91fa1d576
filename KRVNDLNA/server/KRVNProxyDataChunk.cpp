/*
 * Labels the pieces a proxy connection queues as head or body, and prints their byte range: 50
 * bytes at position 100 give "[chunk 100-149]".
 */
#include "KRVNDLNA/server/KRVNProxyDataChunk.h"

#include <fmt/format.h>

KRVNProxyDataChunk KRVNProxyDataChunk::headerChunkWithData(Bytes data) { return {std::move(data), Header}; }

KRVNProxyDataChunk KRVNProxyDataChunk::bodyChunkWithData(Bytes data) { return {std::move(data), Body}; }

KRVNProxyDataChunk::KRVNProxyDataChunk(Bytes data, Type type) : data_(std::move(data)), type_(type) {}

std::string KRVNProxyDataChunk::description() const
{
    return fmt::format("[chunk {}-{}]", position_, position_ + length() - 1);
}
