#pragma once

#include <string>

// Answers the alias of the television the session streams to ("SonyTV", "FireTV", …).
// The device manager implements it; the transport-stream provider asks it at every pull.
class CurrentDeviceAliasSource {
public:
    virtual ~CurrentDeviceAliasSource() = default;
    virtual std::string currentDeviceAlias() const = 0;
};
