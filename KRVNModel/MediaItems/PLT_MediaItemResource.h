#pragma once

#include "KRVNModel/MediaItems/PLT_ProtocolInfo.h"

#include <cstdint>
#include <string>

// One res element of a DIDL-Lite object. Numbers that a document does not give keep
// their "not given" value: all bits set for the unsigned 32-bit ones, -1 for the size.
class PLT_MediaItemResource {
public:
    static constexpr uint32_t kNotGiven = 0xFFFFFFFFu;

    std::string m_Uri;
    PLT_ProtocolInfo m_ProtocolInfo;
    uint32_t m_Duration = kNotGiven; // seconds
    int64_t m_Size = -1;
    std::string m_Protection;
    uint32_t m_Bitrate = kNotGiven;
    uint32_t m_BitsPerSample = kNotGiven;
    uint32_t m_SampleFrequency = kNotGiven;
    uint32_t m_NbAudioChannels = kNotGiven;
    std::string m_Resolution;
    uint32_t m_ColorDepth = kNotGiven;
};
