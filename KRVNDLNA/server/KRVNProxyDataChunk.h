#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One piece of what a proxy connection sends to its television: a head (the response
// head, a Shoutcast head, the dummy ID3 tag, an error answer) or body bytes of the
// remote resource, stamped with the connection's file position when it was queued.
class KRVNProxyDataChunk {
public:
    using Bytes = std::vector<uint8_t>;
    enum Type : int32_t { Header = 0, Body = 1 };

    static KRVNProxyDataChunk headerChunkWithData(Bytes data);
    static KRVNProxyDataChunk bodyChunkWithData(Bytes data);
    KRVNProxyDataChunk(Bytes data, Type type);

    const Bytes& data() const { return data_; }
    Type type() const { return type_; }
    bool isBody() const { return type_ == Body; }
    uint64_t position() const { return position_; }
    void setPosition(uint64_t position) { position_ = position; }
    uint64_t length() const { return data_.size(); }
    // "[chunk <first>-<last>]".
    std::string description() const;

private:
    Bytes data_;
    Type type_;
    uint64_t position_ = 0;
};
