#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace bench {

// A television that shows every picture as soon as its bytes are there: it reads an
// MPEG transport stream over HTTP, demultiplexes it itself, hands each video access unit
// to a single-threaded low-delay H.264 decoder the moment it is complete (its PES length
// reached, the next PES begun, or the socket gone idle for a millisecond) and reports
// every decoded picture. No parser, no probing, no frame threads: nothing holds a picture
// back for the ones after it.
class StreamProbe {
public:
    struct Picture {
        uint64_t bytesAt = 0;   // CLOCK_MONOTONIC ns: the access unit was complete
        uint64_t decodedAt = 0; // CLOCK_MONOTONIC ns: the decoder returned the picture
        int64_t pts = -1;       // 90 kHz, from the PES header; -1 without one
        // CLOCK_MONOTONIC ns at which the stream's program clock read zero, as the PCRs of
        // the last two seconds tell it (the earliest arrival against its PCR); 0 before any.
        // For a sender that stamps its PCRs with the time the packet was written, a PTS
        // on the same clock becomes an instant: pcrOrigin + PTS in ns (less any lead).
        uint64_t pcrOrigin = 0;
        // The luma plane, valid during the call only.
        const uint8_t* luma = nullptr;
        int lineSize = 0;
        int width = 0;
        int height = 0;
    };
    using PictureHandler = std::function<void(const Picture& picture)>;

    struct Result {
        std::string error;              // empty when the stream could be read
        uint64_t accessUnits = 0;       // handed to the decoder
        uint64_t pictures = 0;          // decoded
        uint64_t refused = 0;           // access units the decoder refused
        uint64_t splitAccessUnits = 0;  // bytes of an access unit that came after it was handed on
        uint64_t bytes = 0;             // transport-stream bytes read
    };

    // Reads http://host:port/path until `stop` is set or the stream ends; tries to connect
    // for up to five seconds.
    static Result watch(const std::string& host, uint16_t port, const std::string& path,
                        const std::atomic<bool>& stop, const PictureHandler& handler);
};

} // namespace bench
