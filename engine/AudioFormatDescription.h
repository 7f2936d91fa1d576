#pragma once

#include <cstdint>
#include <vector>

// A four-character format code as one big-endian number ("aac " → 0x61616320).
constexpr uint32_t fourCharCode(const char (&code)[5])
{
    return (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}

// The format of an audio stream as the capture session and the muxer describe it.
struct AudioFormatDescription {
    static constexpr uint32_t kFormatMPEG4AAC = fourCharCode("aac ");
    static constexpr uint32_t kFormatMPEG4AAC_ELD_SBR = fourCharCode("aacf");
    static constexpr uint32_t kFormatLinearPCM = fourCharCode("lpcm");

    uint32_t formatID = 0;
    double sampleRate = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    // Codec configuration (for AAC an MPEG-4 elementary stream descriptor); may be empty.
    std::vector<uint8_t> magicCookie;

    bool operator==(const AudioFormatDescription&) const = default;
};
