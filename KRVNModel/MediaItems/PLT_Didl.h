#pragma once

#include <cstdint>
#include <string>

// Reading of the values that UPnP AV answers carry in DIDL-Lite form.
class PLT_Didl {
public:
    // Reads "H+:MM:SS[.fraction]" into whole seconds (hours × 3600 + minutes × 60 +
    // seconds, the fraction dropped). False, leaving `seconds` alone, for a text with
    // fewer than two colons or a part that is no number.
    static bool ParseTimeStamp(const std::string& text, int64_t& seconds);
};
