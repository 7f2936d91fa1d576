#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One media format as the triple (video codec, audio codec, container), written as the
// server string "v/a/c". Codecs are interned: there is exactly one object per server
// string, it lives for the whole process, and codecs are compared by address. "0/0/0"
// is the default codec (0 meaning "any").
class KRVNCodec {
public:
    // The codec of that server string, created on first use; null (and logged) when the
    // string does not parse. Safe to call from any thread.
    static const KRVNCodec* codecWithServerString(std::string_view serverString);
    // The codecs of the strings, in order; strings that do not parse are left out.
    static std::vector<const KRVNCodec*> codecsArrayWithArray(const std::vector<std::string>& serverStrings);
    static std::vector<std::string> codecStringsArrayWithCodecArray(const std::vector<const KRVNCodec*>& codecs);

    const std::string& serverString() const { return serverString_; }
    int64_t videoCodec() const { return videoCodec_; }
    int64_t audioCodec() const { return audioCodec_; }
    int64_t container() const { return container_; }
    uint64_t hash() const { return hash_; }
    const std::string& description() const { return serverString_; }

    // Archive form: the server string alone. Reading an archive yields the shared codec of
    // that string (none for anything that is not a parsable server string).
    nlohmann::json encodeWithCoder() const { return serverString_; }
    static const KRVNCodec* initWithCoder(const nlohmann::json& coder);

    // Comparison with a text holding a server string; logged, since codecs should be
    // compared as codecs.
    bool isEqual(std::string_view serverString) const;

    KRVNCodec(const KRVNCodec&) = delete;
    KRVNCodec& operator=(const KRVNCodec&) = delete;

private:
    KRVNCodec(std::string serverString, int64_t video, int64_t audio, int64_t container);

    uint64_t hash_;
    std::string serverString_;
    int64_t videoCodec_;
    int64_t audioCodec_;
    int64_t container_;
};
