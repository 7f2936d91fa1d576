#pragma once

// What the fuzz targets share: the check of an invariant, the log kept off stderr, the rig
// kept between inputs, and reading one input as the several texts a peer sends.

#include "KRVNCommon/KRVNLogger.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tavfuzz {

// A broken invariant is a finding: the fuzzer keeps the input that broke it.
inline void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// Millions of inputs log millions of lines: they go to the log file only.
inline void quietLog()
{
    KRVNLogger::instance().setStderrLoggingEnabled(false);
}

// What a target keeps from one input to the next (its rig), made on first use. A target
// makes it in LLVMFuzzerInitialize, through initialize(), so that a slow set-up counts
// against no input's time.
template <class Rig>
Rig& rig()
{
    static Rig made;
    return made;
}

template <class Rig>
int initialize()
{
    quietLog();
    (void)rig<Rig>();
    return 0;
}

inline std::string_view textOf(const uint8_t* data, size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// Reads an input as consecutive pieces: each call takes the text up to the next NUL byte
// (the whole rest when there is none), so that a seed spells its pieces out plainly.
class Pieces {
public:
    Pieces(const uint8_t* data, size_t size) : rest_(textOf(data, size)) {}

    std::string next()
    {
        const size_t end = rest_.find('\0');
        std::string piece(rest_.substr(0, end));
        rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
        return piece;
    }
    // The first byte of the next piece as a number (0 when none is left), the piece
    // going on after it.
    uint8_t byte()
    {
        if (rest_.empty()) {
            return 0;
        }
        const auto value = static_cast<uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return value;
    }
    bool empty() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

} // namespace tavfuzz
