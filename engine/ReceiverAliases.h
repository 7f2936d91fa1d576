#pragma once

#include <string>

// Groups of device aliases that the stream is shaped for.
class ReceiverAliases {
public:
    // A Samsung television playing through our receiver application, directly or over the relay.
    static bool isSamsungNative(const std::string& alias)
    {
        return alias == "SamsungTVNative" || alias == "SamsungTVNative_Manual" || alias == "OONSamsung";
    }
};
